// The parent's side of the runner's outcome pipe.
#include "child_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace taskgauge {
namespace {

// How long one poll waits for data before the child is checked again. Only
// matters while something other than the child holds the write end: a child
// that ends closes its end, which wakes the poll at once.
constexpr int kPollMillis = 10;

enum class ReadOutcome { kData, kEndOfData, kNothingYet, kInterrupted, kFailed };

// One read takes up to this much, so a large message needs few rounds of
// poll, read and wait.
constexpr std::size_t kReadChunk = std::size_t(1) << 20;

ReadOutcome read_available(int fd, int timeout_millis, ByteBuffer& into) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_millis);
    if (ready == 0) return ReadOutcome::kNothingYet;
    if (ready < 0) return errno == EINTR ? ReadOutcome::kInterrupted : ReadOutcome::kFailed;
    char* tail = into.reserve_tail(kReadChunk);
    if (tail == nullptr) return ReadOutcome::kFailed;
    // poll said readable (data, end of data or an error): this read does not block.
    const ssize_t n = read(fd, tail, kReadChunk);
    if (n > 0) {
        into.commit(static_cast<std::size_t>(n));
        return ReadOutcome::kData;
    }
    if (n == 0) return ReadOutcome::kEndOfData;
    if (errno == EINTR) return ReadOutcome::kInterrupted;
    return errno == EAGAIN ? ReadOutcome::kNothingYet : ReadOutcome::kFailed;
}

// True once child has been reaped, or can no longer be waited for (already
// reaped elsewhere, for example with SIGCHLD ignored).
bool try_reap(pid_t child, bool block) {
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(child, &status, block ? 0 : WNOHANG);
        if (r == child) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;
    }
}

}  // namespace

char* ByteBuffer::reserve_tail(std::size_t room) {
    if (capacity_ - size_ < room) {
        const std::size_t wanted = std::max(capacity_ * 2, size_ + room);
        char* grown = static_cast<char*>(std::realloc(data_.get(), wanted));
        if (grown == nullptr) return nullptr;  // the old block is still owned
        (void)data_.release();
        data_.reset(grown);
        capacity_ = wanted;
    }
    return data_.get() + size_;
}

void UniqueFd::reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

std::optional<PipeEnds> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // A larger pipe lets a big message cross in fewer wake-ups of either
    // side. Best effort: the default size works too, only slower.
    (void)fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void reap(pid_t child) { try_reap(child, true); }

ChildMessage collect_until_reaped(UniqueFd read_end, pid_t child) {
    ChildMessage message;
    bool end_of_data = false;
    bool reaped = false;
    while (!reaped) {
        if (!end_of_data && read_end.valid()) {
            switch (read_available(read_end.get(), kPollMillis, message.bytes)) {
                case ReadOutcome::kEndOfData:
                    end_of_data = true;
                    break;
                case ReadOutcome::kFailed:
                    // Closing our end turns the child's pending write into
                    // EPIPE, so it cannot block waiting for a reader.
                    message.read_failed = true;
                    read_end.reset();
                    break;
                case ReadOutcome::kData:
                case ReadOutcome::kNothingYet:
                case ReadOutcome::kInterrupted:
                    break;
            }
        }
        // With no writer left (or no reader), nothing more can arrive and
        // only the child's end remains to wait for.
        reaped = try_reap(child, end_of_data || !read_end.valid());
    }
    message.reaped_at = std::chrono::system_clock::now();

    while (read_end.valid() && !end_of_data) {
        const ReadOutcome outcome = read_available(read_end.get(), 0, message.bytes);
        if (outcome == ReadOutcome::kFailed) message.read_failed = true;
        if (outcome != ReadOutcome::kData && outcome != ReadOutcome::kInterrupted) break;
    }
    return message;
}

bool read_record(int fd, void* record, std::size_t size) {
    std::size_t have = 0;
    char* into = static_cast<char*>(record);
    while (have < size) {
        const ssize_t n = ::read(fd, into + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += std::size_t(n);
    }
    return true;
}

void write_record(int fd, const void* record, std::size_t size) {
    const char* p = static_cast<const char*>(record);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= std::size_t(n);
    }
}

}  // namespace taskgauge

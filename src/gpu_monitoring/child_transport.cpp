// The parent's side of the runner's outcome pipe.
#include "child_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace taskgauge {
namespace {

// How long one poll waits for data before the child is checked again. Only
// matters while something other than the child holds the write end: a child
// that ends closes its end, which wakes the poll at once.
constexpr int kPollMillis = 10;

enum class ReadOutcome { kData, kEndOfData, kNothingYet, kInterrupted, kFailed };

ReadOutcome read_available(int fd, int timeout_millis, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_millis);
    if (ready == 0) return ReadOutcome::kNothingYet;
    if (ready < 0) return errno == EINTR ? ReadOutcome::kInterrupted : ReadOutcome::kFailed;
    // poll said readable (data, end of data or an error): this read does not block.
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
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

void UniqueFd::reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

std::optional<PipeEnds> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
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

}  // namespace taskgauge

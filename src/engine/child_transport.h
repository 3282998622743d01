// The parent's side of the pipe that carries the function runner's outcome
// message: descriptor ownership, and a drain that reads while the child runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace taskgauge {

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

struct PipeEnds {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Close-on-exec, so programs that the callable or other threads start do not
// inherit the write end and keep the pipe open. Empty when pipe2 fails.
std::optional<PipeEnds> make_pipe();

// Grows with realloc: glibc moves a large block by remapping its pages
// instead of copying them, so a message of many megabytes is not copied
// once per doubling as a std::string would be.
class ByteBuffer {
public:
    // Room for at least `room` more bytes at the end; nullptr when memory is out.
    char* reserve_tail(std::size_t room);
    void commit(std::size_t n) { size_ += n; }
    std::string_view view() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct ChildMessage {
    ByteBuffer bytes;          // everything written to the pipe before the reap
    bool read_failed = false;  // a read error: the bytes are not a whole message
    std::chrono::system_clock::time_point reaped_at;
};

// Reads the pipe while the child runs, so a message larger than the pipe's
// buffer never blocks the child's write, and reaps the child exactly once.
// Once the child is reaped, only what is already in the pipe is taken: a
// process that the child started and that still holds the write end cannot
// hold the call. Closes the read end.
ChildMessage collect_until_reaped(UniqueFd read_end, pid_t child);

// One fixed-size record (or all of a byte string) from or to fd, resumed
// after signals. read_record: false at end of data or on an error;
// write_record gives up on an error (a reader that has gone).
bool read_record(int fd, void* record, std::size_t size);
void write_record(int fd, const void* record, std::size_t size);

// Blocking wait for child, resumed after a signal. Used where the child must
// not outlive the call.
void reap(pid_t child);

}  // namespace taskgauge

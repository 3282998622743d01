// Small POSIX helpers the readers share: owning handles for descriptors and
// directories, whole-file reads into a stack buffer, path building without
// allocation, and single-write lines on standard error.
#pragma once

#include <dirent.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace taskgauge {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class Directory {
public:
    explicit Directory(const char* path);
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    bool is_open() const { return dir_ != nullptr; }
    // Next entry name, or an empty view at the end (or on a read error).
    std::string_view next();

private:
    DIR* dir_;
};

// A path assembled in place. Too long a path turns into "", which no open
// accepts, so callers see an ordinary "cannot open".
class PathBuilder {
public:
    explicit PathBuilder(std::string_view start) { append(start); }
    PathBuilder& append(std::string_view part);
    PathBuilder& append_number(long long value);
    const char* c_str() const { return overflow_ ? "" : buffer_.data(); }

private:
    std::array<char, 4096> buffer_{};
    std::size_t size_ = 0;
    bool overflow_ = false;
};

// The text of one file. Files up to the inline size (every per-process /proc
// file we read) never touch the heap; larger ones spill into a string.
class FileText {
public:
    // Reads the whole file. False when it cannot be opened or read.
    bool read_whole(const char* path);
    // Reads at most the inline size: enough for a first line of /proc/stat
    // without paying for the per-interrupt lines that follow it.
    bool read_head(const char* path);
    // False after a failed read when the file did open: it could not be read.
    bool opened() const { return opened_; }
    std::string_view view() const {
        return spilled_ ? std::string_view(spill_) : std::string_view(inline_.data(), size_);
    }

private:
    bool read(const char* path, bool whole);
    std::array<char, 4096> inline_;
    std::size_t size_ = 0;
    std::string spill_;
    bool spilled_ = false;
    bool opened_ = false;
};

// One write(2) of the text and a newline to fd 2: nothing is buffered, and a
// line never interleaves with another thread's.
void write_stderr_line(std::string_view text);

}  // namespace taskgauge

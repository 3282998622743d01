// POSIX file helpers shared by the /proc readers and the monitor.
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace taskgauge {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Directory::Directory(const char* path) : dir_(::opendir(path)) {}

Directory::~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
}

std::string_view Directory::next() {
    if (dir_ == nullptr) return {};
    const dirent* entry = ::readdir(dir_);
    return entry != nullptr ? std::string_view(entry->d_name) : std::string_view();
}

PathBuilder& PathBuilder::append(std::string_view part) {
    if (overflow_ || part.size() >= buffer_.size() - size_) {
        overflow_ = true;
        return *this;
    }
    std::memcpy(buffer_.data() + size_, part.data(), part.size());
    size_ += part.size();
    buffer_[size_] = '\0';
    return *this;
}

PathBuilder& PathBuilder::append_number(long long value) {
    char digits[24];
    std::size_t n = 0;
    // Negate through unsigned so the most negative value does not overflow.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[sizeof digits - 1 - n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[sizeof digits - 1 - n++] = '-';
    return append(std::string_view(digits + sizeof digits - n, n));
}

bool FileText::read_whole(const char* path) { return read(path, true); }

bool FileText::read_head(const char* path) { return read(path, false); }

bool FileText::read(const char* path, bool whole) {
    size_ = 0;
    spill_.clear();
    spilled_ = false;
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    opened_ = file.get() >= 0;
    if (!opened_) return false;
    // Only a read of 0 is the end: a procfs seq file stops a read short
    // before a record that would not fit the page it fills (a child list of
    // some 700 pids, cgroup.procs of a large group), and goes on at the next.
    while (true) {
        char* into = spilled_ ? nullptr : inline_.data() + size_;
        std::size_t room = spilled_ ? 0 : inline_.size() - size_;
        if (room == 0) {
            if (!whole) return true;
            if (!spilled_) {
                spill_.assign(inline_.data(), size_);
                spilled_ = true;
            }
            const std::size_t used = spill_.size();
            spill_.resize(used + 16384);
            into = spill_.data() + used;
            room = 16384;
        }
        const ssize_t got = ::read(file.get(), into, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (spilled_) spill_.clear();
            size_ = 0;
            return false;
        }
        if (spilled_) {
            spill_.resize(spill_.size() - room + std::size_t(got));
        } else {
            size_ += std::size_t(got);
        }
        if (got == 0) return true;
    }
}

void write_stderr_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t wrote = ::write(2, data, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        data += wrote;
        left -= std::size_t(wrote);
    }
}

}  // namespace taskgauge

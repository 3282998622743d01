// cgroup v2 groups (see cgroup.h).
#include "cgroup.h"

#include "file_io.h"
#include "process_table.h"
#include "text_parsing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace taskgauge {

std::optional<std::string> parse_cgroup2_mount(std::string_view mountinfo) {
    // "36 25 0:30 / /sys/fs/cgroup rw,... shared:9 - cgroup2 cgroup2 rw": the
    // optional fields end at " - ", after which the first word is the type.
    Lines lines(mountinfo);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        const std::size_t dash = line->find(" - ");
        if (dash == std::string_view::npos) continue;
        Tokens after(line->substr(dash + 3));
        if (after.next() != "cgroup2") continue;
        Tokens fields(line->substr(0, dash));
        std::string_view mount;
        for (int i = 0; i < 5; ++i) mount = fields.next();
        if (mount.empty()) continue;
        return std::string(mount);
    }
    return std::nullopt;
}

std::optional<std::string> parse_unified_path(std::string_view proc_self_cgroup) {
    Lines lines(proc_self_cgroup);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        if (line->substr(0, 3) == "0::") return std::string(line->substr(3));
    }
    return std::nullopt;
}

GroupTotals parse_cpu_stat(std::string_view text) {
    GroupTotals totals;
    Lines lines(text);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        Tokens tokens(*line);
        const std::string_view key = tokens.next();
        std::size_t pos = tokens.position();
        const std::optional<std::int64_t> value = parse_int64_at(*line, pos);
        if (!value) continue;
        if (key == "usage_usec") totals.usage_usec = value;
        if (key == "user_usec") totals.user_usec = value;
        if (key == "system_usec") totals.system_usec = value;
    }
    return totals;
}

namespace {

bool write_text(const std::string& path, std::string_view text) {
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    while (true) {
        const ssize_t wrote = ::write(file.get(), text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        return wrote == ssize_t(text.size());
    }
}

}  // namespace

std::string own_group_dir() {
    FileText text;
    if (!text.read_whole("/proc/self/mountinfo")) return {};
    const std::optional<std::string> mount = parse_cgroup2_mount(text.view());
    if (!mount) return {};
    if (!text.read_whole("/proc/self/cgroup")) return {};
    const std::optional<std::string> path = parse_unified_path(text.view());
    if (!path) return {};
    // A path the caller cannot see from its own namespace reads "/..": the
    // mount point is the best we can do then.
    if (path->rfind("/..", 0) == 0) return *mount;
    return *path == "/" ? *mount : *mount + *path;
}

const std::string& own_group_dir_cached() {
    static const std::string dir = own_group_dir();
    return dir;
}

std::string create_group(const std::string& parent) {
    if (parent.empty()) return {};
    // Only a cgroup2 folder has cgroup.procs; a plain folder would take the
    // mkdir and then fail every later step.
    if (::access((parent + "/cgroup.procs").c_str(), F_OK) != 0) return {};
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = parent + "/taskgauge-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(serial.fetch_add(1));
        if (::mkdir(name.c_str(), 0755) == 0) return name;
        if (errno != EEXIST) return {};
    }
    return {};
}

bool join_group(const std::string& group, int pid) {
    return write_text(group + "/cgroup.procs", std::to_string(pid));
}

std::vector<int> read_group_members(const std::string& group) {
    std::vector<int> members;
    FileText text;
    if (!text.read_whole((group + "/cgroup.procs").c_str())) return members;
    parse_children(text.view(), [&](int pid) { members.push_back(pid); });
    return members;
}

bool kill_group(const std::string& group) { return write_text(group + "/cgroup.kill", "1"); }

GroupTotals read_group_totals(const std::string& group) {
    FileText text;
    GroupTotals totals;
    if (text.read_whole((group + "/cpu.stat").c_str())) totals = parse_cpu_stat(text.view());
    if (text.read_whole((group + "/memory.peak").c_str())) {
        std::size_t pos = 0;
        totals.memory_peak_bytes = parse_int64_at(text.view(), pos);
    }
    return totals;
}

bool remove_group(const std::string& group) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::rmdir(group.c_str()) == 0 || errno == ENOENT) return true;
        if (errno != EBUSY) return false;
        timespec pause{0, 2000000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace taskgauge

// A cgroup v2 group of the subject's own, where the host lets us make one:
// membership from cgroup.procs, a stop that no process can outrun
// (cgroup.kill), and the kernel's exact totals for everything that ever ran
// in it (cpu.stat, and memory.peak where the memory controller is on).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taskgauge {

struct GroupTotals {
    std::optional<std::int64_t> usage_usec;
    std::optional<std::int64_t> user_usec;
    std::optional<std::int64_t> system_usec;
    std::optional<std::int64_t> memory_peak_bytes;  // none without the memory controller
};

// The mount point of the cgroup2 file system in /proc/self/mountinfo text.
std::optional<std::string> parse_cgroup2_mount(std::string_view mountinfo);
// The unified hierarchy's path ("0::/path") in /proc/self/cgroup text.
std::optional<std::string> parse_unified_path(std::string_view proc_self_cgroup);
// cpu.stat text: usage_usec, user_usec, system_usec.
GroupTotals parse_cpu_stat(std::string_view text);

// The group the caller itself is in, where new groups go by default; empty
// when the host has no cgroup2 hierarchy.
std::string own_group_dir();
// own_group_dir() as first answered in this process: the caller's group does
// not change under a running program, and reading it costs two files.
const std::string& own_group_dir_cached();

// Makes a new, uniquely named group under parent. Empty when it cannot (not
// a cgroup2 folder, not writable).
std::string create_group(const std::string& parent);
// Moves pid (0: the caller) into the group. False when the kernel refuses.
bool join_group(const std::string& group, int pid);
// Members, from cgroup.procs; empty when the group cannot be read.
std::vector<int> read_group_members(const std::string& group);
// cgroup.kill: SIGKILL to every member, atomically. False where the kernel
// lacks it.
bool kill_group(const std::string& group);
// cpu.stat and memory.peak of the group (a folder of those files).
GroupTotals read_group_totals(const std::string& group);
// Removes the group once it is empty; retried briefly, since the kernel
// releases a group a moment after its last member is reaped.
bool remove_group(const std::string& group);

}  // namespace taskgauge

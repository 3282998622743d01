// A cgroup v2 group of the subject's own, where the host lets us make one:
// membership from cgroup.procs, a stop that no process can outrun
// (cgroup.kill), and the kernel's exact totals for everything that ever ran
// in it (cpu.stat, and memory.peak where the memory controller is on), and
// the time its tasks spent stalled (cpu.pressure, memory.pressure,
// io.pressure: kept with or without any controller on).
//
// Where the memory controller sits on a v1 hierarchy instead, a v1 memory
// group of the subject's own gives the same memory-charge peak
// (memory.max_usage_in_bytes): made beside the caller's own v1 memory group,
// joined by the subject, read and removed at the end. Any launcher that
// starts a subject (a command's supervisor, a forked function) can use the
// same create / join / read / remove functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taskgauge {

// One line of a pressure file: the stalled share of the last 10, 60 and 300
// seconds in percent, and the stalled time in microseconds since the group
// (or, for /proc/pressure, the boot) began.
struct PressureLine {
    double avg10 = 0.0;
    double avg60 = 0.0;
    double avg300 = 0.0;
    std::int64_t total_usec = 0;
};
// A pressure file: "some" (at least one task stalled) and "full" (every
// task at once). Kernels before 5.13 give cpu no full line.
struct Pressure {
    PressureLine some;
    std::optional<PressureLine> full;
};

// Microseconds the group's tasks were stalled since it was made: waiting for
// a CPU while runnable, in memory reclaim or swap-in, waiting for I/O. None
// where the kernel keeps no such account (no pressure accounting, a file
// turned off through cgroup.pressure, a line it lacks).
struct StallTotals {
    std::optional<std::int64_t> cpu_some_usec;
    std::optional<std::int64_t> cpu_full_usec;
    std::optional<std::int64_t> memory_some_usec;
    std::optional<std::int64_t> memory_full_usec;
    std::optional<std::int64_t> io_some_usec;
    std::optional<std::int64_t> io_full_usec;
};

// A group's pressure files, in StallTotals' order, after its folder.
inline constexpr const char* kPressureFiles[3] = {"/cpu.pressure", "/memory.pressure",
                                                  "/io.pressure"};

struct GroupTotals {
    std::optional<std::int64_t> usage_usec;
    std::optional<std::int64_t> user_usec;
    std::optional<std::int64_t> system_usec;
    std::optional<std::int64_t> memory_peak_bytes;  // none without the memory controller
    // io.stat, summed over the devices; none without the io controller.
    std::optional<std::int64_t> io_read_bytes;
    std::optional<std::int64_t> io_write_bytes;
    StallTotals stalls;
};

// A group's totals since an earlier reading of the same group: each counter's
// growth where both readings have it, the memory peak as it stands at `now`.
GroupTotals group_totals_since(const GroupTotals& now, const GroupTotals& before);

// The mount point of the cgroup2 file system in /proc/self/mountinfo text.
std::optional<std::string> parse_cgroup2_mount(std::string_view mountinfo);
// The unified hierarchy's path ("0::/path") in /proc/self/cgroup text.
std::optional<std::string> parse_unified_path(std::string_view proc_self_cgroup);
// Where a v1 hierarchy that carries `controller` is mounted: its mount point
// and the hierarchy's folder that the mount shows (its root, "/" unless the
// mount shows a sub-folder, as inside some containers).
struct V1Mount {
    std::string mount_point;
    std::string root;
};
std::optional<V1Mount> parse_v1_controller_mount(std::string_view mountinfo,
                                                 std::string_view controller);
// The caller's path in the v1 hierarchy of `controller`
// ("4:memory:/a/b" -> "/a/b"; a line may name several controllers).
std::optional<std::string> parse_v1_controller_path(std::string_view proc_self_cgroup,
                                                    std::string_view controller);
// The folder of that path under the mount: the path less the mount's root,
// after the mount point. None when the path lies outside what the mount shows.
std::optional<std::string> v1_group_dir(const V1Mount& mount, const std::string& path);

// io.stat text: one line per device, "8:16 rbytes=N wbytes=N rios=N ...";
// rbytes and wbytes summed over the lines (into io_read_bytes and
// io_write_bytes; none when no line has them).
GroupTotals parse_io_stat(std::string_view text);
// cpu.stat text: usage_usec, user_usec, system_usec.
GroupTotals parse_cpu_stat(std::string_view text);

// A pressure file's text: "some avg10=1.50 avg60=0.20 avg300=0.00 total=1234"
// and maybe a "full" line alike. None without a whole some line (every key,
// each number readable, the total not negative); a full line that does not
// read is none on its own.
std::optional<Pressure> parse_pressure(std::string_view text);
// The totals of the three files' texts (none for a file not read).
StallTotals stall_totals(const std::optional<Pressure>& cpu, const std::optional<Pressure>& memory,
                         const std::optional<Pressure>& io);

// The group the caller itself is in, where new groups go by default; empty
// when the host has no cgroup2 hierarchy.
std::string own_group_dir();
// own_group_dir() as first answered in this process: the caller's group does
// not change under a running program, and reading it costs two files.
const std::string& own_group_dir_cached();

// The caller's own v1 memory group, where new v1 memory groups go; empty
// where no v1 hierarchy carries the memory controller. Cached as
// own_group_dir_cached() is.
std::string own_memory_group_v1_dir();
const std::string& own_memory_group_v1_dir_cached();

// Makes a new, uniquely named group under parent. Empty when it cannot (not
// a cgroup2 folder, not writable).
std::string create_group(const std::string& parent);
// Makes a new, uniquely named v1 memory group under parent (a v1 memory
// group's folder). Empty when it cannot.
std::string create_memory_group_v1(const std::string& parent);
// Whether a v2 group has the memory controller (so memory.peak is there).
bool group_has_memory_controller(const std::string& group);
// memory.max_usage_in_bytes of a v1 memory group: the largest charge
// (resident pages, page cache, kernel memory) since it was made.
std::optional<std::int64_t> read_memory_peak_v1(const std::string& group);

// Moves pid (0: the caller) into the group (v2, or v1 through its
// cgroup.procs). False when the kernel refuses.
bool join_group(const std::string& group, int pid);
// Forks the caller straight into a v2 group (clone3 with CLONE_INTO_CGROUP):
// the child is born a member, so no migration takes the kernel's global
// lock that every cgroup.procs write takes (its grace-period wait costs
// 5-20 ms on a busy host). Answers as fork does (0 in the child, -1 with
// errno); joined says whether the child is in the group. Where the kernel
// refuses, a plain fork, and joined is false. For a single-threaded caller
// only: the child runs without the C library's fork handlers.
pid_t fork_into_group(const std::string& group, bool& joined);
// Moves the calling thread into a v1 group through its tasks file: a
// single thread's move skips that global lock, and for a single-threaded
// caller it moves the whole process. False when the kernel refuses.
bool join_group_v1_single_threaded(const std::string& group);
// Members, from cgroup.procs; empty when the group cannot be read.
std::vector<int> read_group_members(const std::string& group);
// cgroup.kill: SIGKILL to every member, atomically. False where the kernel
// lacks it.
bool kill_group(const std::string& group);
// cpu.stat, memory.peak, io.stat and the pressure files of the group (a
// folder of those files).
GroupTotals read_group_totals(const std::string& group);
// Removes the group once it is empty; retried briefly, since the kernel
// releases a group a moment after its last member is reaped.
bool remove_group(const std::string& group);

}  // namespace taskgauge

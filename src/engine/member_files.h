// Kept descriptors for the members of a measured tree: per member, its stat
// and statm files and the child list of each of its tasks, opened once and
// read with pread at offset 0 at every sample, closed when the member leaves.
//
// A descriptor of a /proc/<pid> file stays bound to the process it was
// opened for: once that process ends, pread fails with ESRCH instead of
// reading a newcomer that got the same pid. The task listing is read again
// only when the thread count in stat (field 20) changes. The descriptors a
// table keeps never exceed its budget; members past it are read by opening,
// reading and closing each file, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgroup.h"
#include "child_transport.h"
#include "process_table.h"

namespace taskgauge {

// The files of one member. Descriptors that are not valid are not kept:
// that file is opened and closed at each read.
struct MemberFiles {
    UniqueFd stat;
    UniqueFd statm;
    std::vector<UniqueFd> children;   // one per task, from the last listing
    bool children_kept = false;       // false: list the tasks at every walk
    std::int64_t listed_threads = -1; // the thread count at the last listing
    std::uint64_t walk = 0;           // the last walk that reached the member
    // Whether the member's command line bears kForkServerMark; read once,
    // and only by a table that leaves fork servers out.
    std::optional<bool> fork_server;
    // Known to have an address space apart from its parent's: a process
    // never shares its parent's again once it stopped (its exec) or never
    // did (a fork), so a copy of a large parent is asked of the kernel once.
    bool own_address_space = false;
};

// What one sample read of a member. When read is false (gone, or its stat
// did not convert) the times mean nothing and nothing else was read.
struct MemberReading {
    int pid = 0;
    bool read = false;
    StatTimes times;
    std::optional<std::int64_t> resident_pages;  // statm; none when unreadable
    // The command name from stat; at most 15 bytes, so it stays within the
    // string's own buffer and a sample allocates nothing for it.
    std::string name;
    int parent = 0;  // from stat
    std::int64_t threads = 0;  // from stat (field 20); 0 when it does not convert
    // A member that runs in its parent's address space (a vfork or
    // posix_spawn child before its exec): its resident pages are its
    // parent's, so it has none of its own here (resident_pages is none).
    // Only in a table that counts shared memory once.
    bool shares_parent_memory = false;
};

// An argument of the package's fork servers' command lines, so that a watch
// of the process that started them tells them from its work, also when a
// server starts after the watch began: the command line is there from the
// server's exec on.
inline constexpr std::string_view kForkServerMark = "--taskgauge-fork-server";

// Whether a /proc/<pid>/cmdline text (arguments each ended by a NUL; the
// last one's NUL may be missing) holds argument as one whole argument.
bool parse_cmdline_has_argument(std::string_view cmdline, std::string_view argument);

struct MemberTable {
    std::string proc_root;
    std::size_t budget = 0;  // descriptors the table may keep open
    std::size_t kept = 0;    // descriptors it keeps open now
    std::uint64_t walk = 0;
    // False once a task was found without a child list (a kernel built
    // without CONFIG_PROC_CHILDREN): walks scan the process folder instead.
    bool child_lists = true;
    std::map<int, MemberFiles> members;
    std::string text;             // read buffer, reused across reads
    std::vector<int> stack;       // walk stack, reused
    // A walk leaves out processes whose command line bears kForkServerMark,
    // with their descendants (the root aside).
    bool leave_out_fork_servers = false;
    // A member in its parent's address space is marked shares_parent_memory
    // and given no resident pages of its own; false: it reads as its statm
    // says (the parent's pages once more).
    bool count_shared_memory_once = false;
};

// Whether a child whose statm counts `child` resident pages may share the
// address space of its parent, which counts `parent`: both read the same
// counters, at two moments apart. Only such a pair is asked of the kernel.
bool could_share_memory(std::int64_t child, std::int64_t parent);

// A quarter of the soft RLIMIT_NOFILE, at most 4096: the caller keeps the
// rest for itself, so a tree of any size never exhausts its descriptors.
std::size_t descriptor_budget();

MemberTable make_member_table(std::size_t budget = descriptor_budget(),
                              std::string_view proc_root = kProcRoot);

// Walks the tree under root (root included, whether or not it exists) and
// reads each member's stat and statm once. readings: one per member in
// ascending pid order. Members that left the tree since the last walk give
// their descriptors back.
void sample_tree(MemberTable& table, int root, std::vector<MemberReading>& readings);

// The same reads for a given set of pids (a cgroup's members), without a
// walk. readings: ascending pid order, duplicates read once.
void sample_members(MemberTable& table, const std::vector<int>& pids,
                    std::vector<MemberReading>& readings);

// A group's cgroup.procs, cpu.stat and pressure files, kept open: each
// regenerates its text for a pread at offset 0 (cgroup.procs restarts its
// task walk there). A file that would not open is opened afresh at each read.
struct GroupFiles {
    std::string group;
    UniqueFd procs;
    UniqueFd cpu_stat;
    UniqueFd pressure[3];  // cpu.pressure, memory.pressure, io.pressure
    std::string text;
};
GroupFiles open_group_files(const std::string& group);
// The group's member pids into pids (replaced); empty when unreadable.
void read_group_pids(GroupFiles& files, std::vector<int>& pids);
// cpu.stat's totals (no memory figures).
GroupTotals read_group_cpu(GroupFiles& files);
// The pressure files' totals so far.
StallTotals read_group_stalls(GroupFiles& files);

// The sum over the readings that read, as get_process_tree_info sums a set:
// resident memory from statm's pages in MB (kB / 1024), which on the
// kernels we measured agrees with status's VmRSS to the kB; valid when at
// least one member read.
ProcessInfo sum_readings(const std::vector<MemberReading>& readings);

// /proc/<pid>/stat field 20, the thread count; none when it is missing or
// does not convert.
std::optional<std::int64_t> parse_stat_threads(std::string_view text);

}  // namespace taskgauge

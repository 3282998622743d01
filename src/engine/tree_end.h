// Ending a process tree and gathering what its reaper learns: the rounds a
// supervisor, a forked child that is its own subreaper or a fork server runs
// to stop everything under a root (SIGTERM to every member, a grace period,
// then SIGKILL rounds until no member is left; cgroup.kill in a group), and
// the last step of a subreaper whose own work is done: end or wait for every
// descendant, reap each one, and read the totals the kernel handed it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace taskgauge {

// The pids of the tree under root, root itself left out.
std::vector<int> tree_members(int root);

// Signals each pid that is still a member when re-checked after a pidfd was
// taken for it, so a pid recycled meanwhile is never hit.
void signal_members(const std::vector<int>& pids, int signal_number,
                    const std::function<std::vector<int>()>& members_now);

std::int64_t monotonic_ns();

// Reaps every child of the caller that has ended, without blocking; true when
// the caller has no child left (ECHILD). Statuses are dropped: the reaper
// for a subreaper that only needs the tree gone and its totals.
bool reap_ended_children();

struct TreeEnd {
    // Whose tree: members are the descendants of root (0: the caller).
    int root = 0;
    // The root is ended too (after its descendants are signalled).
    bool include_root = false;
    // A cgroup v2 group holding the members instead of the tree walk: its
    // cgroup.procs lists them and cgroup.kill ends them in one write. The
    // root must not be in it.
    std::string group;
    // The members now, where neither the tree under root nor a group holds
    // them (the processes a dead supervisor left to init). Empty: as above.
    std::function<std::vector<int>()> members;
    // SIGTERM first and this long to end (0: straight to SIGKILL).
    double grace_seconds = 0.1;
    // Reaps what has ended; true when nothing is left to reap. Empty: the
    // caller's ended children are reaped (reap_ended_children). A caller
    // that is not the members' reaper passes one that returns false.
    std::function<bool()> reap_ended;
    // Waits until a child may have ended, at most until deadline_ns
    // (monotonic). Empty: sleeps a few milliseconds at a time.
    std::function<void(std::int64_t deadline_ns)> wait;
};

// Ends every member: SIGTERM, the grace period (reaping as things end), then
// SIGKILL to whatever is a member then, again and again until nothing is
// left, for at most a few seconds (a process in uninterruptible sleep takes
// its SIGKILL late; the final blocking reap is the caller's). Never throws.
void end_tree(const TreeEnd& end);

// The rusage figures the engine reports, as a plain record that also
// crosses a pipe whole (GNU time's times, peak, faults and switches).
struct UsageTotals {
    std::int64_t user_usec = 0;
    std::int64_t system_usec = 0;
    std::int64_t maxrss_kb = 0;
    std::int64_t minor_faults = 0;
    std::int64_t major_faults = 0;
    std::int64_t voluntary_switches = 0;
    std::int64_t involuntary_switches = 0;
};
UsageTotals usage_totals(const struct rusage& usage);
// What was spent between two readings of the same process: every counter's
// growth, the peak (maxrss) as it stands at `now`, as no peak can be taken back.
UsageTotals usage_since(const UsageTotals& now, const UsageTotals& before);

// What a subreaper knows once all its descendants are reaped.
struct DescendantTotals {
    std::int64_t leftover = 0;  // members still running when the work was done
    // RUSAGE_CHILDREN: every reaped descendant's times, faults and switches.
    UsageTotals usage;
    // /proc/self/io: the caller's own storage I/O plus every reaped
    // descendant's (the kernel adds a child's counters to its parent's at
    // the reap). None where the kernel keeps no I/O accounting.
    std::optional<std::int64_t> io_read_bytes;
    std::optional<std::int64_t> io_write_bytes;
};

// Makes the caller a child subreaper: orphans of its tree come to it.
bool become_subreaper();

// For a subreaper whose own work is done. wait_tree: waits until every
// descendant has ended by itself; otherwise counts the members still running
// and ends them (end_tree, grace_seconds). Either way every descendant is
// reaped before the totals are read. Never throws.
DescendantTotals finish_descendants(bool wait_tree, double grace_seconds);

// Reads the caller's rusage of its reaped children and its /proc/self/io
// into totals (leftover untouched).
void read_reaper_totals(DescendantTotals& totals);

}  // namespace taskgauge

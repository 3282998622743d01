// The memory a watched tree holds, with the pages its descendants share
// with their parents counted once: the root's resident size plus each
// descendant's unique set size. A forked child starts as a copy of its
// parent and its resident size counts every page it shares with it, so the
// tree's resident size grows by the parent's size with each copy, though
// nothing new was stored; the pages a child maps alone (Private_Clean +
// Private_Dirty of its smaps_rollup) are what it added.
//
// A rollup costs a walk of the process's page tables (tens of milliseconds
// for a copy of a 1 GiB process on a loaded host), so a descendant's is read
// when it is first seen, then again every period only while it shares a fair
// part of its pages; in between its unique set size is estimated from its
// resident size, read at every sample: pages it gained since are its own
// (a copy's new allocations are private), pages it lost were too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "member_files.h"
#include "memory_files.h"
#include "process_table.h"

namespace taskgauge {

// A descendant's last rollup: its unique set size and the resident size
// read in the same walk, when (seconds on the measurement's clock).
struct DescendantRollup {
    std::int64_t uss_bytes = 0;
    std::int64_t rss_bytes = 0;
    double read_at = 0.0;
};

// The descendant's unique set size now, from its last rollup and its
// resident size now; never below 0.
std::int64_t estimate_unique_bytes(const DescendantRollup& last, std::int64_t resident_now);

// Whether the rollup is read again at t: after period, for a descendant that
// shares an eighth of its pages or more (a copy, whose writes to shared
// pages make them its own without growing its resident size); at once when
// its resident size fell by half of what it shared or more (an exec, or
// shared mappings let go), which the estimate cannot follow.
bool rollup_due(const DescendantRollup& last, std::int64_t resident_now, double t, double period);

struct HeldMemory {
    int root = -1;  // the watched process; -1: nothing is tracked
    double period = 0.5;
    std::string proc_root = std::string(kProcRoot);
    std::map<int, DescendantRollup> rollups;  // by pid; members only
};

// Keeps a rollup read elsewhere (the sampler's own PSS cadence), so a
// descendant's rollup is not walked twice at one sample. The root's, and a
// rollup without the figures, are not kept.
void note_rollup(HeldMemory& held, int pid, const RollupFigures& figures, double t);

// The held bytes of one sample (readings: ascending pid order, the root
// among them). A descendant first seen here has its rollup read now; one
// that ended before it could be read (its rollup is empty or gone) adds
// nothing: its copy of its parent is never counted in its place. Members
// in their parent's address space (a vfork child) add nothing either.
// Rollups of pids no longer among the readings are dropped.
std::int64_t held_bytes(HeldMemory& held, const std::vector<MemberReading>& readings, double t);

// The held bytes of pid's tree read at any moment, outside a sampler (the
// pytest plugin reads them at a test's ends). Walked as a watch walks (the
// package's fork servers left out, a vfork child adding nothing); rollups
// are kept from one read to the next as a watch keeps them.
struct HeldReader {
    MemberTable table;
    HeldMemory held;
    std::vector<MemberReading> readings;
};
HeldReader make_held_reader(int pid, double period);
std::int64_t read_held_bytes(HeldReader& reader);
// The tree's resident size now, summed as a watch's samples sum it (the
// package's fork servers left out, a vfork child adding nothing), so that
// a figure read at any moment and the samples' share one starting point.
std::int64_t read_tree_resident_bytes(HeldReader& reader);

}  // namespace taskgauge

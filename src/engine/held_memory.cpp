// The tree's memory with shared pages counted once (see held_memory.h).
#include "held_memory.h"

#include <time.h>

#include <algorithm>

namespace taskgauge {

// Takes each resident byte gained or lost since the rollup as unshared. With a rollup of 10 MiB
// unique in 100 MiB resident, 130 MiB now gives 40 MiB, while 80 MiB gives -10 MiB, which is
// raised to 0.
std::int64_t estimate_unique_bytes(const DescendantRollup& last, std::int64_t resident_now) {
    return std::max<std::int64_t>(0, last.uss_bytes + (resident_now - last.rss_bytes));
}

bool rollup_due(const DescendantRollup& last, std::int64_t resident_now, double t, double period) {
    const std::int64_t shared = std::max<std::int64_t>(0, last.rss_bytes - last.uss_bytes);
    // With 100 MiB resident and 60 unique, 40 are shared, so a fall to 80 or below is due at once.
    // Without the test for shared > 0, a process sharing nothing would be due at every sample
    // where it had not grown.
    if (shared > 0 && resident_now <= last.rss_bytes - shared / 2) return true;
    return shared >= last.rss_bytes / 8 && shared > 0 && t >= last.read_at + period;
}

void note_rollup(HeldMemory& held, int pid, const RollupFigures& figures, double t) {
    if (held.root < 0 || pid == held.root || !figures.uss_bytes || !figures.rss_bytes) return;
    held.rollups[pid] = DescendantRollup{*figures.uss_bytes, *figures.rss_bytes, t};
}

std::int64_t held_bytes(HeldMemory& held, const std::vector<MemberReading>& readings, double t) {
    std::int64_t total = 0;
    // kept moves through the map in step with the readings, so one pass both finds and prunes
    // entries. It relies on ascending pids: an unsorted list would erase rollups of living
    // members.
    auto kept = held.rollups.begin();
    for (const MemberReading& one : readings) {
        // Both in ascending pid order: rollups of pids passed over have left.
        while (kept != held.rollups.end() && kept->first < one.pid) kept = held.rollups.erase(kept);
        const bool known = kept != held.rollups.end() && kept->first == one.pid;
        // A known entry skipped here is not stepped over, so the next higher pid, or the erase
        // after the loop, drops it.
        if (!one.read || !one.resident_pages || one.shares_parent_memory) continue;
        const std::int64_t resident = *one.resident_pages * page_size_bytes();
        if (one.pid == held.root) {
            total += resident;
            continue;
        }
        if (!known || rollup_due(kept->second, resident, t, held.period)) {
            const RollupFigures figures = read_rollup(one.pid, held.proc_root);
            if (!figures.uss_bytes || !figures.rss_bytes) {
                // Gone (or a zombie) since its statm was read: what it held
                // is no longer there to be known.
                if (known) kept = held.rollups.erase(kept);
                continue;
            }
            // kept is the first entry not below this pid, hence the right insertion hint. The
            // returned iterator points at the fresh entry, which the estimate below reads.
            kept = held.rollups.insert_or_assign(
                kept, one.pid, DescendantRollup{*figures.uss_bytes, *figures.rss_bytes, t});
        }
        total += estimate_unique_bytes(kept->second, resident);
        // Stepping past the entry keeps it from being erased as passed over at the next reading.
        ++kept;
    }
    held.rollups.erase(kept, held.rollups.end());
    return total;
}

HeldReader make_held_reader(int pid, double period) {
    HeldReader reader{make_member_table(), HeldMemory{}, {}};
    reader.table.count_shared_memory_once = true;
    reader.table.leave_out_fork_servers = true;
    reader.held.root = pid;
    reader.held.period = period;
    return reader;
}

std::int64_t read_held_bytes(HeldReader& reader) {
    sample_tree(reader.table, reader.held.root, reader.readings);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return held_bytes(reader.held, reader.readings, double(now.tv_sec) + double(now.tv_nsec) * 1e-9);
}

std::int64_t read_tree_resident_bytes(HeldReader& reader) {
    sample_tree(reader.table, reader.held.root, reader.readings);
    std::int64_t pages = 0;
    for (const MemberReading& one : reader.readings) {
        if (!one.shares_parent_memory) pages += one.resident_pages.value_or(0);
    }
    return pages * page_size_bytes();
}

}  // namespace taskgauge

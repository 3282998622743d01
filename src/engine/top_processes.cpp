// Members grouped by command name (see top_processes.h).
#include "top_processes.h"

#include "memory_files.h"

#include <algorithm>
#include <utility>

namespace taskgauge {
namespace {

using Totals = ProcessTally::Totals;
using TotalsByName = std::map<std::string, Totals, std::less<>>;

// Counts and ticks add up, while the peak is the largest single process, not a sum.
void fold(TotalsByName& into, const ProcessTally::Seen& one) {
    auto it = into.find(one.name);
    if (it == into.end()) it = into.emplace(one.name, Totals{}).first;
    Totals& totals = it->second;
    totals.processes += 1;
    totals.ticks += std::max<std::int64_t>(0, one.last_ticks - one.first_ticks);
    totals.peak_rss_bytes = std::max(totals.peak_rss_bytes, one.peak_rss_bytes);
}

}  // namespace

// Walks the last sample and the new readings side by side, both in ascending pid order. Each old
// entry is either carried into next or folded into gone, and next comes out sorted for the
// following call.
void tally_sample(ProcessTally& tally, const std::vector<MemberReading>& readings, int skip,
                  bool running_before) {
    tally.next.clear();
    auto old = tally.seen.begin();
    const auto end = tally.seen.end();
    for (const MemberReading& reading : readings) {
        if (reading.pid == skip || !reading.read) continue;
        // Processes of the last sample that are not in this one have left.
        for (; old != end && old->pid < reading.pid; ++old) fold(tally.gone, *old);
        const std::int64_t ticks = reading.times.utime + reading.times.stime;
        // A missing resident size counts as 0, which leaves an earlier peak unchanged.
        const std::int64_t rss = reading.resident_pages.value_or(0) * page_size_bytes();
        // A process's own times never go down: when they do, the pid was
        // given to a newcomer between two samples.
        if (old != end && old->pid == reading.pid && ticks >= old->last_ticks) {
            ProcessTally::Seen one = std::move(*old);
            ++old;
            if (one.name != reading.name) {
                // An exec: what it held before was a copy of its parent.
                one.name = reading.name;
                // Only the peak restarts. first_ticks stays, so CPU time used before the exec goes
                // to the new name.
                one.peak_rss_bytes = 0;
            }
            one.last_ticks = ticks;
            one.peak_rss_bytes = std::max(one.peak_rss_bytes, rss);
            tally.next.push_back(std::move(one));
            continue;
        }
        // The pid was reused: with last_ticks 500 and a new reading of 3, the old process is
        // folded with its 500 and the newcomer starts its own entry below.
        if (old != end && old->pid == reading.pid) fold(tally.gone, *old++);
        ProcessTally::Seen one;
        one.pid = reading.pid;
        one.name = reading.name;
        // A process first seen at 900 ticks and last at 950 counts 50 with running_before, 950
        // without.
        one.first_ticks = running_before ? ticks : 0;
        one.last_ticks = ticks;
        one.peak_rss_bytes = rss;
        tally.next.push_back(std::move(one));
    }
    // Old entries beyond the last reading have left too; an empty sample folds them all.
    for (; old != end; ++old) fold(tally.gone, *old);
    // Swapping keeps both vectors' storage for reuse. next now holds stale, partly moved-from
    // entries until the next call clears it.
    std::swap(tally.seen, tally.next);
}

void tally_peak(ProcessTally& tally, int pid, std::int64_t peak_bytes) {
    // The binary search relies on seen being sorted by pid, as tally_sample leaves it.
    const auto it = std::lower_bound(
        tally.seen.begin(), tally.seen.end(), pid,
        [](const ProcessTally::Seen& one, int wanted) { return one.pid < wanted; });
    if (it != tally.seen.end() && it->pid == pid) {
        it->peak_rss_bytes = std::max(it->peak_rss_bytes, peak_bytes);
    }
}

std::vector<TopProcess> top_processes(const ProcessTally& tally, std::size_t keep,
                                      double ticks_per_second) {
    // Works on a copy, so live processes are never folded into the tally itself and repeated calls
    // do not count them twice.
    TotalsByName all = tally.gone;
    for (const ProcessTally::Seen& one : tally.seen) fold(all, one);
    std::vector<TopProcess> top;
    top.reserve(all.size());
    for (const auto& [name, totals] : all) {
        top.push_back(TopProcess{name, totals.processes,
                                 double(totals.ticks) / ticks_per_second, totals.peak_rss_bytes});
    }
    // Names are unique map keys, so the last comparison settles every tie and the cut below is
    // deterministic.
    std::sort(top.begin(), top.end(), [](const TopProcess& a, const TopProcess& b) {
        if (a.cpu_seconds != b.cpu_seconds) return a.cpu_seconds > b.cpu_seconds;
        if (a.peak_rss_bytes != b.peak_rss_bytes) return a.peak_rss_bytes > b.peak_rss_bytes;
        return a.name < b.name;
    });
    // Guarded because resize would otherwise pad a short list with empty entries.
    if (top.size() > keep) top.resize(keep);
    return top;
}

}  // namespace taskgauge

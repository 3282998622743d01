// The members of a measured tree grouped by command name, from the samples
// the sampler takes anyway: how many processes of each name were seen, the
// CPU seconds they used while seen, and the largest resident size of one of
// them. It answers "which compiler, worker or test runner used the machine"
// without reading any file of its own.
//
// A process is counted once, under the last name it was seen with: a child
// that was seen before its exec (still a copy of whoever forked it) is the
// command it became, and its peak is taken from the exec on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "member_files.h"

namespace taskgauge {

struct TopProcess {
    std::string name;
    std::int64_t processes = 0;
    double cpu_seconds = 0.0;
    std::int64_t peak_rss_bytes = 0;
};

struct ProcessTally {
    // One process between samples: its name, its utime+stime when first seen
    // (0 for one that started while measured) and now, its peak so far.
    struct Seen {
        int pid = 0;
        std::string name;
        std::int64_t first_ticks = 0;
        std::int64_t last_ticks = 0;
        std::int64_t peak_rss_bytes = 0;
    };
    std::vector<Seen> seen;  // the members of the last sample, by pid
    std::vector<Seen> next;  // reused for the next sample's list
    // Processes that left, folded in by name; ticks, not yet seconds.
    struct Totals {
        std::int64_t processes = 0;
        std::int64_t ticks = 0;
        std::int64_t peak_rss_bytes = 0;
    };
    std::map<std::string, Totals, std::less<>> gone;
};

// Folds one sample in. readings are in ascending pid order (as
// sample_tree and sample_members give them); skip is a pid that is not a
// member (the supervisor; -1 for none). With running_before, processes seen
// for the first time were running before measuring began, so only what they
// use from here on counts (a watched process); otherwise they started while
// measured and all their CPU time counts.
void tally_sample(ProcessTally& tally, const std::vector<MemberReading>& readings, int skip,
                  bool running_before);

// A member's own peak (VmHWM) where it was read; a pid not in the last
// sample is ignored.
void tally_peak(ProcessTally& tally, int pid, std::int64_t peak_bytes);

// Every name's totals, the processes still seen included, highest CPU first
// (then larger peak, then name), at most keep of them.
std::vector<TopProcess> top_processes(const ProcessTally& tally, std::size_t keep,
                                      double ticks_per_second);

}  // namespace taskgauge

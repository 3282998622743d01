// One timeline row's CPU share from two reads of a tree's CPU counter.
//
// The per-process times in /proc/PID/stat move in whole clock ticks (10 ms
// at 100 per second), so over a span of a few ticks a busy thread's growth
// reads 0 or 2 ticks where 1 was used, and a reading taken late on a loaded
// host credits the whole delay's CPU to the row. A row is therefore the
// counter's growth over the time the two reads can span (the start of the
// earlier read to the end of the later one: no growth between them can have
// taken longer), at most what the measured threads could use in it, and at
// most every core. Growth past that ceiling is not lost: it is carried into
// the next row, so a busy thread sampled every 5 ms reads 100 % at every
// row rather than 200 % and 0 % in turn.
#pragma once

#include <cstdint>

namespace taskgauge {

struct CpuShareReads {
    double growth = 0.0;  // the counter's growth since the previous read, seconds
    // Of that, the growth of ended children's times (cutime and cstime):
    // processes that no longer run, whose threads the count below misses.
    double reaped_growth = 0.0;
    double span = 0.0;  // from the start of the previous read to the end of this one, seconds
    // The measured processes' threads at the later read (the more of the
    // two reads); 0 or less: not known (a group's counter, which counts
    // processes that came and went between the reads), no ceiling by threads.
    std::int64_t threads = 0;
    int cores = 1;
};

struct CpuShare {
    double percent = 0.0;  // of one core
    double carry = 0.0;    // seconds of growth left for the next row
};

// The row's share with `carry` (the previous row's CpuShare::carry) added
// to the growth. The carry left is at most one more row's ceiling: growth
// no ceiling can place (threads that came and went unseen) is not carried on
// for ever. A span of no length shows nothing and carries the growth.
CpuShare cpu_share(const CpuShareReads& reads, double carry);

// The whole run's share: CPU seconds over the span they were counted in, at
// most every core. 0 for a span of no length.
double whole_run_cpu_percent(double cpu_seconds, double span, int cores);

}  // namespace taskgauge

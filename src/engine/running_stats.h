// Maximum and mean of a series without keeping the series: the sum is added
// in arrival order from 0.0, so the mean is the same to the bit as summing a
// stored vector afterwards, and memory does not grow with a run's length.
#pragma once

#include <cstdint>

namespace taskgauge {

struct RunningStats {
    double max = 0.0;
    double sum = 0.0;
    std::uint64_t count = 0;

    void add(double value) {
        max = (count == 0 || value > max) ? value : max;
        sum += value;
        ++count;
    }
    // 0.0 for an empty series.
    double mean() const { return count == 0 ? 0.0 : sum / double(count); }
};

}  // namespace taskgauge

// Reduction of recorded SM utilisation readings into the result record.
#include "gpu_util_stats.h"

#include <algorithm>

namespace taskgauge {

void summarise_samples(const std::vector<double>& readings, GpuUtilStats& stats) {
    if (readings.empty()) return;
    double sum = 0.0;
    for (double r : readings) sum += r;
    stats.samples = readings;
    // Readings are whole percentages, so the truncation only matters for
    // values that the library never reports; it keeps the cast defined.
    stats.gpu_util_max =
        static_cast<std::uint32_t>(*std::max_element(readings.begin(), readings.end()));
    stats.gpu_util_mean = sum / static_cast<double>(readings.size());
}

}  // namespace taskgauge

// CPU shares of a row and of a whole run (see cpu_share.h).
#include "cpu_share.h"

#include <algorithm>

namespace taskgauge {

CpuShare cpu_share(const CpuShareReads& reads, double carry) {
    const double pending = std::max(0.0, carry) + std::max(0.0, reads.growth);
    // Negated so that a NaN span also returns here, before the division.
    if (!(reads.span > 0.0)) return {0.0, pending};
    double ceiling = double(std::max(1, reads.cores)) * reads.span;
    if (reads.threads > 0) {
        // Ended children's time can lift the thread ceiling, but not past the all-cores one.
        ceiling = std::min(ceiling, double(reads.threads) * reads.span +
                                        std::max(0.0, reads.reaped_growth));
    }
    const double shown = std::min(pending, ceiling);
    // One thread, a 5 ms span and 30 ms pending: shows 100 %, carries 5 ms, drops 20 ms.
    return {shown / reads.span * 100.0, std::min(pending - shown, ceiling)};
}

double whole_run_cpu_percent(double cpu_seconds, double span, int cores) {
    if (!(span > 0.0)) return 0.0;
    // A core count below 1 is taken as one core, capping at 100 %.
    return std::min(std::max(0.0, cpu_seconds) / span * 100.0, 100.0 * double(std::max(1, cores)));
}

}  // namespace taskgauge

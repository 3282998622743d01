// Per-process GPU SM utilisation sampler: a fixed number of readings of one
// process id on one GPU, a fixed interval apart, with its GPU memory.
#pragma once

#include "gpu_util_stats.h"

namespace taskgauge {

// Never throws for a library or GPU failure: "NVML init failed: ..." or
// "Failed to get device: ..." lands in error_msg. method_used and
// monitored_pid are set on every path. The process list is read once, before
// sampling; a sample that finds no non-zero reading records nothing.
GpuUtilStats method1_enhanced_nvml(unsigned int pid, unsigned int gpu_index,
                                   unsigned int num_samples, double interval_seconds);

}  // namespace taskgauge

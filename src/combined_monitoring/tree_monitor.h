// The monitoring loop: samples a child process and its whole tree at a
// fixed rate until the child ends, the tree can no longer be read or the
// time-out stops it, with the host and GPU inventories and the GPU sampling
// thread alongside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu_sampling.h"

namespace taskgauge {

struct CombinedStats {
    double cpu_max = 0.0;  // percent of one core (100 = one core fully busy)
    double cpu_avg = 0.0;
    double ram_max = 0.0;  // MB, summed over the tree
    double ram_avg = 0.0;
    std::uint64_t sample_count = 0;  // cycles in which the tree could be read
    bool process_completed = false;  // the loop saw the child end and reaped it
    std::int32_t exit_code = 0;      // exit status, or minus the ending signal
    std::uint64_t max_process_count = 0;
    std::int32_t num_cores = 0;
    std::string cpu_type;
    std::string cpu_architecture;
    double total_ram_mb = 0.0;
    std::vector<GpuInfo> gpu_stats;  // GPU index order
    double execution_time_seconds = 0.0;  // monotonic clock
    std::string execution_start_time;     // ctime text without its newline
    std::string gpu_error_msg;
};

// Monitors pid, an unwaited child of the caller, sampling every `interval`
// seconds (> 0); a `timeout` above 0 stops the tree after that many seconds.
// Sampling problems become warning lines on standard error and zero values.
// Only a failure to start the GPU thread or to allocate raises, and then the
// child's tree has been killed and the child reaped first.
CombinedStats combined_monitor_process_tree(int pid, double interval, double timeout);

// SIGKILL rounds to pid's descendants with pid held stopped, then SIGKILL to
// pid and a blocking wait for it.
void kill_and_reap_tree(int pid);

}  // namespace taskgauge

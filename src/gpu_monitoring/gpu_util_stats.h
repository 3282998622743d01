// The result record of the GPU process monitor: filled by the per-pid sampler
// and by the function runner, then converted once into a Python dict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace taskgauge {

// The runner's return value is a Python object and lives beside this record
// (FunctionRun in function_runner.h), so the native core stays free of Python.
struct GpuUtilStats {
    double gpu_util_mean = 0.0;
    std::uint32_t gpu_util_max = 0;
    bool process_found = false;
    bool process_has_memory = false;
    std::uint64_t memory_used_bytes = 0;
    std::string error_msg;
    std::string method_used;
    std::vector<double> samples;
    double execution_time_seconds = 0.0;
    bool function_success = false;
    std::string function_error;
    std::uint32_t monitored_pid = 0;
};

// Copies the SM utilisation readings into stats.samples and sets the maximum
// (truncated toward zero) and the mean (summed in recording order, in double
// precision, divided by the count). No readings leave all three untouched.
void summarise_samples(const std::vector<double>& readings, GpuUtilStats& stats);

// Whole MiB: the remainder below one MiB is dropped.
constexpr std::uint64_t whole_mebibytes(std::uint64_t bytes) { return bytes >> 20; }

}  // namespace taskgauge

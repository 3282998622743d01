// The function runner: a Python callable run in a forked child while a native
// thread samples the child's GPU use, and the callable's outcome brought back.
#pragma once

#include "gpu_util_stats.h"

#include <pybind11/pybind11.h>

namespace taskgauge {

// The runner's record: the GPU figures and outcome texts, plus the callable's
// return value, which only the Python side can hold.
struct FunctionRun {
    GpuUtilStats stats;
    pybind11::object function_result;  // null unless stats.function_success
};

// Failures before the callable runs come back in stats.error_msg; the
// callable's outcome in the function_ fields. Raises only when pickle cannot
// be imported (its own exception), an empty bytes object cannot be made, or
// the sampling thread cannot be started (RuntimeError; the child is then
// killed and reaped first). Holds the interpreter lock throughout; the child
// is always reaped and the thread joined before it returns or raises.
FunctionRun run_and_monitor_gpu_on_function_impl(const pybind11::function& target,
                                                 unsigned int gpu_index, double interval);

}  // namespace taskgauge

// The runner's outcome message: the child's side, which runs the callable and
// writes the message, and the parent's decoding of it.
//
// The message is pickle.dumps(("success", value)) or pickle.dumps(("error",
// description)), with no framing: it is everything the child writes.
#pragma once

#include "child_transport.h"
#include "function_runner.h"

#include <pybind11/pybind11.h>

namespace taskgauge {

// In the forked child, right after the interpreter's after-fork hooks: rebuilds
// the callable from its cloudpickle bytes, calls it with no arguments and
// writes the outcome message to write_fd. Never returns: the process ends with
// _exit on every path, so no exit handler runs and no buffer is flushed.
[[noreturn]] void run_target_in_child(const pybind11::bytes& serialised_target,
                                      const pybind11::module_& cloudpickle,
                                      const pybind11::module_& pickle, int read_fd, int write_fd);

// In the parent, after the child was reaped and the sampling thread joined:
// fills function_success, function_result and function_error. Raises nothing;
// every failure becomes a function_error text.
void read_child_result(const ChildMessage& message, const pybind11::module_& pickle,
                       FunctionRun& run);

}  // namespace taskgauge

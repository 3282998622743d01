// A fork of the calling interpreter with its own fork hooks, as os.fork
// runs them: locks that other threads held at the fork (the import lock,
// logging's locks and whatever else registered with os.register_at_fork) are
// reinitialised in the child instead of staying locked there forever.
// Signals wait until the hooks are done on each side, as a signal handled
// inside a hook is lost (fork_hooks.h).
#pragma once

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <functional>

#include "fork_hooks.h"

namespace taskgauge {

inline ForkHooks interpreter_fork_hooks() {
    return {[] { PyOS_BeforeFork(); }, [] { PyOS_AfterFork_Parent(); },
            [] { PyOS_AfterFork_Child(); }};
}

// A plain fork with the interpreter's hooks. In the child, first_in_child
// (when given) runs right after the fork, before the after-fork hooks run
// any Python code. Answers as fork does: 0 in the child, the child's pid in
// the caller, or -1 with errno.
inline pid_t fork_with_interpreter_hooks(const std::function<void()>& first_in_child = nullptr) {
    return fork_with_hooks(interpreter_fork_hooks(), first_in_child, [] { return ::fork(); });
}

}  // namespace taskgauge

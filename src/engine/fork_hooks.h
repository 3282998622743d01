// A fork of the caller with hooks around it, as the interpreter runs its own
// fork hooks around os.fork, and signals held across the hooks. Every fork
// that runs a callable in a copy of its caller goes through here: the
// package's (fork_child) and the seed modules'.
#pragma once

#include <sys/types.h>

#include <functional>

namespace taskgauge {

// Run around a fork of the caller, as the interpreter runs its own fork
// hooks (locks held by other threads are reset in the child).
struct ForkHooks {
    std::function<void()> before;
    std::function<void()> after_in_parent;
    std::function<void()> after_in_child;
};

// Calls fork_once between hooks.before and the after hook of each side,
// with every signal of the calling thread held from before hooks.before
// until that side's after hook has run (see signal_hold.h). In the child,
// first_in_child (when given) runs right after the fork, before
// after_in_child. Answers as fork does: 0 in the child, the child's pid in
// the caller, or -1 with the fork's errno, which the after hook does not
// overwrite.
pid_t fork_with_hooks(const ForkHooks& hooks, const std::function<void()>& first_in_child,
                      const std::function<pid_t()>& fork_once);

}  // namespace taskgauge

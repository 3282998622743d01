// A fork of the caller with hooks around it (see fork_hooks.h).
#include "fork_hooks.h"

#include "signal_hold.h"

#include <cerrno>

namespace taskgauge {

pid_t fork_with_hooks(const ForkHooks& hooks, const std::function<void()>& first_in_child,
                      const std::function<pid_t()>& fork_once) {
    // From before the hooks until after them, on both sides of the fork.
    SignalHold hold;
    if (hooks.before) hooks.before();
    const pid_t pid = fork_once();
    if (pid == 0) {
        if (first_in_child) first_in_child();
        if (hooks.after_in_child) hooks.after_in_child();
        return 0;
    }
    const int fork_errno = errno;
    if (hooks.after_in_parent) hooks.after_in_parent();
    errno = fork_errno;
    return pid;
}

}  // namespace taskgauge

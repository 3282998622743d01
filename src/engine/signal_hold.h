// Holding signals back from the calling thread across a fork and the
// interpreter's fork hooks.
#pragma once

#include <signal.h>

namespace taskgauge {

// While it is held, every signal that can be blocked waits, pending, instead
// of reaching the calling thread. The interpreter runs a handler's Python
// part at its next check, and the hooks around a fork (os.register_at_fork's,
// logging's) are Python code: a Ctrl-C that lands while they run raises
// KeyboardInterrupt inside a hook, where the interpreter reports it as
// ignored and drops it. Held across the fork and the hooks, the signal is
// delivered once they are done and is handled where the caller expects it.
// A fork copies the hold: the child releases its own copy.
class SignalHold {
public:
    SignalHold();
    ~SignalHold() { release(); }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
    // Restores the mask the thread had before; a second call does nothing.
    void release();

private:
    sigset_t saved_;
    bool held_ = false;
};

}  // namespace taskgauge

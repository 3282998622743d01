// Holding signals back from the calling thread across a fork.
#include "signal_hold.h"

#include <pthread.h>

namespace taskgauge {

SignalHold::SignalHold() {
    sigset_t all;
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot be held; the kernel leaves them out.
    held_ = ::pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
}

void SignalHold::release() {
    if (!held_) return;
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    held_ = false;
}

}  // namespace taskgauge

// The child that is its own supervisor (see forked_child.h).
#include "forked_child.h"

#include "cgroup.h"
#include "file_io.h"
#include "member_files.h"
#include "tree_end.h"

#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define TASKGAUGE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TASKGAUGE_ADDRESS_SANITIZER 1
#endif
#endif

namespace taskgauge {
namespace {

// Who ends the child: its main thread once the callable has returned, or the
// watching thread on a stop or the caller's end, whichever comes first.
struct Finisher {
    std::atomic<bool> claimed{false};
    std::atomic<bool> caller_gone{false};
    bool claim() { return !claimed.exchange(true); }
};

// Once the caller has gone there is no one left to remove the child's groups
// but the child: it leaves each for the folder above (where the caller made
// it) and removes it, its tree being ended and reaped by then.
void remove_own_groups(const ForkedCall& call) {
    for (const std::string* group : {&call.group, &call.memory_group}) {
        if (group->empty()) continue;
        const std::size_t slash = group->rfind('/');
        if (slash == std::string::npos || slash == 0) continue;
        join_group(group->substr(0, slash), 0);
        remove_group(*group);
    }
}

// A handler or SIG_IGN: the callable asked to hear of a SIGTERM. At SIG_DFL
// a SIGTERM would end the child at once, before its tree, and so hand every
// survivor over to the init process.
bool callable_handles_sigterm() {
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    return current.sa_handler != SIG_DFL;
}

// Blocks until the caller's first word on the control pipe; false unless
// it is 'G' (the pipe closed: the caller gave the call up; or the caller
// has ended, where a process it forked meanwhile may hold the pipe open).
bool caller_said_go(int control, int caller_pidfd) {
    pollfd fds[2] = {{control, POLLIN, 0}, {caller_pidfd, POLLIN, 0}};
    while (::poll(fds, caller_pidfd >= 0 ? 2 : 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    if (fds[0].revents == 0) return false;
    char command = 0;
    ssize_t got = -1;
    while ((got = ::read(control, &command, 1)) < 0 && errno == EINTR) {
    }
    return got == 1 && command == 'G';
}

// Whether the process behind a pidfd has ended, now.
bool has_ended(int pidfd) {
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

[[noreturn]] void park() {
    while (true) ::pause();
}

ChildReport report_of(const DescendantTotals& totals) {
    ChildReport report;
    report.leftover = std::int32_t(totals.leftover);
    report.io_read_bytes = totals.io_read_bytes.value_or(-1);
    report.io_write_bytes = totals.io_write_bytes.value_or(-1);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    report.ended_ns = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    return report;
}

// The watching thread: touches no Python object and holds no lock of the
// interpreter's, so it runs whatever the callable is doing.
void watch_caller(std::shared_ptr<Finisher> finisher, const ForkedCall* call, int control,
                  int caller_pidfd, int report, int retire, sem_t* started) {
    ::sem_post(started);
    const double grace_seconds = call->grace_seconds;
    pollfd fds[3] = {{control, POLLIN, 0}, {caller_pidfd, POLLIN, 0}, {retire, POLLIN, 0}};
    bool graceful = false;
    while (true) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The main thread is ending the tree itself and needs no one to.
        if (fds[2].revents != 0) return;
        if (fds[0].revents != 0) {
            char command = 0;
            const ssize_t got = ::read(control, &command, 1);
            if (got < 0 && errno == EINTR) continue;
            graceful = got == 1 && command == 'T';
            if (got == 1 && !graceful) continue;
        }
        // A stop request, or the caller is gone (its pidfd, or its end of
        // the control pipe closed).
        break;
    }
    TreeEnd end;
    end.grace_seconds = graceful ? grace_seconds : 0.0;
    if (!graceful) finisher->caller_gone = true;
    if (!finisher->claim()) {
        // The callable has returned and the main thread is reaping the tree:
        // ending it is all that is left to do here.
        end_tree(end);
        return;
    }
    if (graceful && callable_handles_sigterm()) ::kill(::getpid(), SIGTERM);
    end_tree(end);
    ChildReport stopped = report_of(finish_descendants(false, 0.0));
    stopped.stopped = 1;
    write_record(report, &stopped, sizeof stopped);
    if (!graceful) remove_own_groups(*call);
    ::kill(::getpid(), SIGKILL);
    park();
}

// A child forked ahead of its call waits here for it, or for the end of the
// server's socket or of the caller; false when none comes.
bool take_call(ForkedCall& call, ForkedChildFds& fds) {
    pollfd ends[2] = {{call.handed_on, POLLIN, 0}, {fds.caller_pidfd, POLLIN, 0}};
    while (::poll(ends, fds.caller_pidfd >= 0 ? 2 : 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    // The caller's end counts first: a call still in the socket then has no
    // one to measure it.
    if (ends[1].revents != 0 || ends[0].revents == 0) return false;
    std::optional<HandedCall> handed = take_handed_call(call.handed_on);
    if (!handed) return false;
    fds.control = handed->fds[kHandedControl].release();
    fds.result = handed->fds[kHandedResult].release();
    fds.report = handed->fds[kHandedReport].release();
    call.wait_tree = handed->options.wait_tree != 0;
    call.grace_seconds = handed->options.grace_seconds;
    // Its start (the interpreter's after-fork hooks, its first pages) and its
    // wait were spent before the call, so the call's figures count from here.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    if (!send_usage_before(call.handed_on, usage_totals(usage))) return false;
    ::close(call.handed_on);
    if (call.handed) *call.handed = std::move(*handed);
    // A Ctrl-C that reached it while it waited (held back, as in its server)
    // came before its call, and a fresh child would not inherit it either.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    const timespec now{0, 0};
    while (::sigtimedwait(&interrupt, nullptr, &now) == SIGINT) {
    }
    return true;
}

[[noreturn]] void child_main(ForkedCall& call, ForkedChildFds fds, bool born_in_group) {
    for (int fd : fds.caller_ends) {
        if (fd >= 0) ::close(fd);
    }
    become_subreaper();
    // Reaping with SIGCHLD ignored would let the kernel discard the rusage
    // of every child before wait4 sees it.
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction previous {};
    ::sigaction(SIGCHLD, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) ::sigaction(SIGCHLD, &by_default, nullptr);

    int joined = born_in_group ? kJoinedGroup : 0;
    if (!born_in_group && !call.group.empty() && join_group(call.group, 0)) joined |= kJoinedGroup;
    // Still a single thread here (the watching thread comes next), so the
    // thread's own move is the whole process's, without the kernel's global
    // migration lock that a cgroup.procs write takes.
    if (!call.memory_group.empty() && join_group_v1_single_threaded(call.memory_group)) {
        joined |= kJoinedMemoryGroup;
    }
    if (call.handed_on >= 0 && !take_call(call, fds)) {
        remove_own_groups(call);
        ::_exit(0);
    }
    const char word = char('0' + joined);
    write_record(fds.report, &word, 1);
    if (call.wait_for_go && !caller_said_go(fds.control, fds.caller_pidfd)) {
        remove_own_groups(call);
        ::_exit(0);
    }

    auto finisher = std::make_shared<Finisher>();
    // On this stack for the child's whole life: child_main never returns.
    sem_t started;
    ::sem_init(&started, 0, 0);
    // Written once the callable has returned, where the tree is then ended
    // at once (not waited for): the watching thread ends as the main thread
    // ends the tree, rather than be killed by the child's end. Its end on
    // another CPU would otherwise hold the child's exit, and with it the
    // caller's reap, for a wake-up of that CPU.
    const UniqueFd retire(::eventfd(0, EFD_CLOEXEC));
    try {
        std::thread(watch_caller, finisher, &call, fds.control, fds.caller_pidfd, fds.report,
                    retire.get(), &started)
            .detach();
#ifdef TASKGAUGE_ADDRESS_SANITIZER
        // The sanitizer's allocator takes no lock around fork(), and a new
        // thread allocates from it while it starts: a callable that forks at
        // once could copy that lock held into its child, which would then
        // hang at its first allocation. The C library's malloc is made safe
        // across fork by the library itself, so only this build waits.
        while (::sem_wait(&started) != 0 && errno == EINTR) {
        }
#endif
    } catch (const std::system_error&) {
        // No thread to be had: the callable still runs and its tree is still
        // reaped; only a stop from outside has no one to act on it.
    }
    if (call.let_interrupt_through) {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    }
    const int code = call.body ? call.body(fds.result) : 0;
    ::close(fds.result);
    if (!finisher->claim()) park();
    if (!call.wait_tree && retire.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(retire.get(), &one, sizeof one);
    }
    const ChildReport report = report_of(finish_descendants(call.wait_tree, call.grace_seconds));
    write_record(fds.report, &report, sizeof report);
    if (finisher->caller_gone || has_ended(fds.caller_pidfd)) remove_own_groups(call);
    ::_exit(code);
}

}  // namespace

pid_t fork_child(ForkedCall& call, ForkedChildFds fds) {
    // clone3 is not the C library's fork(). For a process of one thread,
    // what fork() does beyond it is: the pthread_atfork handlers (a library's
    // thread pool, which a one-thread process has not started), the locks it
    // resets only where other threads could hold them (malloc's, stdio's,
    // the loader's: none is held by the one thread that is forking), its
    // random-number state's reseed (arc4random, which the interpreter does
    // not use; Python's own at-fork hooks run around it either way), and the
    // thread id the library caches for the child and the robust-mutex list
    // it registers with the kernel. So in the child the cached id is the
    // forker's: glibc asks the kernel for the id where it signals itself,
    // but pthread_getcpuclockid(pthread_self()) names the forker's thread,
    // and a process-shared robust mutex the child dies holding is not
    // marked dead. The callable's own forks are glibc's and whole.
    bool in_group = false;
    const pid_t pid = fork_with_hooks(call.hooks, nullptr, [&call, &in_group] {
        return call.born_in_group ? fork_into_group(call.group, in_group) : ::fork();
    });
    if (pid == 0) child_main(call, fds, in_group);
    const int fork_errno = errno;
    for (int fd : {fds.control, fds.result, fds.report, call.handed_on}) {
        if (fd >= 0) ::close(fd);
    }
    if (pid < 0) throw std::runtime_error("cannot fork: " + std::string(std::strerror(fork_errno)));
    return pid;
}

RootEnd wait_root(pid_t child) {
    RootEnd end;
    int status = 0;
    rusage usage{};
    pid_t got = -1;
    while ((got = ::wait4(child, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (got != child) return end;
    end.valid = 1;
    end.status = status;
    end.usage = usage_totals(usage);
    return end;
}

bool runs_one_thread() {
    FileText stat;
    if (!stat.read_whole("/proc/self/stat")) return false;
    return parse_stat_threads(stat.view()) == 1;
}

int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

UniqueFd own_pidfd() { return UniqueFd(open_pidfd(::getpid())); }

}  // namespace taskgauge

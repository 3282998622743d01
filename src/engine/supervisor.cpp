// The supervisor and the child it starts (see supervisor.h).
#include "supervisor.h"

#include "cgroup.h"
#include "process_table.h"
#include "tree_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace taskgauge {
namespace {

// Signals the supervisor keeps away from itself: the terminal's interrupt
// and quit go to the subject (same process group), a hang-up must not leave
// the tree unsupervised, and a caller that is gone must not kill it through
// a broken report pipe.
constexpr std::array<int, 4> kIgnoredBySupervisor = {SIGINT, SIGQUIT, SIGHUP, SIGPIPE};
// Signals an exec'ed command gets back at their defaults: the interpreter
// ignores SIGPIPE and SIGXFSZ for itself, and a measuring command line
// ignores SIGINT and SIGQUIT so that the command alone answers them.
constexpr std::array<int, 4> kDefaultForCommand = {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ};

// Moves fd to a number of at least 10, so that placing two descriptors on 3
// and 4 never overwrites the other one.
int lift(int fd) { return fd < 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

struct SavedSignals {
    std::array<struct sigaction, kIgnoredBySupervisor.size()> actions{};
    struct sigaction child_ended {};
};

// The child's first byte on the ready pipe: which groups it joined.
constexpr char kJoinedGroup = 1;
constexpr char kJoinedMemoryGroup = 2;

// ---- In the child ---------------------------------------------------------

[[noreturn]] void child_main(LaunchSpec& launch, const SavedSignals& saved, pid_t supervisor,
                             const SubjectGroups& groups, bool born_in_group, int ready_fd,
                             int result_fd, int payload_fd) {
    // If the supervisor dies outright the child goes too; it is a
    // single-threaded process, so the death signal cannot come from a thread.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != supervisor) ::_exit(127);
    for (std::size_t i = 0; i < kIgnoredBySupervisor.size(); ++i) {
        ::sigaction(kIgnoredBySupervisor[i], &saved.actions[i], nullptr);
    }
    ::sigaction(SIGCHLD, &saved.child_ended, nullptr);
    // Joined before anything of the subject runs, so the groups see all of it.
    char joined = born_in_group ? kJoinedGroup : 0;
    if (!born_in_group && !groups.group.empty() && join_group(groups.group, 0)) joined |= kJoinedGroup;
    if (!groups.memory_group.empty() && join_group_v1_single_threaded(groups.memory_group)) {
        joined |= kJoinedMemoryGroup;
    }
    write_record(ready_fd, &joined, 1);

    for (int signal_number : kDefaultForCommand) ::signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (payload_fd >= 0) {
        const int payload = lift(payload_fd);
        const int result = lift(result_fd);
        if (payload < 0 || ::dup2(payload, 3) < 0 || (result >= 0 && ::dup2(result, 4) < 0)) {
            const int error = errno;
            write_record(ready_fd, &error, sizeof error);
            ::_exit(127);
        }
    }
    std::vector<char*> args;
    for (std::string& arg : launch.argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // The ready pipe closes on a successful exec; here it carries the reason.
    const int error = errno;
    write_record(ready_fd, &error, sizeof error);
    ::_exit(127);
}

// ---- In the supervisor ----------------------------------------------------

struct SupervisorState {
    pid_t child = -1;
    std::string group;
    bool in_group = false;
    std::string memory_group;
    bool in_memory_group = false;
    bool child_ended = false;
    bool stopped = false;
    int report_fd = -1;
    int signal_fd = -1;
    SupervisorReport done;
};

std::vector<int> current_members(const SupervisorState& state) {
    if (state.in_group) return read_group_members(state.group);
    return tree_members(::getpid());
}

// Reaps the children that have ended (with block, waits until every child
// has ended), reporting the subject's own end once. True when no child is
// left: the tree is empty.
bool reap_children(SupervisorState& state, bool block) {
    while (true) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid == 0) return false;
        if (pid < 0) {
            if (errno == EINTR) continue;
            return true;  // ECHILD
        }
        if (pid == state.child && !state.child_ended) {
            state.child_ended = true;
            SupervisorReport report;
            report.kind = ReportKind::kChildEnded;
            report.child = state.child;
            report.status = status;
            report.at_ns = monotonic_ns();
            write_record(state.report_fd, &report, sizeof report);
        }
    }
}

bool reap_ended(SupervisorState& state) { return reap_children(state, false); }

void drain_signal_fd(int fd) {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == ssize_t(sizeof info)) {
    }
}

// Waits for a child to end, at most until deadline_ns (-1: no limit), also
// returning when the caller writes or goes away.
void wait_for_event(SupervisorState& state, int control_fd, std::int64_t deadline_ns) {
    pollfd fds[2] = {{state.signal_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    const int count = control_fd >= 0 ? 2 : 1;
    int timeout_ms = -1;
    if (deadline_ns >= 0) {
        timeout_ms = int(std::max<std::int64_t>(0, (deadline_ns - monotonic_ns() + 999999) / 1000000));
    }
    ::poll(fds, nfds_t(count), timeout_ms);
    if (fds[0].revents != 0) drain_signal_fd(state.signal_fd);
}

// Ends the tree (tree_end.h), reaping as things end so the child's end is
// still reported once, and waking at each child's end.
void stop_tree(SupervisorState& state, double grace_seconds) {
    state.stopped = true;
    TreeEnd end;
    end.root = ::getpid();
    if (state.in_group) end.group = state.group;
    end.grace_seconds = grace_seconds;
    end.reap_ended = [&state] { return reap_ended(state); };
    end.wait = [&state](std::int64_t deadline) { wait_for_event(state, -1, deadline); };
    end_tree(end);
}

[[noreturn]] void finish(SupervisorState& state) {
    // Everything left was signalled; wait for the last of it so that its
    // rusage reaches us and no zombie outlives the supervisor.
    reap_children(state, true);
    SupervisorReport& done = state.done;
    done.kind = ReportKind::kDone;
    done.child = state.child;
    done.at_ns = monotonic_ns();
    DescendantTotals totals;
    read_reaper_totals(totals);
    done.usage = totals.usage;
    done.io_read_bytes = totals.io_read_bytes.value_or(-1);
    done.io_write_bytes = totals.io_write_bytes.value_or(-1);
    if (!state.group.empty()) {
        if (state.in_group) {
            const GroupTotals group = read_group_totals(state.group);
            done.group_user_usec = group.user_usec.value_or(-1);
            done.group_system_usec = group.system_usec.value_or(-1);
            done.group_memory_peak = group.memory_peak_bytes.value_or(-1);
            // The io controller charges the group for its writeback too,
            // which a flusher thread may do after the writer has gone.
            if (group.io_read_bytes) done.io_read_bytes = *group.io_read_bytes;
            if (group.io_write_bytes) done.io_write_bytes = *group.io_write_bytes;
            stall_words(group.stalls, done.group_stall_usec);
        }
        remove_group(state.group);
    }
    if (!state.memory_group.empty()) {
        if (state.in_memory_group && done.group_memory_peak < 0) {
            done.group_memory_peak = read_memory_peak_v1(state.memory_group).value_or(-1);
        }
        remove_group(state.memory_group);
    }
    write_record(state.report_fd, &done, sizeof done);
    ::_exit(0);
}

}  // namespace

void supervise(LaunchSpec& launch, const SubjectGroups& groups, int report_fd, int control_fd,
               int result_fd, int payload_fd) {
    become_subreaper();
    SavedSignals saved;
    for (std::size_t i = 0; i < kIgnoredBySupervisor.size(); ++i) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(kIgnoredBySupervisor[i], &ignore, &saved.actions[i]);
    }
    // A caller that ignores SIGCHLD would have the kernel reap our children
    // before wait4 sees their rusage.
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &by_default, &saved.child_ended);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);

    SupervisorState state;
    state.group = groups.group;
    state.memory_group = groups.memory_group;
    state.report_fd = report_fd;
    state.signal_fd = ::signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t supervisor = ::getpid();
    // The span the exact totals cover starts here: nothing of the tree ran
    // before this fork, and its last member is reaped before kDone.
    const std::int64_t child_start = monotonic_ns();
    bool born_in_group = false;
    const pid_t child = fork_into_group(groups.group, born_in_group);
    if (child == 0) {
        ::close(ready[0]);
        ::close(report_fd);
        ::close(control_fd);
        if (state.signal_fd >= 0) ::close(state.signal_fd);
        child_main(launch, saved, supervisor, groups, born_in_group, ready[1], result_fd, payload_fd);
    }
    ::close(ready[1]);
    if (result_fd >= 0) ::close(result_fd);
    if (payload_fd >= 0) ::close(payload_fd);

    SupervisorReport started;
    started.kind = ReportKind::kStarted;
    started.child = child;
    started.at_ns = child_start;
    if (child < 0) {
        started.exec_errno = errno;
    } else {
        char joined = 0;
        while (::read(ready[0], &joined, 1) < 0 && errno == EINTR) {
        }
        started.in_group = (joined & kJoinedGroup) != 0;
        state.in_memory_group = (joined & kJoinedMemoryGroup) != 0;
        int error = 0;
        ssize_t got = 0;
        while ((got = ::read(ready[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (got == ssize_t(sizeof error)) started.exec_errno = error;
    }
    ::close(ready[0]);
    state.child = child;
    state.in_group = started.in_group != 0;
    write_record(report_fd, &started, sizeof started);
    if (child < 0) finish(state);

    bool caller_gone = false;
    while (true) {
        const bool empty = reap_ended(state);
        if (empty) break;
        if (state.child_ended && !launch.wait_tree && !state.stopped) {
            state.done.leftover = std::int32_t(current_members(state).size());
            stop_tree(state, launch.grace_seconds);
            continue;
        }
        pollfd fds[2] = {{state.signal_fd, POLLIN, 0}, {caller_gone ? -1 : control_fd, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) {
            signalfd_siginfo info;
            while (::read(state.signal_fd, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGTERM) stop_tree(state, 0.0);
            }
        }
        if (fds[1].revents != 0) {
            char command = 0;
            const ssize_t got = ::read(control_fd, &command, 1);
            if (got == 1 && command == 'T') {
                stop_tree(state, launch.grace_seconds);
            } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                // The caller is gone: nothing of its measurement may outlive it.
                caller_gone = true;
                stop_tree(state, 0.0);
            }
        }
    }
    finish(state);
}

namespace {

// The supervisor program's descriptors: posix_spawn's file actions put the
// caller's ends there, and the program's options name them.
constexpr int kProgramReportFd = 3;
constexpr int kProgramControlFd = 4;
constexpr int kProgramPayloadFd = 5;
constexpr int kProgramResultFd = 6;

// Starts the supervisor program with posix_spawn: the kernel shares the
// caller's memory with the new process until it execs (CLONE_VM |
// CLONE_VFORK), so however large the caller is, nothing of it is copied and
// nothing of it is charged to the subject. Returns the pid, or -1 with errno.
pid_t spawn_supervisor_program(const LaunchSpec& launch, const SubjectGroups& groups,
                               int report_fd, int control_fd, int result_fd, int payload_fd) {
    // Lifted above the target numbers first, so one dup2 never overwrites a
    // descriptor that a later one still needs; the lifted copies close on exec.
    UniqueFd report(lift(report_fd));
    UniqueFd control(lift(control_fd));
    UniqueFd result(lift(result_fd));
    UniqueFd payload(lift(payload_fd));
    UniqueFd output(lift(launch.stdout_fd));
    UniqueFd errors(lift(launch.stderr_fd));
    if (!report.valid() || !control.valid() || (result_fd >= 0 && !result.valid()) ||
        (payload_fd >= 0 && !payload.valid()) || (launch.stdout_fd >= 0 && !output.valid()) ||
        (launch.stderr_fd >= 0 && !errors.valid())) {
        return -1;
    }
    std::vector<std::string> words = {launch.supervisor_program, "--grace",
                                      std::to_string(launch.grace_seconds)};
    if (launch.wait_tree) words.push_back("--wait-tree");
    if (!groups.group.empty()) {
        words.push_back("--group");
        words.push_back(groups.group);
    }
    if (!groups.memory_group.empty()) {
        words.push_back("--memory-group");
        words.push_back(groups.memory_group);
    }
    if (payload.valid()) words.push_back("--payload-fd=" + std::to_string(kProgramPayloadFd));
    if (result.valid()) words.push_back("--result-fd=" + std::to_string(kProgramResultFd));
    words.push_back("--");
    words.insert(words.end(), launch.argv.begin(), launch.argv.end());
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, report.get(), kProgramReportFd);
    ::posix_spawn_file_actions_adddup2(&actions, control.get(), kProgramControlFd);
    if (payload.valid()) ::posix_spawn_file_actions_adddup2(&actions, payload.get(), kProgramPayloadFd);
    if (result.valid()) ::posix_spawn_file_actions_adddup2(&actions, result.get(), kProgramResultFd);
    if (output.valid()) ::posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
    if (errors.valid()) ::posix_spawn_file_actions_adddup2(&actions, errors.get(), STDERR_FILENO);
    // The calling thread's mask is no business of the supervisor's; the
    // dispositions are left as they are, so that a signal the caller ignores
    // (a hang-up under nohup) is still ignored by the command.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, launch.supervisor_program.c_str(), &actions, &attributes,
                                    args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

}  // namespace

Subject launch_subject(LaunchSpec& launch) {
    if (launch.argv.empty()) throw std::invalid_argument("a command is needed");
    std::optional<PipeEnds> reports = make_pipe();
    std::optional<PipeEnds> control = make_pipe();
    std::optional<PipeEnds> result;
    if (launch.want_result) result = make_pipe();
    if (!reports || !control || (launch.want_result && !result)) {
        throw std::runtime_error("cannot create a pipe: " + std::string(std::strerror(errno)));
    }
    SubjectGroups groups;
    groups.group = create_group(launch.cgroup_parent);
    // The memory-charge peak: the v2 group's own where it has the memory
    // controller, else a v1 memory group beside the caller's.
    if (groups.group.empty() || !group_has_memory_controller(groups.group)) {
        groups.memory_group = create_memory_group_v1(launch.memory_group_parent);
    }
    const auto remove_groups = [&groups] {
        if (!groups.group.empty()) remove_group(groups.group);
        if (!groups.memory_group.empty()) remove_group(groups.memory_group);
    };

    const pid_t pid = spawn_supervisor_program(launch, groups, reports->write_end.get(),
                                               control->read_end.get(),
                                               result ? result->write_end.get() : -1, launch.payload_fd);
    if (pid < 0) {
        const int spawn_errno = errno;
        remove_groups();
        throw std::runtime_error("cannot start the supervisor program " + launch.supervisor_program +
                                 ": " + std::strerror(spawn_errno));
    }

    Subject subject;
    subject.supervisor = pid;
    subject.reports = std::move(reports->read_end);
    subject.control = std::move(control->write_end);
    if (result) subject.result = std::move(result->read_end);
    reports->write_end.reset();
    control->read_end.reset();
    if (result) result->write_end.reset();

    SupervisorReport started;
    if (!read_report(subject.reports.get(), started) || started.kind != ReportKind::kStarted) {
        subject.control.reset();
        reap_supervisor(subject);
        remove_groups();
        throw std::runtime_error("the supervisor ended before the subject started");
    }
    if (started.child < 0) {
        const int error = started.exec_errno;
        subject.control.reset();
        reap_supervisor(subject);
        throw std::runtime_error("cannot fork: " + std::string(std::strerror(error)));
    }
    subject.child = started.child;
    subject.started_ns = started.at_ns;
    subject.exec_errno = started.exec_errno;
    if (started.in_group) subject.group = groups.group;
    subject.made_group = groups.group;
    subject.made_memory_group = groups.memory_group;
    return subject;
}

void request_stop(Subject& subject) {
    if (!subject.control.valid()) return;
    const char command = 'T';
    write_record(subject.control.get(), &command, 1);
}

namespace {
// The StallTotals fields in the report's order.
constexpr std::optional<std::int64_t> StallTotals::*kStallFields[6] = {
    &StallTotals::cpu_some_usec,    &StallTotals::cpu_full_usec, &StallTotals::memory_some_usec,
    &StallTotals::memory_full_usec, &StallTotals::io_some_usec,  &StallTotals::io_full_usec};
}  // namespace

void stall_words(const StallTotals& stalls, std::int64_t (&words)[6]) {
    for (int i = 0; i < 6; ++i) words[i] = (stalls.*kStallFields[i]).value_or(-1);
}

StallTotals stalls_of_words(const std::int64_t (&words)[6]) {
    StallTotals stalls;
    for (int i = 0; i < 6; ++i) {
        if (words[i] >= 0) stalls.*kStallFields[i] = words[i];
    }
    return stalls;
}

bool read_report(int fd, SupervisorReport& report) { return read_record(fd, &report, sizeof report); }

int reap_supervisor(Subject& subject) {
    if (subject.supervisor <= 0) return 0;
    int status = 0;
    while (::waitpid(subject.supervisor, &status, 0) < 0 && errno == EINTR) {
    }
    subject.supervisor = -1;
    return status;
}

}  // namespace taskgauge

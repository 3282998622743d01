// Ending a tree and a subreaper's last step (see tree_end.h).
#include "tree_end.h"

#include "cgroup.h"
#include "child_transport.h"
#include "file_io.h"
#include "process_table.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

namespace taskgauge {
namespace {

int pidfd_open(int pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal_number) {
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

std::int64_t usec(const timeval& t) { return std::int64_t(t.tv_sec) * 1000000 + t.tv_usec; }

void sleep_until(std::int64_t deadline_ns, std::int64_t longest_ns) {
    const std::int64_t left = std::min(deadline_ns - monotonic_ns(), longest_ns);
    if (left <= 0) return;
    timespec pause{time_t(left / 1000000000), long(left % 1000000000)};
    ::nanosleep(&pause, nullptr);
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::vector<int> tree_members(int root) {
    const std::set<int> tree = get_all_descendants(root);
    std::vector<int> members;
    members.reserve(tree.size());
    for (int pid : tree) {
        if (pid != root) members.push_back(pid);
    }
    return members;
}

void signal_members(const std::vector<int>& pids, int signal_number,
                    const std::function<std::vector<int>()>& members_now) {
    std::vector<std::pair<int, UniqueFd>> handles;
    handles.reserve(pids.size());
    bool have_pidfd = true;
    for (int pid : pids) {
        const int fd = pidfd_open(pid);
        if (fd < 0 && errno == ENOSYS) have_pidfd = false;
        if (fd >= 0) handles.emplace_back(pid, UniqueFd(fd));
    }
    if (!have_pidfd) {
        // Without pidfds a re-check cannot bind the pid; signal by number.
        for (int pid : pids) ::kill(pid, signal_number);
        return;
    }
    // A pidfd taken before the re-check names the process the re-check saw,
    // or one that has ended (then the signal fails harmlessly with ESRCH).
    std::vector<int> now = members_now();
    std::sort(now.begin(), now.end());
    for (const auto& [pid, fd] : handles) {
        if (std::binary_search(now.begin(), now.end(), pid)) pidfd_send_signal(fd.get(), signal_number);
    }
}

bool reap_ended_children() {
    while (true) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid == 0) return false;
        if (pid < 0) {
            if (errno == EINTR) continue;
            return true;  // ECHILD
        }
    }
}

void end_tree(const TreeEnd& end) {
    const int root = end.root > 0 ? end.root : int(::getpid());
    const auto members = [&end, root] {
        if (end.members) return end.members();
        std::vector<int> now = end.group.empty() ? tree_members(root) : read_group_members(end.group);
        if (end.include_root && ::kill(root, 0) == 0) now.push_back(root);
        return now;
    };
    const auto reap = [&end] { return end.reap_ended ? end.reap_ended() : reap_ended_children(); };
    const auto wait = [&end](std::int64_t deadline) {
        if (end.wait) {
            end.wait(deadline);
        } else {
            sleep_until(deadline, 2000000);
        }
    };
    if (end.grace_seconds > 0.0) {
        signal_members(members(), SIGTERM, members);
        const std::int64_t deadline = monotonic_ns() + std::int64_t(end.grace_seconds * 1e9);
        while (monotonic_ns() < deadline) {
            if (reap() || members().empty()) break;
            wait(deadline);
        }
    }
    // A process in uninterruptible sleep takes its SIGKILL late; give the
    // tree a few seconds of rounds before leaving it to the final reap.
    const std::int64_t give_up = monotonic_ns() + 5000000000LL;
    while (monotonic_ns() < give_up) {
        reap();
        std::vector<int> now = members();
        if (now.empty()) break;
        if (end.group.empty() || !kill_group(end.group)) signal_members(now, SIGKILL, members);
        wait(monotonic_ns() + 10000000);
    }
}

UsageTotals usage_totals(const struct rusage& usage) {
    UsageTotals totals;
    totals.user_usec = usec(usage.ru_utime);
    totals.system_usec = usec(usage.ru_stime);
    totals.maxrss_kb = usage.ru_maxrss;
    totals.minor_faults = usage.ru_minflt;
    totals.major_faults = usage.ru_majflt;
    totals.voluntary_switches = usage.ru_nvcsw;
    totals.involuntary_switches = usage.ru_nivcsw;
    return totals;
}

UsageTotals usage_since(const UsageTotals& now, const UsageTotals& before) {
    UsageTotals since = now;
    since.user_usec -= before.user_usec;
    since.system_usec -= before.system_usec;
    since.minor_faults -= before.minor_faults;
    since.major_faults -= before.major_faults;
    since.voluntary_switches -= before.voluntary_switches;
    since.involuntary_switches -= before.involuntary_switches;
    return since;
}

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void read_reaper_totals(DescendantTotals& totals) {
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    totals.usage = usage_totals(children);
    FileText text;
    if (text.read_whole("/proc/self/io")) {
        const IoCounters io = parse_process_io(text.view());
        totals.io_read_bytes = io.read_bytes;
        totals.io_write_bytes = io.write_bytes;
    }
}

DescendantTotals finish_descendants(bool wait_tree, double grace_seconds) {
    DescendantTotals totals;
    if (!wait_tree) {
        // Children that have already ended are no longer running members.
        // None at all (ECHILD) is an empty tree: every descendant's line to
        // a subreaper runs through one of its children.
        if (reap_ended_children()) {
            read_reaper_totals(totals);
            return totals;
        }
        totals.leftover = std::int64_t(tree_members(int(::getpid())).size());
        if (totals.leftover > 0) {
            TreeEnd end;
            end.grace_seconds = grace_seconds;
            end_tree(end);
        }
    }
    // Blocks until no child is left: as a subreaper the caller adopts every
    // orphan of its tree, so ECHILD means the whole tree has ended.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    read_reaper_totals(totals);
    return totals;
}

}  // namespace taskgauge

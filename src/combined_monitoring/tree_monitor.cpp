// The process-tree monitoring loop (see tree_monitor.h).
#include "tree_monitor.h"

#include "file_io.h"
#include "host_inventory.h"
#include "member_files.h"
#include "process_table.h"
#include "running_stats.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <functional>
#include <set>
#include <thread>

namespace taskgauge {

namespace {

constexpr double kLongestSleepSeconds = 3.0e13;

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string local_start_time() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const time_t seconds = time_t((std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec) / 1000000000);
    char text[64];
    if (::ctime_r(&seconds, text) == nullptr) return {};
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Sleeps until the monotonic clock reaches deadline_ns. An absolute
// deadline keeps a fixed rate: the time a cycle took never shifts the
// schedule, and a signal just restarts the same wait.
void sleep_until(double deadline_ns) {
    // An interval of 1e300 s (or inf) is allowed; converting that to time_t
    // would be undefined, and a million years is the same wait in practice.
    const double seconds = std::min(std::floor(deadline_ns / 1e9), kLongestSleepSeconds);
    timespec until{};
    until.tv_sec = time_t(seconds);
    if (seconds < kLongestSleepSeconds) {
        until.tv_nsec = std::clamp(long(deadline_ns - seconds * 1e9), 0L, 999999999L);
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// A descriptor that becomes readable when pid ends, or -1 where the kernel
// has no pidfd_open (before 5.3): the wait then falls back to a plain sleep.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits until the monotonic clock reaches deadline_ns or, with a pidfd, the
// child ends. True when the deadline was reached; false when the child's
// end woke the wait (the descriptor then stays readable, so the caller
// stops polling it).
bool wait_until(double deadline_ns, int pidfd) {
    if (pidfd < 0) {
        sleep_until(deadline_ns);
        return true;
    }
    while (true) {
        const double left = std::min(deadline_ns - double(monotonic_ns()), kLongestSleepSeconds * 1e9);
        if (left <= 0.0) return true;
        timespec wait{};
        wait.tv_sec = time_t(left / 1e9);
        wait.tv_nsec = std::clamp(long(left - double(wait.tv_sec) * 1e9), 0L, 999999999L);
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = ::ppoll(&entry, 1, &wait, nullptr);
        if (ready > 0) return false;
        if (ready < 0 && errno != EINTR) {
            sleep_until(deadline_ns);
            return true;
        }
    }
}

// The per-cycle check that the host's CPU accounting can still be read, on
// a descriptor kept open for the run: /proc/stat regenerates its text for a
// pread at offset 0, so only the open and close are saved. Any failure goes
// to get_system_cpu_time, which reads the file afresh and raises its own
// message if it still cannot.
void check_system_cpu_time(const FileDescriptor& system_stat) {
    if (system_stat.get() >= 0) {
        char head[4096];
        ssize_t got = -1;
        do {
            got = ::pread(system_stat.get(), head, sizeof head, 0);
        } while (got < 0 && errno == EINTR);
        if (got > 0 && parse_system_cpu_time(std::string_view(head, std::size_t(got)))) return;
    }
    (void)get_system_cpu_time();
}

void pause_resuming(long nanoseconds) {
    timespec left{0, nanoseconds};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void signal_all(const std::set<int>& pids, int signal_number) {
    for (int pid : pids) ::kill(pid_t(pid), signal_number);
}

// The tree as it is now, reached from the child and from every member seen
// last round: a member whose parent died was handed to the child (its
// subreaper) or, once the child itself is gone, to init, where only a walk
// from the member itself still finds it and what it starts.
std::set<int> walk_again(int pid, const std::set<int>& known) {
    std::set<int> tree = get_all_descendants(pid);
    for (int member : known) {
        if (tree.count(member) != 0 || !is_running(member)) continue;
        const std::set<int> below = get_all_descendants(member);
        tree.insert(below.begin(), below.end());
    }
    return tree;
}

// SIGKILL rounds until nothing under the child runs, then the child. The
// child is the subreaper of its tree (adopt_orphans in the module): a
// process a member starts while the rounds kill that member is handed to
// the child, where the next walk finds it. So the child is held stopped
// (SIGSTOP, which no handler can refuse, and which makes a fork already
// under way start again after it, where it no longer happens) and killed
// last: killed with its members, it would hand whatever one of them had
// just started to init, out of every later walk. Walked afresh each round,
// also from every member seen before (a member orphaned before the child
// was stopped, or once the child itself has ended, is found only from
// itself). Rounds go on until no member runs, within a bound, since a
// process in uninterruptible sleep takes its SIGKILL only when its I/O ends.
void kill_rounds(int pid, std::set<int> known) {
    constexpr int kMostRounds = 100;
    constexpr long kBetweenRoundsNs = 10000000;
    ::kill(pid_t(pid), SIGSTOP);
    for (int round = 0; round < kMostRounds; ++round) {
        known = walk_again(pid, known);
        known.erase(pid);
        bool any_running = false;
        for (int member : known) any_running = is_running(member) || any_running;
        if (!any_running) break;
        signal_all(known, SIGKILL);
        pause_resuming(kBetweenRoundsNs);
    }
    ::kill(pid_t(pid), SIGKILL);
}

// SIGTERM to the tree, the grace period, then the SIGKILL rounds over the
// tree as it is after the grace: whatever the tree started meanwhile (or
// starts while being killed) is in a later round.
void stop_tree(int pid, const std::set<int>& tree) {
    signal_all(walk_again(pid, tree), SIGTERM);
    pause_resuming(100000000);
    kill_rounds(pid, tree);
}

// The GPU thread, stopped and joined on every way out, so an exception in
// the loop never destroys a joinable std::thread.
class SamplerThread {
public:
    explicit SamplerThread(std::atomic<bool>& stop_flag) : stop_flag_(stop_flag) {}
    ~SamplerThread() { stop_and_join(); }
    SamplerThread(const SamplerThread&) = delete;
    SamplerThread& operator=(const SamplerThread&) = delete;
    void start(unsigned int pid, double interval, std::vector<GpuSampleBuffer>& buffers,
               unsigned int device_count) {
        thread_ = std::thread(background_monitor_pid, pid, interval, std::ref(stop_flag_),
                              std::ref(buffers), device_count);
    }
    void stop_and_join() {
        stop_flag_.store(true, std::memory_order_seq_cst);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool>& stop_flag_;
    std::thread thread_;
};

// Kills and reaps the child if an exception leaves the monitor before the
// child was reaped, so nothing it started is left running.
class ChildGuard {
public:
    explicit ChildGuard(int pid) : pid_(pid) {}
    ~ChildGuard() {
        if (armed_) kill_and_reap_tree(pid_);
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    void disarm() { armed_ = false; }

private:
    int pid_;
    bool armed_ = true;
};

}  // namespace

void kill_and_reap_tree(int pid) {
    try {
        kill_rounds(pid, {});
    } catch (...) {
        // Out of memory for the set: at least the child itself goes.
    }
    ::kill(pid_t(pid), SIGKILL);
    int status = 0;
    while (::waitpid(pid_t(pid), &status, 0) < 0 && errno == EINTR) {
    }
}

CombinedStats combined_monitor_process_tree(int pid, double interval, double timeout) {
    ChildGuard child(pid);
    CombinedStats stats;
    const std::int64_t start = monotonic_ns();
    stats.execution_start_time = local_start_time();
    const double gpu_interval = std::max(interval, 0.01);

    // Read once per process: none of these changes while it runs.
    const HostInventory& host = host_inventory();
    stats.num_cores = host.cores;
    stats.cpu_type = host.cpu_type;
    stats.cpu_architecture = host.cpu_architecture;
    stats.total_ram_mb = host.total_ram_mb;

    GpuInventory gpu = take_gpu_inventory();
    stats.gpu_stats = std::move(gpu.gpus);
    stats.gpu_error_msg = gpu.error_msg;
    std::vector<GpuSampleBuffer> gpu_buffers(gpu.device_count);
    std::atomic<bool> stop_flag{false};
    SamplerThread sampler(stop_flag);
    if (gpu.gpu_available && gpu.device_count > 0) {
        sampler.start(unsigned(pid), gpu_interval, gpu_buffers, gpu.device_count);
    }

    // The /proc/stat reads stay as the check that the host's CPU accounting
    // can be read at all: without it there is no CPU figure, as before. The
    // share itself is taken against the monotonic clock (see
    // calculate_cpu_percentage_over).
    try {
        (void)get_system_cpu_time();
    } catch (const std::exception& e) {
        write_stderr_line(std::string("Warning: Could not read system CPU time: ") + e.what());
    }
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const FileDescriptor system_stat(
        ::open(PathBuilder(kProcRoot).append("/stat").c_str(), O_RDONLY | O_CLOEXEC));

    const double step = interval * 1e9;
    double deadline = double(start) + step;
    const bool has_timeout = timeout > 0.0;
    // A hair past the time-out, so the check below (strictly greater) holds
    // when the wait ends there.
    const double timeout_at = double(start) + timeout * 1e9 + 1000.0;
    // Each member's stat, statm and child lists stay open while it is a
    // member, and each cycle reads them once.
    MemberTable files = make_member_table();
    std::vector<MemberReading> readings;
    sample_tree(files, pid, readings);
    stats.max_process_count = readings.size();
    ProcessInfo previous;
    std::int64_t previous_ns = 0;
    RunningStats cpu;
    RunningStats ram;
    // Wakes the wait when the child ends, so its end is seen when it happens
    // and not up to one interval later.
    FileDescriptor child_end(open_pidfd(pid));
    bool watch_child_end = child_end.get() >= 0;
    bool sample_due = true;

    while (true) {
        int status = 0;
        const pid_t waited = ::waitpid(pid_t(pid), &status, WNOHANG);
        if (waited == pid_t(pid)) {
            child.disarm();
            stats.process_completed = true;
            stats.exit_code = (status & 0x7f) == 0 ? (status >> 8) & 0xff : -(status & 0x7f);
            break;
        }
        if (waited == -1) break;

        if (sample_due) {
            sample_tree(files, pid, readings);
            stats.max_process_count = std::max<std::uint64_t>(stats.max_process_count, readings.size());
            const ProcessInfo sample = sum_readings(readings);
            const std::int64_t sample_ns = monotonic_ns();
            if (!sample.valid) break;
            ram.add(sample.rss_mb);
            if (previous.valid) {
                try {
                    check_system_cpu_time(system_stat);
                    cpu.add(calculate_cpu_percentage_over(previous, sample, sample_ns - previous_ns,
                                                          ticks_per_second, stats.num_cores));
                } catch (const std::exception& e) {
                    write_stderr_line(std::string("Warning: CPU calculation failed: ") + e.what());
                }
            }
            previous = sample;
            previous_ns = sample_ns;
        }

        if (has_timeout && double(monotonic_ns() - start) > timeout * 1e9) {
            std::set<int> tree;
            for (const MemberReading& one : readings) tree.insert(tree.end(), one.pid);
            stop_tree(pid, tree);
            break;
        }
        const double wake_at = has_timeout ? std::min(deadline, timeout_at) : deadline;
        const bool reached = wait_until(wake_at, watch_child_end ? child_end.get() : -1);
        if (!reached) watch_child_end = false;
        // Woken by the child's end or the time-out: the schedule does not move.
        sample_due = reached && double(monotonic_ns()) >= deadline;
        if (sample_due) deadline += step;
    }

    sampler.stop_and_join();
    // The inventory's initialisation is released once no GPU work is left.
    gpu.session.end();
    stats.sample_count = ram.count;
    stats.ram_max = ram.max;
    stats.ram_avg = ram.mean();
    stats.cpu_max = cpu.max;
    stats.cpu_avg = cpu.mean();
    summarize_gpu_samples(gpu.gpu_available, gpu_buffers, stats.gpu_stats, stats.gpu_error_msg);
    stats.execution_time_seconds = double(monotonic_ns() - start) / 1e9;
    child.disarm();
    return stats;
}

}  // namespace taskgauge

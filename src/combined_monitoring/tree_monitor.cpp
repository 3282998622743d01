// The process-tree monitoring loop (see tree_monitor.h).
#include "tree_monitor.h"

#include "file_io.h"
#include "host_inventory.h"
#include "process_table.h"
#include "running_stats.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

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

void pause_resuming(long nanoseconds) {
    timespec left{0, nanoseconds};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void signal_all(const std::set<int>& pids, int signal_number) {
    for (int pid : pids) ::kill(pid_t(pid), signal_number);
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
        signal_all(get_all_descendants(pid), SIGKILL);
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

    stats.num_cores = get_cpu_cores();
    stats.cpu_type = get_cpu_type();
    stats.cpu_architecture = get_cpu_architecture();
    stats.total_ram_mb = get_total_ram_mb();

    GpuInventory gpu = take_gpu_inventory();
    stats.gpu_stats = std::move(gpu.gpus);
    stats.gpu_error_msg = gpu.error_msg;
    std::vector<GpuSampleBuffer> gpu_buffers(gpu.device_count);
    std::atomic<bool> stop_flag{false};
    SamplerThread sampler(stop_flag);
    if (gpu.gpu_available && gpu.device_count > 0) {
        sampler.start(unsigned(pid), gpu_interval, gpu_buffers, gpu.device_count);
    }

    std::int64_t previous_system = 0;
    try {
        previous_system = get_system_cpu_time();
    } catch (const std::exception& e) {
        write_stderr_line(std::string("Warning: Could not read system CPU time: ") + e.what());
    }

    const double step = interval * 1e9;
    double deadline = double(start) + step;
    std::set<int> tree = get_all_descendants(pid);
    stats.max_process_count = tree.size();
    ProcessInfo previous;
    RunningStats cpu;
    RunningStats ram;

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

        tree = get_all_descendants(pid);
        stats.max_process_count = std::max<std::uint64_t>(stats.max_process_count, tree.size());
        const ProcessInfo sample = get_process_tree_info(tree);
        if (!sample.valid) break;
        ram.add(sample.rss_mb);
        if (previous.valid) {
            try {
                const std::int64_t current_system = get_system_cpu_time();
                cpu.add(calculate_cpu_percentage(previous, sample, previous_system, current_system,
                                                 stats.num_cores));
                previous_system = current_system;
            } catch (const std::exception& e) {
                write_stderr_line(std::string("Warning: CPU calculation failed: ") + e.what());
            }
        }
        previous = sample;

        if (timeout > 0.0 && double(monotonic_ns() - start) > timeout * 1e9) {
            // A polite stop first, then a sure one for whatever ignored it.
            signal_all(tree, SIGTERM);
            pause_resuming(100000000);
            signal_all(tree, SIGKILL);
            break;
        }
        sleep_until(deadline);
        deadline += step;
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

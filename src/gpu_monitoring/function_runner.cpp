// The function runner: fork, sample on a native thread, collect the outcome.
#include "function_runner.h"

#include "background_monitor.h"
#include "child_outcome.h"
#include "child_transport.h"
#include "interpreter_fork.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace taskgauge {
namespace {

// A child that must not outlive the call: unless it was reaped, it is killed
// and reaped when this goes out of scope.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap(pid_);
        }
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    void reaped() { pid_ = -1; }

private:
    pid_t pid_;
};

// The sampling thread and its stop flag: the thread is stopped and joined on
// every way out of the runner.
class SamplingThread {
public:
    SamplingThread() = default;
    ~SamplingThread() { stop_and_join(); }
    SamplingThread(const SamplingThread&) = delete;
    SamplingThread& operator=(const SamplingThread&) = delete;

    void start(unsigned int pid, unsigned int gpu_index, double interval) {
        thread_ = std::thread(background_monitor_pid, pid, gpu_index, interval, std::ref(stop_),
                              std::ref(samples_), std::ref(peak_memory_), std::ref(found_));
    }
    void stop_and_join() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Only after stop_and_join.
    const std::vector<double>& samples() const { return samples_; }
    std::uint64_t peak_memory() const { return peak_memory_.load(); }
    bool found() const { return found_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> found_{false};
    std::atomic<std::uint64_t> peak_memory_{0};
    std::vector<double> samples_;
    std::thread thread_;
};

// In the child, right after the fork: if the measuring process dies (a
// SIGTERM with the default action, say) the child gets SIGKILL instead of
// running on as an orphan nobody waits for. The setting survives exec but
// not fork, so processes the callable starts are not covered. A parent that
// died before prctl took effect would go unnoticed, hence the check.
void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
}

}  // namespace

FunctionRun run_and_monitor_gpu_on_function_impl(const py::function& target,
                                                 unsigned int gpu_index, double interval) {
    FunctionRun run;
    GpuUtilStats& stats = run.stats;
    stats.method_used = "Separate Process GPU Monitoring";

    py::module_ pickle = py::module_::import("pickle");
    py::module_ cloudpickle;
    try {
        cloudpickle = py::module_::import("cloudpickle");
    } catch (const py::error_already_set&) {
        stats.error_msg = "cloudpickle not available. Please install with: pip install cloudpickle";
        return run;
    }

    py::bytes serialised_target("", 0);
    try {
        serialised_target = cloudpickle.attr("dumps")(target);
    } catch (const std::exception& e) {
        stats.error_msg = std::string("Failed to serialize function: ") + e.what();
        return run;
    }

    std::optional<PipeEnds> pipe = make_pipe();
    if (!pipe) {
        stats.error_msg = "Failed to create pipe";
        return run;
    }

    const pid_t parent = getpid();
    const auto start = std::chrono::system_clock::now();
    const pid_t pid = fork_with_interpreter_hooks();
    if (pid < 0) {
        stats.error_msg = "Failed to fork process";
        return run;
    }
    if (pid == 0) {
        die_with_parent(parent);
        run_target_in_child(serialised_target, cloudpickle, pickle, pipe->read_end.release(),
                            pipe->write_end.release());
    }

    // Declared before the thread, so on an exception the thread is joined
    // first and the child killed and reaped after.
    ChildGuard child(pid);
    pipe->write_end.reset();
    stats.monitored_pid = static_cast<std::uint32_t>(pid);

    SamplingThread sampler;
    sampler.start(static_cast<unsigned int>(pid), gpu_index, interval);

    // The interpreter lock stays held: the drain calls no Python code.
    const ChildMessage message = collect_until_reaped(std::move(pipe->read_end), pid);
    child.reaped();
    stats.execution_time_seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(message.reaped_at - start)
                .count()) /
        1e9;

    sampler.stop_and_join();
    read_child_result(message, pickle, run);

    stats.memory_used_bytes = sampler.peak_memory();
    stats.process_has_memory = stats.memory_used_bytes != 0;
    stats.process_found = sampler.found();
    summarise_samples(sampler.samples(), stats);
    return run;
}

}  // namespace taskgauge

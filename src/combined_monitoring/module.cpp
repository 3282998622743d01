// Python binding of combined_taskgauge: checks and converts the arguments,
// forks the child that runs the callable, calls the native monitor and
// converts its record. No measuring logic lives here.
#include <pybind11/pybind11.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "file_io.h"
#include "interpreter_fork.h"
#include "python_text.h"
#include "tree_monitor.h"

namespace py = pybind11;

namespace {

// Runs in the forked child and never returns: only the exit status goes
// back. _exit skips exit handlers and leaves every buffer unflushed.
[[noreturn]] void run_target_in_child(const py::function& target) {
    try {
        target();
        _exit(0);
    } catch (...) {
        _exit(1);
    }
}

// In the child, right after the fork: if the measuring process dies (a
// SIGTERM with the default action, say) the child gets SIGKILL instead of
// running on as an orphan. The setting survives exec but not fork, so
// processes the callable starts are not covered. A parent that died before
// prctl took effect would go unnoticed, hence the check.
void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
}

// In the child, before the callable runs: descendants orphaned by a parent
// that ended (a job put in the background, a daemon's double fork, nohup)
// are handed to the child instead of init, so they stay in the tree that is
// measured and stopped at the time-out. Those that end stay zombies under
// the child until it ends, as the interpreter reaps only what it started.
void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

py::dict gpu_entry(const taskgauge::GpuInfo& gpu) {
    py::dict entry;
    entry["name"] = taskgauge::python_text(gpu.name);
    entry["architecture"] = taskgauge::python_text(gpu.architecture);
    entry["total_vram_mb"] = gpu.total_vram_mb;
    entry["gpu_util_mean"] = gpu.gpu_util_mean;
    entry["gpu_util_max"] = gpu.gpu_util_max;
    entry["process_found"] = gpu.process_found;
    entry["process_has_memory"] = gpu.process_has_memory;
    entry["memory_used_mb"] = std::ldexp(double(gpu.memory_used_bytes), -20);
    return entry;
}

py::dict to_dict(const taskgauge::CombinedStats& stats) {
    py::dict result;
    result["cpu_max"] = stats.cpu_max;
    result["cpu_avg"] = stats.cpu_avg;
    result["ram_max"] = stats.ram_max;
    result["ram_avg"] = stats.ram_avg;
    result["sample_count"] = stats.sample_count;
    result["process_completed"] = stats.process_completed;
    result["exit_code"] = stats.exit_code;
    result["max_process_count"] = stats.max_process_count;
    result["num_cores"] = stats.num_cores;
    result["cpu_type"] = taskgauge::python_text(stats.cpu_type);
    result["cpu_architecture"] = taskgauge::python_text(stats.cpu_architecture);
    result["total_ram_mb"] = stats.total_ram_mb;
    py::list gpus;
    for (const taskgauge::GpuInfo& gpu : stats.gpu_stats) gpus.append(gpu_entry(gpu));
    result["gpu_stats"] = gpus;
    result["execution_time_seconds"] = stats.execution_time_seconds;
    result["execution_start_time"] = py::str(stats.execution_start_time);
    result["gpu_error_msg"] = taskgauge::python_text(stats.gpu_error_msg);
    return result;
}

// The interpreter lock is held throughout, sleeps included; the monitor
// calls nothing in the interpreter.
py::dict combined_resource_monitor(py::function target, double timeout, double interval) {
    if (!(interval > 0.0)) throw std::invalid_argument("Interval must be positive");
    if (timeout < 0.0) throw std::invalid_argument("Timeout cannot be negative");

    // The child's own steps come first, before the interpreter's after-fork
    // hooks run any Python code: a measuring process that dies meanwhile
    // takes the child with it, and an orphan a hook leaves is adopted.
    const pid_t parent = ::getpid();
    const pid_t pid = taskgauge::fork_with_interpreter_hooks([parent] {
        die_with_parent(parent);
        adopt_orphans();
    });
    if (pid == 0) run_target_in_child(target);
    if (pid < 0) throw std::runtime_error("Fork failed");

    const taskgauge::CombinedStats stats =
        taskgauge::combined_monitor_process_tree(pid, interval, timeout);

    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0 && !stats.process_completed) {
        taskgauge::write_stderr_line("Warning: Could not wait for child process cleanup");
    }
    return to_dict(stats);
}

}  // namespace

PYBIND11_MODULE(combined_taskgauge, m) {
    m.doc() = "Combined CPU, RAM, and GPU resource monitoring with child process tracking";
    m.def("combined_resource_monitor", &combined_resource_monitor,
          "Monitor CPU, RAM, and GPU usage including all child processes", py::arg("target"),
          py::arg("timeout") = 10.0, py::arg("interval") = 0.1);
}

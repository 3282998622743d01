// Python binding of taskgauge_pid: converts arguments, calls one native
// function and converts its record. The module has no docstring.
#include "function_runner.h"
#include "gpu_sampler.h"
#include "gpu_util_stats.h"
#include "process_listing.h"
#include "python_text.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace taskgauge;

namespace {

// Turns the native records into Python objects and registers the three functions that Python sees.
// Both monitoring wrappers start from gpu_figures and then add their own keys, so the insertion
// order here is the key order callers get. Failures that the native side recorded as text arrive
// as dictionary values, not as exceptions.
py::list samples_list(const std::vector<double>& samples) {
    py::list list;
    for (double s : samples) list.append(py::float_(s));
    return list;
}

// The first eight keys, which both result dictionaries share in this order.
py::dict gpu_figures(const GpuUtilStats& stats) {
    py::dict result;
    result["gpu_util_mean"] = py::float_(stats.gpu_util_mean);
    result["gpu_util_max"] = py::int_(stats.gpu_util_max);
    result["process_found"] = py::bool_(stats.process_found);
    result["process_has_memory"] = py::bool_(stats.process_has_memory);
    // 1,572,864 bytes (1.5 MiB) gives 1, and a process using less than 1,048,576 bytes shows 0
    // here even while process_has_memory is true.
    result["memory_used_mb"] = py::int_(whole_mebibytes(stats.memory_used_bytes));
    result["error_msg"] = python_text(stats.error_msg);
    result["method_used"] = py::str(stats.method_used);
    // Counts the readings that were recorded, not the attempts asked for: 10 attempts of which 3
    // find no non-zero reading give 7.
    result["num_samples"] = py::int_(stats.samples.size());
    return result;
}

py::dict monitor_gpu_util_by_pid_py(unsigned int pid, unsigned int gpu_index,
                                    unsigned int num_samples, double interval_seconds) {
    const GpuUtilStats stats = method1_enhanced_nvml(pid, gpu_index, num_samples, interval_seconds);
    py::dict result = gpu_figures(stats);
    result["monitored_pid"] = py::int_(stats.monitored_pid);
    result["samples"] = samples_list(stats.samples);
    return result;
}

py::dict run_and_monitor_gpu_on_function_py(const py::function& target, unsigned int gpu_index,
                                            double interval) {
    const FunctionRun run = run_and_monitor_gpu_on_function_impl(target, gpu_index, interval);
    const GpuUtilStats& stats = run.stats;
    py::dict result = gpu_figures(stats);
    result["execution_time_seconds"] = py::float_(stats.execution_time_seconds);
    result["function_success"] = py::bool_(stats.function_success);
    result["function_error"] = python_text(stats.function_error);
    result["monitored_pid"] = py::int_(stats.monitored_pid);
    // function_result is a null reference unless the callable succeeded, and a null object cannot
    // be stored in a dict, so None takes its place. A callable that returned None looks the same
    // here; function_success tells the two apart.
    result["function_result"] =
        stats.function_success && run.function_result ? run.function_result : py::none();
    result["samples"] = samples_list(stats.samples);
    return result;
}

py::list list_gpu_processes_py(unsigned int gpu_index) {
    py::list listed;
    // An empty result can mean an idle GPU or a failed library call, and the caller gets an empty
    // list either way.
    for (const GpuProcess& process : list_compute_processes(gpu_index)) {
        py::dict entry;
        entry["pid"] = py::int_(process.pid);
        entry["memory_mb"] = py::int_(whole_mebibytes(process.used_memory_bytes));
        entry["type"] = py::str("memory_allocated");
        listed.append(entry);
    }
    return listed;
}

}  // namespace

PYBIND11_MODULE(taskgauge_pid, m) {
    // The unsigned parameters make pybind11 refuse a negative pid, index or count with a TypeError
    // before the wrapper runs.
    m.def("monitor_gpu_util_by_pid", &monitor_gpu_util_by_pid_py,
          "Monitor GPU SM Utilization by PID using Enhanced NVML", py::arg("pid"),
          py::arg("gpu_index") = 0, py::arg("num_samples") = 10, py::arg("interval_seconds") = 0.1);
    m.def("run_and_monitor_gpu_on_function", &run_and_monitor_gpu_on_function_py,
          "Execute a Python function in separate process while monitoring GPU utilization",
          py::arg("target"), py::arg("gpu_index") = 0, py::arg("interval") = 0.01);
    m.def("list_gpu_processes", &list_gpu_processes_py, "List all processes using GPU",
          py::arg("gpu_index") = 0);
}

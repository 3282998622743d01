// Python binding of the engine, taskgauge._engine: argument checks, the
// interpreter lock released around every wait, and the result handed over
// once, the timeline as array buffers. No measuring logic lives here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cgroup.h"
#include "measurement.h"
#include "forked_child.h"
#include "held_memory.h"
#include "interpreter_fork.h"
#include "member_files.h"
#include "supervisor.h"
#include "tree_end.h"
#include "python_text.h"

namespace py = pybind11;
using taskgauge::MeasureOptions;
using taskgauge::MeasureResult;

namespace {

// Needs the interpreter lock. The error_already_set constructor takes the error just set out of
// Python's indicator, and pybind11 hands it back to the caller at the binding boundary, so the C++
// frames in between unwind normally and their descriptors and threads are cleaned up.
[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Called before pipes, groups, threads or children are made, so a rejected argument leaves nothing
// to undo. The conditions are written as negated comparisons because every comparison with NaN is
// false: !(x > 0) rejects NaN, where x <= 0 would let it through.
void check_options(double interval, std::optional<double> timeout, double grace,
                   double progress_interval) {
    if (!(interval > 0.0) || !std::isfinite(interval)) {
        raise_python(PyExc_ValueError, "interval must be a positive number of seconds, got " +
                                           std::to_string(interval));
    }
    // Zero and infinity both pass; only negative numbers and NaN are rejected. None skips the
    // check altogether.
    if (timeout && (!(*timeout >= 0.0) || std::isnan(*timeout))) {
        raise_python(PyExc_ValueError, "timeout must be None or a number of seconds >= 0, got " +
                                           std::to_string(*timeout));
    }
    if (!(grace >= 0.0) || !std::isfinite(grace)) {
        raise_python(PyExc_ValueError, "grace must be a number of seconds >= 0");
    }
    // Unlike interval, this may be infinite, since only the sign and NaN are tested.
    if (!(progress_interval > 0.0)) {
        raise_python(PyExc_ValueError, "progress_interval must be a positive number of seconds");
    }
}

// The array constructor reads the bytes as raw machine values of the type that code names, so the
// byte count must be a multiple of that type's size. The data is copied, so the result does not
// depend on the C++ buffer afterwards. The array type is looked up on the first call and kept.
py::object make_array(const char* code, const void* data, std::size_t bytes) {
    static py::object array_type = py::module_::import("array").attr("array");
    return array_type(code, py::bytes(static_cast<const char*>(data), bytes));
}

// The code must match T in width and kind, and nothing here checks it: "d" goes with double and
// "q" with a 64-bit integer. Three doubles give 24 bytes and so an array of three items; an empty
// vector gives an empty array.
template <typename T>
py::object column(const char* code, const std::vector<T>& values) {
    return make_array(code, values.data(), values.size() * sizeof(T));
}

// Creates Python objects throughout, so it runs only with the interpreter lock held; its callers
// end their lock-free scope first. A figure that could not be measured becomes None, never 0, so
// Python code can tell "unknown" from "none used".
py::dict to_dict(const MeasureResult& r) {
    py::dict host;
    host["cores"] = r.host.cores;
    host["cpu_type"] = taskgauge::python_text(r.host.cpu_type);
    host["architecture"] = taskgauge::python_text(r.host.architecture);
    host["total_ram_bytes"] = r.host.total_ram_bytes;

    py::list gpus;
    for (const taskgauge::GpuTotals& gpu : r.gpus) {
        py::dict entry;
        entry["index"] = gpu.device.index;
        entry["name"] = taskgauge::python_text(gpu.device.name);
        entry["total_memory_bytes"] = gpu.device.total_memory_bytes;
        // With no readings there is no mean or maximum to give, so both become None; an idle GPU
        // that was sampled reports numbers instead. Peak memory below has its own optional and can
        // be present when these are not.
        entry["util_mean"] = gpu.util.count ? py::object(py::float_(gpu.util.mean())) : py::none();
        entry["util_max"] = gpu.util.count ? py::object(py::float_(gpu.util.max)) : py::none();
        entry["peak_memory_bytes"] = gpu.peak_memory_bytes
                                         ? py::object(py::int_(*gpu.peak_memory_bytes))
                                         : py::none();
        entry["samples"] = gpu.util.count;
        gpus.append(entry);
    }

    py::list top_processes;
    for (const taskgauge::TopProcess& one : r.top_processes) {
        py::dict entry;
        entry["name"] = taskgauge::python_text(one.name);
        entry["processes"] = one.processes;
        entry["cpu_seconds"] = one.cpu_seconds;
        entry["peak_rss_bytes"] = one.peak_rss_bytes;
        top_processes.append(entry);
    }

    const taskgauge::Timeline& tl = r.timeline;
    py::dict timeline;
    timeline["t"] = column("d", tl.t);
    timeline["cpu_percent"] = column("d", tl.cpu_percent);
    timeline["rss_bytes"] = column("q", tl.rss_bytes);
    timeline["pss_bytes"] = column("d", tl.pss_bytes);
    timeline["processes"] = column("q", tl.processes);
    timeline["held_bytes"] = column("q", tl.held_bytes);
    timeline["cpu_stall_percent"] = column("d", tl.cpu_stall_percent);
    timeline["memory_stall_percent"] = column("d", tl.memory_stall_percent);
    timeline["io_stall_percent"] = column("d", tl.io_stall_percent);
    // One array per GPU in each list, in the order in which the timeline holds them. Memory goes
    // out as doubles here, although the tree's rss_bytes column uses integers.
    py::list gpu_util;
    py::list gpu_memory;
    for (const auto& c : tl.gpu_util) gpu_util.append(column("d", c));
    for (const auto& c : tl.gpu_memory_bytes) gpu_memory.append(column("d", c));
    timeline["gpu_util"] = gpu_util;
    timeline["gpu_memory_bytes"] = gpu_memory;

    // Both arms of the conditional are made Python objects, because the int and None wrappers are
    // different C++ types with no common one the compiler would pick.
    const auto optional_int = [](const std::optional<int>& v) {
        return v ? py::object(py::int_(*v)) : py::none();
    };
    const auto optional_int64 = [](const std::optional<std::int64_t>& v) {
        return v ? py::object(py::int_(*v)) : py::none();
    };
    py::dict d;
    d["accounting"] = py::str(r.accounting);
    d["completed"] = r.completed;
    d["exit_code"] = optional_int(r.exit_code);
    d["signal"] = optional_int(r.signal);
    d["timed_out"] = r.timed_out;
    d["interrupted"] = r.interrupted;
    d["start_time"] = r.start_time;
    d["wall_seconds"] = r.wall_seconds;
    d["cpu_user_seconds"] = r.cpu_user_seconds;
    d["cpu_system_seconds"] = r.cpu_system_seconds;
    d["cpu_source"] = py::str(r.cpu_source);
    d["cpu_percent_mean"] = r.cpu_percent_mean;
    d["cpu_percent_max"] = r.cpu_percent_max;
    d["peak_rss_bytes"] = r.peak_rss_bytes;
    d["peak_rss_source"] = py::str(r.peak_rss_source);
    d["peak_process_rss_bytes"] = r.peak_process_rss_bytes;
    d["peak_process_rss_exact"] = r.peak_process_rss_exact;
    d["peak_pss_bytes"] = optional_int64(r.peak_pss_bytes);
    d["peak_uss_bytes"] = optional_int64(r.peak_uss_bytes);
    d["rss_mean_bytes"] = r.rss_mean_bytes;
    d["rss_start_bytes"] = optional_int64(r.rss_start_bytes);
    d["added_rss_bytes"] = optional_int64(r.added_rss_bytes);
    d["max_processes"] = r.max_processes;
    d["leftover_processes"] = r.leftover_processes;
    d["page_faults_minor"] = optional_int64(r.page_faults_minor);
    d["page_faults_major"] = optional_int64(r.page_faults_major);
    d["context_switches_voluntary"] = optional_int64(r.context_switches_voluntary);
    d["context_switches_involuntary"] = optional_int64(r.context_switches_involuntary);
    d["io_read_bytes"] = optional_int64(r.io_read_bytes);
    d["io_write_bytes"] = optional_int64(r.io_write_bytes);
    d["peak_cgroup_memory_bytes"] = optional_int64(r.peak_cgroup_memory_bytes);
    // Microseconds to seconds: 2500000 becomes 2.5. A missing counter stays None.
    const auto optional_seconds = [](const std::optional<std::int64_t>& usec) {
        return usec ? py::object(py::float_(double(*usec) * 1e-6)) : py::none();
    };
    d["cpu_stall_seconds"] = optional_seconds(r.stalls.cpu_some_usec);
    d["cpu_full_stall_seconds"] = optional_seconds(r.stalls.cpu_full_usec);
    d["memory_stall_seconds"] = optional_seconds(r.stalls.memory_some_usec);
    d["memory_full_stall_seconds"] = optional_seconds(r.stalls.memory_full_usec);
    d["io_stall_seconds"] = optional_seconds(r.stalls.io_some_usec);
    d["io_full_stall_seconds"] = optional_seconds(r.stalls.io_full_usec);
    d["supervisor_lost_status"] = optional_int(r.supervisor_lost_status);
    d["start_method"] = r.start_method ? py::object(py::str(*r.start_method)) : py::none();
    d["top_processes"] = top_processes;
    // has_result decides, not the length: a subject that delivered zero bytes gives an empty bytes
    // object, while None means that no result came. The bytes are copied out of the view.
    d["result_bytes"] = r.has_result ? py::object(py::bytes(r.result_bytes.view().data(),
                                                            r.result_bytes.size()))
                                     : py::none();
    d["host"] = host;
    d["gpus"] = gpus;
    d["gpu_error"] = taskgauge::python_text(r.gpu_error);
    d["timeline"] = timeline;
    return d;
}

// The first Python error raised by a callback while the lock was released;
// it is re-raised once the subject's tree is stopped and reaped.
struct PendingError {
    // Both callbacks call keep with the interpreter lock held. Only the first error is stored, so
    // a later one, raised while the tree is being stopped, cannot hide the cause. The function
    // that ran the measurement throws it once the lock is back.
    std::optional<py::error_already_set> error;
    void keep(py::error_already_set&& e) {
        if (!error) error.emplace(std::move(e));
    }
};

// The callbacks hold progress and pending by reference, so both must outlive the returned options.
// The callers meet this by keeping them as a parameter and a local for the whole measurement.
MeasureOptions make_options(double interval, std::optional<double> timeout, bool wait_tree,
                            bool gpu, const py::object& progress, double progress_interval,
                            PendingError& pending) {
    MeasureOptions options;
    options.interval = interval;
    // None and 0 both arrive as 0.0, so past this point the two cannot be told apart.
    options.timeout = timeout.value_or(0.0);
    options.wait_tree = wait_tree;
    options.gpu = gpu;
    options.progress_period = progress_interval;
    // Without a progress callable the member stays empty, and no lock is taken for progress
    // reports.
    if (!progress.is_none()) {
        options.progress = [&progress, &pending](const taskgauge::ProgressSample& s) {
            // The measurement runs with the lock released, so each report takes it for its own
            // duration. It is taken outside the try block so that it is still held in the handler,
            // where the Python error is moved.
            py::gil_scoped_acquire acquire;
            try {
                progress(s.seconds, s.cpu_percent, s.rss_bytes, s.processes,
                         s.gpu_util_max ? py::object(py::float_(*s.gpu_util_max)) : py::none());
                return true;
            } catch (py::error_already_set& e) {
                pending.keep(std::move(e));
                // The two callbacks answer in opposite senses: progress returns false after an
                // error, while interrupted returns true.
                return false;
            }
        };
    }
    // Signals are delivered to Python handlers only when the lock is taken
    // and checked; a handler that raises (Ctrl-C's KeyboardInterrupt) stops
    // the tree.
    options.interrupted = [&pending] {
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() == 0) return false;
        // Constructing error_already_set also clears Python's indicator. Left set, the error would
        // surface in whatever Python code runs next on this thread.
        pending.keep(py::error_already_set());
        return true;
    };
    return options;
}

// The supervisor program installed beside this module: found from the
// module's own file, never on PATH, so the program that supervises is the
// one this engine was built with.
const std::string& supervisor_program() {
    // Worked out once and reused. dladdr is given the address of a function in this module, so it
    // reports the shared object that contains it, whatever the working directory or the import
    // path was.
    static const std::string path = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&supervisor_program), &info) == 0 ||
            info.dli_fname == nullptr) {
            return std::string();
        }
        std::string module = info.dli_fname;
        const std::size_t slash = module.rfind('/');
        // For a module at /opt/pkg/_engine.so the result is /opt/pkg/taskgauge-supervisor. A path
        // without a slash gives ./taskgauge-supervisor.
        return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) +
               "/taskgauge-supervisor";
    }();
    return path;
}

// A command's launch: the supervisor program beside this module, and the
// groups made beside the caller's own unless a folder is given (tests point
// them at one that is no group).
taskgauge::LaunchSpec launch_spec(bool wait_tree, double grace,
                                  const std::optional<std::string>& cgroup_parent,
                                  const std::optional<std::string>& memory_group_parent) {
    // Fills only what does not depend on the command; measure_exec adds argv, the output
    // descriptors and the payload. A given folder replaces the caller's own group, and that group
    // is looked up only when none was given.
    taskgauge::LaunchSpec launch;
    launch.wait_tree = wait_tree;
    launch.grace_seconds = grace;
    launch.cgroup_parent = cgroup_parent ? *cgroup_parent : taskgauge::own_group_dir_cached();
    launch.memory_group_parent =
        memory_group_parent ? *memory_group_parent : taskgauge::own_memory_group_v1_dir_cached();
    launch.supervisor_program = supervisor_program();
    return launch;
}

py::dict run_measurement(taskgauge::LaunchSpec& launch, const MeasureOptions& options,
                         PendingError& pending, const std::string& what,
                         const char* start_method) {
    // Launching happens with the lock held. Only the measurement that follows releases it, inside
    // a scope that ends before any Python object is touched again.
    taskgauge::Subject subject = taskgauge::launch_subject(launch);
    MeasureResult result;
    {
        py::gil_scoped_release release;
        result = taskgauge::measure_subject(subject, options, launch.want_result);
    }
    result.start_method = start_method;
    // Tested before the exec failure, so a Ctrl-C or an error from the progress callable wins when
    // both happened. By now measure_subject has returned, so the exception does not cut the
    // measurement short.
    if (pending.error) throw std::move(*pending.error);
    // The failure to execute happened in another process and came back as a number. It is put into
    // errno because the call below reads it from there; Python then picks the matching subclass,
    // such as PermissionError for EACCES.
    if (result.exec_errno != 0) {
        errno = result.exec_errno;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, what.c_str());
        throw py::error_already_set();
    }
    return to_dict(result);
}

// As execvp will look it up, so that a command that cannot run is an error
// before anything starts rather than an exit status afterwards.
bool command_exists(const std::string& name) {
    // A name with a slash is a path and is tested as it stands, with no search. A positive answer
    // is no promise, since the file can change before it is executed; such a late failure comes
    // back through exec_errno in run_measurement.
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = ::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::size_t begin = 0;
    // The comparison is <= so that an empty last entry is still visited. For "/bin:" (5
    // characters) the first pass ends at 4 and sets begin to 5; the second sees an empty entry,
    // and begin becomes 6, which ends the loop.
    while (begin <= dirs.size()) {
        std::size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(begin, end - begin);
        // An empty PATH entry stands for the current directory, by long-standing Unix convention.
        if (dir.empty()) dir = ".";
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        begin = end + 1;
    }
    return false;
}

// Runs in the child before the outcome is written, so the callable's buffered output has left
// Python by the time the caller can read the result. Either stream may be None. A flush that
// raises is swallowed: a broken stream must not cost the callable its outcome.
void flush_standard_streams() {
    try {
        py::module_ sys = py::module_::import("sys");
        for (const char* name : {"stdout", "stderr"}) {
            py::object stream = sys.attr(name);
            if (!stream.is_none()) stream.attr("flush")();
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

// The callable's side in its child, which holds the interpreter lock it
// inherited: the outcome bytes go to the result pipe, the code is the status.
std::function<int(int)> python_body(std::function<py::object()> target) {
    // target must return a tuple of (outcome bytes, status code). If it raises, the traceback goes
    // to stderr, nothing is written to result_fd, and the reader finds no record.
    return [target](int result_fd) -> int {
        // Stays 1 until the tuple's second item has been read, so a target that raises, or returns
        // something of another shape, ends with a failing status.
        int code = 1;
        try {
            py::tuple outcome = target().cast<py::tuple>();
            const py::bytes bytes = outcome[0].cast<py::bytes>();
            code = outcome[1].cast<int>();
            // The view borrows the memory of the bytes object, which therefore has to stay alive
            // until write_record is done.
            const std::string_view view = bytes;
            flush_standard_streams();
            taskgauge::write_record(result_fd, view.data(), view.size());
        } catch (py::error_already_set& e) {
            // PyErr_Print prints from Python's indicator, so the caught error is put back first.
            // This handler must precede the one for std::exception, which error_already_set also
            // derives from; there the traceback would be lost.
            e.restore();
            PyErr_Print();
            flush_standard_streams();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "taskgauge: %s\n", e.what());
        }
        return code;
    };
}

taskgauge::PipeEnds checked_pipe() {
    // make_pipe opens both ends close-on-exec, so a program started from the callable does not
    // hold them open. A plain fork still copies them, which is why the child is also told the
    // caller's ends.
    std::optional<taskgauge::PipeEnds> ends = taskgauge::make_pipe();
    if (!ends) raise_python(PyExc_OSError, "cannot create a pipe: " + std::string(std::strerror(errno)));
    return std::move(*ends);
}

// The common last step of measure_fork and measure_served. It has no exec_errno test like
// run_measurement's, because the child runs a Python callable and executes no program of its own.
py::dict measure_child(taskgauge::ForkedSubject& subject, const MeasureOptions& options,
                       PendingError& pending, const char* start_method) {
    MeasureResult result;
    {
        py::gil_scoped_release release;
        result = taskgauge::measure_forked(subject, options);
    }
    result.start_method = start_method;
    if (pending.error) throw std::move(*pending.error);
    return to_dict(result);
}

// The subject's groups: a v2 group beside the caller's own where one can be
// made, and a v1 memory group of its own where the memory charge cannot
// come from that (the memory controller sits on a v1 hierarchy). Unless
// folders are given (tests point them at ones that are no group).
std::pair<std::string, std::string> make_groups(
        const std::optional<std::string>& cgroup_parent,
        const std::optional<std::string>& memory_group_parent) {
    std::string group =
        taskgauge::create_group(cgroup_parent ? *cgroup_parent : taskgauge::own_group_dir_cached());
    std::string memory_group;
    // A v2 group with the memory controller needs no second group, and memory_group stays empty.
    // Without a v2 group, or with one that lacks the controller, a v1 memory group is tried; if
    // that has no parent folder either, its name stays empty too.
    if (group.empty() || !taskgauge::group_has_memory_controller(group)) {
        const std::string& parent = memory_group_parent
                                        ? *memory_group_parent
                                        : taskgauge::own_memory_group_v1_dir_cached();
        if (!parent.empty()) memory_group = taskgauge::create_memory_group_v1(parent);
    }
    return {group, memory_group};
}

// An empty name means that no group was made, so there is nothing to remove.
void remove_groups(const std::string& group, const std::string& memory_group) {
    if (!group.empty()) taskgauge::remove_group(group);
    if (!memory_group.empty()) taskgauge::remove_group(memory_group);
}

py::dict measure_fork(py::function target, double interval, std::optional<double> timeout,
                      bool wait_tree, bool gpu, double grace, py::object progress,
                      double progress_interval, std::optional<std::string> cgroup_parent,
                      std::optional<std::string> memory_group_parent) {
    check_options(interval, timeout, grace, progress_interval);
    PendingError pending;
    const MeasureOptions options =
        make_options(interval, timeout, wait_tree, gpu, progress, progress_interval, pending);
    // Control runs from caller to child; result and report run from child to caller. Each is a
    // separate pipe, so outcome bytes never mix with the other traffic.
    taskgauge::PipeEnds control = checked_pipe();
    taskgauge::PipeEnds result = checked_pipe();
    taskgauge::PipeEnds report = checked_pipe();
    const taskgauge::UniqueFd caller = taskgauge::own_pidfd();
    taskgauge::ForkedCall call;
    call.body = python_body([target] { return target(); });
    call.wait_tree = wait_tree;
    call.grace_seconds = grace;
    call.hooks = taskgauge::interpreter_fork_hooks();
    std::tie(call.group, call.memory_group) = make_groups(cgroup_parent, memory_group_parent);
    taskgauge::ForkedChildFds fds;
    // The child's three ends are released and passed as bare numbers, so the owners in this
    // function no longer close them. The caller's own ends below are only lent with get(), because
    // they move into the subject after the fork.
    fds.control = control.read_end.release();
    fds.result = result.write_end.release();
    fds.report = report.write_end.release();
    fds.caller_pidfd = caller.get();
    fds.caller_ends[0] = control.write_end.get();
    fds.caller_ends[1] = result.read_end.get();
    fds.caller_ends[2] = report.read_end.get();
    pid_t child = -1;
    // Read before the fork, so the time the fork itself takes is counted from this start.
    const std::int64_t started_ns = taskgauge::monotonic_ns();
    try {
        child = taskgauge::fork_child(call, fds);
    } catch (const std::runtime_error&) {
        // The groups were made before the fork, and with no child there is no measurement to
        // follow, so they are removed here before the error goes on.
        remove_groups(call.group, call.memory_group);
        throw;
    }
    // Opened before anything waits for the child. An unreaped child keeps its process id, so the
    // number cannot yet belong to another process.
    taskgauge::UniqueFd pidfd(taskgauge::open_pidfd(child));
    taskgauge::ForkedSubject subject;
    subject.child = child;
    subject.started_ns = started_ns;
    subject.group = call.group;
    subject.memory_group = call.memory_group;
    subject.control = std::move(control.write_end);
    subject.result = std::move(result.read_end);
    subject.report = std::move(report.read_end);
    // Only borrowed: pidfd is a local that stays open until measure_child has returned. The child
    // is this process's own, so its end can be collected by waiting for it directly;
    // measure_served has to be told by the server instead.
    subject.end_fd = pidfd.get();
    subject.end = [child] { return taskgauge::wait_root(child); };
    return measure_child(subject, options, pending, "fork");
}

// What every child of the fork server is: in the groups made for it, born in
// them where the server runs one thread (a call's unpickling may have
// imported a library that started threads), SIGINT let through only for
// the callable, and nothing of the call run before the caller's word.
taskgauge::ForkedCall served_call(const std::string& group, const std::string& memory_group) {
    taskgauge::ForkedCall call;
    call.hooks = taskgauge::interpreter_fork_hooks();
    call.group = group;
    call.memory_group = memory_group;
    // Both conditions are needed: there must be a group to be born in, and the server must have a
    // single thread at this moment. The test is made anew for each call, since the thread count
    // can change between calls.
    call.born_in_group = !group.empty() && taskgauge::runs_one_thread();
    call.let_interrupt_through = true;
    // The counterpart is say_go in measure_served. One without the other would leave the child
    // waiting for a word nobody sends.
    call.wait_for_go = true;
    return call;
}

// The fork server's side of one call: forks the child from the server with
// the descriptors the caller sent, and closes them here. Returns its pid.
// The server holds SIGINT back; the child lets it through.
int fork_call(py::function target, int control_fd, int result_fd, int report_fd,
              int caller_pidfd, std::string group, std::string memory_group, bool wait_tree,
              double grace) {
    // Checked here because measure_served, which runs in the caller, never sees the grace period.
    if (!(grace >= 0.0) || !std::isfinite(grace)) {
        raise_python(PyExc_ValueError, "grace must be a number of seconds >= 0");
    }
    taskgauge::ForkedCall call = served_call(group, memory_group);
    call.body = python_body([target] { return target(); });
    call.wait_tree = wait_tree;
    call.grace_seconds = grace;
    // The caller's pipe ends are not listed, unlike in measure_fork: they belong to another
    // process, so this fork cannot copy them.
    taskgauge::ForkedChildFds fds;
    fds.control = control_fd;
    fds.result = result_fd;
    fds.report = report_fd;
    fds.caller_pidfd = caller_pidfd;
    return taskgauge::fork_child(call, fds);
}

// The fork server's child forked ahead of its call: born in the groups the
// server made for it, it waits on handed_on for the call (hand_call), then
// runs target(call_fd, stdout_fd, stderr_fd, rebind_stdout, rebind_stderr),
// which owns those three descriptors. close_in_child: the server's
// descriptors the child must not keep. Returns its pid.
int fork_ahead(py::function target, int handed_on, int caller_pidfd,
               std::vector<int> close_in_child, std::string group, std::string memory_group) {
    taskgauge::ForkedCall call = served_call(group, memory_group);
    // Shared between the call and the body. The body is built before the call is known and reads
    // the contents only when it runs, after they have been filled in; a copy taken here would
    // still be empty then.
    auto handed = std::make_shared<taskgauge::HandedCall>();
    call.handed = handed;
    call.handed_on = handed_on;
    call.body = python_body([target, handed]() -> py::object {
        // Bit 0 stands for stdout and bit 1 for stderr, as hand_call packs them: 3 rebinds both, 2
        // only stderr.
        const int rebind = handed->options.rebind;
        return target(handed->fds[taskgauge::kHandedCallFile].release(),
                      handed->fds[taskgauge::kHandedStdout].release(),
                      handed->fds[taskgauge::kHandedStderr].release(), (rebind & 1) != 0,
                      (rebind & 2) != 0);
    });
    // Each descriptor takes one slot of caller_ends, so the limit keeps the loop's index at 4 or
    // below. The test comes before the fork, so a refusal leaves no child behind.
    if (close_in_child.size() > 5) raise_python(PyExc_ValueError, "at most five descriptors to close");
    taskgauge::ForkedChildFds fds;
    fds.caller_pidfd = caller_pidfd;
    for (std::size_t i = 0; i < close_in_child.size(); ++i) fds.caller_ends[i] = close_in_child[i];
    return taskgauge::fork_child(call, fds);
}

// The fork server's hand-over of a call to the child forked ahead of it.
// Returns what the child spent before it (user and system microseconds,
// maxrss, minor and major faults, voluntary and involuntary switches), or
// None where the child ended before it took the call, which then did not
// start there.
std::optional<std::vector<std::int64_t>> hand_call(int sock, std::vector<int> fds, bool wait_tree,
                                                   double grace, bool rebind_stdout,
                                                   bool rebind_stderr) {
    // Must come before the copy into the fixed array below, which takes its length from the vector
    // and would write past the end if given more.
    if (fds.size() != std::size_t(taskgauge::kHandedFds)) {
        raise_python(PyExc_ValueError, "a call has six descriptors");
    }
    if (!(grace >= 0.0) || !std::isfinite(grace)) {
        raise_python(PyExc_ValueError, "grace must be a number of seconds >= 0");
    }
    taskgauge::HandedOptions options;
    options.wait_tree = wait_tree ? 1 : 0;
    options.rebind = (rebind_stdout ? 1 : 0) | (rebind_stderr ? 2 : 0);
    options.grace_seconds = grace;
    int handed[taskgauge::kHandedFds];
    std::copy(fds.begin(), fds.end(), handed);
    std::optional<taskgauge::UsageTotals> before;
    {
        // Sending and receiving can both wait on the child, so other Python threads may run
        // meanwhile. Everything used inside is a plain C++ value copied beforehand.
        py::gil_scoped_release release;
        // The reply is awaited only after a successful send. A failure of either step leaves
        // before empty, and the function then returns None.
        if (taskgauge::hand_call(sock, options, handed)) before = taskgauge::receive_usage_before(sock);
    }
    if (!before) return std::nullopt;
    // The order is a contract: measure_served takes the same seven numbers by position as
    // usage_before, so a change here needs the same change there.
    return std::vector<std::int64_t>{before->user_usec, before->system_usec, before->maxrss_kb,
                                     before->minor_faults, before->major_faults,
                                     before->voluntary_switches, before->involuntary_switches};
}

// The fork server's wait for its child: the wait status and rusage go to fd
// as one record, which the caller's measure_served reads.
void wait_call(int pid, int fd) {
    py::gil_scoped_release release;
    const taskgauge::RootEnd end = taskgauge::wait_root(pid);
    // The struct is sent as raw bytes and read back with the same size by measure_served, so both
    // processes must agree on its layout.
    taskgauge::write_record(fd, &end, sizeof end);
}

// The caller's side of a fork server's call: measures the child the server
// forked, whose end arrives on end_fd as wait_call's record. Takes over the
// control, result and report descriptors.
py::dict measure_served(int pid, std::string group, std::string memory_group,
                        std::int64_t started_ns, int end_fd,
                        int control_fd, int result_fd, int report_fd, double interval,
                        std::optional<double> timeout, bool gpu, py::object progress,
                        double progress_interval,
                        std::optional<std::vector<std::int64_t>> usage_before) {
    // The descriptors are taken over before the arguments are checked, so a rejected argument
    // still closes them as the exception unwinds. end_fd is not taken over and remains the
    // caller's to close.
    taskgauge::ForkedSubject subject;
    subject.control = taskgauge::UniqueFd(control_fd);
    subject.result = taskgauge::UniqueFd(result_fd);
    subject.report = taskgauge::UniqueFd(report_fd);
    // The grace period and wait_tree went to the server with the call, so values that pass are
    // given here and on to make_options.
    check_options(interval, timeout, 0.0, progress_interval);
    PendingError pending;
    const MeasureOptions options =
        make_options(interval, timeout, false, gpu, progress, progress_interval, pending);
    subject.child = pid;
    subject.started_ns = started_ns;
    subject.group = group;
    subject.memory_group = memory_group;
    subject.end_fd = end_fd;
    // Without a full record, for example when the server died before writing one, valid is set to
    // 0 so that the other fields are not taken for a real status.
    subject.end = [end_fd] {
        taskgauge::RootEnd end;
        if (!taskgauge::read_record(end_fd, &end, sizeof end)) end.valid = 0;
        return end;
    };
    subject.say_go = true;
    if (usage_before) {
        const std::vector<std::int64_t>& u = *usage_before;
        // Checked before the indexing below, which has no bounds check of its own. The positions
        // are those of hand_call's return value.
        if (u.size() != 7) raise_python(PyExc_ValueError, "usage_before has seven counters");
        subject.usage_before = taskgauge::UsageTotals{u[0], u[1], u[2], u[3], u[4], u[5], u[6]};
    }
    return measure_child(subject, options, pending, "forkserver");
}

// Gives the names to Python, which then has to remove the groups through remove_group; nothing on
// this side remembers them.
std::pair<std::string, std::string> make_group(std::optional<std::string> cgroup_parent,
                                               std::optional<std::string> memory_group_parent) {
    return make_groups(cgroup_parent, memory_group_parent);
}

py::dict measure_exec(std::vector<std::string> argv, int payload_fd,
                      double interval, std::optional<double> timeout, bool wait_tree, bool gpu,
                      double grace, py::object progress, double progress_interval,
                      std::optional<std::string> cgroup_parent,
                      std::optional<std::string> memory_group_parent, int stdout_fd,
                      int stderr_fd) {
    if (argv.empty()) raise_python(PyExc_ValueError, "argv must name a command");
    check_options(interval, timeout, grace, progress_interval);
    // Comes before the groups and the launch, so a mistyped command raises FileNotFoundError at
    // once with nothing started.
    if (!command_exists(argv[0])) {
        errno = ENOENT;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, argv[0].c_str());
        throw py::error_already_set();
    }
    PendingError pending;
    const MeasureOptions options =
        make_options(interval, timeout, wait_tree, gpu, progress, progress_interval, pending);
    taskgauge::LaunchSpec launch = launch_spec(wait_tree, grace, cgroup_parent, memory_group_parent);
    launch.argv = argv;
    launch.stdout_fd = stdout_fd;
    launch.stderr_fd = stderr_fd;
    // A payload marks a Python call run in a fresh program, which sends a result back; want_result
    // makes run_measurement ask for it. With the default of -1 a plain command runs and
    // result_bytes is None.
    if (payload_fd >= 0) {
        launch.payload_fd = payload_fd;
        launch.want_result = true;
    }
    return run_measurement(launch, options, pending, argv[0], "exec");
}

py::dict finish_descendants(bool wait_tree, double grace) {
    if (!(grace >= 0.0) || !std::isfinite(grace)) {
        raise_python(PyExc_ValueError, "grace must be a number of seconds >= 0");
    }
    taskgauge::DescendantTotals totals;
    {
        py::gil_scoped_release release;
        // May wait as long as the descendants run when wait_tree is set, hence without the lock.
        totals = taskgauge::finish_descendants(wait_tree, grace);
    }
    const auto optional_int64 = [](const std::optional<std::int64_t>& v) {
        return v ? py::object(py::int_(*v)) : py::none();
    };
    py::dict d;
    d["leftover_processes"] = totals.leftover;
    d["cpu_user_seconds"] = double(totals.usage.user_usec) * 1e-6;
    d["cpu_system_seconds"] = double(totals.usage.system_usec) * 1e-6;
    // maxrss_kb is in units of 1024 bytes: 2048 becomes 2097152. The CPU times above go from
    // microseconds to seconds.
    d["peak_process_rss_bytes"] = totals.usage.maxrss_kb * 1024;
    d["page_faults_minor"] = totals.usage.minor_faults;
    d["page_faults_major"] = totals.usage.major_faults;
    d["context_switches_voluntary"] = totals.usage.voluntary_switches;
    d["context_switches_involuntary"] = totals.usage.involuntary_switches;
    d["io_read_bytes"] = optional_int64(totals.io_read_bytes);
    d["io_write_bytes"] = optional_int64(totals.io_write_bytes);
    return d;
}

// Measures an existing process from a native thread between construction
// and stop(); the thread never touches a Python object.
class Watcher {
public:
    Watcher(int pid, double interval, bool gpu, bool rollups, bool reset_peak) {
        check_options(interval, std::nullopt, 0.0, 1.0);
        // Must precede the kill below: zero and negative numbers there address process groups
        // instead of one process.
        if (pid <= 0) raise_python(PyExc_ValueError, "pid must be a positive process id");
        // Signal 0 delivers nothing and only tests whether the process exists. A failure such as
        // EPERM means that it exists but belongs to someone else, so only ESRCH is refused.
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            raise_python(PyExc_ProcessLookupError, "no process with pid " + std::to_string(pid));
        }
        options_.interval = interval;
        options_.gpu = gpu;
        options_.rollups = rollups;
        options_.reset_root_peak = reset_peak;
        std::promise<void> started;
        // The callback refers to a local promise, which is sound because the constructor does not
        // return before it is fulfilled. The watching code must therefore call on_started once: a
        // second call would reach a promise that is gone, and none at all would leave the
        // constructor waiting.
        control_.on_started = [&started] { started.set_value(); };
        // Options and control are complete before the thread starts. From here on result_ belongs
        // to the thread and may be read only after join, which also makes its writes visible.
        thread_ = std::thread([this, pid] { result_ = taskgauge::watch_process(pid, options_, control_); });
        // Named, so that run(start="auto") can tell the engine's own thread
        // from the caller's when it judges whether a fork is safe.
        ::pthread_setname_np(thread_.native_handle(), "taskgauge-watch");
        py::gil_scoped_release release;
        started.get_future().wait();
    }
    // Destroying a thread that is still joinable ends the whole process, so an object dropped
    // without stop() is joined here. The lock may stay held, because the thread never needs it.
    ~Watcher() { join(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Can be called again: the second join returns at once and the same result is converted into a
    // new dict.
    py::dict stop() {
        {
            py::gil_scoped_release release;
            join();
        }
        return to_dict(result_);
    }

    // May be called while the thread runs, since both counters are loaded atomically. They are two
    // separate loads, so the pair is not one exact moment. 1500000000 ns gives 1.5.
    std::tuple<double, double> held_read_seconds() const {
        return {double(control_.held_user_ns.load()) * 1e-9,
                double(control_.held_system_ns.load()) * 1e-9};
    }

private:
    void join() {
        if (!thread_.joinable()) return;
        // Asked first, since join would otherwise wait until the watching ends by itself.
        control_.request_stop();
        thread_.join();
    }
    MeasureOptions options_;
    taskgauge::WatchControl control_;
    MeasureResult result_;
    // Declared last, so the members the thread uses are constructed before it and destroyed after
    // it.
    std::thread thread_;
};

// The held memory of a tree (held_memory.h) at the moments the caller asks,
// its descendants' rollups kept between reads.
class HeldMemoryReader {
public:
    HeldMemoryReader(int pid, double period)
        : reader_(taskgauge::make_held_reader(pid, period)) {
        if (pid <= 0) raise_python(PyExc_ValueError, "pid must be a positive process id");
    }
    // Reading happens without the lock, so other Python threads go on meanwhile; only the finished
    // integer is converted afterwards. The reader is a member because it carries its state from
    // one call to the next.
    std::int64_t read() {
        py::gil_scoped_release release;
        return taskgauge::read_held_bytes(reader_);
    }
    std::int64_t resident() {
        py::gil_scoped_release release;
        return taskgauge::read_tree_resident_bytes(reader_);
    }

private:
    taskgauge::HeldReader reader_;
};

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The native measuring engine under the taskgauge package";
    m.attr("fork_server_mark") = std::string(taskgauge::kForkServerMark);
    // Everything after target is keyword-only, so options can be added or reordered without
    // breaking callers. Names are matched to the C++ parameters by position, so this list must
    // follow the function's signature exactly.
    m.def("measure_fork", &measure_fork,
          "Runs target() in a forked child, the subreaper of its own tree, and measures the tree",
          py::arg("target"), py::kw_only(), py::arg("interval") = 0.1,
          py::arg("timeout") = py::none(), py::arg("wait_tree") = false, py::arg("gpu") = true,
          py::arg("grace") = 0.1, py::arg("progress") = py::none(),
          py::arg("progress_interval") = 0.25, py::arg("cgroup_parent") = py::none(),
          py::arg("memory_group_parent") = py::none());
    m.def("fork_call", &fork_call,
          "In the fork server: forks target's child with the caller's descriptors; returns its pid",
          py::arg("target"), py::kw_only(), py::arg("control_fd"), py::arg("result_fd"),
          py::arg("report_fd"), py::arg("caller_pidfd"), py::arg("group"),
          py::arg("memory_group"), py::arg("wait_tree") = false, py::arg("grace") = 0.1);
    m.def("fork_ahead", &fork_ahead,
          "In the fork server: forks a child that waits on handed_on for its call; returns its pid",
          py::arg("target"), py::kw_only(), py::arg("handed_on"), py::arg("caller_pidfd"),
          py::arg("close_in_child"), py::arg("group"), py::arg("memory_group"));
    m.def("hand_call", &hand_call,
          "In the fork server: hands a call to the child forked ahead of it; what that child "
          "spent before it, or None where it has gone",
          py::arg("sock"), py::arg("fds"), py::kw_only(), py::arg("wait_tree"), py::arg("grace"),
          py::arg("rebind_stdout"), py::arg("rebind_stderr"));
    // No lock handling is declared in these bindings; functions that wait release it themselves,
    // after their arguments have been converted.
    m.def("wait_call", &wait_call,
          "In the fork server: waits for the child and writes its end record to fd",
          py::arg("pid"), py::arg("fd"));
    m.def("measure_served", &measure_served,
          "Measures a child the fork server forked until its end record arrives on end_fd; "
          "gives the child its word to start",
          py::arg("pid"), py::arg("group"), py::arg("memory_group"), py::kw_only(),
          py::arg("started_ns"), py::arg("end_fd"),
          py::arg("control_fd"), py::arg("result_fd"), py::arg("report_fd"),
          py::arg("interval") = 0.1, py::arg("timeout") = py::none(), py::arg("gpu") = true,
          py::arg("progress") = py::none(), py::arg("progress_interval") = 0.25,
          py::arg("usage_before") = py::none());
    m.def("make_group", &make_group,
          "Makes the groups for a fork server's child: (a cgroup v2 group, a v1 memory group), "
          "each '' where the host allows none",
          py::arg("cgroup_parent") = py::none(), py::arg("memory_group_parent") = py::none());
    m.def("remove_group", &taskgauge::remove_group,
          "Removes a group make_group made once it is empty; False when it cannot",
          py::arg("group"));
    m.def("measure_exec", &measure_exec,
          "Executes argv under a supervisor and measures its whole tree", py::arg("argv"),
          py::kw_only(), py::arg("payload_fd") = -1, py::arg("interval") = 0.1,
          py::arg("timeout") = py::none(), py::arg("wait_tree") = false, py::arg("gpu") = true,
          py::arg("grace") = 0.1, py::arg("progress") = py::none(),
          py::arg("progress_interval") = 0.25, py::arg("cgroup_parent") = py::none(),
          py::arg("memory_group_parent") = py::none(), py::arg("stdout_fd") = -1,
          py::arg("stderr_fd") = -1);
    m.def("become_subreaper", &taskgauge::become_subreaper,
          "Makes this process a child subreaper: orphans of its tree come to it. "
          "False when the kernel refuses");
    m.def("finish_descendants", &finish_descendants,
          "For a subreaper whose work is done: waits for (wait_tree) or ends every "
          "descendant, reaps them all and returns the reaper's totals",
          py::arg("wait_tree"), py::arg("grace") = 0.1);
    // The three flags are all bool, so swapping two names here would compile and silently exchange
    // their meaning. Their order must stay that of the constructor: gpu, rollups, reset_peak.
    py::class_<Watcher>(m, "Watcher",
                        "Measures an existing process and its descendants until stop()")
        .def(py::init<int, double, bool, bool, bool>(), py::arg("pid"), py::arg("interval") = 0.1,
             py::arg("gpu") = true, py::arg("rollups") = true, py::arg("reset_peak") = false,
             "reset_peak: pid is the caller's own process, whose peak counter (VmHWM) is reset "
             "at the start; no other process's ever is")
        .def("stop", &Watcher::stop, "Stops measuring and returns the result")
        .def("held_read_seconds", &Watcher::held_read_seconds,
             "CPU seconds (user, system) the sampling thread has spent so far reading "
             "descendants' rollups for the held memory");
    py::class_<HeldMemoryReader>(m, "HeldMemory",
                                 "The memory pid's tree holds, with the pages descendants "
                                 "share with their parents counted once")
        .def(py::init<int, double>(), py::arg("pid"), py::arg("period") = 0.5)
        .def("read", &HeldMemoryReader::read,
             "The root's resident bytes plus each descendant's unique set size, now")
        .def("resident", &HeldMemoryReader::resident,
             "The tree's resident bytes now, summed as a Watcher's samples sum them");
}

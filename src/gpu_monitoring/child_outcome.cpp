// The runner's outcome message, both ends.
#include "child_outcome.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace taskgauge {
namespace {

// A message larger than the pipe holds is written in parts while the parent
// drains the other end.
void write_all(int fd, std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = write(fd, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the reader is gone; nobody is left to tell
        }
    }
}

// pybind11 gives a Python exception as its type name, ": ", its message and
// the traceback's frames; any other exception as its own text.
std::string description(const std::exception& e) { return e.what(); }

py::bytes outcome_message(const py::module_& pickle, const char* status,
                          const py::object& value) {
    return pickle.attr("dumps")(py::make_tuple(status, value));
}

}  // namespace

void run_target_in_child(const py::bytes& serialised_target, const py::module_& cloudpickle,
                         const py::module_& pickle, int read_fd, int write_fd) {
    close(read_fd);
    try {
        py::bytes message;
        try {
            // Rebuilt from the bytes rather than taken from the inherited
            // object, so the child runs exactly what was serialised.
            py::object callable = cloudpickle.attr("loads")(serialised_target);
            py::object value = callable();
            message = outcome_message(pickle, "success", value);
        } catch (const std::exception& e) {
            message = outcome_message(pickle, "error", py::str(description(e)));
        }
        // Straight from the bytes object's own buffer: no copy of a message
        // that may be many megabytes.
        write_all(write_fd, std::string_view(message));
    } catch (...) {
        // Not even the error message could be built: end without one, and
        // the parent reports that nothing was received.
        _exit(1);
    }
    close(write_fd);
    _exit(0);
}

void read_child_result(const ChildMessage& message, const py::module_& pickle, FunctionRun& run) {
    GpuUtilStats& stats = run.stats;
    stats.function_success = false;
    run.function_result = py::object();
    if (message.read_failed || message.bytes.empty()) {
        stats.function_error = "No result received from child process";
        return;
    }
    try {
        const std::string_view received = message.bytes.view();
        py::bytes data(received.data(), received.size());
        py::object decoded = pickle.attr("loads")(data);
        py::tuple outcome(decoded);
        const std::string status = outcome[0].cast<std::string>();
        if (status == "success") {
            run.function_result = outcome[1];
            stats.function_success = true;
        } else {
            stats.function_error = outcome[1].cast<std::string>();
        }
    } catch (const std::exception& e) {
        stats.function_error = "Failed to deserialize result: " + description(e);
        stats.function_success = false;
        run.function_result = py::object();
    }
}

}  // namespace taskgauge

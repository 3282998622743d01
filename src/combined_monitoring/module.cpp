// Python binding of combined_taskgauge: converts arguments, calls the native
// monitor, converts its record. No measuring logic lives here.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(combined_taskgauge, m) {
    m.doc() = "Combined CPU, RAM, and GPU resource monitoring with child process tracking";
}

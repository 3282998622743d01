// Python binding of taskgauge_pid. The module has no docstring.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(taskgauge_pid, m) { (void)m; }

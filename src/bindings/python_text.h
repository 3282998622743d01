// Text that comes from the system (a process's name, a CPU's or a GPU's
// model, a library's message) as a Python str that is always made.
//
// The kernel keeps a process name as bytes: a prctl(PR_SET_NAME) may set any
// bytes, and its 15-byte limit cuts a UTF-8 executable name in the middle of
// a character. pybind11's py::str decodes strictly and would raise
// UnicodeDecodeError, losing the whole measurement for one name. Bytes that
// are not UTF-8 become backslash escapes ("\xe2"): the text prints, writes
// to JSON and HTML, and compares as itself everywhere.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace taskgauge {

inline pybind11::str python_text(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "backslashreplace");
    if (text == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace taskgauge

// `a, b, c = value` for the inspection backends: exactly n items, with the
// host's own messages, so an engine's malformed result fails as it would
// in Python.
#pragma once

#include "kit/kit.hpp"

#include <string>

namespace unpack {

inline void exactly(py::handle value, int n, py::object* out) {
    py::iterator it = py::iter(value);
    for (int i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            kit::raise(PyExc_ValueError, "not enough values to unpack (expected {}, got {})", n, i);
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        kit::raise(PyExc_ValueError, "too many values to unpack (expected {})", n);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace unpack

// What the training and preview job modules share: their records are real
// dataclasses whose methods are C++ functions, and both supervise children
// that leave temporary folders behind.
#pragma once
#include "kit/kit.hpp"

namespace duduz {

inline bool is_text(py::handle value, const char* expected) {
    return PyUnicode_Check(value.ptr()) && py::str(value).equal(py::str(expected));
}

// Whether the server runs on Windows (os.name "nt"), asked at each call so tests can play either system.
inline bool on_windows() { return is_text(kit::attr("os", "name"), "nt"); }

// time.time(), looked up at every call so tests can move the clock.
inline py::object now() { return kit::attr("time", "time")(); }

// The record's settle lock, made with the record.
inline void add_settle_lock(py::object self) { self.attr("_settle") = kit::attr("threading", "Lock")(); }

// Removes a temporary folder with all it holds; every error is ignored.
inline void remove_tree(py::handle folder) {
    if (!py::bool_(py::reinterpret_borrow<py::object>(folder))) return;
    kit::quietly([&] { kit::call("shutil", "rmtree", folder, py::arg("ignore_errors") = true); });
}

// Popen settings of both children: output and errors merged into one
// line-buffered UTF-8 text pipe (undecodable bytes replaced), the given
// environment, and a process group of the child's own, so the whole tree it
// starts can be ended.
inline py::dict child_options(py::object env) {
    py::object subprocess = kit::import("subprocess");
    py::dict options;
    options["stdout"] = subprocess.attr("PIPE");
    options["stderr"] = subprocess.attr("STDOUT");
    options["text"] = true;
    options["encoding"] = "utf-8";
    options["errors"] = "replace";
    options["bufsize"] = 1;
    options["env"] = env;
    if (!on_windows()) options["start_new_session"] = true;
    return options;
}

}  // namespace duduz

// What the PLC modules (result sink, coil trigger) share about the Modbus
// library: it is looked up when a link opens, never when a module loads, so
// every module loads on a PC without it.
#pragma once

#include "kit/kit.hpp"

namespace plclink {

// `from module import name`: a missing module or a missing name is an
// ImportError, as the statement would make it.
inline py::object import_from(const char* module, const char* name) {
    py::object mod = kit::import(module);
    PyObject* found = PyObject_GetAttrString(mod.ptr(), name);
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    py::error_already_set missing;
    kit::raise_from(PyExc_ImportError, missing, "cannot import name '{}' from '{}'", name, module);
}

// The library's TCP client class; raises ImportError without the library.
inline py::object tcp_client_class() { return import_from("pymodbus.client", "ModbusTcpClient"); }

// True when `error` is an ImportError (ModuleNotFoundError included).
inline bool is_import_error(const py::error_already_set& error) { return error.matches(PyExc_ImportError); }

// The unit keyword of the installed library for `unit_id`, ready to spread
// into a client request. Late bound, so possibly Python code: exit-safe like
// the request itself.
inline py::dict unit_kwargs(py::handle unit_id) {
    static const kit::Name module("oxbel.io.plcshim"), name("unit");
    py::object fn = kit::attr(module, name);
    PyObject* result = kit::exit_safe([&] { return PyObject_CallOneArg(fn.ptr(), unit_id.ptr()); });
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(result);
}

// method(*args, **kwargs) without building the call through pybind11. A
// request waits on the network with the GIL released, so the process may end
// meanwhile (see kit::exit_safe).
inline py::object call_with(py::handle method, py::handle args_tuple, py::handle kwargs) {
    PyObject* result =
        kit::exit_safe([&] { return PyObject_Call(method.ptr(), args_tuple.ptr(), kwargs.ptr()); });
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// A reply that offers isError() and answers true. None, and replies without
// isError, count as success.
inline bool is_error_reply(py::handle reply) {
    if (reply.is_none()) return false;
    PyObject* method = PyObject_GetAttrString(reply.ptr(), "isError");
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object fn = py::reinterpret_steal<py::object>(method);
    return py::bool_(fn());
}

// The truth of client.connect(); a connect that raises counts as not
// connected and is logged at debug level only (the callers report the
// outage in their own words).
inline bool try_connect(py::handle client, const kit::Logger& logger) {
    if (client.is_none()) return false;
    bool connected = false;
    kit::catching([&] { connected = py::bool_(kit::call_blocking(client.attr("connect"))); },
                  [&](py::error_already_set& error) { logger.debug("Modbus 연결 예외: %s", kit::exception_of(error)); });
    return connected;
}

}  // namespace plclink

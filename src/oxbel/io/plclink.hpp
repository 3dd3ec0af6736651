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
    py::error_already_set missing;  // the AttributeError, as the cause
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
    static const kit::Name IS_ERROR("isError");  // asked of every write's reply
    py::object is_error = kit::attr_or(reply, IS_ERROR, py::none());
    return !is_error.is_none() && py::bool_(is_error());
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

// True when the library's synchronous client sends a request again after a
// time-out, `retries` times: then one request against a PLC that accepts the
// connection and never answers waits (retries + 1) time-outs. Up to 3.8 the
// synchronous client sent each request once and its `retries` counted the
// reads of a reply that arrives in pieces, so there 0 would cut every reply
// short; the module of that client still names its transaction manager.
inline bool client_resends_on_timeout(py::handle client_class) {
    bool older = false, takes_retries = false;
    kit::catching([&] { older = py::hasattr(kit::import("pymodbus.client.base"), "SyncModbusTransactionManager"); },
                  [](py::error_already_set&) {});  // a layout of its own: judged by the parameters alone
    if (older) return false;
    kit::catching(
        [&] {
            py::object parameters = kit::call("inspect", "signature", client_class).attr("parameters");
            takes_retries = kit::contains(parameters, "retries");
        },
        [](py::error_already_set&) {});  // no signature to read: built with the three keywords only
    return takes_retries;
}

// A new, unconnected client of `cls` for host:port. One request waits at
// most `timeout` s: the callers answer a failure themselves, and a retry
// hidden in the library would multiply every wait on a hung PLC.
inline py::object new_client(py::handle cls, py::handle host, py::handle port, double timeout) {
    py::dict kwargs;
    kwargs["host"] = host;
    kwargs["port"] = port;
    kwargs["timeout"] = timeout;
    if (client_resends_on_timeout(cls)) kwargs["retries"] = 0;
    return cls(**kwargs);
}

// The link to the PLC as its owner (the result sink, the coil trigger) holds
// it: the client in `_client`, made by the owner's `_make_client` and
// connected by its `_try_connect`, so that a subclass may replace either.
class Link {
public:
    explicit Link(py::handle owner) : owner_(owner) {}

    // A new, unconnected client for the owner's host, port and timeout_s.
    // The owners answer a failure themselves: the sink with one reconnect
    // and one retry, the trigger at its next poll.
    py::object make_client() const {
        py::object cls = tcp_client_class();
        // One statement each: a call's arguments are evaluated in no fixed
        // order, and the first bad setting must be the one reported.
        py::object host = owner_.attr("host");
        py::object port = owner_.attr("port");
        static const kit::Name timeout_key("timeout_s");
        double timeout = kit::float_setting(owner_, timeout_key, py::float_(1.0));
        return new_client(cls, host, port, timeout);
    }

    // Drops the client (its close may fail: ignored), makes a new one and
    // connects it; true when connected.
    bool reconnect() const {
        drop_client();
        owner_.attr("_client") = owner_.attr("_make_client")();
        return py::bool_(owner_.attr("_try_connect")());
    }

    // Closes the client, if any, and forgets it. A failing close is ignored:
    // the link is being given up either way.
    void close() const {
        if (drop_client()) owner_.attr("_client") = py::none();
    }

    // "host:port", as messages name the PLC.
    py::str where() const { return kit::format("{}:{}", owner_.attr("host"), owner_.attr("port")); }

private:
    bool drop_client() const {
        py::object client = owner_.attr("_client");
        if (client.is_none()) return false;
        kit::quietly([&] { client.attr("close")(); });
        return true;
    }

    py::handle owner_;
};

}  // namespace plclink

// Private: exposes the kit's trickiest pieces (exception chaining, guarded
// callbacks, GIL-free waiting, C++ classes with Python bases) so the tests
// can check them directly instead of only through the modules built on them.
#include "kit/kit.hpp"

namespace {

// The logger that call_guarded hands to kit::guarded, under the message "callback failed", when
// the wrapped callback raises.
const kit::Logger logger("oxbel.kitcheck");

// The type built by build_probe_sink, kept so that __init__ can reach its base through kit::super;
// it is set at module import, before any instance can exist.
py::handle ProbeSink;

// A latch that a C++ thread waits on with the GIL released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex: open() writes it and wait() reads it only with the lock held.
    bool is_open = false;

    bool wait(double timeout_s) {
        kit::GilFreeLock lock(mutex);
        // The predicate is_open is checked under the mutex that lock.get() hands over, so an
        // open() that came before the wait is still seen; the result is whatever
        // kit::wait_released returns within timeout_s.
        return kit::wait_released(cv, lock.get(), timeout_s, [this] { return is_open; });
    }
    void open() {
        {
            kit::GilFreeLock lock(mutex);
            is_open = true;
        }
        // Notified after the lock is dropped: is_open was set under it, so a waiter cannot test
        // the old value and then miss this wake-up.
        cv.notify_all();
    }
};

void build_probe_sink(py::module_& m) {
    kit::PyClass cls(m, "ProbeSink", {kit::attr("oxbel.io.sink.base", "ResultSink")});
    ProbeSink = cls.type();
    cls.def(
           "__init__",
           [](py::object self, py::object params) {
               // The base ResultSink.__init__ runs first with the same params; only then is the
               // list that collects sent results added.
               kit::super(ProbeSink, self).attr("__init__")(params);
               self.attr("sent") = py::list();
           },
           py::arg("params") = py::none())
        .def("send", [](py::object self, py::object result,
                        py::object context) { self.attr("_record")(result); },
             py::arg("result"), py::arg("context"))
        .def("_record", [](py::object self, py::object item) { self.attr("sent").attr("append")(item); },
             py::arg("item"))
        .def("int_setting", [](py::object self, py::str key) { return kit::int_setting(self, key, py::int_(0)); },
             py::arg("key"))
        .def("float_setting", [](py::object self, py::str key) { return kit::float_setting(self, key, py::float_(0.0)); },
             py::arg("key"))
        .def("list_setting", [](py::object self, py::str key) { return kit::list_setting(self, key, py::none()); },
             py::arg("key"))
        .def_property("count", [](py::object self) { return py::len(self.attr("sent")); })
        .def_classmethod("make", [](py::object cls) { return cls(py::dict(py::arg("made") = true)); })
        .def_staticmethod("double", [](py::object x) { return kit::to_int(x) * 2; }, py::arg("x"));
}

}  // namespace

PYBIND11_MODULE(_kitcheck, m) {
    kit::def(m, "raise_chained", [](py::object fn) {
        try {
               // Only Python errors are caught here; C++ exceptions from fn pass through
               // unchanged.
               fn();
        } catch (py::error_already_set& error) {
               kit::raise_from(PyExc_RuntimeError, error, "wrapped: {}", kit::exception_of(error));
        }
    });
    kit::def(m, "call_guarded", [](py::object fn) { return kit::guarded(logger, "callback failed", [&] { fn(); }); });
    kit::def(m, "to_int", [](py::object v) { return kit::to_int(v); });
    kit::def(m, "to_float", [](py::object v) { return kit::to_float(v); });
    kit::def(m, "spawn", [](py::str name, py::object fn) { return kit::start_thread(name, fn); });
    kit::def(m, "wall_time", &kit::wall_time);
    kit::def(m, "join", [](py::object base, py::args parts) {
        // Folds left to right: for parts a and b the result is join(join(base, a), b).
        for (py::handle part : parts) base = kit::join(base, part);
        return base;
    });
    kit::def(m, "split_login", [](py::object text) {
        auto [address, login] = kit::split_login(text);
        return py::make_tuple(address, login);
    });
    kit::def(m, "raise_for", [](py::object self, py::object message) {
        // ProbeError is looked up by name at each call; it is created at import by new_exception
        // below, so it exists before any call.
        kit::raise_for(kit::attr("oxbel._kitcheck", "ProbeError"), self, "{}", message);
    });
    kit::def(m, "held_while", [](py::object lock, py::object fn) {
        kit::Held held(lock);
        fn();
    });
    kit::def(m, "stop_at_exit", [](py::object owner, py::str method) { kit::stop_at_exit(owner, method.cast<std::string>().c_str()); });
    kit::def(m, "forget_at_exit", &kit::forget_at_exit);
    kit::def(m, "wait_then", [](py::object wait, py::object then) {
        kit::call_waiting(wait);
        return then();
    });
    kit::def(m, "late_call", [](std::string module, std::string name) { return kit::call(module.c_str(), name.c_str()); });
    kit::def(m, "contains", [](py::object container, py::object item) { return kit::contains(container, item); });
    kit::def(m, "attr_or", [](py::object obj, py::str name, py::object fallback) { return kit::attr_or(obj, name, fallback); });
    kit::def(m, "fit_name", [](py::object text, Py_ssize_t limit) { return kit::fit_name(text, limit); });

    py::class_<Gate>(m, "Gate")
        .def(py::init<>())
        .def("wait", &Gate::wait, py::arg("timeout_s"))
        .def("open", &Gate::open);

    build_probe_sink(m);

    // x is required, y defaults to 0, and tags takes its default by calling list.
    kit::make_dataclass(m, "Point",
                        {kit::field("x", kit::attr("builtins", "int")),
                         kit::field("y", kit::attr("builtins", "int"), py::int_(0)),
                         kit::field_factory("tags", kit::attr("builtins", "list"), kit::attr("builtins", "list"))});
    // A subclass of RuntimeError, so callers that catch RuntimeError also catch what raise_for
    // raises.
    kit::new_exception(m, "ProbeError", PyExc_RuntimeError);
}

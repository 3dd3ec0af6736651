#include "kit.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kit {

// ---------------------------------------------------------------- imports

namespace {
// True while another thread is still running the module's body.
bool still_initializing(PyObject* module) {
    PyObject* spec = PyObject_GetAttrString(module, "__spec__");
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    PyObject* flag = PyObject_GetAttrString(spec, "_initializing");
    Py_DECREF(spec);
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    int initializing = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (initializing < 0) PyErr_Clear();
    return initializing == 1;
}
}  // namespace

py::object import(const char* module) {
    // Late binding runs on hot paths: a module already in sys.modules is
    // taken from there, as the import statement itself does.
    py::str name(module);
    PyObject* found = PyImport_GetModule(name.ptr());
    if (found) {
        py::object loaded = py::reinterpret_steal<py::object>(found);
        // None marks a module that must not be imported; the import says so.
        if (!loaded.is_none() && !still_initializing(found)) return loaded;
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::module_::import(module);
}

py::object attr(const char* module, const char* name) { return import(module).attr(name); }

// ---------------------------------------------------------- conversions

py::int_ to_pyint(py::handle value) {
    PyObject* result = PyNumber_Long(value.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(result);
}

long long to_int(py::handle value) {
    py::int_ converted = to_pyint(value);
    long long result = PyLong_AsLongLong(converted.ptr());
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

double to_float(py::handle value) {
    PyObject* result = PyNumber_Float(value.ptr());
    if (!result) throw py::error_already_set();
    double d = PyFloat_AS_DOUBLE(result);
    Py_DECREF(result);
    return d;
}

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

std::string repr(py::handle value) { return py::repr(value).cast<std::string>(); }

std::string str(py::handle value) { return py::str(value).cast<std::string>(); }

py::object path(py::handle value) { return attr("pathlib", "Path")(value); }

bool is_none_or_empty_text(py::handle value) {
    if (value.is_none()) return true;
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

// ------------------------------------------------------------ raw files

std::string fsencode(py::handle path) {
    py::object name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!name) throw py::error_already_set();
    if (PyBytes_Check(name.ptr())) return std::string(py::bytes(name));
    PyObject* encoded = PyUnicode_EncodeFSDefault(name.ptr());
    if (!encoded) throw py::error_already_set();
    return std::string(py::reinterpret_steal<py::bytes>(encoded));
}

void raise_errno(int err, py::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

int Fd::reset() {
    int result = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return result;
}

// --------------------------------------------------------------- errors

void raise(py::handle type, const std::string& message) {
    PyErr_SetObject(type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

void raise_from(py::handle type, const std::string& message, py::handle cause) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    // SetCause and SetContext steal a reference each.
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle type, const std::string& message, const py::error_already_set& cause) {
    raise_from(type, message, exception_of(cause));
}

void raise_for(py::handle type, py::handle self, py::handle message) {
    py::object text = py::str("{}: {}").format(py::type::handle_of(self).attr("__name__"), message);
    PyErr_SetObject(type.ptr(), text.ptr());
    throw py::error_already_set();
}

void raise_for(py::handle type, py::handle self, const std::string& message) {
    raise_for(type, self, py::str(message));
}

py::object new_exception(py::module_& module, const char* name, py::handle base, const char* doc) {
    std::string qualified = py::str(module.attr("__name__")).cast<std::string>() + "." + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
    if (!type) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(type);
    module.attr(name) = result;
    return result;
}

bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

py::object exception_of(const py::error_already_set& error) {
    py::object value = error.value();
    PyObject* traceback = PyException_GetTraceback(value.ptr());  // new reference or null
    if (traceback) {
        Py_DECREF(traceback);
    } else if (error.trace()) {
        // Python 3.11 keeps the traceback beside the fetched exception.
        PyException_SetTraceback(value.ptr(), error.trace().ptr());
    }
    return value;
}

// ---------------------------------------------------------------- logging

py::object Logger::get() const {
    PyObject* cached = logger_.load(std::memory_order_acquire);
    if (!cached) {
        py::object found = attr("logging", "getLogger")(name_);
        PyObject* expected = nullptr;
        // Loggers are process-wide singletons; the reference is kept for good.
        if (logger_.compare_exchange_strong(expected, found.ptr())) found.release();
        cached = logger_.load(std::memory_order_acquire);
    }
    return py::reinterpret_borrow<py::object>(cached);
}

bool Logger::enabled(int level) const { return get().attr("isEnabledFor")(level).cast<bool>(); }

// ----------------------------------------------------- classes with bases

py::object PyClass::builtin(const char* name) { return attr("builtins", name); }

const char* PyClass::function_name(const char* name) {
    if (std::strcmp(name, "__init__") == 0) return "init";
    if (std::strcmp(name, "__setstate__") == 0) return "setstate";
    return name;
}

PyClass::PyClass(py::module_& module, const char* name, std::initializer_list<py::handle> bases,
                 const char* doc) {
    py::tuple base_tuple(bases.size());
    size_t i = 0;
    for (py::handle b : bases) base_tuple[i++] = py::reinterpret_borrow<py::object>(b);
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    py::object type = builtin("type")(name, base_tuple, ns);
    module.attr(name) = type;
    type_ = type.release();  // owned by the module for the life of the process
}

PyClass& PyClass::setattr(const char* name, py::handle value) {
    if (PyObject_SetAttrString(type_.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    return *this;
}

void PyClass::set_method(const char* name, const py::cpp_function& fn) {
    // A builtin function does not bind self; an instancemethod wrapper does.
    PyObject* method = PyInstanceMethod_New(fn.ptr());
    if (!method) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(method);
    setattr(name, owned);
}

py::object super(py::handle cls, py::handle self) { return attr("builtins", "super")(cls, self); }

// ---------------------------------------------------------------- records

py::object field(const char* name, py::object type) {
    if (type.is_none()) type = attr("typing", "Any");
    return py::make_tuple(name, type);
}

py::object field(const char* name, py::object type, py::object default_value) {
    if (type.is_none()) type = attr("typing", "Any");
    return py::make_tuple(name, type, attr("dataclasses", "field")(py::arg("default") = default_value));
}

py::object field_factory(const char* name, py::object type, py::object factory) {
    if (type.is_none()) type = attr("typing", "Any");
    return py::make_tuple(name, type, attr("dataclasses", "field")(py::arg("default_factory") = factory));
}

py::object make_dataclass(py::module_& module, const char* name, const std::vector<py::object>& fields,
                          py::dict namespace_, bool frozen) {
    py::list field_list;
    for (const auto& f : fields) field_list.append(f);
    py::object cls = attr("dataclasses", "make_dataclass")(name, field_list, py::arg("namespace") = namespace_,
                                                          py::arg("frozen") = frozen);
    cls.attr("__module__") = module.attr("__name__");
    cls.attr("__qualname__") = name;
    module.attr(name) = cls;
    return cls;
}

// --------------------------------------------------- threads and waiting

py::object start_thread(const std::string& name, std::function<void()> fn) {
    py::cpp_function target([fn = std::move(fn)]() { fn(); });
    py::object thread = attr("threading", "Thread")(py::arg("target") = target, py::arg("name") = name,
                                                    py::arg("daemon") = true);
    thread.attr("start")();
    return thread;
}

double wall_time() { return attr("time", "time")().cast<double>(); }

// ------------------------------------------------- daemon threads at exit

void regain_gil(PyThreadState* state) {
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_IsFinalizing()) freeze_thread();
#else
    if (_Py_IsFinalizing()) freeze_thread();
#endif
    exit_safe([state] { PyEval_RestoreThread(state); });
}

void freeze_thread() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace kit

// The kit: what every oxbel extension module needs to look, from Python,
// exactly like a module written in Python.
//
//   imports and late binding   kit::import, kit::attr, kit::call
//   host conversions           kit::to_int, kit::to_float, kit::truthy, kit::equal, kit::repr, kit::str,
//                              kit::path, kit::join
//   raw files                  kit::fsencode, kit::raise_errno, kit::Fd
//   errors                     kit::raise, kit::raise_from, kit::raise_for, kit::new_exception, kit::is_ordinary,
//                              kit::exception_of, kit::catching, kit::quietly, kit::guarded
//   logging                    kit::Logger
//   classes with Python bases  kit::PyClass, kit::super
//   records                    kit::field, kit::field_factory, kit::make_dataclass
//   threads and waiting        kit::start_thread, kit::GilRelease, kit::GilFreeLock, kit::wait_released
//   daemon threads at exit     kit::exit_safe, kit::call_blocking, kit::regain_gil, kit::freeze_thread
//
// Every function here must be called with the GIL held unless it says otherwise.
#pragma once

#include "pch.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>  // abi::__forced_unwind
#endif

namespace py = pybind11;

namespace kit {

// ---------------------------------------------------------------- imports

// Imported at each call, so that a test's replacement in sys.modules or on a
// module attribute is what the caller sees.
py::object import(const char* module);
py::object attr(const char* module, const char* name);

template <class... Args>
py::object call(const char* module, const char* name, Args&&... args) {
    return attr(module, name)(std::forward<Args>(args)...);
}

// ---------------------------------------------------------- conversions

py::int_ to_pyint(py::handle value);   // int(value)
long long to_int(py::handle value);    // int(value), OverflowError past 64 bits
double to_float(py::handle value);     // float(value)
bool truthy(py::handle value);         // bool(value)
std::string repr(py::handle value);    // repr(value)
std::string str(py::handle value);     // str(value)
py::object path(py::handle value);     // pathlib.Path(value)
bool is_none_or_empty_text(py::handle value);

// ------------------------------------------------------------ raw files

// os.fsencode(path): the bytes the operating system sees for a path or path
// text, so a name that is not valid UTF-8 survives a trip through C++.
std::string fsencode(py::handle path);

// Raises the OSError subclass for `err` (FileNotFoundError, ...) naming
// `filename`, as the host's own file calls do; never returns.
[[noreturn]] void raise_errno(int err, py::handle filename);

// Owns a file descriptor; closing it needs no GIL.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    // Closes now; the result of close(), 0 when there was nothing to close.
    int reset();
};

// --------------------------------------------------------------- errors

// Raise `type(message)`; never returns.
[[noreturn]] void raise(py::handle type, const std::string& message);
// Raise `type(message)` with __cause__ set, as `raise ... from cause` does.
[[noreturn]] void raise_from(py::handle type, const std::string& message,
                             const py::error_already_set& cause);
[[noreturn]] void raise_from(py::handle type, const std::string& message, py::handle cause);

// Raise `type("<class of self>: <message>")`, as camera, trigger and sink
// errors begin. The text is joined in Python, so a message quoting a path
// that is not valid UTF-8 survives.
[[noreturn]] void raise_for(py::handle type, py::handle self, py::handle message);
[[noreturn]] void raise_for(py::handle type, py::handle self, const std::string& message);

// A new exception class `module.name` deriving from `base`, stored in the module.
py::object new_exception(py::module_& module, const char* name, py::handle base,
                         const char* doc = nullptr);

// True for an ordinary failure (a subclass of Exception). KeyboardInterrupt,
// SystemExit and other BaseExceptions must always propagate.
bool is_ordinary(const py::error_already_set& error);

// The exception instance of a caught error, with its traceback attached, fit
// for `exc_info=`, `__cause__` or `str()`.
py::object exception_of(const py::error_already_set& error);

// ---------------------------------------------------------------- logging

// A Python logger by name, looked up on first use. Messages are printf-style
// with separate arguments, so handlers see record.args.
class Logger {
public:
    explicit constexpr Logger(const char* name) : name_(name) {}

    py::object get() const;
    bool enabled(int level) const;

    template <class... Args>
    void log(int level, const char* fmt, Args&&... args) const {
        get().attr("log")(level, fmt, std::forward<Args>(args)...);
    }
    template <class... Args> void debug(const char* fmt, Args&&... a) const { log(10, fmt, std::forward<Args>(a)...); }
    template <class... Args> void info(const char* fmt, Args&&... a) const { log(20, fmt, std::forward<Args>(a)...); }
    template <class... Args> void warning(const char* fmt, Args&&... a) const { log(30, fmt, std::forward<Args>(a)...); }
    template <class... Args> void error(const char* fmt, Args&&... a) const { log(40, fmt, std::forward<Args>(a)...); }

    // At `level`, with the stack trace of `error`.
    template <class... Args>
    void log_exc(int level, const py::error_already_set& error, const char* fmt, Args&&... args) const {
        get().attr("log")(level, fmt, std::forward<Args>(args)..., py::arg("exc_info") = exception_of(error));
    }
    template <class... Args>
    void exception(const py::error_already_set& error, const char* fmt, Args&&... args) const {
        log_exc(40, error, fmt, std::forward<Args>(args)...);
    }

private:
    const char* name_;
    mutable std::atomic<PyObject*> logger_{nullptr};
};

constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

// Runs `fn`; an ordinary exception (pybind11's own conversion errors
// included) is handed to `on_error`, which may log, record or rethrow it.
// Interrupts and exits always propagate.
template <class F, class E>
void catching(F&& fn, E&& on_error) {
    try {
        fn();
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
        on_error(error);
    } catch (py::builtin_exception& error) {
        error.set_error();
        py::error_already_set converted;
        on_error(converted);
    }
}

// Runs `fn` and drops an ordinary exception: for clean-up on a way out,
// where the first error is the one the caller must see.
template <class F>
void quietly(F&& fn) {
    catching(std::forward<F>(fn), [](py::error_already_set&) {});
}

// Runs `fn`; an ordinary exception is logged at error level with its stack
// trace and `message` as the log text, and swallowed (returns false).
template <class F>
bool guarded(const Logger& log, const char* message, F&& fn) {
    bool ok = true;
    catching(std::forward<F>(fn), [&](py::error_already_set& error) {
        log.exception(error, message);
        ok = false;
    });
    return ok;
}

// Host equality, a == b.
inline bool equal(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// base / part / ...: pathlib's join, so each path keeps its own flavour.
template <class... Parts>
py::object join(py::handle base, Parts&&... parts) {
    py::object path = py::reinterpret_borrow<py::object>(base);
    ((path = path.attr("__truediv__")(std::forward<Parts>(parts))), ...);
    return path;
}

// ----------------------------------------------------- classes with bases

// A real Python class built with type(name, bases, namespace) whose methods
// are C++ functions. Python subclasses work, and super() works in both
// directions; internal calls should go through `self` so overrides apply.
//
//   kit::PyClass cls(m, "PushCamera", {base});
//   cls.def("open", [](py::object self) { ... });
//   cls.def("grab", [](py::object self, py::object timeout) { ... }, py::arg("timeout_s") = 5.0);
//
// Every method receives `self` first; the names of the other arguments are
// given as py::arg extras (self is named automatically).
class PyClass {
public:
    PyClass(py::module_& module, const char* name, std::initializer_list<py::handle> bases,
            const char* doc = nullptr);

    template <class F, class... Extra>
    PyClass& def(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(function_name(name)), py::arg("self"), extra...);
        set_method(name, fn);
        return *this;
    }
    template <class F, class... Extra>
    PyClass& def_classmethod(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), py::arg("cls"), extra...);
        setattr(name, builtin("classmethod")(fn));
        return *this;
    }
    template <class F, class... Extra>
    PyClass& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        setattr(name, builtin("staticmethod")(fn));
        return *this;
    }
    // Read-only property; the getter takes self.
    template <class G>
    PyClass& def_property(const char* name, G&& getter) {
        py::cpp_function fget(std::forward<G>(getter), py::name(name), py::arg("self"));
        setattr(name, builtin("property")(fget));
        return *this;
    }
    template <class G, class S>
    PyClass& def_property(const char* name, G&& getter, S&& setter) {
        py::cpp_function fget(std::forward<G>(getter), py::name(name), py::arg("self"));
        py::cpp_function fset(std::forward<S>(setter), py::name(name), py::arg("self"), py::arg("value"));
        setattr(name, builtin("property")(fget, fset));
        return *this;
    }
    PyClass& setattr(const char* name, py::handle value);

    // The class object; alive as long as the module is.
    py::handle type() const { return type_; }

private:
    static py::object builtin(const char* name);
    // pybind11 treats a function named __init__ as a constructor of its own
    // classes and refuses other selves; the method keeps its attribute name.
    static const char* function_name(const char* name);
    void set_method(const char* name, const py::cpp_function& fn);
    py::handle type_;
};

// super(cls, self), for calling the base class from a C++ method.
py::object super(py::handle cls, py::handle self);

// ---------------------------------------------------------------- records

py::object field(const char* name, py::object type = py::none());
py::object field(const char* name, py::object type, py::object default_value);
py::object field_factory(const char* name, py::object type, py::object factory);

// dataclasses.make_dataclass with __module__ and __qualname__ set, so the
// record looks as if the module had defined it. Fields are built with
// kit::field / kit::field_factory. Stored in the module under `name`.
py::object make_dataclass(py::module_& module, const char* name, const std::vector<py::object>& fields,
                          py::dict namespace_ = py::dict(), bool frozen = false);

// --------------------------------------------------- threads and waiting

// Starts threading.Thread(target=fn, name=name, daemon=True) and returns the
// thread object. `fn` runs with the GIL held, like any Python target.
py::object start_thread(const std::string& name, std::function<void()> fn);

// Takes the GIL back after PyEval_SaveThread. A daemon thread that comes back
// while the interpreter exits is parked for good instead of being unwound
// through C++ frames (see exit_safe below).
void regain_gil(PyThreadState* state);

// Releases the GIL for its scope, like py::gil_scoped_release, but safe for
// daemon threads at interpreter exit. Use it instead of gil_scoped_release.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { regain_gil(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Locks a C++ mutex without ever blocking on it while holding the GIL: a
// contended lock is waited for with the GIL released.
class GilFreeLock {
public:
    explicit GilFreeLock(std::mutex& m) : lock_(m, std::try_to_lock) {
        if (!lock_.owns_lock()) {
            GilRelease released;
            lock_.lock();
        }
    }
    std::unique_lock<std::mutex>& get() { return lock_; }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

// Waits on `cv` (whose mutex `lock` holds) with the GIL released, until
// `pred()` is true or `timeout_s` seconds passed (negative: no limit).
// Returns pred(). `pred` must not touch Python objects.
template <class Pred>
bool wait_released(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double timeout_s,
                   Pred pred) {
    if (pred()) return true;
    GilRelease released;
    if (timeout_s < 0) {
        cv.wait(lock, pred);
        return true;
    }
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(timeout_s));
    return cv.wait_until(lock, until, pred);
}

// Seconds since the Unix epoch, through time.time() so tests can patch it.
double wall_time();

// ------------------------------------------------- daemon threads at exit

// Parks the calling thread for good. It must hold no lock and not the GIL.
[[noreturn]] void freeze_thread();

// Runs `f`: one raw C-API step that may release and retake the GIL (a call
// of a Python wait, sleep or callback, or PyEval_RestoreThread), with no C++
// object alive inside `f` that would need destroying.
//
// When the interpreter exits, CPython 3.11 ends a daemon thread that asks
// for the GIL back by unwinding its stack. C++ destructors on the way up
// would then touch Python objects without the GIL and crash the exiting
// process; the thread is frozen where it stands instead, and the process
// reclaims it.
template <class F>
auto exit_safe(F&& f) -> decltype(f()) {
#if defined(__GLIBCXX__)
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        freeze_thread();
    }
#else
    return f();
#endif
}

// callable(*args) through exit_safe: for a call on a daemon thread that may
// block (a wait, a sleep, a callback doing I/O).
template <class... Args>
py::object call_blocking(py::handle callable, Args&&... args) {
    py::tuple packed = py::make_tuple(std::forward<Args>(args)...);
    PyObject* result = exit_safe([&] { return PyObject_Call(callable.ptr(), packed.ptr(), nullptr); });
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace kit

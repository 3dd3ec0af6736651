// The kit: what every oxbel extension module needs to look, from Python,
// exactly like a module written in Python. Where pybind11 already says a
// thing plainly, the kit does not say it again: truth is py::bool_(x) of a
// py::object (of a raw PyObject* it is the pointer's truth: use
// PyObject_IsTrue there) and int() is py::int_(x). Comparisons are the
// host's rich comparison, an error raised by __eq__ or __lt__ propagating:
// pybind11's a.equal(b), a < b where both sides are objects, kit::equal and
// kit::compare where one side is a handle or an attribute. Arithmetic is the
// host's too: pybind11's a + b, a - b, a * b, a / b, -a, a & b on objects or
// handles (an attribute or item wrapped in py::object first), and
// kit::floordiv for a // b.
//
//   imports and late binding   kit::import, kit::attr, kit::call, kit::Name (interned names),
//                              kit::Own (a module's own attributes), kit::attr_or (getattr with a default)
//   host conversions           kit::to_int, kit::to_int_clamped, kit::to_float, kit::path, kit::join, kit::unpack,
//                              kit::is_none_or_empty_text, kit::contains, kit::equal, kit::compare, kit::floordiv
//   arrays                     kit::is_ndarray, kit::is_u8_frame, kit::frame_size, kit::region_of, kit::view,
//                              kit::append_dropping_oldest
//   raw files                  kit::fsencode, kit::fit_name, kit::raise_errno, kit::Fd, kit::status_of, kit::remove_file,
//                              kit::sync_data, kit::sync_file, kit::sync_folder, kit::sync_path
//   text (Python str)          kit::str, kit::repr, kit::format, kit::masked_url, kit::split_login
//   settings of a driver       kit::setting, kit::has_setting, kit::int_setting, kit::float_setting, kit::flag_setting,
//                              kit::text_setting, kit::list_setting, kit::as_list
//   errors                     kit::raise, kit::raise_from, kit::raise_for, kit::raise_for_from, kit::for_class,
//                              kit::new_exception, kit::is_ordinary, kit::exception_of,
//                              kit::failure_of, kit::catching, kit::quietly, kit::guarded
//   logging                    kit::Logger
//   classes with Python bases  kit::PyClass, kit::method, kit::super
//   records                    kit::field, kit::field_factory, kit::make_dataclass
//   threads and waiting        kit::start_thread, kit::Held, kit::cached, kit::GilRelease, kit::without_gil,
//                              kit::GilFreeLock, kit::lock_gil_free, kit::wait_released, kit::wall_time
//   interpreter exit           kit::stop_at_exit, kit::forget_at_exit, kit::def, kit::exit_gated,
//                              kit::call_blocking, kit::call_waiting, kit::exit_safe, kit::regain_gil,
//                              kit::freeze_thread
//
// Headers a module includes beside this one when it needs them:
//   kit/pool.hpp   the process's worker pool for numeric kernels and row-parallel pixel loops
//                  (kit::pool::get, parallel_for, rows_for, parallel_rows, def_threads)
//   kit/onnx.hpp   ONNX Runtime sessions: their options, the execution providers asked for and in use
//                  (kit::onnx::session_options, kit::onnx::providers, kit::onnx::record_provider)
//   kit/processors.hpp  the processors this process may run on (kit::usable_processors)
//
// Every function here must be called with the GIL held unless it says otherwise.
//
// A native call that may block in the kernel releases the interpreter: a file-system call on a folder that
// may be a network share (stat, open, mkdir, read, write, fsync, close, unlink, rename, flock ...), a wait on
// a socket or a device runs with the GIL released (kit::without_gil, kit::status_of, kit::Fd), touching no
// Python object meanwhile, or through the host's own os and pathlib calls, which release it themselves
// (os.pathconf does not). A share whose server went away then holds the thread that asked, never the
// interpreter: health, status, a stop and signals still answer. For the same reason a thread never waits for
// a lock such a call may be holding while it holds the GIL (kit::GilFreeLock; a Python lock lets it go), and
// such a call never runs under a lock that a stop or a close must take, which would wait as long as the share.
// The server's event loop never touches a disk: an async route or middleware hands each file-system call to a
// thread, and a limit of the site is read when the site is loaded, not per request. A request's wait on a path
// is bounded: it asks first whether the folders it needs answer (oxbel.pathcheck.path_answers, at most
// PATH_ANSWER_S, a few threads per file system however many ask, the first of each its own, so a disk that never
// hung has one to ask with however many shares hang), and health, status, the stop and the trigger run on threads
// of their own, which no request that waits on a share can take.
#pragma once

#include "pch.hpp"

#include <sys/stat.h>

#include <limits>
#include <optional>

#if defined(__GLIBCXX__)
#include <cxxabi.h>  // abi::__forced_unwind
#endif

namespace py = pybind11;

namespace kit {

// ---------------------------------------------------------------- imports

// Imported at each call, so that a test's replacement in sys.modules or on a
// module attribute is what the caller sees. A module already loaded is taken
// from sys.modules without the import machinery; a first import goes
// through the exit-safe path (see exit_safe), as it runs the module's code.
py::object import(const char* module);
py::object attr(const char* module, const char* name);

template <class... Args>
py::object call(const char* module, const char* name, Args&&... args) {
    return attr(module, name)(std::forward<Args>(args)...);
}

// A Python text made once (interned) and kept for the life of the process:
// attribute names and setting keys looked up on hot paths. Declare them as
// namespace-scope constants: `const kit::Name WAIT("wait");`.
class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}
    PyObject* get() const;
    operator py::handle() const { return get(); }
    const char* c_str() const { return text_; }

private:
    const char* text_;
    mutable PyObject* object_ = nullptr;
};

// import and module.name by interned names, late bound like the overloads
// above: for imports made at every call on a hot path.
py::object import(const Name& module);
py::object attr(const Name& module, const Name& name);

// A module's own attributes, looked up at every call, so that a test which
// replaces a private helper or constant of the module sees it used:
//   const kit::Own own("oxbel.weights");   ...   own("_BLOCK")
class Own {
public:
    explicit constexpr Own(const char* module) : module_(module) {}
    py::object operator()(const char* name) const { return attr(module_, name); }
    py::object module() const { return import(module_); }

private:
    const char* module_;
};

// getattr(obj, name, fallback) as the host does it: only AttributeError
// means "missing" (pybind11's py::getattr with a default swallows every
// error). The lookup goes through the exit-safe path, since a property or a
// __getattr__ may run Python code that waits. A null `fallback` gives a null
// object for a missing attribute.
py::object attr_or(py::handle obj, py::handle name, py::handle fallback);
inline py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    return attr_or(obj, py::str(name), fallback);
}

// ---------------------------------------------------------- conversions

long long to_int(py::handle value);    // int(value), OverflowError past 64 bits
// int(value) brought into [-limit, limit], a value past 64 bits included:
// for counts and coordinates where "more than ever fits" means the limit.
long long to_int_clamped(py::handle value, long long limit = std::numeric_limits<long long>::max());
double to_float(py::handle value);     // float(value)
py::object path(py::handle value);     // pathlib.Path(value)
bool is_none_or_empty_text(py::handle value);

// `out[0], ..., out[n - 1] = value`: exactly n items, with the host's own
// messages, so a malformed result from a library fails as it would in Python.
void unpack(py::handle value, int n, py::object* out);

// base / part / ...: the host's `/` operator, so each path keeps its own
// flavour and a part it cannot take raises TypeError as Python does.
template <class... Parts>
py::object join(py::handle base, Parts&&... parts) {
    py::object path = py::reinterpret_borrow<py::object>(base);
    auto step = [&path](py::handle part) {
        PyObject* next = PyNumber_TrueDivide(path.ptr(), part.ptr());
        if (!next) throw py::error_already_set();
        path = py::reinterpret_steal<py::object>(next);
    };
    auto as_object = [](auto&& part) -> py::object {
        using T = std::decay_t<decltype(part)>;
        if constexpr (std::is_base_of_v<py::handle, T>) {
            return py::reinterpret_borrow<py::object>(part);
        } else if constexpr (std::is_convertible_v<T, py::object>) {
            return py::object(part);
        } else {
            return py::cast(part);
        }
    };
    (step(as_object(std::forward<Parts>(parts))), ...);
    return path;
}

// a <op> b with the host's rich comparison (op: Py_EQ, Py_LT, Py_GE ...).
inline bool compare(py::handle a, int op, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}
inline bool equal(py::handle a, py::handle b) { return compare(a, Py_EQ, b); }

// `item in container` with the host's semantics: a mapping's keys, a text's
// substrings, __contains__ where the type has one and iteration where not; an
// error raised by the container propagates.
inline bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}
inline bool contains(py::handle container, const char* item) { return contains(container, py::str(item)); }

// a // b with the host's operator (pybind11 has no floor division).
inline py::object floordiv(py::handle a, py::handle b) {
    PyObject* result = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// --------------------------------------------------------------- arrays

// type(value) is numpy.ndarray itself: a subclass (np.matrix, a masked
// array) may give its operators and attributes other meanings than a native
// path assumes.
bool is_ndarray(py::handle value);

// An 8-bit H x W or H x W x 3 NumPy array (a subclass too): the frames the
// native pixel paths take. Everything else is left to the libraries, which
// decide what they accept and raise their own errors.
bool is_u8_frame(py::handle value);

// (height, width) from the first two entries of image.shape; fewer fail there.
std::pair<long long, long long> frame_size(py::handle image);

// A region of interest as a mapping {"x", "y", "w", "h"}, each read with the
// host's int() (5.9 -> 5, "10" -> 10) and clamped far beyond any image, so
// that no sum of two overflows and every comparison with a real width or
// height comes out as with unbounded integers. A missing x or y is 0, a
// missing w or h the frame's. Each caller applies its own rule for edges.
struct Region {
    long long x, y, w, h;
};
Region region_of(py::handle roi, long long frame_w, long long frame_h);

// image[y0:y1, x0:x1]: a view, no pixel copied.
py::object view(py::handle image, long long x0, long long y0, long long x1, long long y1);

// dq.append(item) on a queue that keeps at most `capacity` items: when it is
// full, the oldest is dropped first. True when one was dropped; the caller
// counts and reports drops in its own words.
bool append_dropping_oldest(py::handle dq, py::handle item, Py_ssize_t capacity);

// ------------------------------------------------------------ raw files

// os.fsencode(path): the bytes the operating system sees for a path or path
// text, so a name that is not valid UTF-8 survives a trip through C++.
std::string fsencode(py::handle path);

// The longest start of `text` whose os.fsencode() takes at most `limit`
// bytes (empty when not one character fits): a name cut at a character
// boundary to fit the file system's limit on names.
py::str fit_name(py::handle text, Py_ssize_t limit);

// Raises the OSError subclass for `err` (FileNotFoundError, ...) naming
// `filename`, as the host's own file calls do; never returns.
[[noreturn]] void raise_errno(int err, py::handle filename);

// Owns a file descriptor; closing it needs no GIL, and a close made with the
// GIL held lets it go meanwhile (closing a file on a share writes back what
// it holds, and waits for the share).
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

// The status of the file at `raw` (of the link itself when `follow` is
// false), or of an open file, asked with the GIL released: 0, or the errno.
int status_of(const std::string& raw, struct stat& st, bool follow = true);
int status_of(int fd, struct stat& st);

// Removes the file at `raw` with the GIL released: 0, or the errno.
int remove_file(const std::string& raw);

// What a power cut must not take is on the disk before anything relies on it
// (the PLC is told, a source file goes, an old copy is removed). Each returns
// 0 or the errno, retries an interrupted call, and needs no GIL.
int sync_data(int fd);                    // the file's data and what reading it back needs (fdatasync)
int sync_file(int fd);                    // the file's data and all its metadata (fsync)
int sync_folder(const std::string& raw);  // the names in the folder at `raw`: new files, renames, removals

// The file or folder at `path` synced (fsync), with the GIL released while
// the disk works; OSError naming the path when it cannot be.
void sync_path(py::handle path);

// ----------------------------------------------------------------- text
//
// Messages, paths and reprs are Python text from end to end: a path that is
// not valid UTF-8 (a surrogate-escaped byte) survives every step, where a
// round trip through std::string would fail with pybind11's cast error.

py::str str(py::handle value);   // str(value)
py::str repr(py::handle value);  // repr(value)

// fmt.format(*args) as Python's str.format does it ("{}", "{!r}", "{:.1f}").
// Without arguments the text is taken as it stands, braces and all.
template <class... Args>
py::str format(const char* fmt, Args&&... args) {
    py::str text(fmt);
    if constexpr (sizeof...(Args) == 0) {
        return text;
    } else {
        return text.format(std::forward<Args>(args)...);
    }
}

// The text with the login of an address hidden: "user:password@" becomes
// "user:***@", a login without a password ("token@") becomes "***@". A
// password typed with an unencoded "/", "?" or "#" is hidden too. Any text
// is accepted; one without a login comes back unchanged.
py::str masked_url(py::handle text);

// The address without its login, and the login ("user:password", as
// written), or None when the address has none. The login ends where
// masked_url says it ends.
std::pair<py::str, py::object> split_login(py::handle text);

// --------------------------------------------------------------- errors

// Raise `type(message)`; never returns.
[[noreturn]] void raise(py::handle type, py::handle message);
// Raise an exception object made elsewhere (one whose class takes other
// arguments than a message); never returns.
[[noreturn]] void raise(py::handle error);
template <class... Args>
[[noreturn]] void raise(py::handle type, const char* fmt, Args&&... args) {
    raise(type, format(fmt, std::forward<Args>(args)...));
}

// Raise `type(message)` with __cause__ set, as `raise ... from cause` does.
[[noreturn]] void raise_from(py::handle type, py::handle cause, py::handle message);
[[noreturn]] void raise_from(py::handle type, const py::error_already_set& cause, py::handle message);
template <class Cause, class... Args>
[[noreturn]] void raise_from(py::handle type, const Cause& cause, const char* fmt, Args&&... args) {
    raise_from(type, cause, py::handle(format(fmt, std::forward<Args>(args)...)));
}

// Raise `type("<class of self>: <message>")`, as camera, trigger and sink
// errors begin.
py::str for_class(py::handle self, py::handle message);
[[noreturn]] void raise_for(py::handle type, py::handle self, py::handle message);
template <class... Args>
[[noreturn]] void raise_for(py::handle type, py::handle self, const char* fmt, Args&&... args) {
    raise_for(type, self, format(fmt, std::forward<Args>(args)...));
}
template <class Cause, class... Args>
[[noreturn]] void raise_for_from(py::handle type, py::handle self, const Cause& cause, const char* fmt,
                                 Args&&... args) {
    raise_from(type, cause, for_class(self, format(fmt, std::forward<Args>(args)...)));
}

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
        emit(py::make_tuple(level, fmt, std::forward<Args>(args)...), py::dict());
    }
    template <class... Args> void debug(const char* fmt, Args&&... a) const { log(10, fmt, std::forward<Args>(a)...); }
    template <class... Args> void info(const char* fmt, Args&&... a) const { log(20, fmt, std::forward<Args>(a)...); }
    template <class... Args> void warning(const char* fmt, Args&&... a) const { log(30, fmt, std::forward<Args>(a)...); }
    template <class... Args> void error(const char* fmt, Args&&... a) const { log(40, fmt, std::forward<Args>(a)...); }

    // At `level`, with the stack trace of `error`.
    template <class... Args>
    void log_exc(int level, const py::error_already_set& error, const char* fmt, Args&&... args) const {
        py::dict kwargs;
        kwargs["exc_info"] = exception_of(error);
        emit(py::make_tuple(level, fmt, std::forward<Args>(args)...), kwargs);
    }
    template <class... Args>
    void exception(const py::error_already_set& error, const char* fmt, Args&&... args) const {
        log_exc(40, error, fmt, std::forward<Args>(args)...);
    }

private:
    // logger.log(*args, **kwargs) through the exit-safe path: logging runs
    // Python code and its handlers wait for locks and write to files, and
    // daemon threads log while the interpreter exits.
    void emit(const py::tuple& args, const py::dict& kwargs) const;

    const char* name_;
    mutable std::atomic<PyObject*> logger_{nullptr};
};

constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

// Runs `fn` and returns the ordinary exception it raised (pybind11's own
// conversion errors included), or nothing. Interrupts and exits always
// propagate. The error comes back after its `catch` has ended, so that what
// the caller does with it may call into Python: a daemon thread that the
// exiting interpreter unwinds while it is still inside a `catch` (logging
// the error, say) is ended by std::terminate, where exit_safe would have
// frozen it. Rethrow it with `throw *error`.
//
//   if (auto error = kit::failure_of([&] { ... })) logger.exception(*error, "...");
template <class F>
std::optional<py::error_already_set> failure_of(F&& fn) {
    try {
        fn();
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
        return std::move(error);
    } catch (py::builtin_exception& error) {
        error.set_error();
        return py::error_already_set();
    }
    return std::nullopt;
}

// Runs `fn`; an ordinary exception is handed to `on_error`, which may log,
// record or rethrow it (`throw error`: it runs outside the `catch`, see
// failure_of). Interrupts and exits always propagate.
template <class F, class E>
void catching(F&& fn, E&& on_error) {
    if (auto error = failure_of(std::forward<F>(fn))) on_error(*error);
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

// ------------------------------------------------------ settings of a driver
//
// A driver's settings are its `params` mapping, read at every use so that an
// edited dict takes effect at once. A value that cannot be converted raises
// the conversion's own error type (ValueError, TypeError, OverflowError),
// with a message that names the class and the setting and shows the value.

// self.params.get(key, fallback); a plain dict is read without a method call.
py::object setting(py::handle self, py::handle key, py::handle fallback);
inline py::object setting(py::handle self, const char* key, py::handle fallback) {
    return setting(self, py::str(key), fallback);
}
// key in self.params: whether the setting is given at all.
bool has_setting(py::handle self, py::handle key);
inline bool has_setting(py::handle self, const char* key) { return has_setting(self, py::str(key)); }
py::int_ int_setting(py::handle self, py::handle key, py::handle fallback);      // int(value)
double float_setting(py::handle self, py::handle key, py::handle fallback);      // float(value)
bool flag_setting(py::handle self, py::handle key, py::handle fallback);         // bool(value)
py::str text_setting(py::handle self, py::handle key, py::handle fallback);      // str(value)
// A list of the items of a list, tuple, set or other iterable; a text (or
// bytes) where a list is expected is refused with TypeError, not split into
// its characters. None and an empty value give `fallback` unchanged.
py::object list_setting(py::handle self, py::handle key, py::handle fallback);

// list(value) for an argument that must hold several items; `what` names it
// in the TypeError that refuses a text or a non-iterable.
py::list as_list(py::handle value, py::handle what);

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
// Defined with the exit gate below; every method of a PyClass passes it.
template <class F>
auto exit_gated(F&& fn);

class PyClass {
public:
    PyClass(py::module_& module, const char* name, std::initializer_list<py::handle> bases,
            const char* doc = nullptr);

    template <class F, class... Extra>
    PyClass& def(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(exit_gated(std::forward<F>(f)), py::name(function_name(name)), py::arg("self"), extra...);
        set_method(name, fn);
        return *this;
    }
    template <class F, class... Extra>
    PyClass& def_classmethod(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(exit_gated(std::forward<F>(f)), py::name(name), py::arg("cls"), extra...);
        setattr(name, builtin("classmethod")(fn));
        return *this;
    }
    template <class F, class... Extra>
    PyClass& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(exit_gated(std::forward<F>(f)), py::name(name), extra...);
        setattr(name, builtin("staticmethod")(fn));
        return *this;
    }
    // Read-only property; the getter takes self.
    template <class G>
    PyClass& def_property(const char* name, G&& getter) {
        py::cpp_function fget(exit_gated(std::forward<G>(getter)), py::name(name), py::arg("self"));
        setattr(name, builtin("property")(fget));
        return *this;
    }
    template <class G, class S>
    PyClass& def_property(const char* name, G&& getter, S&& setter) {
        py::cpp_function fget(exit_gated(std::forward<G>(getter)), py::name(name), py::arg("self"));
        py::cpp_function fset(exit_gated(std::forward<S>(setter)), py::name(name), py::arg("self"), py::arg("value"));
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

// A C++ function as a method for a class namespace (the `namespace_` of
// make_dataclass, or an attribute set on an existing class): bound to its
// instance like a Python function, which a builtin function is not. `self`
// is named automatically; the other arguments are named by py::arg extras.
py::object instance_method(py::handle function);
template <class F, class... Extra>
py::object method(F&& f, const char* name, const Extra&... extra) {
    return instance_method(py::cpp_function(exit_gated(std::forward<F>(f)), py::name(name), py::arg("self"), extra...));
}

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

// ------------------------------------------------- daemon threads at exit
//
// When the interpreter finalises, CPython 3.11 ends a daemon thread that asks
// for the GIL back with pthread_exit, a forced unwind of its stack. Through C
// frames that is harmless; through C++ frames it is not: a destructor on the
// way would touch Python objects without the GIL, and where the GIL is taken
// back inside a destructor or a noexcept frame (OpenCV, ONNX Runtime and the
// GenICam wrappers release the GIL around their work and take it back in a
// destructor) the unwind ends in std::terminate. So a daemon thread must
// never meet the finalising interpreter while a C++ frame is on its stack.
//
// One mechanism does it: the process's exit gate. Every entry point of a
// module (a PyClass method, a kit::def function) and every kit::call_blocking
// counts as a call in flight while it runs. The kit's exit hook, after the
// objects registered with stop_at_exit are stopped, closes the gate and waits
// with the GIL released (at most 10 s) until no call is in flight; a daemon
// thread that then enters a module, or comes back from a wait (call_waiting),
// parks for good without the GIL, holding nothing, and the process reclaims
// it. A wait on the interpreter's own primitives
// runs only C below it, so it steps out of the count while it waits and does
// not hold the exit up. The exit hook runs after the non-daemon threads are
// joined, so only daemon threads park; the thread that runs the exit hooks
// passes. As a last line, a forced unwind that still reaches a kit call
// (exit_safe) freezes the thread where it stands.

// Parks the calling thread for good. It must hold no lock and not the GIL.
[[noreturn]] void freeze_thread();

namespace detail {
// Called inside a handler: freezes the thread when the exception being
// handled is a forced unwind, and returns otherwise.
void freeze_on_forced_unwind();
}  // namespace detail

// Runs `f`: one raw C-API step that may release and retake the GIL (a call
// of a Python wait, sleep or callback, or PyEval_RestoreThread), with no C++
// object alive inside `f` that would need destroying. A forced unwind that
// starts inside `f` freezes the thread instead of unwinding C++ frames.
template <class F>
auto exit_safe(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        detail::freeze_on_forced_unwind();
        throw;
    }
}

// Takes the GIL back after PyEval_SaveThread. A daemon thread that comes back
// while the interpreter exits is parked for good instead of being unwound
// through C++ frames (see exit_safe above).
void regain_gil(PyThreadState* state);

// The interpreter's exit hook. An object that owns a thread or blocks in a
// library call is registered while it is open; at exit, while the
// interpreter is still whole, `owner.<method>()` is called for every object
// still registered (most recent first), so threads end and blocking calls
// return before teardown. A failure there is logged, not raised. The
// registry holds weak references: registering never keeps an object alive.
// One registry serves every module of the process.
void stop_at_exit(py::handle owner, const char* method = "close");
void forget_at_exit(py::handle owner);

namespace detail {
struct ExitGate {
    int version;
    std::atomic<int> active{0};
    std::atomic<bool> closing{false};
    std::atomic<unsigned long> closer{0};  // the thread that closed it
    // The calling thread's count of gated calls it is inside. One counter per
    // thread for the whole process, kept in the module that made the gate: a
    // gated call of one module may call (through Python) a gated function of
    // another, and that inner call must pass, or the outer never returns.
    int& (*depth)() = nullptr;
};
// The process's gate, found or made once per module (GIL held); every call
// after that reads the pointer only.
ExitGate& exit_gate();

// True when the gate is closed to the calling thread.
inline bool shut_out(ExitGate& gate) {
    return gate.closing.load() && gate.closer.load() != PyThread_get_thread_ident();
}

// Leaves every gated call of this thread, lets the GIL go and parks for good.
[[noreturn]] void park(ExitGate& gate, int& depth);

// Counts a call in flight; a daemon thread that arrives after the gate closed parks.
class GatedCall {
public:
    GatedCall() : gate_(exit_gate()), depth_(gate_.depth()) {
        gate_.active.fetch_add(1);
        ++depth_;
        if (depth_ == 1 && shut_out(gate_)) park(gate_, depth_);
    }
    ~GatedCall() {
        --depth_;
        gate_.active.fetch_sub(1);
    }
    GatedCall(const GatedCall&) = delete;
    GatedCall& operator=(const GatedCall&) = delete;

private:
    ExitGate& gate_;
    int& depth_;
};

// Steps out of this thread's gated calls for one wait that runs no C++ below
// it, so the exit does not wait for it; comes back in, or parks if the gate
// closed meanwhile. Made and destroyed with the GIL held or not, as the wait
// needs; parking lets the GIL go only if the thread holds it.
class WaitOutside {
public:
    WaitOutside() : gate_(exit_gate()), depth_(gate_.depth()), saved_(depth_) {
        depth_ = 0;
        gate_.active.fetch_sub(saved_);
    }
    ~WaitOutside() {
        depth_ = saved_;
        gate_.active.fetch_add(saved_);
        if (saved_ > 0 && shut_out(gate_)) park(gate_, depth_);
    }
    WaitOutside(const WaitOutside&) = delete;
    WaitOutside& operator=(const WaitOutside&) = delete;

private:
    ExitGate& gate_;
    int& depth_;
    int saved_;
};

template <class R, class... A, class F>
auto gated_as(F fn, R (*)(A...)) {
    return [fn = std::move(fn)](A... args) -> R {
        GatedCall call;
        return fn(std::forward<A>(args)...);
    };
}
}  // namespace detail

// `fn` (a function pointer or a lambda that is not generic) wrapped so that
// each call passes the exit gate; same signature, for pybind11. PyClass
// methods and kit::def functions are wrapped so already; call it while the
// module initialises.
template <class F>
auto exit_gated(F&& fn) {
    detail::exit_gate();
    using Signature = py::detail::function_signature_t<std::decay_t<F>>;
    return detail::gated_as(std::forward<F>(fn), static_cast<Signature*>(nullptr));
}

// m.def(name, fn, extra...) with fn passing the exit gate: how a module
// defines its functions.
template <class F, class... Extra>
void def(py::module_& m, const char* name, F&& fn, const Extra&... extra) {
    m.def(name, exit_gated(std::forward<F>(fn)), extra...);
}

// callable(*args) for a call that may block or run a library's native code
// (a read from a device, file or network, a decoder, a callback): a call in
// flight that the exit waits for, and exit-safe.
template <class... Args>
py::object call_blocking(py::handle callable, Args&&... args) {
    detail::GatedCall call;
    py::tuple packed = py::make_tuple(std::forward<Args>(args)...);
    PyObject* result = exit_safe([&] { return PyObject_Call(callable.ptr(), packed.ptr(), nullptr); });
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// callable(*args) for a wait on the interpreter's own primitives (an Event,
// a Condition, a queue, a lock, a sleep, a join, a child process or pipe):
// outside the exit's count while it waits, parked if it returns after the
// gate closed. Never for a call that may run a library's native code, nor
// for a wait that comes back holding a lock (Condition.wait, acquire): a
// parked thread must hold none.
template <class... Args>
py::object call_waiting(py::handle callable, Args&&... args) {
    py::tuple packed = py::make_tuple(std::forward<Args>(args)...);
    PyObject* result;
    {
        detail::WaitOutside outside;
        result = exit_safe([&] { return PyObject_Call(callable.ptr(), packed.ptr(), nullptr); });
    }
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// --------------------------------------------------- threads and waiting

// Starts threading.Thread(target=target, args=args, name=name, daemon=True)
// and returns the thread object. `target` is a Python callable, usually a
// bound method (self.attr("_run")), so a subclass's override is what runs.
// A name of None lets threading choose one. `made`, when given, receives the
// thread before it is started: a caller undoing a start cut short by Ctrl-C
// still knows which thread it was.
py::object start_thread(py::handle name, py::handle target, const py::tuple& args, py::object* made = nullptr);
inline py::object start_thread(py::handle name, py::handle target, py::object* made = nullptr) {
    return start_thread(name, target, py::tuple(), made);
}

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

// Runs `call` with the GIL released and returns what it returns: for a system
// call that may wait in the kernel on a disk or share, a socket or a device
// (see the top of this file). `call` touches no Python object, and reads
// errno itself.
template <class F>
auto without_gil(F&& call) -> decltype(call()) {
    GilRelease released;
    return call();
}

// Holds a lock for one scope, whatever leaves it. A Python lock (Lock,
// RLock, Condition) is acquired through the exit-safe path; a native one
// needs lock()/unlock() that never block while holding the GIL. The release
// keeps an error already in flight; a release that fails is reported as
// unraisable, never thrown from the destructor.
class Held {
public:
    explicit Held(py::object lock);
    template <class Native, class = std::enable_if_t<!std::is_base_of_v<py::handle, Native>>>
    explicit Held(Native& lock)
        : native_(&lock), unlock_([](void* l) { static_cast<Native*>(l)->unlock(); }) {
        lock.lock();
    }
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    py::object lock_;
    void* native_ = nullptr;
    void (*unlock_)(void*) = nullptr;
};

// cache()[key], made by make() under `lock` the first time it is asked for:
// a model shared by the whole process is loaded once however many threads
// ask at once, and a make() that fails leaves nothing behind. The cache (a
// mapping, usually a module attribute read late) is fetched with the lock
// held.
template <class Cache, class Make>
py::object cached(py::object lock, Cache&& cache, py::handle key, Make&& make) {
    Held held(std::move(lock));
    py::object entries = cache();
    if (!contains(entries, key)) {
        py::object made = make();
        if (PyObject_SetItem(entries.ptr(), key.ptr(), made.ptr()) < 0) throw py::error_already_set();
    }
    PyObject* entry = PyObject_GetItem(entries.ptr(), key.ptr());
    if (!entry) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(entry);
}

// Locks a C++ mutex without ever blocking on it while holding the GIL: a
// contended lock is waited for with the GIL released.
template <class Mutex>
void lock_gil_free(Mutex& m) {
    if (m.try_lock()) return;
    GilRelease released;
    m.lock();
}

// lock_gil_free for one scope.
class GilFreeLock {
public:
    explicit GilFreeLock(std::mutex& m) : lock_(m, std::defer_lock) {
        lock_gil_free(lock_);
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

}  // namespace kit

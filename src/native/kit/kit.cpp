#include "kit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kit {

// ---------------------------------------------------------------- imports

namespace {
// True while another thread is still running the module's body.
// Interned: an import on a hot path then hits the type attribute cache
// instead of searching the ModuleSpec type's attributes on each call.
const Name SPEC("__spec__");
const Name INITIALIZING("_initializing");

bool still_initializing(PyObject* module) {
    PyObject* spec = PyObject_GetAttr(module, SPEC.get());
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    PyObject* flag = PyObject_GetAttr(spec, INITIALIZING.get());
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
    // A first import runs the module's own code, which may wait (a package
    // that loads libraries, a lock held by another importing thread): a
    // daemon thread stopped there at exit must not unwind through `name`.
    PyObject* imported = exit_safe([module] { return PyImport_ImportModule(module); });
    if (!imported) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(imported);
}

py::object attr(const char* module, const char* name) { return import(module).attr(name); }

PyObject* Name::get() const {
    if (!object_) {
        PyObject* made = PyUnicode_InternFromString(text_);
        if (!made) throw py::error_already_set();
        object_ = made;  // kept for the life of the process
    }
    return object_;
}

py::object import(const Name& module) {
    PyObject* found = PyImport_GetModule(module.get());  // new reference or null
    if (found && found != Py_None && !still_initializing(found)) return py::reinterpret_steal<py::object>(found);
    Py_XDECREF(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return import(module.c_str());
}

py::object attr(const Name& module, const Name& name) {
    py::object mod = import(module);
    PyObject* value = PyObject_GetAttr(mod.ptr(), name.get());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* found = exit_safe([&] { return PyObject_GetAttr(obj.ptr(), name.ptr()); });
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

// ---------------------------------------------------------- conversions

long long to_int(py::handle value) {
    py::int_ converted = py::reinterpret_borrow<py::object>(value);
    long long result = PyLong_AsLongLong(converted.ptr());
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

long long to_int_clamped(py::handle value, long long limit) {
    py::int_ converted = py::reinterpret_borrow<py::object>(value);
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(converted.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return overflow > 0 ? limit : -limit;
    return std::clamp(result, -limit, limit);
}

double to_float(py::handle value) {
    PyObject* result = PyNumber_Float(value.ptr());
    if (!result) throw py::error_already_set();
    double d = PyFloat_AS_DOUBLE(result);
    Py_DECREF(result);
    return d;
}

py::object path(py::handle value) { return attr("pathlib", "Path")(value); }

void unpack(py::handle value, int n, py::object* out) {
    py::iterator it = py::iter(value);
    for (int i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected {}, got {})", n, i);
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected {})", n);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

bool is_ndarray(py::handle value) {
    return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(attr("numpy", "ndarray").ptr());
}

bool is_u8_frame(py::handle value) {
    if (!py::isinstance<py::array>(value)) return false;
    auto array = py::reinterpret_borrow<py::array>(value);
    if (!array.dtype().is(py::dtype::of<uint8_t>())) return false;
    return array.ndim() == 2 || (array.ndim() == 3 && array.shape(2) == 3);
}

std::pair<long long, long long> frame_size(py::handle image) {
    py::object shape = image.attr("shape");
    return {to_int(shape[py::int_(0)]), to_int(shape[py::int_(1)])};
}

Region region_of(py::handle roi, long long frame_w, long long frame_h) {
    constexpr long long LIMIT = 1LL << 61;
    py::object get = roi.attr("get");
    Region r{};
    r.x = to_int_clamped(get("x", 0), LIMIT);
    r.y = to_int_clamped(get("y", 0), LIMIT);
    r.w = to_int_clamped(get("w", frame_w), LIMIT);
    r.h = to_int_clamped(get("h", frame_h), LIMIT);
    return r;
}

py::object view(py::handle image, long long x0, long long y0, long long x1, long long y1) {
    py::tuple index = py::make_tuple(py::slice(py::int_(y0), py::int_(y1), py::none()),
                                     py::slice(py::int_(x0), py::int_(x1), py::none()));
    return image[index];
}

// Interned: a put runs for every frame.
const Name POPLEFT("popleft"), APPEND("append");

bool append_dropping_oldest(py::handle dq, py::handle item, Py_ssize_t capacity) {
    Py_ssize_t size = PyObject_Size(dq.ptr());
    if (size < 0) throw py::error_already_set();
    bool full = size >= capacity;
    if (full) dq.attr(POPLEFT)();
    dq.attr(APPEND)(item);
    return full;
}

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

py::str fit_name(py::handle text, Py_ssize_t limit) {
    py::str whole = py::str(text);
    py::object fsencode = attr("os", "fsencode");
    auto fits = [&](Py_ssize_t n) {
        PyObject* part = PyUnicode_Substring(whole.ptr(), 0, n);
        if (!part) throw py::error_already_set();
        return py::len(fsencode(py::reinterpret_steal<py::str>(part))) <= static_cast<size_t>(std::max<Py_ssize_t>(limit, 0));
    };
    Py_ssize_t low = 0, high = PyUnicode_GET_LENGTH(whole.ptr());  // whole[:low] fits, or low == 0
    if (fits(high)) return whole;
    while (low < high) {
        Py_ssize_t mid = (low + high + 1) / 2;
        if (fits(mid)) low = mid; else high = mid - 1;
    }
    PyObject* part = PyUnicode_Substring(whole.ptr(), 0, low);
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

void raise_errno(int err, py::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

int Fd::reset() {
    if (fd < 0) return 0;
    int result, err = 0;
    auto close = [&] {
        result = ::close(fd);
        err = errno;
    };
    if (PyGILState_Check()) {
        without_gil(close);
    } else {
        close();
    }
    fd = -1;
    errno = err;  // what callers read after a failed close
    return result;
}

int status_of(const std::string& raw, struct stat& st, bool follow) {
    return without_gil([&] { return (follow ? ::stat(raw.c_str(), &st) : ::lstat(raw.c_str(), &st)) == 0 ? 0 : errno; });
}

int status_of(int fd, struct stat& st) {
    return without_gil([&] { return ::fstat(fd, &st) == 0 ? 0 : errno; });
}

int remove_file(const std::string& raw) {
    return without_gil([&] { return ::unlink(raw.c_str()) == 0 ? 0 : errno; });
}

int sync_data(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int sync_folder(const std::string& raw) {
    Fd folder;
    do folder.fd = ::open(raw.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (folder.fd < 0 && errno == EINTR);
    if (folder.fd < 0) return errno;
    return sync_file(folder.fd);
}

void sync_path(py::handle path) {
    std::string raw = fsencode(path);
    int err;
    {
        GilRelease released;
        Fd file;
        do file.fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
        while (file.fd < 0 && errno == EINTR);
        err = file.fd < 0 ? errno : sync_file(file.fd);
    }
    if (err != 0) raise_errno(err, path);
}

// ----------------------------------------------------------------- text

py::str str(py::handle value) { return py::str(value); }

py::str repr(py::handle value) { return py::repr(value); }

namespace {

// The login of an address lies after the scheme's "://" (or at the start, for
// an address whose scheme was mistyped) and ends at the last "@" before the
// first "/" (group a). A password typed with an unencoded "/" puts that "@"
// further on: it is still taken when a ":" stands in the login before the
// first "/" and no "?" or "#" comes before it (group b), so that an address
// which fails because of its password never shows it.
constexpr const char* LOGIN = R"((?>(?:(?!://).)*://|)(?:(?P<a>[^/]*)|(?P<b>[^/:?#]*:[^?#]*))@)";

// [start, at) of the login, `at` on its "@"; at < 0 for an address without one.
struct Login {
    Py_ssize_t start = 0, at = -1;
    py::object text;
};

Login find_login(const py::str& text) {
    py::object re = import("re");
    py::object found = re.attr("match")(LOGIN, text, re.attr("DOTALL"));
    if (found.is_none()) return {};
    const char* group = found.attr("group")("a").is_none() ? "b" : "a";
    return {found.attr("start")(group).cast<Py_ssize_t>(), found.attr("end")(group).cast<Py_ssize_t>(),
            found.attr("group")(group)};
}

py::str slice(const py::str& text, Py_ssize_t from, Py_ssize_t to = PY_SSIZE_T_MAX) {
    PyObject* part = PyUnicode_Substring(text.ptr(), from, to);
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

}  // namespace

py::str masked_url(py::handle text) {
    py::str whole = py::str(text);
    Login login = find_login(whole);
    if (login.at < 0) return whole;
    // "user:password" keeps "user:"; a login without a password may be a token, hidden whole.
    py::tuple parts = login.text.attr("partition")(":");
    py::object user = py::bool_(parts[1]) ? py::object(parts[0]) + py::object(parts[1]) : py::str();
    return format("{}{}***{}", slice(whole, 0, login.start), user, slice(whole, login.at));
}

std::pair<py::str, py::object> split_login(py::handle text) {
    py::str whole = py::str(text);
    Login login = find_login(whole);
    if (login.at < 0) return {whole, py::none()};
    return {format("{}{}", slice(whole, 0, login.start), slice(whole, login.at + 1)), login.text};
}

// --------------------------------------------------------------- errors

void raise(py::handle type, py::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

void raise(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle type, py::handle cause, py::handle message) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    // SetCause and SetContext steal a reference each.
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle type, const py::error_already_set& cause, py::handle message) {
    raise_from(type, py::handle(exception_of(cause)), message);
}

py::str for_class(py::handle self, py::handle message) {
    return format("{}: {}", py::type::handle_of(self).attr("__name__"), message);
}

void raise_for(py::handle type, py::handle self, py::handle message) { raise(type, for_class(self, message)); }

py::object new_exception(py::module_& module, const char* name, py::handle base, const char* doc) {
    // The qualified name is made of the module's and the class's names,
    // which are identifiers: plain text.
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

// ------------------------------------------------------ settings of a driver

namespace {

const Name PARAMS("params");

// Runs `convert(value)`; a failure is raised again as its own type, naming
// the class, the setting and what it must be.
template <class Convert>
auto converted(py::handle self, py::handle key, py::handle fallback, const char* what, Convert convert) {
    py::object value = setting(self, key, fallback);
    decltype(convert(value)) result{};
    catching([&] { result = convert(value); },
             [&](py::error_already_set& error) {
                 // The conversion's own type, when it is one that takes a message alone.
                 for (PyObject* type : {PyExc_OverflowError, PyExc_ValueError, PyExc_TypeError}) {
                     if (error.matches(type))
                         raise_for_from(type, self, error, "setting '{}' must be {}, got {!r}", key, what, value);
                 }
                 throw error;
             });
    return result;
}

}  // namespace

py::object setting(py::handle self, py::handle key, py::handle fallback) {
    PyObject* found = PyObject_GetAttr(self.ptr(), PARAMS.get());
    if (!found) throw py::error_already_set();
    py::object params = py::reinterpret_steal<py::object>(found);
    if (PyDict_CheckExact(params.ptr())) {
        PyObject* value = PyDict_GetItemWithError(params.ptr(), key.ptr());  // borrowed
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return params.attr("get")(key, fallback);
}

bool has_setting(py::handle self, py::handle key) {
    return contains(self.attr(PARAMS), key);
}

py::int_ int_setting(py::handle self, py::handle key, py::handle fallback) {
    return converted(self, key, fallback, "a whole number", [](py::object v) { return py::int_(v); });
}

double float_setting(py::handle self, py::handle key, py::handle fallback) {
    return converted(self, key, fallback, "a number", [](py::object v) { return to_float(v); });
}

bool flag_setting(py::handle self, py::handle key, py::handle fallback) {
    return converted(self, key, fallback, "true or false", [](py::object v) { return bool(py::bool_(v)); });
}

py::str text_setting(py::handle self, py::handle key, py::handle fallback) {
    return converted(self, key, fallback, "a text", [](py::object v) { return py::str(v); });
}

py::object list_setting(py::handle self, py::handle key, py::handle fallback) {
    py::object value = setting(self, key, fallback);
    if (value.is_none() || value.ptr() == fallback.ptr() || !py::bool_(value)) {
        return py::reinterpret_borrow<py::object>(fallback);
    }
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PyObject_HasAttrString(value.ptr(), "__iter__")) {
        raise_for(PyExc_TypeError, self, "setting '{}' must be a list such as [{!r}], got {!r}", key, value, value);
    }
    return py::list(value);
}

py::list as_list(py::handle value, py::handle what) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PyObject_HasAttrString(value.ptr(), "__iter__")) {
        raise(PyExc_TypeError, "{} must be a list such as [{!r}], got {!r}", what, value, value);
    }
    return py::list(py::reinterpret_borrow<py::object>(value));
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

void Logger::emit(const py::tuple& args, const py::dict& kwargs) const {
    py::object method = get().attr("log");
    PyObject* result = exit_safe([&] { return PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()); });
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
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

void PyClass::set_method(const char* name, const py::cpp_function& fn) { setattr(name, instance_method(fn)); }

py::object instance_method(py::handle function) {
    // A builtin function does not bind self; an instancemethod wrapper does.
    PyObject* method = PyInstanceMethod_New(function.ptr());
    if (!method) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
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

py::object start_thread(py::handle name, py::handle target, const py::tuple& args, py::object* made) {
    py::object thread = attr("threading", "Thread")(py::arg("target") = target, py::arg("args") = args,
                                                    py::arg("name") = name, py::arg("daemon") = true);
    if (made) *made = thread;
    thread.attr("start")();
    return thread;
}

Held::Held(py::object lock) : lock_(std::move(lock)) { call_blocking(lock_.attr("acquire")); }

Held::~Held() {
    // Keep an error already in flight; a failing release must not hide it.
    py::error_scope in_flight;
    if (native_) {
        try {
            unlock_(native_);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("releasing a lock");
        }
        return;
    }
    PyObject* done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done) {
        Py_DECREF(done);
    } else {
        PyErr_WriteUnraisable(lock_.ptr());
    }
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

// A forced unwind carries no exception object: the C++ run-time binds the
// handler's reference to null, which UndefinedBehaviorSanitizer's null check
// would report; this one handler goes without that check. (GCC ignores the
// attribute on a template, hence the handler lives here, not in exit_safe.)
#if defined(__GNUC__)
__attribute__((no_sanitize("null")))
#endif
void detail::freeze_on_forced_unwind() {
#if defined(__GLIBCXX__)
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        freeze_thread();
    } catch (...) {
    }
#endif
}

void detail::park(ExitGate& gate, int& depth) {
    gate.active.fetch_sub(depth);
    depth = 0;
    if (PyGILState_Check()) PyEval_SaveThread();
    freeze_thread();
}

namespace {

const Logger exit_logger("oxbel.exit");
const Name PACKAGE("oxbel"), REGISTRY("_exit_registry"), HOOK("_exit_hook");

// Every module carries its own copy of the kit, so the one registry of the
// process lives in the package: {(id(owner), method): owner}, weakly.
void stop_registered();
void stop_registered_objects();
void run_exit_hook_first();

py::object registry() {
    py::object package = import("oxbel");
    py::object found = attr_or(package, REGISTRY, py::handle());
    if (found) return found;
    py::object made = attr("weakref", "WeakValueDictionary")();
    // Made once with the registry itself, by whichever module comes first.
    py::cpp_function hook(&stop_registered, py::name("_stop_registered"));
    call("atexit", "register", hook);
    if (PyObject_SetAttr(package.ptr(), HOOK.get(), hook.ptr()) < 0) throw py::error_already_set();
    if (PyObject_SetAttr(package.ptr(), REGISTRY.get(), made.ptr()) < 0) throw py::error_already_set();
    return made;
}

// atexit runs the handler registered last first. A library registers its
// own exit handlers when an object of ours first uses it (weakref.finalize
// of a GenICam acquirer, say, frees its node map at exit): registered again
// after each object, the hook stops our objects, and waits for the calls in
// flight, before any such handler frees what they use.
void run_exit_hook_first() {
    py::object hook = attr(PACKAGE, HOOK);
    call("atexit", "unregister", hook);
    call("atexit", "register", hook);
}

constexpr int EXIT_GATE_VERSION = 2;
constexpr const char* EXIT_GATE_NAME = "oxbel.kit.exit_gate";

// Extension modules are never unloaded, so the gate may point here for the
// life of the process.
int& thread_gate_depth() {
    static thread_local int depth = 0;
    return depth;
}

// The one gate of the process lives in the interpreter's state dictionary,
// where every module's copy of the kit finds it. Never destroyed: daemon
// threads may still look at it.
detail::ExitGate* find_exit_gate(bool make) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) throw std::runtime_error("the interpreter has no state dictionary");
    PyObject* found = PyDict_GetItemString(state, EXIT_GATE_NAME);  // borrowed
    if (found) {
        auto* gate = static_cast<detail::ExitGate*>(PyCapsule_GetPointer(found, EXIT_GATE_NAME));
        if (!gate) throw py::error_already_set();
        if (gate->version == EXIT_GATE_VERSION) return gate;
    }
    if (!make) return nullptr;
    auto* gate = new detail::ExitGate;
    gate->version = EXIT_GATE_VERSION;
    gate->depth = &thread_gate_depth;
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(gate, EXIT_GATE_NAME, nullptr));
    if (!capsule || PyDict_SetItemString(state, EXIT_GATE_NAME, capsule.ptr()) < 0) throw py::error_already_set();
    return gate;
}

// How long the exit waits for native calls in flight, counted from the start
// of the exit hook (stopping the objects ends most of them, and its own waits
// count too): long enough for a frame's decode or an inference on a loaded
// small machine, short enough that a call stuck in a device or on a share
// that stopped answering does not keep a stopped server alive.
constexpr int EXIT_GRACE_S = 10;

// Closes the gate and waits for the calls in flight until `until`, GIL released.
void close_exit_gate(std::chrono::steady_clock::time_point until) {
    detail::ExitGate* gate = find_exit_gate(false);
    if (!gate) return;
    gate->closer.store(PyThread_get_thread_ident());
    gate->closing.store(true);
    int left;
    {
        GilRelease released;
        while ((left = gate->active.load()) > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (left > 0)
        exit_logger.warning("%d native call(s) still running %d s after the exit began: exiting under them", left,
                            EXIT_GRACE_S);
}

void stop_registered() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(EXIT_GRACE_S);
    // The gate closes after the objects stop (stopping them ends the calls
    // their threads make), and closes even when that fails.
    try {
        stop_registered_objects();
    } catch (...) {
        close_exit_gate(until);
        throw;
    }
    close_exit_gate(until);
}

void stop_registered_objects() {
    py::object entries = registry();
    py::list items(entries.attr("items")());
    // Most recent first, as atexit runs its own handlers.
    for (Py_ssize_t i = py::len(items) - 1; i >= 0; --i) {
        py::tuple item = items[i];
        py::tuple key = item[0];
        py::object owner = item[1];
        guarded(exit_logger, "stopping an object at interpreter exit failed",
                [&] { owner.attr(py::str(key[1]))(); });
        quietly([&] { entries.attr("pop")(key, py::none()); });
    }
}

}  // namespace

void stop_at_exit(py::handle owner, const char* method) {
    py::object key = py::make_tuple(call("builtins", "id", owner), method);
    if (PyObject_SetItem(registry().ptr(), key.ptr(), owner.ptr()) < 0) throw py::error_already_set();
    run_exit_hook_first();
}

detail::ExitGate& detail::exit_gate() {
    static ExitGate* gate = nullptr;
    if (!gate) {
        registry();  // the exit hook that closes it
        gate = find_exit_gate(true);
    }
    return *gate;
}

void forget_at_exit(py::handle owner) {
    py::object entries = registry();
    py::object id = call("builtins", "id", owner);
    py::list keys(entries.attr("keys")());
    for (py::handle key : keys) {
        if (py::object(py::reinterpret_borrow<py::tuple>(key)[0]).equal(id)) entries.attr("pop")(key, py::none());
    }
}

}  // namespace kit

// The GenICam/GenTL camera driver: one code path for any vendor's camera,
// through the GenTL producer that the vendor installs.
//
// Cameras differ in node names and in the nodes they offer, so the driver
// works from tables of candidates: a node the camera lacks is passed over,
// a refused value is a warning and the next candidate follows, and only the
// `features` map must apply. harvesters, genicam and OpenCV are imported
// inside the operations, so the module loads and a driver is built on a PC
// without them; what is missing is said when the camera is opened.
#include "kit/kit.hpp"
#include "kit/pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// How long the exit hook waits for a grab to stop using the camera before it closes it, beyond the time-out
// of the frame it may be waiting for.
constexpr double IN_CONSUMER_WAIT_S = 10;
// Interned name of the frame time-out setting, read by the exit hook to size its wait.
const kit::Name TIMEOUT_S("timeout_s");

// The module's import name; `own` reads the module's attributes through it, so tables, helpers and
// discover_producers are looked up at each use.
constexpr const char* MODULE = "oxbel.io.camera.gentlgrab";

// Logger for producer, node and close problems that are reported but not raised.
const kit::Logger log("oxbel.camera.harvester");

// The Gentlgrab type, set at module init and used by `init` to call the base class's __init__.
py::handle Gentlgrab;

// Reused by enumerate_devices as its reason and by open as the start of its CameraError.
constexpr const char* EXTRA_MISSING = "the GenICam extra is not installed. Run: pip install \"oxbel[genicam]\"";

const kit::Own own(MODULE);

// CameraError(message), with `cause` as __cause__ when given.
[[noreturn]] void fail(py::handle message, py::handle cause = py::handle()) {
    // With a cause the CameraError carries it as __cause__; otherwise it is raised on its own.
    // Either way control never returns.
    if (cause) kit::raise_from(own("CameraError"), cause, message);
    kit::raise(own("CameraError"), message);
}

// Overload for fixed messages, converted to a Python str first.
[[noreturn]] void fail(const char* message) { fail(py::str(message)); }

// Compares against the CameraError read from the module at each call.
bool is_camera_error(const py::error_already_set& error) { return error.matches(own("CameraError")); }

py::object text(py::handle value) { return py::str(value); }

// callable(*args, **kwargs) for a call that may wait with the GIL released
// (a fetch, a lock, a conversion, the consumer's buffer scope). Frames go
// through here on whatever thread grabs, daemon threads included: one that
// the exiting interpreter stops inside the call is parked where it stands
// instead of being unwound through this module's frames.
py::object call_exit_safe(py::handle callable, py::tuple args, py::dict kwargs = py::dict()) {
    // A null result means Python already holds the error; error_already_set fetches it so callers
    // can match and re-raise it.
    PyObject* result = kit::exit_safe([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The consumer's operations and the node map's attributes run Python code of
// their own and wait in the producer. A server lists and opens cameras on
// worker threads, so the exiting interpreter may stop a daemon thread inside
// any of them: each goes through the exit-safe path like a fetch.
py::object consumer_call(py::handle obj, const char* name, py::tuple args = py::tuple(),
                         py::dict kwargs = py::dict()) {
    // The attribute lookup happens outside the exit-safe path; only the call itself goes through
    // it, with positional and keyword arguments.
    return call_exit_safe(obj.attr(name), std::move(args), std::move(kwargs));
}

py::object consumer_get(py::handle obj, const char* name) {
    // A property read on a consumer object may run producer code, so it is made exit-safe like a
    // call; a null result carries the Python error.
    PyObject* value = kit::exit_safe([&] { return PyObject_GetAttrString(obj.ptr(), name); });
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void consumer_set(py::handle obj, const char* name, py::handle value) {
    // Setting a node's value runs the node's setter and the producer; a negative status means
    // Python holds the error.
    int status = kit::exit_safe([&] { return PyObject_SetAttrString(obj.ptr(), name, value.ptr()); });
    if (status < 0) throw py::error_already_set();
}

// A module of the GenICam packages; its first import runs the packages' own
// code for a long while (a server lists cameras right after it starts), so
// it goes through the exit-safe path too.
py::object import_package(const char* module) {
    // Returns the module itself; an ImportError reaches the caller, who decides whether it means
    // "not installed".
    PyObject* found = kit::exit_safe([&] { return PyImport_ImportModule(module); });
    if (!found) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

// Imports at each call; after the first import Python finds the module in sys.modules.
py::object package_attr(const char* module, const char* name) { return import_package(module).attr(name); }

// `with cm: fn()`, exactly as the statement runs it.
template <class F>
void with_context(py::object cm, F&& fn) {
    // __enter__ and __exit__ are taken from the type, as the with statement takes them; the value
    // __enter__ returns is not used.
    py::object type = py::type::of(cm);
    py::object exit = type.attr("__exit__");
    call_exit_safe(type.attr("__enter__"), py::make_tuple(cm));
    // Gives __exit__ the exception's type, value and traceback; a true result suppresses the
    // error, otherwise the same error is re-raised.
    auto leave = [&](py::error_already_set& error) {
        py::object value = kit::exception_of(error);
        py::tuple args = py::make_tuple(cm, py::type::of(value), value, value.attr("__traceback__"));
        if (py::bool_(call_exit_safe(exit, args))) return;
        throw error;
    };
    try {
        fn();
    } catch (py::error_already_set& error) {
        leave(error);
        return;
    } catch (py::builtin_exception& error) {
        error.set_error();
        py::error_already_set converted;
        leave(converted);
        return;
    }
    // On normal completion __exit__ gets three Nones and its result is ignored.
    call_exit_safe(exit, py::make_tuple(cm, py::none(), py::none(), py::none()));
}


// ------------------------------------------------------------ module helpers

py::object safe_info(py::handle obj, py::handle name) {
    // On success the attribute is returned as read.
    PyObject* value = kit::exit_safe([&] { return PyObject_GetAttr(obj.ptr(), name.ptr()); });
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only Exception subclasses turn into None; KeyboardInterrupt, SystemExit and other
    // BaseException errors keep propagating.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// True for RW and WO access; RO, NA and other modes give False. Any error while asking gives True,
// so the caller still attempts the write.
bool is_writable(py::handle node) {
    bool writable = true;
    kit::catching(
        [&] {
            py::object modes = package_attr("genicam.genapi", "EAccessMode");
            py::object mode = node.attr("node").attr("get_access_mode")();
            writable = kit::equal(mode, modes.attr("RW")) || kit::equal(mode, modes.attr("WO"));
        },
        // Writability that cannot be told is no reason not to try the write.
        [&](py::error_already_set&) { writable = true; });
    return writable;
}

// While one acquirer is created, a module whose event registration raises
// InvalidParameterException is reported to the consumer as
// NotImplementedException, which it skips as an unsupported event.
std::recursive_mutex event_swap_lock;

// Context manager around acquirer creation. `enter` takes the module-wide lock, remembers
// `register_event` of System, Interface, Device and DataStream and replaces it with a wrapper;
// `exit` puts each back and unlocks. Creations in different threads are serialised for the scope's
// whole span.
class EventScope {
public:
    py::object enter() {
        // Taken before any class is read or patched; `locked_` records it so restore unlocks only
        // a lock this scope holds.
        kit::lock_gil_free(event_swap_lock);
        locked_ = true;
        try {
            py::object gentl = import_package("genicam.gentl");
            py::object invalid = gentl.attr("InvalidParameterException");
            py::object not_implemented = gentl.attr("NotImplementedException");
            // Every record is gathered before any class is patched, so a failure while reading
            // leaves every class untouched.
            for (const char* name : {"System", "Interface", "Device", "DataStream"}) {
                py::object cls = gentl.attr(name);
                py::object members = cls.attr("__dict__");
                Kept kept{cls, py::object(), cls.attr("register_event")};
                // `raw` is set only when the class defines register_event itself; an inherited one
                // leaves it null so restore deletes the override instead of writing a copy.
                if (kit::contains(members, "register_event")) kept.raw = members["register_event"];
                kept_.push_back(kept);
            }
            for (Kept& kept : kept_) {
                py::object original = kept.bound;
                // The wrapper calls the original bound method with the module and event type.
                // InvalidParameterException is re-raised as NotImplementedException with the same
                // message and the original as __cause__; every other error passes unchanged.
                py::object wrapper = kit::method(
                    [original, invalid, not_implemented](py::object module, py::object event_type) -> py::object {
                        try {
                            return original(module, event_type);
                        } catch (py::error_already_set& error) {
                            if (!error.matches(invalid)) throw;
                            py::object caught = kit::exception_of(error);
                            kit::raise_from(not_implemented, caught, py::str(caught));
                        }
                    },
                    "register_event", py::arg("event_type"));
                py::setattr(kept.cls, "register_event", wrapper);
                // Marked only after setattr succeeds, so restore undoes only patches that were
                // made.
                kept.installed = true;
            }
        } catch (...) {
            // Any failure while patching undoes the patches made so far and releases the lock
            // before the error goes on.
            restore();
            throw;
        }
        return py::none();
    }

    // Always returns false: the scope restores the classes but never suppresses an exception.
    bool exit(py::object, py::object, py::object) {
        restore();
        return false;
    }

private:
    // One patched class: its original entry, the method as read from the class, and whether the
    // wrapper is in place.
    struct Kept {
        py::object cls;
        py::object raw;    // the class's own entry, or null when inherited
        py::object bound;  // what reading it from the class gives
        bool installed = false;
    };

    // Does nothing unless the lock is held. Each patched class gets its own entry back, or loses
    // the override when the method was inherited; the records are cleared and the lock released,
    // so the same scope can be entered again.
    void restore() {
        if (!locked_) return;
        for (Kept& kept : kept_) {
            if (!kept.installed) continue;
            if (kept.raw) {
                py::setattr(kept.cls, "register_event", kept.raw);
            } else {
                py::delattr(kept.cls, "register_event");
            }
        }
        kept_.clear();
        locked_ = false;
        event_swap_lock.unlock();
    }

    std::vector<Kept> kept_;
    bool locked_ = false;
};

// Tries each privilege of `_PRIVILEGES` in order: exclusive, control, read_only. The first create
// that succeeds returns (acquirer, privilege). A refusal, recognised by "AccessDenied" in the
// class name or "not allowed" in the message, moves on to the next; any other error propagates at
// once. If every privilege is refused, a CameraError is raised with the last refusal as cause.
py::tuple open_acquirer(py::object h, py::object index) {
    py::object key = package_attr("harvesters.core", "ParameterKey").attr("DEVICE_OWNERSHIP_PRIVILEGE");
    py::object parameter_set = package_attr("harvesters.core", "ParameterSet");
    py::object last = py::none();
    py::object privileges = own("_PRIVILEGES");
    for (py::handle name : privileges) {
        py::dict mapping;
        mapping[key] = name;
        // The consumer's parameter set asks for one ownership privilege per attempt.
        py::object config = call_exit_safe(parameter_set, py::make_tuple(mapping));
        py::object ia;
        try {
            // Each create runs inside a fresh event scope, so the register_event patch is held
            // only while that device is being created.
            with_context(own("_tolerate_unsupported_module_events")(),
                         [&] {
                             py::dict kwargs;
                             kwargs["config"] = config;
                             ia = consumer_call(h, "create", py::make_tuple(index), kwargs);
                         });
            return py::make_tuple(ia, name);
        } catch (py::error_already_set& error) {
            if (!kit::is_ordinary(error)) throw;
            last = kit::exception_of(error);
            py::object class_name = py::type::of(last).attr("__name__");
            bool refused =
                kit::contains(py::str(class_name), "AccessDenied") || kit::contains(py::str(last), "not allowed");
            if (!refused) throw;
        }
    }
    // The message names every privilege tried and the last refusal.
    py::object message = py::str("카메라를 열 수 없습니다(권한 ") + py::repr(py::list(privileges)) +
                         py::str(" 모두 거부): ") + text(last) +
                         py::str(" — 벤더 뷰어나 다른 프로그램이 카메라를 잡고 있는지 확인하세요.");
    // `last` stays None only when `_PRIVILEGES` is empty; then the error has no cause.
    fail(message, last.is_none() ? py::handle() : py::handle(last));
}

// add_file's flags: the consumer checks that the producer file exists and loads.
py::dict producer_checks() {
    py::dict flags;
    flags["check_existence"] = true;
    flags["check_validity"] = true;
    return flags;
}

// Lists devices without opening one. A missing harvesters package or no producer returns with
// `reason` set and available False. Otherwise each producer is added, failures logged and skipped,
// and the device list is read. The temporary consumer is reset on every way out.
py::dict enumerate_devices(py::object cti_path) {
    py::dict result;
    result["devices"] = py::list();
    result["available"] = false;
    result["reason"] = py::none();

    py::object harvester_class;
    try {
        harvester_class = package_attr("harvesters.core", "Harvester");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        result["reason"] = EXTRA_MISSING;
        return result;
    }
    // discover_producers is read from this module, so a replacement set on the module is the one
    // used.
    py::object producers = kit::call_blocking(own("discover_producers"), cti_path);
    if (!py::bool_(producers)) {
        result["reason"] = "no GenTL producer (.cti) found - install the camera vendor SDK";
        return result;
    }
    py::object h = call_exit_safe(harvester_class, py::tuple());
    try {
        kit::catching(
            [&] {
                // add_file and update run inside quiet_gentl_chatter's context, entered and left
                // exactly as a with statement would.
                with_context(own("quiet_gentl_chatter")(), [&] {
                    for (py::handle record : producers) {
                        py::object path = record["path"];
                        kit::catching(
                            [&] {
                                consumer_call(h, "add_file", py::make_tuple(path), producer_checks());
                            },
                            [&](py::error_already_set& error) {
                                log.log_exc(kit::DEBUG, error, "프로듀서 등록 실패(열거): %s", path);
                            });
                    }
                    // update runs once after every producer was tried, even when all of them
                    // failed to load.
                    consumer_call(h, "update");
                });
                // Set once loading and update succeeded, so available can be True with an empty
                // device list.
                result["available"] = true;
                py::object safe = own("_safe_info");
                py::list devices;
                // `index` is the device's position in device_info_list, the same numbering create
                // takes.
                long long counter = 0;
                for (py::handle info : consumer_get(h, "device_info_list")) {
                    py::dict record;
                    record["index"] = counter++;
                    // Each field is read through `_safe_info`, so one that raises reads as None
                    // instead of ending the listing.
                    for (const char* key : {"vendor", "model", "serial_number", "tl_type", "display_name"})
                        record[key] = safe(info, key);
                    devices.append(record);
                }
                result["devices"] = devices;
                // available True with no devices gets this reason, pointing at power, cabling and
                // subnet.
                if (py::len(devices) == 0)
                    result["reason"] = "producers loaded but no camera detected - check power, cabling and subnet";
            },
            [&](py::error_already_set& error) {
                // An error in the block ends up as `reason` with its message; available keeps the
                // value it had when the error struck.
                result["reason"] = py::str("device enumeration failed: ") + text(kit::exception_of(error));
            });
    } catch (...) {
        // Resetting the consumer on the error path releases the producers before the error
        // propagates; reset's own failure is swallowed.
        kit::quietly([&] { consumer_call(h, "reset"); });
        throw;
    }
    kit::quietly([&] { consumer_call(h, "reset"); });
    return result;
}

// ------------------------------------------------------------------ driver

void init(py::object self, py::object params) {
    // Starts closed with no consumer, no acquirer and continuous triggering. `_fetch_lock`
    // serialises grabs; `_exiting` is set only by the exit hook.
    kit::super(Gentlgrab, self).attr("__init__")(params);
    self.attr("_harvester") = py::none();
    self.attr("_ia") = py::none();
    self.attr("_trigger_mode") = own("TriggerMode").attr("CONTINUOUS");
    self.attr("_device_info") = py::dict();
    self.attr("_privilege") = py::none();
    self.attr("_fetch_lock") = kit::attr("threading", "Lock")();
    self.attr("_exiting") = false;
    // True while the grab that holds the fetch lock uses the acquirer, its
    // node map or a buffer: the wait for a frame included, since the
    // consumer's fetch reads the node map once the frame is there.
    self.attr("_in_consumer") = false;
}

// Read afresh through the acquirer's remote device on each call; before open it raises
// CameraError.
py::object node_map(py::object self) {
    py::object ia = self.attr("_ia");
    if (ia.is_none()) fail("Gentlgrab: call open() first");
    return consumer_get(consumer_get(ia, "remote_device"), "node_map");
}

// The record's attribute as text; a missing one reads as "" (or `missing`),
// one that raises on access ends the selection.
py::object attr_text(py::handle record, const char* name, const char* missing = "") {
    // attr_or with a null default returns null for a missing attribute, which becomes `missing`.
    py::object value = kit::attr_or(record, name, py::handle());
    return value ? text(value) : py::str(missing);
}

// All given filters must hold: serial as an exact string, model and vendor as case-blind
// substrings, e.g. model "1920" matches "XY1920-C". `index` then picks among the matches. The
// chosen record's fields become `_device_info`, and the device's position in the full list is
// returned.
py::object select_device(py::object self, py::object devices) {
    py::object serial = kit::setting(self, "serial", py::none());
    py::object model = kit::setting(self, "model", py::none());
    py::object vendor = kit::setting(self, "vendor", py::none());
    bool by_serial = py::bool_(serial), by_model = py::bool_(model), by_vendor = py::bool_(vendor);
    py::object serial_text = by_serial ? text(serial) : py::object();
    py::object model_text = by_model ? text(model).attr("lower")() : py::object();
    py::object vendor_text = by_vendor ? text(vendor).attr("lower")() : py::object();

    std::vector<py::object> records;
    py::list matches;
    long long position = 0;
    for (py::handle record : devices) {
        records.push_back(py::reinterpret_borrow<py::object>(record));
        bool ok = true;
        if (ok && by_serial) ok = kit::equal(attr_text(record, "serial_number"), serial_text);
        if (ok && by_model) ok = kit::contains(attr_text(record, "model").attr("lower")(), model_text);
        if (ok && by_vendor) ok = kit::contains(attr_text(record, "vendor").attr("lower")(), vendor_text);
        if (ok) matches.append(position);
        ++position;
    }
    // With no match the error lists each device as vendor/model(sn=serial), "?" standing for a
    // missing field.
    if (py::len(matches) == 0) {
        py::list candidates;
        for (const py::object& record : records) {
            candidates.append(attr_text(record, "vendor", "?") + py::str("/") + attr_text(record, "model", "?") +
                              py::str("(sn=") + attr_text(record, "serial_number", "?") + py::str(")"));
        }
        fail(py::str("no camera matched. devices found: ") + py::repr(candidates));
    }
    // Default 0. An index equal to or above the match count fails with CameraError; e.g. 2 matches
    // and index 2 fails, while index -1 picks the second match.
    py::object index = py::int_(kit::setting(self, "index", py::int_(0)));
    py::int_ count(py::len(matches));
    if (kit::compare(index, Py_GE, count)) {
        fail(py::str("index=") + text(index) + py::str(" was requested but only ") + text(count) +
             py::str(" device(s) matched"));
    }
    py::object chosen = matches[index];  // a negative index counts from the end
    // `chosen` is a position in the full device list, used to find the record kept for it.
    py::object record = records[static_cast<size_t>(chosen.cast<long long>())];
    py::object safe = own("_safe_info");
    py::dict info;
    // display_name is not stored; each field goes through `_safe_info`, so one that raises is
    // None.
    for (const char* key : {"vendor", "model", "serial_number", "tl_type"}) info[key] = safe(record, key);
    self.attr("_device_info") = info;
    // open passes this position to `_open_acquirer` as create's device index.
    return chosen;
}

// Writes `value` to the named node. A missing node or a refused write raises CameraError when
// required (the refusal as cause), otherwise a missing node returns False and a refused write is
// logged and returns False. True means the write succeeded.
bool set_node(py::object self, py::object name, py::object value, py::object required_obj) {
    bool required = py::bool_(required_obj);
    // Called through self, so a driver that overrides `_node_map` supplies the map.
    py::object nm = self.attr("_node_map")();
    py::object node = kit::attr_or(nm, name, py::handle());
    if (!node) {
        if (required) fail(py::str("GenICam node not found: ") + text(name));
        return false;
    }
    bool ok = true;
    kit::catching([&] { consumer_set(node, "value", value); },
                  [&](py::error_already_set& error) {
                      py::object cause = kit::exception_of(error);
                      if (required) {
                          fail(py::str("failed to set node ") + text(name) + py::str("=") + text(value) +
                                   py::str(": ") + text(cause),
                               cause);
                      }
                      log.warning("node setting failed (ignored) %s=%s: %s", name, value, cause);
                      ok = false;
                  });
    return ok;
}

// Runs a command node. A missing node or a failing execute logs a warning and returns False; a
// node without `execute` is written with True through `_set_node` instead.
bool execute_node(py::object self, py::object name) {
    py::object nm = self.attr("_node_map")();
    py::object node = kit::attr_or(nm, name, py::handle());
    if (!node) {
        log.warning("no such command node: %s", name);
        return false;
    }
    py::object execute = kit::attr_or(node, "execute", py::handle());
    // Not a command node: writing true is only a fallback. A real command is
    // always executed, since assigning to TriggerSoftware succeeds on some
    // cameras without any frame being triggered.
    if (!execute) return py::bool_(self.attr("_set_node")(name, true));
    bool ok = true;
    kit::catching([&] { call_exit_safe(execute, py::tuple()); },
                  [&](py::error_already_set& error) {
                      log.warning("command execution failed %s: %s", name, kit::exception_of(error));
                      ok = false;
                  });
    return ok;
}

// Writes the prerequisites `_PREREQUISITES` lists for `target` before the value itself is written;
// e.g. for ExposureTime it sets ExposureAuto to Off. A prerequisite node the camera lacks is
// skipped, and a refused write only warns.
void enable_manual_control(py::object self, py::object target) {
    py::object nm = self.attr("_node_map")();
    py::object prerequisites = own("_PREREQUISITES").attr("get")(target, py::tuple());
    for (py::handle pair : prerequisites) {
        py::object name = pair[py::int_(0)];
        if (!kit::attr_or(nm, name, py::handle())) continue;
        self.attr("_set_node")(name, pair[py::int_(1)]);
    }
}

// For each convenience key present in the settings, prerequisites are written for every candidate,
// then the value is tried on the candidates in order until one accepts. E.g. exposure_us 2000:
// ExposureAuto Off, then ExposureTime 2000, else ExposureTimeAbs. The `features` map follows.
void apply_features(py::object self) {
    for (py::handle row : own("_CONVENIENCE_NODES").attr("items")()) {
        py::object key = row[py::int_(0)];
        py::object candidates = row[py::int_(1)];
        // Presence decides, not the value.
        if (!kit::has_setting(self, key)) continue;
        // A key present with the value None still takes part, and None is what gets written.
        py::object value = kit::setting(self, key, py::none());
        for (py::handle candidate : candidates) self.attr("_enable_manual_control")(candidate);
        bool applied = false;
        for (py::handle candidate : candidates) {
            if (py::bool_(self.attr("_set_node")(candidate, value))) {
                applied = true;
                break;
            }
        }
        // Only when every candidate was missing or refused the value; the run goes on with the
        // next key.
        if (!applied) {
            log.warning("'%s' 를 적용할 노드를 못 찾음(후보 %s). 이 카메라의 실제 노드명을 params.features 에 직접 지정하세요.",
                        key, py::list(candidates));
        }
    }
    // Written after every convenience value, so a features entry for the same node wins; each
    // entry is required, so one missing or refused node aborts with CameraError.
    py::object features = kit::setting(self, "features", py::none());
    if (!py::bool_(features)) return;
    for (py::handle item : features.attr("items")()) {
        self.attr("_set_node")(item[py::int_(0)], item[py::int_(1)], py::arg("required") = true);
    }
}

// Returns at once when the camera has no TriggerSelector or it is not writable now. If the
// camera's symbolics can be read, only candidates it offers are tried; if none can be read, every
// candidate is tried. The first accepted write ends the search.
void select_trigger_selector(py::object self) {
    py::object nm = self.attr("_node_map")();
    py::object node = kit::attr_or(nm, "TriggerSelector", py::handle());
    if (!node) return;
    if (!py::bool_(own("_is_writable")(node))) return;
    py::list offered;
    kit::catching(
        [&] {
            py::list read(node.attr("symbolics"));
            offered = read;
        },
        [&](py::error_already_set&) { offered = py::list(); });
    py::object candidates = own("_TRIGGER_SELECTORS");
    bool some_offered = py::len(offered) > 0;
    for (py::handle candidate : candidates) {
        if (some_offered && !kit::contains(offered, candidate)) continue;
        if (py::bool_(self.attr("_set_node")("TriggerSelector", candidate))) return;
    }
    log.warning("TriggerSelector 후보 %s 를 모두 적용하지 못했습니다(이 카메라 지원=%s). params.features 로 직접 지정하세요.",
                py::list(candidates), offered);
}

// Continuous sets TriggerMode Off and nothing else. Any triggered mode picks a selector and sets
// TriggerMode On; software then sets TriggerSource Software, and every other mode takes the line
// and edge from the settings. Each write is non-required, so a camera lacking a node only warns.
void apply_trigger_mode(py::object self) {
    py::object mode = self.attr("_trigger_mode");
    py::object modes = own("TriggerMode");
    if (kit::equal(mode, modes.attr("CONTINUOUS"))) {
        self.attr("_set_node")("TriggerMode", "Off");
        return;
    }
    self.attr("_select_trigger_selector")();
    self.attr("_set_node")("TriggerMode", "On");
    if (kit::equal(mode, modes.attr("SOFTWARE"))) {
        self.attr("_set_node")("TriggerSource", "Software");
        return;
    }
    // Read now, so values the hardware trigger copied just before apply.
    self.attr("_set_node")("TriggerSource", text(kit::setting(self, "trigger_line", py::str("Line0"))));
    self.attr("_set_node")("TriggerActivation", text(kit::setting(self, "trigger_activation", py::str("RisingEdge"))));
}

// The mode is always stored; it is written to the camera only when open. During open, `_opened` is
// still false, so a mode set then is caught by open's final comparison.
void set_trigger_mode(py::object self, py::object mode) {
    self.attr("_trigger_mode") = mode;
    if (py::bool_(self.attr("_opened"))) self.attr("_apply_trigger_mode")();
}

// Stops then destroys the acquirer, resets the consumer and clears the flags; failures of stop,
// destroy or reset are logged at DEBUG and ignored. A second call finds nothing to release and
// only resets the flags and the exit registration.
void close_camera(py::object self) {
    py::object ia = self.attr("_ia");
    if (!ia.is_none()) {
        for (const char* operation : {"stop", "destroy"}) {
            kit::catching([&] { consumer_call(ia, operation); },
                          [&](py::error_already_set& error) {
                              log.log_exc(kit::DEBUG, error, "ImageAcquirer.%s 실패(무시)", operation);
                          });
        }
        self.attr("_ia") = py::none();
    }
    py::object h = self.attr("_harvester");
    if (!h.is_none()) {
        kit::catching([&] { consumer_call(h, "reset"); },
                      [&](py::error_already_set& error) { log.log_exc(kit::DEBUG, error, "Harvester.reset 실패(무시)"); });
        self.attr("_harvester") = py::none();
    }
    self.attr("_pending") = py::none();
    self.attr("_opened") = false;
    kit::forget_at_exit(self);
}

// Called by the kit's exit hook for a camera still open: while the
// interpreter is whole, the camera is closed, so no thread is inside the
// consumer or OpenCV when the interpreter stops daemon threads. Close frees
// the node map and the buffers: a grab that is using them (triggering,
// reading the pixel format, waiting for a frame and reading the node map
// once it is there, converting it) is waited for, however slow a loaded
// machine makes it; a wait for a frame ends by its time-out. Grabs from now
// on leave the consumer alone and return no frame.
void close_at_exit(py::object self) {
    // Set first: a grab that takes the fetch lock from now on returns None without touching the
    // consumer.
    self.attr("_exiting") = true;
    // The default stays 5.0 when the setting cannot be read.
    double fetch_s = 5.0;
    kit::quietly([&] { fetch_s = kit::float_setting(self, TIMEOUT_S, py::float_(fetch_s)); });
    // Waits 10 s plus the frame time-out, e.g. timeout_s 5 gives 15 s; a non-finite or
    // non-positive time-out adds nothing, giving 10 s.
    const double wait_s = IN_CONSUMER_WAIT_S + (std::isfinite(fetch_s) && fetch_s > 0 ? fetch_s : 0);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait_s));
    py::object sleep = kit::attr("time", "sleep");
    // Polls the flag every millisecond; once the deadline passes the camera is closed whether or
    // not a grab is still inside.
    while (py::bool_(self.attr("_in_consumer")) && std::chrono::steady_clock::now() < until)
        kit::call_waiting(sleep, 0.001);
    // Called through self, so an overriding close applies.
    self.attr("close")();
}

// A CameraError passes as it is; any other ordinary error gets `prefix`.
[[noreturn]] void rethrow_prefixed(py::error_already_set& error, const char* prefix) {
    // Errors kit::is_ordinary rejects, and CameraErrors, are re-raised unchanged; any other
    // becomes a CameraError whose message is `prefix` plus the original's and whose cause is the
    // original.
    if (!kit::is_ordinary(error) || is_camera_error(error)) throw error;
    py::object cause = kit::exception_of(error);
    fail(py::str(prefix) + text(cause), cause);
}

// The steps run in order: release a previous device, import the consumer, find producers, load
// them, list devices, choose one, create its acquirer with the strongest privilege granted, then
// apply buffers, features and trigger mode and start. Each failing step releases what it made and
// raises CameraError.
void open_camera(py::object self) {
    // An open driver still holds its device: release it first, or the new
    // open gets a weaker privilege or no device at all.
    if (py::bool_(self.attr("_opened")) || !self.attr("_ia").is_none() || !self.attr("_harvester").is_none())
        self.attr("close")();

    py::object harvester_class;
    try {
        harvester_class = package_attr("harvesters.core", "Harvester");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        fail(py::str(std::string(EXTRA_MISSING) +
                     " (to work without a camera, set camera.driver to file or hotdir)"),
             kit::exception_of(error));
    }
    // The cti_path setting narrows discovery to that file or folder; none searches the
    // registration variable and vendor folders.
    py::object producers = kit::call_blocking(own("discover_producers"), kit::setting(self, "cti_path", py::none()));
    if (!py::bool_(producers)) {
        fail("no GenTL producer (.cti) found. Install the camera vendor SDK (runtime), or point "
             "camera.params.cti_path at it. Diagnose: GET /io/cameras");
    }
    py::object h = call_exit_safe(harvester_class, py::tuple());
    long long loaded = 0;
    try {
        with_context(own("quiet_gentl_chatter")(), [&] {
            for (py::handle record : producers) {
                py::object path = record["path"];
                kit::catching(
                    [&] {
                        consumer_call(h, "add_file", py::make_tuple(path), producer_checks());
                        // Counts only producers add_file accepted; a failing one is logged and
                        // skipped.
                        ++loaded;
                    },
                    [&](py::error_already_set& error) {
                        log.warning("producer registration failed (skipped) %s: %s", path, kit::exception_of(error));
                    });
            }
            // update runs only when at least one producer loaded.
            if (loaded > 0) consumer_call(h, "update");
        });
    } catch (...) {
        // The consumer is nobody's yet: release it before the error goes on.
        kit::quietly([&] { consumer_call(h, "reset"); });
        throw;
    }
    // No producer loaded: the consumer is reset and the error gives how many were found, e.g.
    // "none of the 3 producers".
    if (loaded == 0) {
        kit::quietly([&] { consumer_call(h, "reset"); });
        fail(py::str("none of the ") + text(py::int_(py::len(producers))) + py::str(" producers could be opened (32/64-bit mismatch?)"));
    }
    py::object devices = consumer_get(h, "device_info_list");
    // An empty device list after loading resets the consumer before raising.
    if (py::len(devices) == 0) {
        kit::quietly([&] { consumer_call(h, "reset"); });
        fail(text(py::int_(loaded)) + py::str(" producer(s) loaded but no device was found. Check camera power and "
                                              "cabling; for GigE check that it is on the same subnet."));
    }

    try {
        // A CameraError from the choice or the acquirer passes unchanged; other errors get the
        // "failed to open" prefix. The consumer is reset in both cases.
        py::object index = self.attr("_select_device")(devices);
        py::object pair = own("_open_acquirer")(h, index);
        self.attr("_ia") = pair[py::int_(0)];
        self.attr("_privilege") = pair[py::int_(1)];
        py::object privilege = self.attr("_privilege");
        // Any privilege other than exclusive is a warning only; the camera stays open with that
        // privilege.
        if (!kit::equal(privilege, py::str("exclusive"))) {
            log.warning("camera opened with '%s' access (exclusive was refused) - another program (a vendor viewer?) "
                        "is holding it. Settings will not apply, so speed and results may be wrong. Close that program.",
                        privilege);
        }
    } catch (py::error_already_set& error) {
        kit::quietly([&] { consumer_call(h, "reset"); });
        rethrow_prefixed(error, "failed to open the camera: ");
    }
    // Stored only once the acquirer exists, so from here close releases both the acquirer and the
    // consumer.
    self.attr("_harvester") = h;

    py::object applied_mode;
    try {
        py::object ia = self.attr("_ia");
        // num_buffers defaults to 4 and is set before features and start.
        consumer_set(ia, "num_buffers", py::int_(kit::setting(self, "num_buffers", py::int_(4))));
        self.attr("_apply_features")();
        // Taken before the mode is written, so a set_trigger_mode during set-up, which only stores
        // the mode since `_opened` is still false, shows up as a difference below.
        applied_mode = self.attr("_trigger_mode");
        self.attr("_apply_trigger_mode")();
        consumer_call(ia, "start");
    } catch (py::error_already_set& error) {
        // close releases the acquirer and the consumer before the error goes on with the "failed
        // to initialise" prefix.
        self.attr("close")();
        rethrow_prefixed(error, "failed to initialise the camera: ");
    }
    self.attr("_opened") = true;
    // The exit hook is registered only for a camera that opened completely; it runs
    // `_close_at_exit`.
    kit::stop_at_exit(self, "_close_at_exit");
    // A mode set while the set-up ran was only stored: write it now.
    if (!kit::equal(self.attr("_trigger_mode"), applied_mode)) self.attr("_apply_trigger_mode")();
    // Logs the vendor, model, serial number and transport type chosen.
    log.info("Gentlgrab connected: %s", self.attr("_device_info"));
}

// ------------------------------------------------------------ packed pixels
//
// One pass over the payload, GIL released, split across threads for large
// frames. The formulas are those of the column formulation (widen each
// byte to 16 bits, combine, interleave), so results are bit-identical.

enum class Packing { Lsb12, Gvsp12, Lsb10 };

// Lsb10 packs 4 samples in 5 bytes; both 12-bit layouts pack 2 samples in 3 bytes.
int samples_per_group(Packing p) { return p == Packing::Lsb10 ? 4 : 2; }
int bytes_per_group(Packing p) { return p == Packing::Lsb10 ? 5 : 3; }

// fn(begin, end) over [0, n) in chunks of at least `min_chunk` units, on
// the kit's pool and at most 4 threads: past that the pass is bound by
// memory, and the inspection's own threads need the other cores. No GIL.
template <class F>
void parallel_for(const kit::pool::Api* pool, int64_t n, int64_t min_chunk, F fn) {
    // Threads are capped by 4, the pool's size and n / min_chunk; e.g. 1,000,000 groups with
    // min_chunk 262,144 gives 3 threads with chunks of 333,334.
    const int64_t threads =
        std::min<int64_t>({4, static_cast<int64_t>(pool->threads()), n / std::max<int64_t>(1, min_chunk)});
    // Too little work for two chunks runs inline on the calling thread.
    if (threads <= 1) {
        fn(int64_t(0), n);
        return;
    }
    const int64_t step = (n + threads - 1) / threads;
    kit::pool::parallel_for(
        pool, static_cast<std::size_t>(threads),
        [&](std::size_t t) {
            // The last chunk is clipped to n; a chunk that starts past n does nothing.
            const int64_t begin = static_cast<int64_t>(t) * step, end = std::min(n, begin + step);
            if (begin < end) fn(begin, end);
        },
        static_cast<unsigned>(threads));
}

// Decodes group `g` of `src` into up to samples_per_group values.
inline void decode_group(Packing p, const uint8_t* b, uint16_t* s) {
    // Lsb12: s0 is b0 plus b1's low nibble as bits 8-11, s1 is b1's high nibble plus b2 as bits
    // 4-11; e.g. 0x34 0x12 0xAB gives 0x234 and 0xAB1. Gvsp12 puts b0 and b2 on top: the same
    // bytes give 0x342 and 0xAB1. Lsb10 reads 40 bits as four 10-bit samples, lowest bits first.
    switch (p) {
        case Packing::Lsb12:
            s[0] = uint16_t(b[0] | ((b[1] & 15) << 8));
            s[1] = uint16_t((b[1] >> 4) | (b[2] << 4));
            break;
        case Packing::Gvsp12:
            s[0] = uint16_t((b[0] << 4) | (b[1] & 15));
            s[1] = uint16_t((b[2] << 4) | (b[1] >> 4));
            break;
        case Packing::Lsb10:
            s[0] = uint16_t(b[0] | ((b[1] & 3) << 8));
            s[1] = uint16_t((b[1] >> 2) | ((b[2] & 15) << 6));
            s[2] = uint16_t((b[2] >> 4) | ((b[3] & 63) << 4));
            s[3] = uint16_t((b[3] >> 6) | (b[4] << 2));
            break;
    }
}

// memcpy makes the load legal at any alignment; on a big-endian host the bytes are swapped so bit
// positions match the little-endian stream.
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x = __builtin_bswap64(x);
#endif
    return x;
}

// `count` samples from `src` (`avail` readable bytes) into `out`, each
// passed through `store` (a plain store for samples, shift-and-narrow for
// 8-bit planes).
//
// One 64-bit load gives four samples (the LSB-first layouts are
// little-endian bit streams); a load never reaches past `avail`.
template <class Out, class Store>
void unpack_into(const kit::pool::Api* pool, Packing p, const uint8_t* src, int64_t avail, int64_t count, Out* out,
                 Store store) {
    // `full` counts the complete groups; the samples of a partial last group are handled after the
    // parallel pass.
    const int spg = samples_per_group(p), bpg = bytes_per_group(p);
    const int64_t full = count / spg;
    // Decodes groups [g0, g1) into `out`; each worker writes only its own output range.
    auto run = [=](int64_t g0, int64_t g1) {
        uint16_t s[4] = {0, 0, 0, 0};
        int64_t g = g0;
        const uint8_t* b = src + g0 * bpg;
        Out* o = out + g0 * spg;
        switch (p) {
            case Packing::Lsb12:
                // Two groups, six bytes and four samples, per 8-byte load. The `g * 3 + 8 <=
                // avail` test keeps the load inside the buffer: with 30 bytes the loads start at
                // groups 0, 2, 4 and 6, and groups 8 and 9 are left to the per-group loop below.
                for (; g + 2 <= g1 && g * 3 + 8 <= avail; g += 2, b += 6, o += 4) {
                    const uint64_t x = load_le64(b);
                    o[0] = store(uint16_t(x & 0xFFF));
                    o[1] = store(uint16_t((x >> 12) & 0xFFF));
                    o[2] = store(uint16_t((x >> 24) & 0xFFF));
                    o[3] = store(uint16_t((x >> 36) & 0xFFF));
                }
                break;
            case Packing::Gvsp12:
                for (; g + 2 <= g1 && g * 3 + 8 <= avail; g += 2, b += 6, o += 4) {
                    const uint64_t x = load_le64(b);
                    // The same bit layout as decode_group's Gvsp12, read from the word: each
                    // sample's high byte is a whole byte, its low nibble shares the middle byte.
                    o[0] = store(uint16_t(((x & 0xFF) << 4) | ((x >> 8) & 0xF)));
                    o[1] = store(uint16_t((((x >> 16) & 0xFF) << 4) | ((x >> 12) & 0xF)));
                    o[2] = store(uint16_t((((x >> 24) & 0xFF) << 4) | ((x >> 32) & 0xF)));
                    o[3] = store(uint16_t((((x >> 40) & 0xFF) << 4) | ((x >> 36) & 0xF)));
                }
                break;
            case Packing::Lsb10:
                // One 5-byte group per load; only the low 40 of the 64 loaded bits are used.
                for (; g < g1 && g * 5 + 8 <= avail; ++g, b += 5, o += 4) {
                    const uint64_t x = load_le64(b);
                    o[0] = store(uint16_t(x & 0x3FF));
                    o[1] = store(uint16_t((x >> 10) & 0x3FF));
                    o[2] = store(uint16_t((x >> 20) & 0x3FF));
                    o[3] = store(uint16_t((x >> 30) & 0x3FF));
                }
                break;
        }
        // Groups the fast path left, near the buffer's end or after a chunk boundary, are decoded
        // one by one.
        for (; g < g1; ++g, b += bpg, o += spg) {
            decode_group(p, b, s);
            for (int i = 0; i < spg; ++i) o[i] = store(s[i]);
        }
    };
    // Work is split by group, at least 262,144 groups per thread.
    parallel_for(pool, full, 1 << 18, run);
    // E.g. 7 Lsb10 samples: one full group of 4, and a tail of 3 from the second group.
    // packed_need counts that group whole, so its five bytes were checked to be present.
    int64_t tail = count - full * spg;
    if (tail > 0) {
        // The last group is decoded whole; its surplus samples are cut off.
        uint16_t s[4] = {0, 0, 0, 0};
        decode_group(p, src + full * bpg, s);
        for (int64_t i = 0; i < tail; ++i) out[full * spg + i] = store(s[i]);
    }
}

py::object unsupported_packing(py::handle bits, py::handle mode) {
    return py::str("지원하지 않는 팩 포맷: ") + text(bits) + py::str("비트 ") + text(mode) +
           py::str(". 카메라 PixelFormat 을 Mono8/BayerXX8 또는 Mono12p 계열로 바꾸세요 (params.pixel_format 으로 지정 가능).");
}

// The packing of `bits`/`mode`; raises the unsupported-packing error.
Packing packing_for(py::handle bits, py::handle mode) {
    // 12-bit gives Lsb12 for "lsb" and Gvsp12 for any other mode; 10-bit is accepted only as lsb.
    // Every other combination raises CameraError.
    bool lsb = kit::equal(mode, py::str("lsb"));
    if (kit::equal(bits, py::int_(12))) return lsb ? Packing::Lsb12 : Packing::Gvsp12;
    if (kit::equal(bits, py::int_(10)) && lsb) return Packing::Lsb10;
    fail(unsupported_packing(bits, mode));
}

// Bytes that hold `count` samples (Python ints: an absurd count stays exact).
py::object packed_need(Packing p, py::handle count) {
    // Whole groups times their bytes: e.g. 5 Lsb12 samples need 3 groups, 9 bytes; 7 Lsb10 samples
    // need 2 groups, 10 bytes.
    int spg = samples_per_group(p);
    py::object groups = kit::floordiv(py::reinterpret_borrow<py::object>(count) + py::int_(spg - 1), py::int_(spg));
    return groups * py::int_(bytes_per_group(p));
}

// Declared here so the size check can use it; defined with the BGR helpers below.
bool less(py::handle a, py::handle b);

// Raises CameraError when the payload holds fewer bytes than the samples need.
void check_packed_size(py::handle bits, py::handle size, py::handle need) {
    if (less(size, need))
        fail(text(bits) + py::str("-bit packed payload too small: ") + text(size) + py::str(" < ") + text(need));
}

// A C-contiguous view (or copy, for a strided payload) of the first `n` elements.
py::array leading(py::array data, int64_t n) {
    // Slicing first means only the bytes needed are copied when the payload is strided.
    py::object part = data[py::slice(0, static_cast<py::ssize_t>(n), 1)];
    return py::array::ensure(kit::attr("numpy", "ascontiguousarray")(part));
}

// Checks the payload (a one-dimensional uint8 NumPy array) and the count (non-negative, covered by
// the payload), then decodes `count` samples into a new uint16 array with the GIL released.
py::object unpack(py::object data, py::object bits, py::object mode, py::object count_obj) {
    Packing p = packing_for(bits, mode);
    if (!py::isinstance<py::array>(data))
        kit::raise(PyExc_TypeError, "_unpack: the payload must be a NumPy array of uint8, got {}",
                   py::type::of(data).attr("__name__"));
    py::array array = py::reinterpret_borrow<py::array>(data);
    if (!array.dtype().is(py::dtype::of<uint8_t>()) && !kit::equal(array.dtype(), py::dtype::of<uint8_t>()))
        kit::raise(PyExc_TypeError, "_unpack: the payload must be uint8 bytes, got dtype {}", array.dtype());
    if (array.ndim() != 1) kit::raise(PyExc_ValueError, "_unpack: the payload must be one-dimensional");
    py::object count = py::int_(count_obj);
    if (kit::compare(count, Py_LT, py::int_(0)))
        kit::raise(PyExc_ValueError, "_unpack: the sample count must not be negative, got {}", count);
    py::int_ size(array.size());
    py::object need = packed_need(p, count);
    check_packed_size(bits, size, need);
    // After the size check the count fits, since the payload holds at least `need` bytes.
    int64_t n = count.cast<int64_t>();
    py::array src = leading(array, need.cast<int64_t>());
    py::array_t<uint16_t> out(static_cast<py::ssize_t>(n));
    const uint8_t* in = static_cast<const uint8_t*>(src.data());
    uint16_t* o = out.mutable_data();
    {
        const kit::pool::Api* pool = kit::pool::get();
        // The pool is fetched before the GIL is released; only the decoding runs without it.
        kit::GilRelease released;
        unpack_into(pool, p, in, static_cast<int64_t>(src.size()), n, o, [](uint16_t v) { return v; });
    }
    return std::move(out);
}

// Names read on every frame, interned so each lookup hits the attribute caches.
const kit::Name THIS_MODULE(MODULE);
// Names read by to_bgr on every frame, interned once at load.
const kit::Name CV2("cv2");
const kit::Name PACK_RE("_PACK_RE"), PACKING_OF("_packing_of"), BIT_SHIFT("_bit_shift"), BAYER_MAP("_BAYER_MAP");
const kit::Name SEARCH("search"), START("start"), RESHAPE("reshape"), COPY("copy"), BAYER_CV_CODE("bayer_cv_code");
const kit::Name DATA("data"), HEIGHT("height"), WIDTH("width"), DATA_FORMAT("data_format"),
    NCOMP("num_components_per_pixel");
const kit::Name CVT_COLOR("cvtColor"), GRAY2BGR("COLOR_GRAY2BGR"), RGBA2BGR("COLOR_RGBA2BGR"),
    BGRA2BGR("COLOR_BGRA2BGR"), RGB2BGR("COLOR_RGB2BGR");
const kit::Name MONO8("Mono8"), UNDERSCORE("_"), P_SUFFIX("p");
const kit::Name BAYER("Bayer"), MONO("Mono"), RGBa("RGBa"), RGBA("RGBA"), BGRa("BGRa"), BGRA("BGRA"), RGB("RGB"),
    BGR("BGR");

// NumPy's mark of a byte order other than this machine's.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr char FOREIGN_ORDER = '<';
#else
// NumPy marks big-endian with '>'; native ('=') and not-applicable ('|') orders need no
// conversion.
constexpr char FOREIGN_ORDER = '>';
#endif

// _packing_of as registered; a replacement on the module is called instead.
py::handle PackingOf;

// Attribute read with an interned name; a missing attribute raises the Python error.
py::object getattr(py::handle obj, const kit::Name& name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.get());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The part of `fmt` before the first "_", as str.partition gives it.
py::object head(py::handle fmt) {
    // An exact str is cut with the C API; a str subclass or other object goes through its
    // partition method. E.g. "BayerRG12p_Custom" gives "BayerRG12p"; a name without "_" is
    // returned whole.
    if (!PyUnicode_CheckExact(fmt.ptr())) return fmt.attr("partition")(UNDERSCORE)[py::int_(0)];
    Py_ssize_t length = PyUnicode_GET_LENGTH(fmt.ptr());
    Py_ssize_t at = PyUnicode_FindChar(fmt.ptr(), '_', 0, length, 1);
    // -2 is PyUnicode_FindChar's error result; -1 means no "_", and the whole name is taken.
    if (at == -2) throw py::error_already_set();
    PyObject* part = PyUnicode_Substring(fmt.ptr(), 0, at < 0 ? length : at);
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

// _PACK_RE.search(part), the pattern read from the module at each call.
py::object pack_match(py::handle module, py::handle part) {
    // Read from the module on every call, so a replaced `_PACK_RE` is the one searched.
    py::object pattern = getattr(module, PACK_RE);
    PyObject* args[] = {pattern.ptr(), part.ptr()};
    // The method is called on args[0], the pattern, with `part` as its single argument.
    PyObject* match = PyObject_VectorcallMethod(SEARCH.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!match) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(match);
}

// match[group] as a Python object; a missing group raises the Python error.
py::object match_group(py::handle match, int group) {
    PyObject* index = PyLong_FromLong(group);
    if (!index) throw py::error_already_set();
    PyObject* value = PyObject_GetItem(match.ptr(), index);
    Py_DECREF(index);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// What `_PACK_RE` says about a name: packed or not, LSB-first or not, and the bit count.
struct PackingOfName {
    bool packed = false;
    bool lsb = false;
    py::object bits;  // Python int; 0 when not packed
};

// No match gives unpacked with bits 0. A "p" suffix means LSB-first and "Packed" the other layout;
// e.g. "Mono12p" gives lsb 12, "Mono12Packed" gvsp 12, "Mono8" unpacked.
PackingOfName packing_from(py::handle match) {
    PackingOfName result;
    if (match.is_none()) {
        result.bits = py::int_(0);
        return result;
    }
    result.packed = true;
    result.lsb = kit::equal(match_group(match, 2), P_SUFFIX);
    result.bits = py::int_(match_group(match, 1));
    return result;
}

// The module-level form, e.g. ("lsb", 12) or ("none", 0); to_bgr calls it only when it was
// replaced on the module.
py::tuple packing_of(py::object fmt) {
    PackingOfName p = packing_from(pack_match(kit::import(THIS_MODULE), head(fmt)));
    return py::make_tuple(!p.packed ? "none" : p.lsb ? "lsb" : "gvsp", p.bits);
}

// Shift that keeps the top 8 of the bits named by the last digit run of the full name: e.g.
// "Mono12" gives 4, "Mono10" 2, "Mono16" and higher 8, "RGB8" or a name with no digits 0.
py::int_ bit_shift(py::object fmt) {
    py::list runs = kit::attr("re", "findall")(R"(\d+)", fmt);
    if (py::len(runs) == 0) return py::int_(0);
    py::object bits = py::int_(runs[py::len(runs) - 1]);
    if (kit::compare(bits, Py_LE, py::int_(8))) return py::int_(0);
    if (kit::compare(bits, Py_GE, py::int_(16))) return py::int_(8);
    return py::int_(bits.cast<int>() - 8);
}

// ------------------------------------------------------------ BGR images

// (uint8)(value >> shift) over [a, b): the low 8 bits after the shift,
// never saturated, as NumPy's astype keeps them.
template <class T>
void narrow_range(const T* src, uint8_t* out, int64_t a, int64_t b, int shift) {
    // Works on the index range [a, b) so callers can split the array.
    int64_t i = a;
#if defined(__GNUC__)
    // Only 16-bit samples take the vector path: 16 lanes are shifted and converted to bytes, each
    // keeping its low 8 bits like the scalar cast.
    if constexpr (sizeof(T) == 2) {
        // Sixteen samples a step; GCC and Clang lower this to SSE/AVX or NEON.
        typedef uint16_t wide16 __attribute__((vector_size(32)));
        typedef uint8_t narrow16 __attribute__((vector_size(16)));
        for (; i + 16 <= b; i += 16) {
            wide16 v;
            std::memcpy(&v, src + i, sizeof v);
            narrow16 n = __builtin_convertvector(v >> shift, narrow16);
            std::memcpy(out + i, &n, sizeof n);
        }
    }
#endif
    // The scalar loop finishes the vector remainder and handles 32- and 64-bit samples.
    for (; i < b; ++i) out[i] = static_cast<uint8_t>(src[i] >> shift);
}

// Narrows the first `n` samples of a one-dimensional array to bytes with `shift`. A contiguous
// array runs on one thread; a strided one is split across the pool, copying each sample to avoid a
// misaligned read.
template <class T>
void narrow(const py::array& data, int64_t n, int shift, uint8_t* out) {
    const char* base = static_cast<const char*>(data.data());
    const py::ssize_t stride = data.strides(0);
    const kit::pool::Api* pool = kit::pool::get();
    // Data pointer and stride are taken before the GIL is released.
    kit::GilRelease released;
    if (stride == static_cast<py::ssize_t>(sizeof(T))) {
        const T* src = reinterpret_cast<const T*>(base);
        // Vectorised, this pass runs at memory speed: one thread does it.
        narrow_range(src, out, 0, n, shift);
    } else {
        parallel_for(pool, n, 1 << 18, [=](int64_t a, int64_t b) {
            for (int64_t i = a; i < b; ++i) {
                T v;
                std::memcpy(&v, base + i * stride, sizeof(T));
                out[i] = static_cast<uint8_t>(v >> shift);
            }
        });
    }
}

// a < b, a > b by the host's rules, without a bound-method lookup per frame.
bool less(py::handle a, py::handle b) { return kit::compare(a, Py_LT, b); }

// Tailmatch with direction -1 tests the start of the string; -1 as result signals an error.
bool starts_with(py::handle text_obj, const kit::Name& prefix) {
    Py_ssize_t result = PyUnicode_Tailmatch(text_obj.ptr(), prefix.get(), 0, PY_SSIZE_T_MAX, -1);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// A null handle, a non-str or an empty str gives false.
bool is_nonempty_text(py::handle value) {
    return value && PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// The family: `part` without the _PACK_RE match, trailing digits stripped.
py::object format_family(py::object part, py::handle match) {
    // E.g. "BayerRG12p" is cut to "BayerRG" at the match; "BayerRG8", without a match, loses its
    // digits and also gives "BayerRG".
    if (!match.is_none()) part = part[py::slice(py::int_(0), match.attr(START)(), py::none())];
    if (!PyUnicode_CheckExact(part.ptr())) return part.attr("rstrip")("0123456789");
    Py_ssize_t end = PyUnicode_GET_LENGTH(part.ptr());
    const int kind = PyUnicode_KIND(part.ptr());
    const void* chars = PyUnicode_DATA(part.ptr());
    while (end > 0) {
        Py_UCS4 c = PyUnicode_READ(kind, chars, end - 1);
        if (c < '0' || c > '9') break;
        --end;
    }
    PyObject* family = PyUnicode_Substring(part.ptr(), 0, end);
    if (!family) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(family);
}

// cv2.cvtColor(view, cv2.<code>), exit-safe like every call that may wait.
py::object cvt_color(py::handle cv2, py::handle view, py::handle code) {
    // cvtColor is read from cv2 at each call; only the conversion itself runs exit-safe.
    py::object convert = getattr(cv2, CVT_COLOR);
    PyObject* args[] = {view.ptr(), code.ptr()};
    PyObject* result = kit::exit_safe([&] { return PyObject_Vectorcall(convert.ptr(), args, 2, nullptr); });
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Converts one buffer component to a BGR image. Format: the node's if non-empty, else the buffer's
// data_format, else "Mono8". The payload is checked, brought to native byte order, unpacked or
// narrowed to `expected` 8-bit samples, shaped, then converted by format family. Any mismatch
// raises CameraError.
py::object to_bgr(py::object self, py::object comp, py::object node_fmt) {
    py::object cv2 = kit::import(CV2);
    py::object module = kit::import(THIS_MODULE);
    py::object data = getattr(comp, DATA);
    if (data.is_none()) fail("empty payload (unsupported payload type?)");
    py::object height = py::int_(getattr(comp, HEIGHT));
    py::object width = py::int_(getattr(comp, WIDTH));
    py::object fmt;
    if (is_nonempty_text(node_fmt)) {
        fmt = node_fmt;
    } else {
        py::object reported = kit::attr_or(comp, DATA_FORMAT, py::handle());
        fmt = reported ? text(reported) : py::reinterpret_borrow<py::object>(MONO8);
    }
    py::object per_pixel = kit::attr_or(comp, NCOMP, py::handle());
    // A missing, zero or None component count is taken as 1.
    py::object ncomp = (per_pixel && py::bool_(per_pixel)) ? py::int_(per_pixel) : py::int_(1);
    // Expected samples, e.g. 1080 x 1920 x 1 gives 2,073,600.
    py::object expected = height * width * ncomp;
    py::object zero = py::int_(0);

    auto sizes = [&] {
        return py::str(" (height ") + text(height) + py::str(", width ") + text(width) + py::str(", ") +
               text(ncomp) + py::str(" component(s) per pixel, ") + fmt + py::str(")");
    };
    // Zero dimensions pass; only negative ones fail.
    if (less(height, zero) || less(width, zero) || less(ncomp, zero))
        fail(py::str("invalid image size") + sizes());
    if (!py::isinstance<py::array>(data))
        fail(py::str("payload is not an array but ") + text(py::type::of(data).attr("__name__")) + sizes());
    py::array array = py::reinterpret_borrow<py::array>(data);
    if (array.ndim() != 1)
        fail(py::str("payload is not one-dimensional: shape ") + text(data.attr("shape")) + sizes());
    py::dtype dtype = array.dtype();
    if (dtype.kind() != 'u')
        fail(py::str("payload elements are not unsigned integers: dtype ") + text(dtype) + py::str(" (") + fmt +
             py::str(")"));
    // A foreign byte order is converted to a native copy before the samples are read as host
    // integers.
    if (dtype.byteorder() == FOREIGN_ORDER) {
        array = py::array::ensure(array.attr("astype")(dtype.attr("newbyteorder")("=")));
        dtype = array.dtype();
    }
    const bool bytes = dtype.itemsize() == 1;
    py::int_ size(array.size());

    // The registered _packing_of shares its search with the family below.
    py::object packing_of_now = getattr(module, PACKING_OF);
    py::object part, match;
    py::object mode, bits;
    bool packed;
    // The registered `_packing_of` is done inline, so its head and match are kept for the family
    // below. A replacement is called as it is, and the head is computed later.
    if (packing_of_now.is(PackingOf)) {
        part = head(fmt);
        match = pack_match(module, part);
        PackingOfName found = packing_from(match);
        packed = found.packed;
        bits = found.bits;
        mode = py::str(!packed ? "none" : found.lsb ? "lsb" : "gvsp");
    } else {
        py::tuple packing = packing_of_now(fmt);
        mode = packing[0];
        bits = packing[1];
        packed = !kit::equal(mode, py::str("none"));
    }
    py::object flat;  // `expected` samples, 8-bit
    // Packed bytes are unpacked straight to 8 bits: the shift drops the low 2 bits of a 10-bit
    // sample or the low 4 of a 12-bit one, e.g. 0xAB1 becomes 0xAB.
    if (packed && bytes) {
        // Raw packed bytes: unpacked, shifted and narrowed in one pass.
        Packing p = packing_for(bits, mode);
        // The size check uses the image's sample count, not the payload's length.
        py::object need = packed_need(p, expected);
        check_packed_size(bits, size, need);
        int64_t n = expected.cast<int64_t>();
        int shift = p == Packing::Lsb10 ? 2 : 4;
        py::array src = leading(array, need.cast<int64_t>());
        py::array_t<uint8_t> out(static_cast<py::ssize_t>(n));
        const uint8_t* in = static_cast<const uint8_t*>(src.data());
        uint8_t* o = out.mutable_data();
        {
            const kit::pool::Api* pool = kit::pool::get();
            kit::GilRelease released;
            unpack_into(pool, p, in, static_cast<int64_t>(src.size()), n, o,
                        [shift](uint16_t v) { return static_cast<uint8_t>(v >> shift); });
        }
        flat = std::move(out);
    } else {
        // Byte-aligned, or packed samples the consumer already expanded.
        if (less(size, expected))
            fail(py::str("payload size mismatch: ") + text(size) + py::str(" < ") + text(expected) + py::str(" (") +
                 fmt + py::str(")"));
        if (static_cast<double>(array.size()) >= expected.cast<double>() * 1.4)
            fail(py::str("페이로드가 예상보다 큽니다: ") + text(size) + py::str(" vs ") + text(expected) + py::str(" (") + fmt +
                 py::str("). 알려지지 않은 팩 포맷일 수 있습니다 — 카메라 PixelFormat 을 Mono8/BayerXX8 로 바꾸거나 params.pixel_format 으로 "
                         "지정하세요."));
        int64_t n = expected.cast<int64_t>();
        if (bytes) {
            // A payload of exactly the image is shaped as it is.
            flat = array.size() == n ? py::object(array) : py::object(array[py::slice(0, static_cast<py::ssize_t>(n), 1)]);
        } else {
            // The shift comes from `_bit_shift` on the module, so a replacement applies; e.g.
            // "Mono12" in uint16 gives 4.
            int shift = getattr(module, BIT_SHIFT)(fmt).cast<int>();
            py::array_t<uint8_t> out(static_cast<py::ssize_t>(n));
            uint8_t* o = out.mutable_data();
            // The unsigned widths NumPy has; any other item size raises CameraError.
            switch (dtype.itemsize()) {
                case 2: narrow<uint16_t>(array, n, shift, o); break;
                case 4: narrow<uint32_t>(array, n, shift, o); break;
                case 8: narrow<uint64_t>(array, n, shift, o); break;
                default:
                    fail(py::str("payload elements are not unsigned integers: dtype ") + text(dtype) + py::str(" (") +
                         fmt + py::str(")"));
            }
            flat = std::move(out);
        }
    }
    // More than one component gives (height, width, components); otherwise the image is 2-D.
    py::tuple shape = less(py::int_(1), ncomp) ? py::tuple(py::make_tuple(height, width, ncomp))
                                                                       : py::tuple(py::make_tuple(height, width));
    py::object view = getattr(flat, RESHAPE)(shape);

    // Only after a replaced `_packing_of` is the head searched here.
    if (!part) {
        part = head(fmt);
        match = pack_match(module, part);
    }
    py::object base = format_family(part, match);
    auto starts = [&](const kit::Name& prefix) { return starts_with(base, prefix); };
    // The bayer_cv_code setting wins; otherwise the family is looked up in `_BAYER_MAP`, directly
    // when it is an exact dict. A family without an entry, or a code name cv2 lacks, raises
    // CameraError.
    if (starts(BAYER)) {
        py::object code_name = kit::setting(self, BAYER_CV_CODE, py::none());
        if (!py::bool_(code_name)) {
            py::object map = getattr(module, BAYER_MAP);
            if (PyDict_CheckExact(map.ptr())) {
                PyObject* entry = PyDict_GetItemWithError(map.ptr(), base.ptr());  // borrowed
                if (!entry && PyErr_Occurred()) throw py::error_already_set();
                code_name = entry ? py::reinterpret_borrow<py::object>(entry) : py::none();
            } else {
                code_name = map.attr("get")(base);
            }
        }
        if (code_name.is_none()) fail(py::str("unsupported Bayer format: ") + fmt);
        py::object code = kit::attr_or(cv2, text(code_name), py::handle());
        if (!code) fail(py::str("unknown OpenCV conversion code: ") + text(code_name));
        return cvt_color(cv2, view, code);
    }
    // The four-channel prefixes are tested before "RGB" and "BGR", since e.g. "RGBa8" also starts
    // with "RGB".
    if (starts(MONO)) return cvt_color(cv2, view, getattr(cv2, GRAY2BGR));
    if (starts(RGBa) || starts(RGBA)) return cvt_color(cv2, view, getattr(cv2, RGBA2BGR));
    if (starts(BGRa) || starts(BGRA)) return cvt_color(cv2, view, getattr(cv2, BGRA2BGR));
    if (starts(RGB)) return cvt_color(cv2, view, getattr(cv2, RGB2BGR));
    // Already BGR: a copy is returned, so the image owns its pixels rather than viewing the
    // payload.
    if (starts(BGR)) return getattr(view, COPY)();
    fail(py::str("지원하지 않는 PixelFormat: ") + fmt + py::str(" (채널 ") + text(ncomp) +
         py::str("개). 카메라에서 Mono8/BayerXX8/RGB8/BGR8 중 하나로 설정하거나 params.pixel_format 를 지정하세요."));
}

// ------------------------------------------------------------ acquisition

bool is_timeout(py::object exc) {
    // Decides by the class name containing "timeout" or the message containing "timeout" or "timed
    // out", case-blind.
    py::object name = py::type::of(exc).attr("__name__").attr("lower")();
    py::object message = py::str(exc).attr("lower")();
    return kit::contains(name, "timeout") || kit::contains(message, "timeout") || kit::contains(message, "timed out");
}

// None before open, for a camera without a PixelFormat node, or when reading its value raises.
py::object node_pixel_format(py::object self) {
    if (self.attr("_ia").is_none()) return py::none();
    py::object node = kit::attr_or(self.attr("_node_map")(), "PixelFormat", py::handle());
    if (!node) return py::none();
    py::object result = py::none();
    kit::catching([&] { result = text(consumer_get(node, "value")); }, [&](py::error_already_set&) { result = py::none(); });
    return result;
}

// Hands back, unread, the buffers that were filled before this trigger: a
// frame that arrived after its fetch timed out, or every frame of a camera
// that runs freely although it was asked for software triggers (one without
// trigger nodes). Fetched after the trigger, such a frame would be an earlier
// part's. Bounded, so a fast free-running camera cannot keep it here.
void discard_filled(py::handle ia) {
    // At most 64 buffers are handed back per call, each requeued unread; try_fetch waits 1 ms for
    // each, and a None ends the loop.
    constexpr int MOST = 64;
    py::object try_fetch = kit::attr_or(ia, "try_fetch", py::handle());
    // An acquirer without try_fetch keeps its filled buffers.
    if (!try_fetch) return;
    py::dict kwargs;
    kwargs["timeout"] = 0.001;
    for (int i = 0; i < MOST; ++i) {
        py::object stale = call_exit_safe(try_fetch, py::tuple(), kwargs);
        if (stale.is_none()) return;
        consumer_call(stale, "queue");
    }
}

// A failure of the acquirer: true for a time-out (no frame, no error);
// anything else raises the CameraError that names it.
bool timed_out(py::error_already_set& error) {
    // Errors kit::is_ordinary rejects are re-raised unchanged; a time-out returns true, and any
    // other error becomes a CameraError with the original as cause.
    if (!kit::is_ordinary(error)) throw error;
    py::object cause = kit::exception_of(error);
    if (py::bool_(own("_is_timeout")(cause))) return true;
    fail(py::str("frame acquisition failed (device disconnected or cabling?): ") + text(cause), cause);
}

// Software mode first drops stale frames, then triggers. The pixel format is read, a buffer
// fetched with the time-out, and the frame converted inside the buffer's with-block; the result is
// (image, meta). A time-out, or the exit hook, gives None instead.
py::object receive_locked(py::object self, py::object timeout_s) {
    if (kit::equal(self.attr("_trigger_mode"), own("TriggerMode").attr("SOFTWARE"))) {
        try {
            discard_filled(self.attr("_ia"));
        } catch (py::error_already_set& error) {
            // A time-out while discarding returns None without sending the trigger.
            if (timed_out(error)) return py::none();
        }
        self.attr("_execute_node")("TriggerSoftware");
    }
    // Read before the fetch, while the node map is still usable.
    py::object node_fmt = self.attr("_node_pixel_format")();
    py::object buffer;
    try {
        py::dict kwargs;
        kwargs["timeout"] = timeout_s;
        py::object fetch = self.attr("_ia").attr("fetch");
        buffer = call_exit_safe(fetch, py::tuple(), kwargs);
    } catch (py::error_already_set& error) {
        // During exit any fetch error means no frame, since the exit hook may have closed the
        // camera.
        if (py::bool_(self.attr("_exiting"))) return py::none();
        if (timed_out(error)) return py::none();
    }
    // The exit hook closed the camera during the wait: the buffer is gone with it.
    if (py::bool_(self.attr("_exiting"))) return py::none();
    py::object frame;
    // Conversion and meta happen inside the buffer's context, so the payload is read before the
    // buffer is handed back when the block ends.
    with_context(buffer, [&] {
        py::object comp = buffer.attr("payload").attr("components")[py::int_(0)];
        py::object image = self.attr("_to_bgr")(comp, node_fmt);
        py::object reported = kit::attr_or(comp, DATA_FORMAT, py::handle());
        py::object buffer_fmt = text(reported ? reported : py::str(""));
        bool trust_node = is_nonempty_text(node_fmt);
        py::dict meta;
        // The node's format when non-empty, else the buffer's; when both are known and differ, the
        // buffer's is kept as buffer_pixel_format.
        meta["pixel_format"] = trust_node ? node_fmt : buffer_fmt;
        meta["device_serial"] = self.attr("_device_info").attr("get")("serial_number");
        if (trust_node && !kit::equal(node_fmt, buffer_fmt)) meta["buffer_pixel_format"] = buffer_fmt;
        py::object safe = own("_safe_info");
        py::object stamp = safe(buffer, "timestamp_ns");
        // timestamp_ns is preferred; a None or 0 falls back to timestamp, and a None or 0 there
        // leaves the field out.
        if (stamp.is_none() || kit::equal(stamp, py::int_(0))) stamp = safe(buffer, "timestamp");
        if (!stamp.is_none() && !kit::equal(stamp, py::int_(0))) meta["device_timestamp_ns"] = py::int_(stamp);
        py::object frame_id = safe(buffer, "frame_id");
        if (!frame_id.is_none()) meta["device_frame_id"] = py::int_(frame_id);
        frame = py::make_tuple(image, meta);
    });
    return frame;
}

// Holds the fetch lock for the whole grab, so grabs run one at a time and the exit hook sees
// `_in_consumer` true while one is inside. The flag is cleared on return and on both error kinds.
py::object receive(py::object self, py::object timeout_s) {
    if (!py::bool_(self.attr("_opened")) || self.attr("_ia").is_none()) fail("Gentlgrab: call open() first");
    // A threading.Lock, taken through the exit-safe path and released on every way out.
    kit::Held held(self.attr("_fetch_lock"));
    // The exit hook set `_exiting`: no frame, and the consumer is not touched.
    if (py::bool_(self.attr("_exiting"))) return py::none();  // no frame: the exit hook is closing the camera
    self.attr("_in_consumer") = true;
    try {
        py::object frame = receive_locked(self, timeout_s);
        self.attr("_in_consumer") = false;
        return frame;
    } catch (py::error_already_set&) {
        self.attr("_in_consumer") = false;
        throw;
    } catch (py::builtin_exception&) {
        self.attr("_in_consumer") = false;
        throw;
    }
}

// The class docstring; every param is optional and read through the settings.
constexpr const char* CLASS_DOC = R"(GenICam/GenTL camera of any vendor (driver key "harvester").

params (all optional):
    cti_path            producer file or folder; none means automatic discovery (recommended)
    serial              serial number of the camera to open; recommended with several cameras
    model               choose by model name instead (partial match)
    vendor              choose by vendor name instead (partial match)
    index               position among the devices left after the conditions above (default 0)
    num_buffers         receive buffers of the acquirer (default 4)
    timeout_s           how long one frame is waited for, in seconds (default 5.0)
    width, height       image size in pixels
    offset_x, offset_y  position of the image area on the sensor
    pixel_format        the camera's pixel format
    exposure_us         exposure time in microseconds
    gain                gain
    fps                 acquisition frame rate
    features            {node name: value}: sets any node directly, applied last
    bayer_cv_code       forces the Bayer conversion code, e.g. "COLOR_BayerRG2BGR"
    trigger_line        input line of the hardware trigger (default "Line0")
    trigger_activation  edge of the hardware trigger (default "RisingEdge")

A run whose trigger is not the camera's own input line (software, PLC coil,
interval) puts the camera in software mode: one frame per trigger, taken
after it. params "trigger_mode" ("continuous", "software" or "hardware")
keeps a mode of the site's choice instead.
)";

}  // namespace

// Binds the base types, discovery, quiet context and tables as module attributes; the code above
// reads all of them through `own` at each use, so replacing one on the module changes what the
// driver does.
PYBIND11_MODULE(gentlgrab, m) {
    m.doc() = "GenICam/GenTL camera driver: device listing and choice, nodes, trigger modes, frames.";
    m.attr("np") = kit::import("numpy");
    py::object base = kit::import("oxbel.io.camera.base");
    m.attr("CameraError") = base.attr("CameraError");
    m.attr("TriggerCoupledCamera") = base.attr("TriggerCoupledCamera");
    m.attr("TriggerMode") = base.attr("TriggerMode");
    // Bound here so open and enumerate_devices read it from this module; ctiscan's function is
    // what a fresh module holds.
    m.attr("discover_producers") = kit::attr("oxbel.io.camera.ctiscan", "discover_producers");
    m.attr("quiet_gentl_chatter") = kit::attr("oxbel.io.camera.mutestd", "quiet_gentl_chatter");

    py::object any = kit::attr("typing", "Any");
    // Frame is tuple[numpy.ndarray, dict[str, Any]], the (image, meta) pair `_receive` returns.
    py::object meta = kit::attr("builtins", "dict").attr("__class_getitem__")(py::make_tuple(kit::attr("builtins", "str"), any));
    m.attr("Frame") = kit::attr("builtins", "tuple").attr("__class_getitem__")(
        py::make_tuple(kit::attr("numpy", "ndarray"), meta));

    // Strongest first; `_open_acquirer` tries them in this order.
    m.attr("_PRIVILEGES") = py::make_tuple("exclusive", "control", "read_only");
    // Each settings key maps to node names tried in order; the first name a camera accepts takes
    // the value.
    py::dict convenience;
    convenience["width"] = py::make_tuple("Width");
    convenience["height"] = py::make_tuple("Height");
    convenience["offset_x"] = py::make_tuple("OffsetX");
    convenience["offset_y"] = py::make_tuple("OffsetY");
    convenience["pixel_format"] = py::make_tuple("PixelFormat");
    convenience["exposure_us"] = py::make_tuple("ExposureTime", "ExposureTimeAbs", "ExposureTimeRaw");
    convenience["gain"] = py::make_tuple("Gain", "GainRaw", "GainAbs");
    convenience["fps"] = py::make_tuple("AcquisitionFrameRate", "AcquisitionFrameRateAbs");
    m.attr("_CONVENIENCE_NODES") = convenience;
    // Auto and enable nodes written before a value node, so the camera does not ignore or override
    // the manual value.
    py::dict prerequisites;
    prerequisites["AcquisitionFrameRate"] =
        py::make_tuple(py::make_tuple("AcquisitionFrameRateEnabled", true),
                       py::make_tuple("AcquisitionFrameRateEnable", true), py::make_tuple("AcquisitionFrameRateAuto", "Off"));
    prerequisites["AcquisitionFrameRateAbs"] =
        py::make_tuple(py::make_tuple("AcquisitionFrameRateEnabled", true), py::make_tuple("AcquisitionFrameRateAuto", "Off"));
    for (const char* name : {"ExposureTime", "ExposureTimeAbs", "ExposureTimeRaw"})
        prerequisites[name] = py::make_tuple(py::make_tuple("ExposureAuto", "Off"));
    for (const char* name : {"Gain", "GainRaw", "GainAbs"})
        prerequisites[name] = py::make_tuple(py::make_tuple("GainAuto", "Off"));
    m.attr("_PREREQUISITES") = prerequisites;
    // Preference order; `_select_trigger_selector` skips any the camera does not offer.
    m.attr("_TRIGGER_SELECTORS") = py::make_tuple("FrameStart", "ExposureStart", "AcquisitionStart", "ExposureActive");

    // Digits followed by "p" or "Packed" at the end of the name's first part: group 1 is the bit
    // count, group 2 the layout marker.
    m.attr("_PACK_RE") = kit::attr("re", "compile")(R"((\d+)(p|Packed)$)");
    // Format family to cv2 code name; e.g. "BayerRG12" has family "BayerRG" and converts with
    // COLOR_BayerRG2BGR.
    py::dict bayer;
    bayer["BayerRG"] = "COLOR_BayerRG2BGR";
    bayer["BayerBG"] = "COLOR_BayerBG2BGR";
    bayer["BayerGR"] = "COLOR_BayerGR2BGR";
    bayer["BayerGB"] = "COLOR_BayerGB2BGR";
    m.attr("_BAYER_MAP") = bayer;
    kit::def(m, "_packing_of", &packing_of, py::arg("fmt"), "(mode, bits): 'lsb', 'gvsp' or 'none', from the name's first part.");
    // A reference kept for identity: to_bgr inlines the packing search only while the module still
    // holds this exact function.
    PackingOf = py::object(m.attr("_packing_of")).release();
    kit::pool::def_threads(m);
    kit::def(m, "_unpack", &unpack, py::arg("data"), py::arg("bits"), py::arg("mode"), py::arg("count"),
             "`count` new uint16 samples from a packed uint8 payload.");
    kit::def(m, "_bit_shift", &bit_shift, py::arg("fmt"), "Low bits to drop to reach 8 bits: the last run of digits - 8, in 0..8.");
    kit::def(m, "_is_timeout", &is_timeout, py::arg("exc"), "Whether a fetch error is a time-out rather than a failure.");
    kit::def(m, "_safe_info", &safe_info, py::arg("obj"), py::arg("name"),
             "The attribute `name` of a GenTL object, or None when reading it raises.");
    kit::def(m, "_is_writable", &is_writable, py::arg("node"),
             "Whether the node accepts writes now; True when that cannot be told.");
    py::class_<EventScope>(m, "_EventScope")
        .def("__enter__", &EventScope::enter)
        .def("__exit__", &EventScope::exit);
    // A fresh scope for each call, so each acquirer creation has its own records.
    kit::def(m, "_tolerate_unsupported_module_events", [] { return EventScope(); });
    kit::def(m, "_open_acquirer", &open_acquirer, py::arg("h"), py::arg("index"),
             "(acquirer, privilege): the device at `index`, opened with the strongest privilege it grants.");
    // Listing, building, opening and closing hold objects across calls of
    // Python code: the exit hook waits for those in flight (frames have
    // their own exit path, _close_at_exit).
    kit::def(m, "enumerate_devices", &enumerate_devices, py::arg("cti_path") = py::none(),
             "{devices, available, reason}: the GenICam devices the installed producers see, none opened.");

    // Subclasses the trigger-coupled camera base.
    kit::PyClass cls(m, "Gentlgrab", {base.attr("TriggerCoupledCamera")}, CLASS_DOC);
    Gentlgrab = cls.type();
    // The private methods are called through self.attr elsewhere, so an override on a subclass or
    // instance is used.
    cls.def("__init__", &init, py::arg("params") = py::none())
        .def("open", &open_camera)
        .def("_select_device", &select_device, py::arg("devices"))
        .def("_node_map", &node_map)
        .def("_set_node", &set_node, py::arg("name"), py::arg("value"), py::kw_only(), py::arg("required") = false)
        .def("_execute_node", &execute_node, py::arg("name"))
        .def("_enable_manual_control", &enable_manual_control, py::arg("target"))
        .def("_apply_features", &apply_features)
        .def("_select_trigger_selector", &select_trigger_selector)
        .def("_apply_trigger_mode", &apply_trigger_mode)
        .def("set_trigger_mode", &set_trigger_mode, py::arg("mode"))
        .def("close", &close_camera)
        .def("_receive", &receive, py::arg("timeout_s"))
        .def("_node_pixel_format", &node_pixel_format)
        .def("_to_bgr", &to_bgr, py::arg("comp"), py::arg("node_fmt") = py::none())
        .def("_close_at_exit", &close_at_exit);
}

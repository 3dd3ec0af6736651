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

#include <mutex>

namespace {

constexpr const char* MODULE = "oxbel.io.camera.gentlgrab";

const kit::Logger log("oxbel.camera.harvester");

py::handle Gentlgrab;

constexpr const char* EXTRA_MISSING = "the GenICam extra is not installed. Run: pip install \"oxbel[genicam]\"";

py::object mod(const char* name) { return kit::attr(MODULE, name); }

// CameraError(message) with `cause` as __cause__; the message stays Python text.
[[noreturn]] void fail(py::handle message, py::handle cause = py::handle()) {
    py::object type = mod("CameraError");
    py::object error = type(message);
    if (cause) {
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void fail(const char* message) { fail(py::str(message)); }

bool is_camera_error(const py::error_already_set& error) { return error.matches(mod("CameraError")); }

py::object text(py::handle value) { return py::str(value); }

// `with cm: fn()`, exactly as the statement runs it.
template <class F>
void with_context(py::object cm, F&& fn) {
    py::object type = py::type::of(cm);
    py::object exit = type.attr("__exit__");
    type.attr("__enter__")(cm);
    auto leave = [&](py::error_already_set& error) {
        py::object value = kit::exception_of(error);
        if (py::bool_(exit(cm, py::type::of(value), value, value.attr("__traceback__")))) return;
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
    exit(cm, py::none(), py::none(), py::none());
}

// Looks `name` up on the node map; only a missing attribute means "no such
// node" (a null result). Any other failure of the lookup reaches the caller.
py::object lookup(py::handle node_map, py::handle name) {
    PyObject* found = PyObject_GetAttr(node_map.ptr(), name.ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::object();
    }
    throw py::error_already_set();
}

py::object lookup(py::handle node_map, const char* name) { return lookup(node_map, py::str(name)); }

// One process-wide lock per process-wide swap; taken without holding the GIL
// while another thread holds it.
void lock_released(std::recursive_mutex& m) {
    if (m.try_lock()) return;
    kit::GilRelease released;
    m.lock();
}

// ------------------------------------------------------------ module helpers

py::object safe_info(py::handle obj, py::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

bool is_writable(py::handle node) {
    bool writable = true;
    kit::catching(
        [&] {
            py::object modes = kit::attr("genicam.genapi", "EAccessMode");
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

class EventScope {
public:
    py::object enter() {
        lock_released(event_swap_lock);
        locked_ = true;
        try {
            py::object gentl = kit::import("genicam.gentl");
            py::object invalid = gentl.attr("InvalidParameterException");
            py::object not_implemented = gentl.attr("NotImplementedException");
            for (const char* name : {"System", "Interface", "Device", "DataStream"}) {
                py::object cls = gentl.attr(name);
                py::object own = cls.attr("__dict__");
                Kept kept{cls, py::object(), cls.attr("register_event")};
                if (own.contains("register_event")) kept.raw = own["register_event"];
                kept_.push_back(kept);
            }
            for (Kept& kept : kept_) {
                py::object original = kept.bound;
                py::cpp_function wrapper(
                    [original, invalid, not_implemented](py::object module, py::object event_type) -> py::object {
                        try {
                            return original(module, event_type);
                        } catch (py::error_already_set& error) {
                            if (!error.matches(invalid)) throw;
                            py::object caught = kit::exception_of(error);
                            py::object replaced = not_implemented(py::str(caught));
                            PyException_SetCause(replaced.ptr(), caught.inc_ref().ptr());
                            PyException_SetContext(replaced.ptr(), caught.inc_ref().ptr());
                            PyErr_SetObject(not_implemented.ptr(), replaced.ptr());
                            throw py::error_already_set();
                        }
                    },
                    py::name("register_event"), py::arg("self"), py::arg("event_type"));
                PyObject* method = PyInstanceMethod_New(wrapper.ptr());
                if (!method) throw py::error_already_set();
                py::setattr(kept.cls, "register_event", py::reinterpret_steal<py::object>(method));
                kept.installed = true;
            }
        } catch (...) {
            restore();
            throw;
        }
        return py::none();
    }

    bool exit(py::object, py::object, py::object) {
        restore();
        return false;
    }

private:
    struct Kept {
        py::object cls;
        py::object raw;    // the class's own entry, or null when inherited
        py::object bound;  // what reading it from the class gives
        bool installed = false;
    };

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

py::tuple open_acquirer(py::object h, py::object index) {
    py::object key = kit::attr("harvesters.core", "ParameterKey").attr("DEVICE_OWNERSHIP_PRIVILEGE");
    py::object parameter_set = kit::attr("harvesters.core", "ParameterSet");
    py::object last = py::none();
    py::object privileges = mod("_PRIVILEGES");
    for (py::handle name : privileges) {
        py::dict mapping;
        mapping[key] = name;
        py::object config = parameter_set(mapping);
        py::object ia;
        try {
            with_context(mod("_tolerate_unsupported_module_events")(),
                         [&] { ia = h.attr("create")(index, py::arg("config") = config); });
            return py::make_tuple(ia, name);
        } catch (py::error_already_set& error) {
            if (!kit::is_ordinary(error)) throw;
            last = kit::exception_of(error);
            py::object class_name = py::type::of(last).attr("__name__");
            bool refused = py::str(class_name).attr("__contains__")("AccessDenied").cast<bool>() ||
                           py::str(last).attr("__contains__")("not allowed").cast<bool>();
            if (!refused) throw;
        }
    }
    py::object message = py::str("카메라를 열 수 없습니다(권한 ") + py::repr(py::list(privileges)) +
                         py::str(" 모두 거부): ") + text(last) +
                         py::str(" — 벤더 뷰어나 다른 프로그램이 카메라를 잡고 있는지 확인하세요.");
    fail(message, last.is_none() ? py::handle() : py::handle(last));
}

py::dict enumerate_devices(py::object cti_path) {
    py::dict result;
    result["devices"] = py::list();
    result["available"] = false;
    result["reason"] = py::none();

    py::object harvester_class;
    try {
        harvester_class = kit::attr("harvesters.core", "Harvester");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        result["reason"] = EXTRA_MISSING;
        return result;
    }
    py::object producers = mod("discover_producers")(cti_path);
    if (!py::bool_(producers)) {
        result["reason"] = "no GenTL producer (.cti) found - install the camera vendor SDK";
        return result;
    }
    py::object h = harvester_class();
    try {
        kit::catching(
            [&] {
                with_context(mod("quiet_gentl_chatter")(), [&] {
                    for (py::handle record : producers) {
                        py::object path = record["path"];
                        kit::catching(
                            [&] {
                                h.attr("add_file")(path, py::arg("check_existence") = true,
                                                   py::arg("check_validity") = true);
                            },
                            [&](py::error_already_set& error) {
                                log.log_exc(kit::DEBUG, error, "프로듀서 등록 실패(열거): %s", path);
                            });
                    }
                    h.attr("update")();
                });
                result["available"] = true;
                py::object safe = mod("_safe_info");
                py::list devices;
                long long counter = 0;
                for (py::handle info : h.attr("device_info_list")) {
                    py::dict record;
                    record["index"] = counter++;
                    for (const char* key : {"vendor", "model", "serial_number", "tl_type", "display_name"})
                        record[key] = safe(info, key);
                    devices.append(record);
                }
                result["devices"] = devices;
                if (py::len(devices) == 0)
                    result["reason"] = "producers loaded but no camera detected - check power, cabling and subnet";
            },
            [&](py::error_already_set& error) {
                result["reason"] = py::str("device enumeration failed: ") + text(kit::exception_of(error));
            });
    } catch (...) {
        kit::quietly([&] { h.attr("reset")(); });
        throw;
    }
    kit::quietly([&] { h.attr("reset")(); });
    return result;
}

// ------------------------------------------------------------------ driver

py::object params_get(py::handle self, const char* key, py::object fallback = py::none()) {
    return self.attr("params").attr("get")(key, fallback);
}

void init(py::object self, py::object params) {
    kit::super(Gentlgrab, self).attr("__init__")(params);
    self.attr("_harvester") = py::none();
    self.attr("_ia") = py::none();
    self.attr("_trigger_mode") = mod("TriggerMode").attr("CONTINUOUS");
    self.attr("_device_info") = py::dict();
    self.attr("_privilege") = py::none();
    self.attr("_fetch_lock") = kit::attr("threading", "Lock")();
}

py::object node_map(py::object self) {
    py::object ia = self.attr("_ia");
    if (ia.is_none()) fail("Gentlgrab: call open() first");
    return ia.attr("remote_device").attr("node_map");
}

// The record's attribute as text; a missing one reads as "" (or `missing`),
// one that raises on access ends the selection.
py::object attr_text(py::handle record, const char* name, const char* missing = "") {
    py::object value = lookup(record, name);
    return value ? text(value) : py::str(missing);
}

py::object select_device(py::object self, py::object devices) {
    py::object serial = params_get(self, "serial");
    py::object model = params_get(self, "model");
    py::object vendor = params_get(self, "vendor");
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
        if (ok && by_model) ok = attr_text(record, "model").attr("lower")().contains(model_text);
        if (ok && by_vendor) ok = attr_text(record, "vendor").attr("lower")().contains(vendor_text);
        if (ok) matches.append(position);
        ++position;
    }
    if (py::len(matches) == 0) {
        py::list candidates;
        for (const py::object& record : records) {
            candidates.append(attr_text(record, "vendor", "?") + py::str("/") + attr_text(record, "model", "?") +
                              py::str("(sn=") + attr_text(record, "serial_number", "?") + py::str(")"));
        }
        fail(py::str("no camera matched. devices found: ") + py::repr(candidates));
    }
    py::object index = py::int_(params_get(self, "index", py::int_(0)));
    py::int_ count(py::len(matches));
    if (py::bool_(index.attr("__ge__")(count))) {
        fail(py::str("index=") + text(index) + py::str(" was requested but only ") + text(count) +
             py::str(" device(s) matched"));
    }
    py::object chosen = matches[index];  // a negative index counts from the end
    py::object record = records[static_cast<size_t>(chosen.cast<long long>())];
    py::object safe = mod("_safe_info");
    py::dict info;
    for (const char* key : {"vendor", "model", "serial_number", "tl_type"}) info[key] = safe(record, key);
    self.attr("_device_info") = info;
    return chosen;
}

bool set_node(py::object self, py::object name, py::object value, py::object required_obj) {
    bool required = py::bool_(required_obj);
    py::object nm = self.attr("_node_map")();
    py::object node = lookup(nm, name);
    if (!node) {
        if (required) fail(py::str("GenICam node not found: ") + text(name));
        return false;
    }
    bool ok = true;
    kit::catching([&] { py::setattr(node, "value", value); },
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

bool execute_node(py::object self, py::object name) {
    py::object nm = self.attr("_node_map")();
    py::object node = lookup(nm, name);
    if (!node) {
        log.warning("no such command node: %s", name);
        return false;
    }
    py::object execute = lookup(node, "execute");
    // Not a command node: writing true is only a fallback. A real command is
    // always executed, since assigning to TriggerSoftware succeeds on some
    // cameras without any frame being triggered.
    if (!execute) return py::bool_(self.attr("_set_node")(name, true));
    bool ok = true;
    kit::catching([&] { execute(); },
                  [&](py::error_already_set& error) {
                      log.warning("command execution failed %s: %s", name, kit::exception_of(error));
                      ok = false;
                  });
    return ok;
}

void enable_manual_control(py::object self, py::object target) {
    py::object nm = self.attr("_node_map")();
    py::object prerequisites = mod("_PREREQUISITES").attr("get")(target, py::tuple());
    for (py::handle pair : prerequisites) {
        py::object name = pair[py::int_(0)];
        if (!lookup(nm, name)) continue;
        self.attr("_set_node")(name, pair[py::int_(1)]);
    }
}

void apply_features(py::object self) {
    py::object params = self.attr("params");
    for (py::handle row : mod("_CONVENIENCE_NODES").attr("items")()) {
        py::object key = row[py::int_(0)];
        py::object candidates = row[py::int_(1)];
        // Presence decides, not the value.
        if (!params.contains(key)) continue;
        py::object value = params[key];
        for (py::handle candidate : candidates) self.attr("_enable_manual_control")(candidate);
        bool applied = false;
        for (py::handle candidate : candidates) {
            if (py::bool_(self.attr("_set_node")(candidate, value))) {
                applied = true;
                break;
            }
        }
        if (!applied) {
            log.warning("'%s' 를 적용할 노드를 못 찾음(후보 %s). 이 카메라의 실제 노드명을 params.features 에 직접 지정하세요.",
                        key, py::list(candidates));
        }
    }
    py::object features = params.attr("get")("features");
    if (!py::bool_(features)) return;
    for (py::handle item : features.attr("items")()) {
        self.attr("_set_node")(item[py::int_(0)], item[py::int_(1)], py::arg("required") = true);
    }
}

void select_trigger_selector(py::object self) {
    py::object nm = self.attr("_node_map")();
    py::object node = lookup(nm, "TriggerSelector");
    if (!node) return;
    if (!py::bool_(mod("_is_writable")(node))) return;
    py::list offered;
    kit::catching(
        [&] {
            py::list read(node.attr("symbolics"));
            offered = read;
        },
        [&](py::error_already_set&) { offered = py::list(); });
    py::object candidates = mod("_TRIGGER_SELECTORS");
    bool some_offered = py::len(offered) > 0;
    for (py::handle candidate : candidates) {
        if (some_offered && !offered.contains(candidate)) continue;
        if (py::bool_(self.attr("_set_node")("TriggerSelector", candidate))) return;
    }
    log.warning("TriggerSelector 후보 %s 를 모두 적용하지 못했습니다(이 카메라 지원=%s). params.features 로 직접 지정하세요.",
                py::list(candidates), offered);
}

void apply_trigger_mode(py::object self) {
    py::object mode = self.attr("_trigger_mode");
    py::object modes = mod("TriggerMode");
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
    self.attr("_set_node")("TriggerSource", text(params_get(self, "trigger_line", py::str("Line0"))));
    self.attr("_set_node")("TriggerActivation", text(params_get(self, "trigger_activation", py::str("RisingEdge"))));
}

void set_trigger_mode(py::object self, py::object mode) {
    self.attr("_trigger_mode") = mode;
    if (py::bool_(self.attr("_opened"))) self.attr("_apply_trigger_mode")();
}

void close_camera(py::object self) {
    py::object ia = self.attr("_ia");
    if (!ia.is_none()) {
        for (const char* operation : {"stop", "destroy"}) {
            kit::catching([&] { ia.attr(operation)(); },
                          [&](py::error_already_set& error) {
                              log.log_exc(kit::DEBUG, error, "ImageAcquirer.%s 실패(무시)", operation);
                          });
        }
        self.attr("_ia") = py::none();
    }
    py::object h = self.attr("_harvester");
    if (!h.is_none()) {
        kit::catching([&] { h.attr("reset")(); },
                      [&](py::error_already_set& error) { log.log_exc(kit::DEBUG, error, "Harvester.reset 실패(무시)"); });
        self.attr("_harvester") = py::none();
    }
    self.attr("_pending") = py::none();
    self.attr("_opened") = false;
}

// A CameraError passes as it is; any other ordinary error gets `prefix`.
[[noreturn]] void rethrow_prefixed(py::error_already_set& error, const char* prefix) {
    if (!kit::is_ordinary(error) || is_camera_error(error)) throw error;
    py::object cause = kit::exception_of(error);
    fail(py::str(prefix) + text(cause), cause);
}

void open_camera(py::object self) {
    // An open driver still holds its device: release it first, or the new
    // open gets a weaker privilege or no device at all.
    if (py::bool_(self.attr("_opened")) || !self.attr("_ia").is_none() || !self.attr("_harvester").is_none())
        self.attr("close")();

    py::object harvester_class;
    try {
        harvester_class = kit::attr("harvesters.core", "Harvester");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        fail(py::str(std::string(EXTRA_MISSING) +
                     " (to work without a camera, set camera.driver to file or hotdir)"),
             kit::exception_of(error));
    }
    py::object producers = mod("discover_producers")(params_get(self, "cti_path"));
    if (!py::bool_(producers)) {
        fail("no GenTL producer (.cti) found. Install the camera vendor SDK (runtime), or point "
             "camera.params.cti_path at it. Diagnose: GET /io/cameras");
    }
    py::object h = harvester_class();
    long long loaded = 0;
    try {
        with_context(mod("quiet_gentl_chatter")(), [&] {
            for (py::handle record : producers) {
                py::object path = record["path"];
                kit::catching(
                    [&] {
                        h.attr("add_file")(path, py::arg("check_existence") = true, py::arg("check_validity") = true);
                        ++loaded;
                    },
                    [&](py::error_already_set& error) {
                        log.warning("producer registration failed (skipped) %s: %s", path, kit::exception_of(error));
                    });
            }
            if (loaded > 0) h.attr("update")();
        });
    } catch (...) {
        // The consumer is nobody's yet: release it before the error goes on.
        kit::quietly([&] { h.attr("reset")(); });
        throw;
    }
    if (loaded == 0) {
        kit::quietly([&] { h.attr("reset")(); });
        fail(py::str("none of the ") + text(py::int_(py::len(producers))) + py::str(" producers could be opened (32/64-bit mismatch?)"));
    }
    py::object devices = h.attr("device_info_list");
    if (py::len(devices) == 0) {
        kit::quietly([&] { h.attr("reset")(); });
        fail(text(py::int_(loaded)) + py::str(" producer(s) loaded but no device was found. Check camera power and "
                                              "cabling; for GigE check that it is on the same subnet."));
    }

    try {
        py::object index = self.attr("_select_device")(devices);
        py::object pair = mod("_open_acquirer")(h, index);
        self.attr("_ia") = pair[py::int_(0)];
        self.attr("_privilege") = pair[py::int_(1)];
        py::object privilege = self.attr("_privilege");
        if (!kit::equal(privilege, py::str("exclusive"))) {
            log.warning("camera opened with '%s' access (exclusive was refused) - another program (a vendor viewer?) "
                        "is holding it. Settings will not apply, so speed and results may be wrong. Close that program.",
                        privilege);
        }
    } catch (py::error_already_set& error) {
        kit::quietly([&] { h.attr("reset")(); });
        rethrow_prefixed(error, "failed to open the camera: ");
    }
    self.attr("_harvester") = h;

    py::object applied_mode;
    try {
        py::object ia = self.attr("_ia");
        ia.attr("num_buffers") = py::int_(params_get(self, "num_buffers", py::int_(4)));
        self.attr("_apply_features")();
        applied_mode = self.attr("_trigger_mode");
        self.attr("_apply_trigger_mode")();
        ia.attr("start")();
    } catch (py::error_already_set& error) {
        self.attr("close")();
        rethrow_prefixed(error, "failed to initialise the camera: ");
    }
    self.attr("_opened") = true;
    // A mode set while the set-up ran was only stored: write it now.
    if (!kit::equal(self.attr("_trigger_mode"), applied_mode)) self.attr("_apply_trigger_mode")();
    log.info("Gentlgrab connected: %s", self.attr("_device_info"));
}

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
)";

}  // namespace

PYBIND11_MODULE(gentlgrab, m) {
    m.doc() = "GenICam/GenTL camera driver: device listing and choice, nodes, trigger modes, frames.";
    m.attr("np") = kit::import("numpy");
    py::object base = kit::import("oxbel.io.camera.base");
    m.attr("CameraError") = base.attr("CameraError");
    m.attr("TriggerCoupledCamera") = base.attr("TriggerCoupledCamera");
    m.attr("TriggerMode") = base.attr("TriggerMode");
    m.attr("discover_producers") = kit::attr("oxbel.io.camera.ctiscan", "discover_producers");
    m.attr("quiet_gentl_chatter") = kit::attr("oxbel.io.camera.mutestd", "quiet_gentl_chatter");

    py::object any = kit::attr("typing", "Any");
    py::object meta = kit::attr("builtins", "dict").attr("__class_getitem__")(py::make_tuple(kit::attr("builtins", "str"), any));
    m.attr("Frame") = kit::attr("builtins", "tuple").attr("__class_getitem__")(
        py::make_tuple(kit::attr("numpy", "ndarray"), meta));

    m.attr("_PRIVILEGES") = py::make_tuple("exclusive", "control", "read_only");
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
    m.attr("_TRIGGER_SELECTORS") = py::make_tuple("FrameStart", "ExposureStart", "AcquisitionStart", "ExposureActive");

    m.def("_safe_info", &safe_info, py::arg("obj"), py::arg("name"),
          "The attribute `name` of a GenTL object, or None when reading it raises.");
    m.def("_is_writable", &is_writable, py::arg("node"),
          "Whether the node accepts writes now; True when that cannot be told.");
    py::class_<EventScope>(m, "_EventScope")
        .def("__enter__", &EventScope::enter)
        .def("__exit__", &EventScope::exit);
    m.def("_tolerate_unsupported_module_events", [] { return EventScope(); });
    m.def("_open_acquirer", &open_acquirer, py::arg("h"), py::arg("index"),
          "(acquirer, privilege): the device at `index`, opened with the strongest privilege it grants.");
    m.def("enumerate_devices", &enumerate_devices, py::arg("cti_path") = py::none(),
          "{devices, available, reason}: the GenICam devices the installed producers see, none opened.");

    kit::PyClass cls(m, "Gentlgrab", {base.attr("TriggerCoupledCamera")}, CLASS_DOC);
    Gentlgrab = cls.type();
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
        .def("close", &close_camera);
}

// The camera diagnosis: walks a camera set-up step by step (GenICam
// package, producers, devices, connection, feature nodes, a test frame) and
// reports the first blocked step with what to do next. On site many causes
// look like one empty camera list; the report tells them apart.
//
// Nothing of the GenICam packages, the producer discovery or the driver is
// loaded with the module: each is imported when its step runs, so the
// diagnosis itself works, and reports what is missing, on any PC.
#include "kit/kit.hpp"

namespace {

// The module's own import name; `own` reads the `_step`, `_finish` and other helpers through it,
// so each call reaches whatever is registered under that name on the module at the time.
constexpr const char* MODULE = "oxbel.io.camera.diagnose";

// Used only to record, at DEBUG level, a close that failed after the diagnosis had opened the
// camera.
const kit::Logger log("oxbel.camera.diagnose");

// Shared by both capture failures that mean "no frame": a CameraError raised by grab and a grab
// that returns None.
constexpr const char* NO_FRAME_HINT =
    "Connected, but no frame arrives. Check whether trigger mode is on, and whether exposure and lighting are "
    "sufficient.";

const kit::Own own(MODULE);

// str(value) as a Python object, so detail strings can be built with the `+` of Python str.
py::object text(py::handle value) { return py::str(value); }

// The diagnosis route runs on a server worker thread, and what the steps
// call (the camera's own operations, the GenICam packages' first import, the
// producer discovery) runs Python code and waits in libraries: the exiting
// interpreter may stop the thread inside any of them, so each goes through
// the exit-safe path.
template <class... Args>
py::object blocking(py::handle callable, Args&&... args) {
    // Forwards every argument unchanged to kit::call_blocking; the shorter name keeps the step
    // code readable.
    return kit::call_blocking(callable, std::forward<Args>(args)...);
}

// The class name of an exception object, used for detail lines of the form "TypeError: message"
// when the error is not a CameraError.
py::object type_name(py::handle error) { return py::type::of(error).attr("__name__"); }

// Builds the record {step, ok, detail, hint, data} that every step appends. Through `_step` the
// defaults are detail "", hint "" and data None. A data value that is not a dict, or is an empty
// dict, is replaced by a fresh empty dict, so `data` is a dict in every record.
py::dict make_step(py::object name, py::object ok, py::object detail, py::object hint, py::object data) {
    py::dict record;
    record["step"] = name;
    record["ok"] = ok;
    record["detail"] = detail;
    record["hint"] = hint;
    // A new dict each time: two records never share their data.
    record["data"] = (PyDict_Check(data.ptr()) && py::bool_(data)) ? data : py::dict();
    return record;
}

// Turns the step list into the report. The first record whose ok is false is the blocked step:
// blocked_at and hint come from it and ok is False. With no failing record, including an empty
// list, ok is True, blocked_at None and hint "".
py::dict finish(py::object driver, py::object steps) {
    py::object blocked = py::none();
    for (py::handle record : steps) {
        if (!py::bool_(record["ok"])) {
            blocked = py::reinterpret_borrow<py::object>(record);
            break;
        }
    }
    py::dict report;
    report["driver"] = driver;
    report["ok"] = py::bool_(blocked.is_none());
    report["steps"] = steps;
    report["blocked_at"] = blocked.is_none() ? py::object(py::none()) : py::object(blocked["step"]);
    report["hint"] = blocked.is_none() ? py::object(py::str("")) : py::object(blocked["hint"]);
    return report;
}

// The GenICam-only gates, run in this order: harvesters importable, at least one producer, at
// least one device. The function returns as soon as one fails, so a failing step is always the
// last record, which is what `diagnose` checks before deciding whether to open the camera.
py::list diagnose_gentl(py::object cam_cfg) {
    // Looked up when the step runs, not at module load, so ctiscan and gentlgrab are imported only
    // for a harvester diagnosis.
    py::object producer_summary = kit::attr("oxbel.io.camera.ctiscan", "producer_summary");
    py::object discover_producers = kit::attr("oxbel.io.camera.ctiscan", "discover_producers");
    py::object enumerate_devices = kit::attr("oxbel.io.camera.gentlgrab", "enumerate_devices");
    py::object step = own("_step");

    // A missing, None or empty params falls back to {}; a cti_path of None then lets discovery
    // search the registration variable and vendor folders.
    py::object params = cam_cfg.attr("get")("params");
    if (!py::bool_(params)) params = py::dict();
    py::object cti_path = params.attr("get")("cti_path");

    py::list steps;
    bool installed = true;
    try {
        // Only the harvesters import is tried here. Only ImportError counts as "not installed";
        // any other error raised by the import propagates out of the diagnosis.
        PyObject* found = kit::exit_safe([] { return PyImport_ImportModule("harvesters"); });
        if (!found) throw py::error_already_set();
        Py_DECREF(found);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        installed = false;
    }
    if (!installed) {
        // With harvesters missing none of the later steps can run, so this single failed record is
        // the whole GenTL part of the report.
        steps.append(step("dependency", false, "harvesters is not installed", "Run `pip install \"oxbel[genicam]\"`."));
        return steps;
    }
    steps.append(step("dependency", true, "harvesters is installed"));

    // The summary is kept only for its known_vendors and genicam_env, which the failed producer
    // step reports; the producer count comes from the separate discovery call below.
    py::object summary = blocking(producer_summary, cti_path);
    py::object producers = blocking(discover_producers, cti_path);
    py::ssize_t found = py::len(producers);
    // Zero producers ends the chain: enumeration without a producer cannot find a device.
    if (found == 0) {
        py::dict data;
        data["known_vendors"] = summary["known_vendors"];
        data["env"] = summary["genicam_env"];
        steps.append(step("producer", false, "no GenTL producer (.cti) found",
                          "Install the camera vendor SDK (runtime). If it is still not found, add the folder holding "
                          "the .cti to GENICAM_GENTL64_PATH, or point cti_path at it.",
                          data));
        return steps;
    }
    py::dict producer_data;
    producer_data["producers"] = producers;
    // Detail reads e.g. "2 found"; the data carries the producer records {vendor, path} so the
    // report shows which files were found.
    steps.append(step("producer", true, text(py::int_(found)) + py::str(" found"), "", producer_data));

    // enumerate_devices opens no camera; it returns {devices, available, reason}. A devices value
    // of None is treated as an empty list.
    py::object listing = blocking(enumerate_devices, cti_path);
    py::object devices = listing.attr("get")("devices");
    if (!py::bool_(devices)) devices = py::list();
    py::ssize_t detected = py::len(devices);
    if (detected == 0) {
        // The enumeration's own reason (missing package, no producer, failed listing, or none
        // seen) is preferred; the generic text is used only when reason is empty.
        py::object reason = listing.attr("get")("reason");
        steps.append(step("enumeration", false, py::bool_(reason) ? reason : py::str("no camera found"),
                          "(1) power and cabling (GigE: link LED, PoE supply) (2) same subnet (3) firewall (4) **a "
                          "vendor GenTL producer often opens only that vendor's cameras** - install the SDK of the "
                          "camera you actually have."));
        return steps;
    }
    py::dict device_data;
    device_data["devices"] = devices;
    // Detail reads e.g. "1 detected"; the device records carry index, vendor, model, serial
    // number, transport type and display name.
    steps.append(step("enumeration", true, text(py::int_(detected)) + py::str(" detected"), "", device_data));
    return steps;
}

// A copy of the camera's `_device_info` when it is a dict, so the report cannot change the
// driver's own record; any camera without one, or with a non-dict, gives {}.
py::dict device_data(py::object camera) {
    py::object info = kit::attr_or(camera, "_device_info", py::none());
    if (PyDict_Check(info.ptr())) {
        PyObject* copy = PyDict_Copy(info.ptr());
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    }
    return py::dict();
}

// Returns None, and so no "features" record, when the camera has no `_node_map` or calling it
// raises, as for a camera that is not open or not GenICam. When it returns a step, that step is
// always ok: unmapped nodes produce only a hint.
py::object node_step(py::object camera) {
    py::object get_map = kit::attr_or(camera, "_node_map", py::none());
    if (get_map.is_none()) return py::none();
    py::object node_map;
    bool reachable = true;
    kit::catching([&] { node_map = blocking(get_map); }, [&](py::error_already_set&) { reachable = false; });
    if (!reachable) return py::none();

    // The driver's own tables, read when the step runs, so the report checks the same candidate
    // node names the driver will try.
    py::object convenience = kit::attr("oxbel.io.camera.gentlgrab", "_CONVENIENCE_NODES");
    py::object selectors = kit::attr("oxbel.io.camera.gentlgrab", "_TRIGGER_SELECTORS");

    py::dict mapping;
    py::list missing;
    // For each convenience key the first candidate the node map has is reported; e.g. exposure_us
    // maps to ExposureTime, else ExposureTimeAbs, else ExposureTimeRaw, else None and the key
    // joins `missing`.
    for (py::handle row : convenience.attr("items")()) {
        py::object key = row[py::int_(0)];
        py::object chosen = py::none();
        for (py::handle candidate : row[py::int_(1)]) {
            if (!kit::attr_or(node_map, candidate, py::none()).is_none()) {
                chosen = py::reinterpret_borrow<py::object>(candidate);
                break;
            }
        }
        mapping[key] = chosen;
        if (chosen.is_none()) missing.append(key);
    }
    // The selector values this camera offers; an empty list when it has no TriggerSelector or
    // reading its symbolics raises.
    py::object selector = kit::attr_or(node_map, "TriggerSelector", py::none());
    py::list choices;
    if (!selector.is_none()) {
        kit::catching(
            [&] {
                PyObject* entries = kit::exit_safe([&] { return PyObject_GetAttrString(selector.ptr(), "symbolics"); });
                if (!entries) throw py::error_already_set();
                choices = py::list(py::reinterpret_steal<py::object>(entries));
            },
            [&](py::error_already_set&) { choices = py::list(); });
    }
    // Detail counts mapped keys, e.g. 8 keys with 1 missing gives "7/8 convenience parameters
    // mapped".
    py::ssize_t total = py::len(mapping), unmapped = py::len(missing);
    py::object detail = text(py::int_(total - unmapped)) + py::str("/") + text(py::int_(total)) +
                        py::str(" convenience parameters mapped");
    const char* hint =
        unmapped ? "Unmapped entries mean this camera has no such node - name the real node in params.features." : "";
    py::dict data;
    data["mapping"] = mapping;
    data["missing"] = missing;
    data["trigger_selector_choices"] = choices;
    data["trigger_selector_candidates"] = py::list(selectors);
    return own("_step")("features", true, detail, hint, data);
}

// One timed grab. A CameraError gives its own message with NO_FRAME_HINT; any other error
// kit::is_ordinary accepts gives "TypeName: message"; other errors propagate. A frame yields size,
// channels, time, mean brightness and hints.
py::object grab_step(py::object camera) {
    py::object step = own("_step");
    py::object camera_error = kit::attr("oxbel.io.camera.base", "CameraError");
    py::object round = kit::attr("builtins", "round");

    // The clock brackets the whole grab call, so elapsed_ms includes any trigger and the wait for
    // the frame.
    py::object started = kit::attr("time", "perf_counter")();
    py::object image;
    try {
        image = blocking(camera.attr("grab"));
    } catch (py::error_already_set& error) {
        if (!kit::is_ordinary(error)) throw;
        py::object caught = kit::exception_of(error);
        if (error.matches(camera_error)) return step("capture", false, text(caught), NO_FRAME_HINT);
        return step("capture", false, type_name(caught) + py::str(": ") + text(caught), "Check the log.");
    }
    py::object ended = kit::attr("time", "perf_counter")();
    // A trigger-coupled camera gives None when no frame came in time: that
    // is this step's failure, not the diagnosis's.
    if (image.is_none()) return step("capture", false, "no frame arrived within the time-out", NO_FRAME_HINT);

    // Milliseconds rounded to one decimal, e.g. 0.01234 s becomes 12.3.
    py::object elapsed = round((ended - started) * py::float_(1000.0), 1);
    // A 2-D image (height, width) counts as one channel; a 3-D one takes its third dimension as
    // the channel count.
    py::tuple shape(image.attr("shape"));
    py::object height = py::int_(shape[0]);
    py::object width = py::int_(shape[1]);
    py::object channels = py::len(shape) == 3 ? py::int_(shape[2]) : py::int_(1);
    // The mean over every pixel and channel, rounded to one decimal; it decides the dark-image
    // hint below.
    py::object mean = round(py::float_(kit::to_float(blocking(image.attr("mean")))), 1);

    py::dict data;
    data["width"] = width;
    data["height"] = height;
    data["channels"] = channels;
    data["elapsed_ms"] = elapsed;
    data["mean"] = mean;
    py::object hint = py::str("");
    // Only a driver with a callable `_node_pixel_format` reports the pixel format; a None or empty
    // result leaves it out of the data.
    py::object read_format = kit::attr_or(camera, "_node_pixel_format", py::none());
    if (PyCallable_Check(read_format.ptr())) {
        py::object fmt = blocking(read_format);
        if (PyUnicode_Check(fmt.ptr()) && PyUnicode_GET_LENGTH(fmt.ptr()) > 0) {
            data["pixel_format"] = fmt;
            if (fmt.attr("startswith")("Bayer").cast<bool>())
                hint = py::str("Colour camera - **check the channel order with your own eyes**. If red and blue are "
                               "swapped, correct it with params.bayer_cv_code.");
        }
    }
    // A mean under 3.0 adds the dark-image hint after any Bayer hint, separated by a space, so
    // both can show.
    if (kit::to_float(mean) < 3.0) {
        py::str dark("The image is almost black - check the lens cap, aperture and exposure.");
        hint = py::bool_(hint) ? py::object(hint + py::str(" ") + dark) : py::object(dark);
    }
    // Detail reads e.g. "1920x1080 · 12.3ms", the time formatted to one decimal.
    py::object detail = text(width) + py::str("x") + text(height) + py::str(" \u00b7 ") +
                        py::str("{:.1f}").attr("format")(elapsed) + py::str("ms");
    return step("capture", true, detail, hint, data);
}

// Opens the camera and runs connection, features and capture in that order. A failed open yields
// one failed connection record and no close, since nothing was opened. After a successful open the
// camera is closed on every way out, exceptions included.
py::list open_and_grab(py::object camera, py::object driver) {
    py::object step = own("_step");
    py::object camera_error = kit::attr("oxbel.io.camera.base", "CameraError");
    py::list steps;
    try {
        blocking(camera.attr("open"));
    } catch (py::error_already_set& error) {
        if (!kit::is_ordinary(error)) throw;
        py::object caught = kit::exception_of(error);
        if (error.matches(camera_error)) {
            steps.append(step("connection", false, text(caught),
                              "Follow the message above. If a vendor viewer or another program is holding the camera, "
                              "close it first."));
        } else {
            steps.append(step("connection", false, type_name(caught) + py::str(": ") + text(caught),
                              "Unexpected error - check the log."));
        }
        return steps;
    }

    // From here the camera is closed on every way out; a failing close never
    // replaces the result or the error that ended the chain.
    auto close = [&] {
        // A failing close is logged at DEBUG and swallowed, so the returned steps or the
        // propagating error stay what they were.
        kit::catching([&] { blocking(camera.attr("close")); },
                      [&](py::error_already_set& error) {
                          log.log_exc(kit::DEBUG, error, "camera cleanup after diagnosis failed");
                      });
    };
    try {
        // Only drivers that set `_privilege` report it; None, empty or "exclusive" adds nothing.
        // Any other privilege still gives an ok connection step, with the privilege in the detail
        // and the warning as its hint.
        py::object privilege = kit::attr_or(camera, "_privilege", py::none());
        py::object detail = text(driver) + py::str(" opened");
        py::object hint = py::str("");
        if (py::bool_(privilege) && !kit::equal(privilege, py::str("exclusive"))) {
            detail = detail + py::str(" (access privilege '") + text(privilege) + py::str("')");
            hint = py::str("Exclusive access was denied - a vendor viewer (SpinView, pylon Viewer, ...) or another "
                           "program is holding the camera. **Close it.** As it is, exposure, frame rate and trigger "
                           "settings do not take effect, so both performance and verdicts come out wrong.");
        }
        steps.append(step("connection", true, detail, hint, own("_device_data")(camera)));
        // A None from `_node_step` means the camera has no node map, so no features record is
        // added.
        py::object features = own("_node_step")(camera);
        if (!features.is_none()) steps.append(features);
        steps.append(own("_grab_step")(camera));
    } catch (...) {
        close();
        throw;
    }
    close();
    return steps;
}

// The driver defaults to "file". Only the exact string "harvester" runs the GenTL gates first; if
// their last record failed, the report is finished without opening the camera. Every other driver
// goes straight to open and grab.
py::dict diagnose(py::object camera, py::object cam_cfg) {
    py::object driver = cam_cfg.attr("get")("driver", "file");
    py::list steps;
    bool genicam = PyUnicode_Check(driver.ptr()) && kit::equal(driver, py::str("harvester"));
    if (genicam) {
        for (py::handle record : own("_diagnose_gentl")(cam_cfg)) steps.append(record);
        // `_diagnose_gentl` stops at its first failure, so the last record alone tells whether a
        // gate blocked.
        if (py::len(steps) > 0 && !py::bool_(steps[py::len(steps) - 1]["ok"])) return own("_finish")(driver, steps);
    }
    for (py::handle record : own("_diagnose_open_and_grab")(camera, driver)) steps.append(record);
    return own("_finish")(driver, steps);
}

}  // namespace

// The underscore names are registered so that the functions above can reach each other through
// `own`, which reads them from this module.
PYBIND11_MODULE(diagnose, m) {
    m.doc() = "Camera diagnosis: a step-by-step report from the GenICam package to a test frame.";
    kit::def(m, "diagnose", &diagnose, py::arg("camera"), py::arg("cam_cfg"),
             "Opens `camera`, runs the steps that apply to its driver and returns the report "
             "{driver, ok, steps, blocked_at, hint}; the camera is closed again once opened.");
    kit::def(m, "_diagnose_open_and_grab", &open_and_grab, py::arg("camera"), py::arg("driver"));
    kit::def(m, "_diagnose_gentl", &diagnose_gentl, py::arg("cam_cfg"));
    // The defaults of detail, hint and data apply to every `_step` call that omits them, e.g. the
    // passing dependency record.
    kit::def(m, "_step", &make_step, py::arg("name"), py::arg("ok"), py::arg("detail") = "", py::arg("hint") = "",
             py::arg("data") = py::none());
    kit::def(m, "_finish", &finish, py::arg("driver"), py::arg("steps"));
    kit::def(m, "_device_data", &device_data, py::arg("camera"));
    kit::def(m, "_node_step", &node_step, py::arg("camera"));
    kit::def(m, "_grab_step", &grab_step, py::arg("camera"));
}

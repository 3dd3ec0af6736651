// A camera served by OpenCV's video capture: a local device by number (USB
// webcam) or a network stream by address, so sites can reuse their CCTV and
// IP cameras.
//
// OpenCV is imported only where a capture is made or its constants are
// needed, so the module loads on a machine without it.
//
// Stream addresses often carry a login (rtsp://user:password@host/...). The
// capture gets the address as written; every message shows it with the
// password masked, because messages reach operator screens and log files.
#include "kit/kit.hpp"

#include <array>
#include <utility>

namespace {

constexpr const char* MODULE = "oxbel.io.camera.uvcgrab";

py::handle Uvcgrab;

// Backend names and the cv2 constants they select; the order shows in the error message.
constexpr std::array<std::pair<const char*, const char*>, 6> BACKENDS{{
    {"any", "CAP_ANY"},
    {"ffmpeg", "CAP_FFMPEG"},
    {"dshow", "CAP_DSHOW"},
    {"msmf", "CAP_MSMF"},
    {"v4l2", "CAP_V4L2"},
    {"gstreamer", "CAP_GSTREAMER"},
}};

const kit::Name URL("url"), DEVICE_INDEX("device_index"), BACKEND("backend"), BUFFER_SIZE("buffer_size"),
    WIDTH("width"), HEIGHT("height"), OPEN_TIMEOUT_MS("open_timeout_ms"), READ_TIMEOUT_MS("read_timeout_ms");

template <class... Args>
[[noreturn]] void fail(py::handle self, const char* fmt, Args&&... args) {
    kit::raise_for(kit::attr(MODULE, "CameraError"), self, fmt, std::forward<Args>(args)...);
}

py::object shown(py::handle value) { return kit::attr(MODULE, "_masked")(kit::str(value)); }

void init(py::object self, py::object params) {
    kit::super(Uvcgrab, self).attr("__init__")(params);
    self.attr("_cap") = py::none();
    // Reads in progress, and captures closed meanwhile: a capture is released
    // only once no read uses it any more.
    self.attr("_reading") = 0;
    self.attr("_retired") = py::list();
    // One read at a time: a capture read from two threads at once crashes
    // inside OpenCV's decoder (a run's grab beside a hand test's).
    self.attr("_read_lock") = kit::call("threading", "Lock");
}

py::object source(py::object self) {
    py::object url = kit::setting(self, URL, py::none());
    if (py::bool_(url)) return py::str(url);

    py::object value = kit::setting(self, DEVICE_INDEX, py::int_(0));
    if (!PyUnicode_Check(value.ptr())) return py::int_(value);

    py::object stripped = value.attr("strip")();
    if (py::bool_(stripped) && py::bool_(stripped.attr("isdecimal")())) return py::int_(stripped);
    py::object schemes = py::tuple(kit::attr(MODULE, "_URL_SCHEMES"));
    if (py::bool_(value.attr("lower")().attr("startswith")(schemes))) return value;
    fail(self, "unknown source '{}'. Use a device number (0, 1, ...) or an rtsp:// or http:// address.", shown(value));
}

py::object api_preference(py::object self) {
    py::object cv2 = kit::import("cv2");
    py::object key = kit::text_setting(self, BACKEND, py::str("any")).attr("lower")();
    py::list known;
    for (const auto& [backend, constant] : BACKENDS) {
        if (key.equal(py::str(backend))) return cv2.attr(constant);
        known.append(py::str(backend));
    }
    fail(self, "unknown backend='{}'. known: {}", key, known);
}

py::list open_params(py::object self) {
    py::object cv2 = kit::import("cv2");
    py::list result;
    // Presence decides, not the value: a time-out of 0 is handed on.
    if (kit::has_setting(self, OPEN_TIMEOUT_MS)) {
        result.append(cv2.attr("CAP_PROP_OPEN_TIMEOUT_MSEC"));
        result.append(kit::int_setting(self, OPEN_TIMEOUT_MS, py::none()));
    }
    if (kit::has_setting(self, READ_TIMEOUT_MS)) {
        result.append(cv2.attr("CAP_PROP_READ_TIMEOUT_MSEC"));
        result.append(kit::int_setting(self, READ_TIMEOUT_MS, py::none()));
    }
    return result;
}

// Releases a capture that is being discarded; a failure there must not hide
// the error that made us discard it.
void discard(py::object& cap) {
    kit::quietly([&] { cap.attr("release")(); });
    cap = py::none();
}

void open_camera(py::object self) {
    py::object cv2 = kit::import("cv2");
    py::object src = self.attr("_source")();
    py::object api = self.attr("_api_preference")();
    py::object extra = self.attr("_open_params")();
    // A device stays busy while a capture holds it: a USB camera refuses a
    // second one. An open camera lets its capture go before the next.
    if (!self.attr("_cap").is_none()) self.attr("close")();

    // Opening a stream waits on the network: exit-safe.
    py::object make = cv2.attr("VideoCapture");
    py::object cap = py::len(extra) ? kit::call_blocking(make, src, api, extra) : kit::call_blocking(make, src, api);
    if (!py::bool_(cap.attr("isOpened")())) {
        discard(cap);
        const char* kind = PyUnicode_Check(src.ptr()) ? "스트림" : "장치";
        fail(self, "failed to open {} '{}'", kind, shown(src));
    }

    try {
        // One frame of buffer: each grab sees the newest frame, not an old one.
        cap.attr("set")(cv2.attr("CAP_PROP_BUFFERSIZE"), kit::int_setting(self, BUFFER_SIZE, py::int_(1)));
        if (kit::has_setting(self, WIDTH))
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_WIDTH"), kit::int_setting(self, WIDTH, py::none()));
        if (kit::has_setting(self, HEIGHT))
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_HEIGHT"), kit::int_setting(self, HEIGHT, py::none()));
    } catch (py::error_already_set&) {
        discard(cap);
        throw;
    }

    self.attr("_cap") = cap;
    self.attr("_opened") = true;
    // A grab on another thread may be waiting for a frame when the interpreter exits.
    kit::stop_at_exit(self, "close");
}

// The end of one read: the last read out releases the captures closed meanwhile.
void read_done(py::handle self) {
    long long reading = kit::to_int(self.attr("_reading")) - 1;
    self.attr("_reading") = reading;
    if (reading > 0) return;
    py::list retired = self.attr("_retired");
    self.attr("_retired") = py::list();
    for (py::handle cap : retired) kit::quietly([&] { cap.attr("release")(); });
}

py::object grab_frame(py::object self) {
    py::object cap = self.attr("_cap");
    if (!py::bool_(self.attr("_opened")) || cap.is_none()) fail(self, "call open() first");

    self.attr("_reading") = kit::to_int(self.attr("_reading")) + 1;
    py::object result;
    try {
        // A read waits for the device or the stream: exit-safe.
        kit::Held one_reader(self.attr("_read_lock"));
        result = kit::call_blocking(cap.attr("read"));
    } catch (...) {
        read_done(self);
        throw;
    }
    read_done(self);
    py::object ok = result[py::int_(0)];
    py::object frame = result[py::int_(1)];
    if (!py::bool_(ok) || frame.is_none()) fail(self, "frame read failed (device disconnected or stream dropped?)");
    return frame;
}

void close_camera(py::object self) {
    kit::forget_at_exit(self);
    py::object cap = self.attr("_cap");
    self.attr("_cap") = py::none();
    self.attr("_opened") = false;
    if (cap.is_none()) return;
    // A capture released under a read in progress on another thread would
    // crash inside OpenCV: that read releases it when it returns.
    if (kit::to_int(self.attr("_reading")) > 0) {
        self.attr("_retired").attr("append")(cap);
        return;
    }
    cap.attr("release")();
}

}  // namespace

PYBIND11_MODULE(uvcgrab, m) {
    m.doc() = "Capture camera: a local device by number or a network stream by address, through OpenCV.";
    py::object base = kit::import("oxbel.io.camera.base");
    m.attr("CameraDriver") = base.attr("CameraDriver");
    m.attr("CameraError") = base.attr("CameraError");
    m.attr("_URL_SCHEMES") =
        py::make_tuple("rtsp://", "rtsps://", "http://", "https://", "rtmp://", "udp://", "tcp://");
    kit::def(m, "_masked", &kit::masked_url, py::arg("text"), "The text with the login of a stream address hidden.");

    kit::PyClass cls(m, "Uvcgrab", {base.attr("CameraDriver")},
                     "A capture device by number or a network stream by address (params: url, device_index, "
                     "backend, buffer_size, width, height, open_timeout_ms, read_timeout_ms).");
    Uvcgrab = cls.type();
    cls.def("__init__", &init, py::arg("params") = py::none())
        .def("_source", &source)
        .def("_api_preference", &api_preference)
        .def("_open_params", &open_params)
        .def("open", &open_camera)
        .def("grab", &grab_frame)
        .def("close", &close_camera);
}

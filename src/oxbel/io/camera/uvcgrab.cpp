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

#include <algorithm>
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

[[noreturn]] void fail(const std::string& message) {
    kit::raise(kit::attr(MODULE, "CameraError"), "Uvcgrab: " + message);
}

// The text with the password of its user information replaced by "***".
// The user information ends at the last "@" before the first "/" after "://"
// (or after the start of the text, for an address whose scheme was
// mistyped). A password typed with an unencoded "/" puts that "@" further on;
// it is still taken when it comes before any "?" or "#", so that an address
// which fails to open because of its password never shows it.
std::string masked(const std::string& text) {
    std::size_t start = text.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto last_at = [&](std::size_t end) {
        std::size_t at = end <= start ? std::string::npos : text.rfind('@', end - 1);
        return at == std::string::npos || at < start ? std::string::npos : at;
    };
    std::size_t slash = std::min(text.find('/', start), text.size());
    std::size_t at = last_at(slash);
    if (at == std::string::npos) at = last_at(std::min(text.find_first_of("?#", start), text.size()));
    if (at == std::string::npos) return text;
    std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at || colon > slash) return text;
    return text.substr(0, colon + 1) + "***" + text.substr(at);
}

std::string shown(py::handle value) {
    return kit::str(kit::attr(MODULE, "_masked")(kit::str(value)));
}

void init(py::object self, py::object params) {
    kit::super(Uvcgrab, self).attr("__init__")(params);
    self.attr("_cap") = py::none();
}

py::object source(py::object self) {
    py::object params = self.attr("params");
    py::object url = params.attr("get")("url");
    if (kit::truthy(url)) return py::str(url);

    py::object value = params.attr("get")("device_index", 0);
    if (!PyUnicode_Check(value.ptr())) return kit::to_pyint(value);

    py::object stripped = value.attr("strip")();
    if (kit::truthy(stripped) && kit::truthy(stripped.attr("isdecimal")())) return kit::to_pyint(stripped);
    py::object schemes = py::tuple(kit::attr(MODULE, "_URL_SCHEMES"));
    if (kit::truthy(value.attr("lower")().attr("startswith")(schemes))) return value;
    fail("unknown source '" + shown(value) +
         "'. Use a device number (0, 1, ...) or an rtsp:// or http:// address.");
}

py::object api_preference(py::object self) {
    py::object cv2 = kit::import("cv2");
    py::object name = py::str(self.attr("params").attr("get")("backend", "any")).attr("lower")();
    std::string key = kit::str(name);
    std::string known;
    for (const auto& [backend, constant] : BACKENDS) {
        if (key == backend) return cv2.attr(constant);
        known += std::string(known.empty() ? "" : ", ") + "'" + backend + "'";
    }
    fail("unknown backend='" + key + "'. known: [" + known + "]");
}

py::list open_params(py::object self) {
    py::object cv2 = kit::import("cv2");
    py::object params = self.attr("params");
    py::list result;
    // Presence decides, not the value: a time-out of 0 is handed on.
    if (params.contains("open_timeout_ms")) {
        result.append(cv2.attr("CAP_PROP_OPEN_TIMEOUT_MSEC"));
        result.append(kit::to_pyint(params["open_timeout_ms"]));
    }
    if (params.contains("read_timeout_ms")) {
        result.append(cv2.attr("CAP_PROP_READ_TIMEOUT_MSEC"));
        result.append(kit::to_pyint(params["read_timeout_ms"]));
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

    py::object cap = py::len(extra) ? cv2.attr("VideoCapture")(src, api, extra)
                                    : cv2.attr("VideoCapture")(src, api);
    if (!kit::truthy(cap.attr("isOpened")())) {
        discard(cap);
        const char* kind = PyUnicode_Check(src.ptr()) ? "스트림" : "장치";
        fail(std::string("failed to open ") + kind + " '" + shown(src) + "'");
    }

    try {
        py::object params = self.attr("params");
        // One frame of buffer: each grab sees the newest frame, not an old one.
        cap.attr("set")(cv2.attr("CAP_PROP_BUFFERSIZE"), kit::to_pyint(params.attr("get")("buffer_size", 1)));
        if (params.contains("width"))
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_WIDTH"), kit::to_pyint(params["width"]));
        if (params.contains("height"))
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_HEIGHT"), kit::to_pyint(params["height"]));
    } catch (py::error_already_set&) {
        discard(cap);
        throw;
    }

    self.attr("_cap") = cap;
    self.attr("_opened") = true;
}

py::object grab_frame(py::object self) {
    py::object cap = self.attr("_cap");
    if (!kit::truthy(self.attr("_opened")) || cap.is_none()) fail("call open() first");

    py::object result = cap.attr("read")();
    py::object ok = result[py::int_(0)];
    py::object frame = result[py::int_(1)];
    if (!kit::truthy(ok) || frame.is_none()) fail("frame read failed (device disconnected or stream dropped?)");
    return frame;
}

void close_camera(py::object self) {
    py::object cap = self.attr("_cap");
    self.attr("_cap") = py::none();
    self.attr("_opened") = false;
    if (!cap.is_none()) cap.attr("release")();
}

}  // namespace

PYBIND11_MODULE(uvcgrab, m) {
    m.doc() = "Capture camera: a local device by number or a network stream by address, through OpenCV.";
    py::object base = kit::import("oxbel.io.camera.base");
    m.attr("CameraDriver") = base.attr("CameraDriver");
    m.attr("CameraError") = base.attr("CameraError");
    m.attr("_URL_SCHEMES") =
        py::make_tuple("rtsp://", "rtsps://", "http://", "https://", "rtmp://", "udp://", "tcp://");
    m.def("_masked", &masked, py::arg("text"), "The text with the password of a stream address replaced by ***.");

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

// A camera that replays the image files of one folder in name order, one
// image per grab: the whole inspection loop runs without a camera, and a case
// is reproduced from saved images.
//
// The folder is listed once per open; a file that fails to read or decode is
// passed over, so one bad file never stalls the replay.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.io.camera.diskshot";

py::handle Diskshot;

[[noreturn]] void fail(const std::string& message) {
    kit::raise(kit::attr(MODULE, "CameraError"), "Diskshot: " + message);
}

void init(py::object self, py::object params) {
    kit::super(Diskshot, self).attr("__init__")(params);
    self.attr("_files") = py::list();
    self.attr("_idx") = 0;
    // The folder of the last listing, so a grab on an empty list can say which folder it was.
    self.attr("_folder") = py::none();
}

void open_camera(py::object self) {
    py::object params = self.attr("params");
    py::object value = params.attr("get")("path");
    if (!kit::truthy(value)) fail("'path' parameter is required");

    py::object folder = kit::path(value);
    std::string shown = kit::str(folder);
    if (!kit::truthy(folder.attr("is_dir")())) fail("folder not found: " + shown);

    py::object exts = kit::attr(MODULE, "_EXTS");
    py::list selected;
    for (py::handle entry : folder.attr("iterdir")()) {
        // Path.suffix ignores a leading or trailing dot: ".png" has no extension.
        py::object suffix = entry.attr("suffix").attr("lower")();
        if (exts.contains(suffix)) selected.append(entry);
    }
    // Path order is the platform's: code points on POSIX, case-blind on Windows.
    py::object files = kit::attr("builtins", "sorted")(selected);
    self.attr("_files") = files;
    self.attr("_folder") = folder;
    if (py::len(files) == 0) fail("no images in " + shown);

    self.attr("_idx") = 0;
    self.attr("_opened") = true;
}

py::object decode(py::handle file) {
    py::object cv2 = kit::attr(MODULE, "cv2");
    py::object np = kit::attr(MODULE, "np");
    py::object data = file.attr("read_bytes")();
    py::object buffer = np.attr("frombuffer")(data, py::arg("dtype") = np.attr("uint8"));
    return cv2.attr("imdecode")(buffer, cv2.attr("IMREAD_COLOR"));
}

py::object grab_frame(py::object self) {
    if (!kit::truthy(self.attr("_opened"))) fail("call open() first");

    bool loop = kit::truthy(self.attr("params").attr("get")("loop", true));
    py::object files = self.attr("_files");
    py::ssize_t count = py::len(files);
    if (count == 0) {
        // A re-open that found no images leaves the camera open on an empty list.
        py::object folder = self.attr("_folder");
        fail("no images in " + (folder.is_none() ? std::string("the folder") : kit::str(folder)) +
             " (add images and call open() again)");
    }
    long long idx = kit::to_int(self.attr("_idx"));
    if (idx < 0) idx = 0;
    if (idx >= count) {
        if (!loop) fail("ran out of images (loop=False)");
        idx = 0;
    }

    py::object file = files[py::int_(idx)];
    // Advance first: a file that cannot be read or decoded is passed over by the next grab.
    self.attr("_idx") = idx + 1;

    py::object image;
    try {
        image = decode(file);
    } catch (py::error_already_set& error) {
        if (!kit::is_ordinary(error)) throw;
        py::object cause = kit::exception_of(error);
        kit::raise_from(kit::attr(MODULE, "CameraError"),
                        "Diskshot: read failed: " + kit::str(file) + " (" + kit::str(cause) + ")", cause);
    }
    if (image.is_none()) fail("decode failed (corrupt or unsupported format?): " + kit::str(file));
    return image;
}

void close_camera(py::object self) {
    self.attr("_opened") = false;
    self.attr("_files") = py::list();
    self.attr("_idx") = 0;
}

}  // namespace

PYBIND11_MODULE(diskshot, m) {
    m.doc() = "Folder camera: replays the image files of one folder in name order.";
    m.attr("cv2") = kit::import("cv2");
    m.attr("np") = kit::import("numpy");
    py::object base = kit::import("oxbel.io.camera.base");
    m.attr("CameraDriver") = base.attr("CameraDriver");
    m.attr("CameraError") = base.attr("CameraError");
    m.attr("_EXTS") = py::set(py::make_tuple(".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"));

    kit::PyClass cls(m, "Diskshot", {base.attr("CameraDriver")},
                     "Replays a folder of images (params: path, loop) as if a camera had taken them.");
    Diskshot = cls.type();
    cls.def("__init__", &init, py::arg("params") = py::none())
        .def("open", &open_camera)
        .def("grab", &grab_frame)
        .def("close", &close_camera);
}

// A camera that replays the image files of one folder in name order, one
// image per grab: the whole inspection loop runs without a camera, and a case
// is reproduced from saved images.
//
// The folder is listed once per open; a file that fails to read or decode is
// passed over, so one bad file never stalls the replay.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.io.camera.diskshot";
const kit::Name PATH("path"), LOOP("loop");

py::handle Diskshot;

template <class... Args>
[[noreturn]] void fail(py::handle self, const char* fmt, Args&&... args) {
    kit::raise_for(kit::attr(MODULE, "CameraError"), self, fmt, std::forward<Args>(args)...);
}

void init(py::object self, py::object params) {
    kit::super(Diskshot, self).attr("__init__")(params);
    self.attr("_files") = py::list();
    self.attr("_idx") = 0;
    // The folder of the last listing, so a grab on an empty list can say which folder it was.
    self.attr("_folder") = py::none();
}

void open_camera(py::object self) {
    py::object value = kit::setting(self, PATH, py::none());
    if (!py::bool_(value)) fail(self, "'path' parameter is required");

    py::object folder = kit::path(value);
    if (py::bool_(folder.attr("is_file")()))
        fail(self, "path {} is a file, not a folder: give the folder that holds the pictures ({})", folder,
             folder.attr("parent"));
    if (!py::bool_(folder.attr("is_dir")())) fail(self, "folder not found: {}", folder);

    py::object exts = kit::attr(MODULE, "_EXTS");
    py::list selected;
    for (py::handle entry : folder.attr("iterdir")()) {
        // A name that begins with a dot is no picture: a copy's resource fork
        // (._x.png), a sender's temporary.
        if (py::bool_(entry.attr("name").attr("startswith")("."))) continue;
        py::object suffix = entry.attr("suffix").attr("lower")();
        if (kit::contains(exts, suffix)) selected.append(entry);
    }
    // Path order is the platform's: code points on POSIX, case-blind on Windows.
    py::object files = kit::attr("builtins", "sorted")(selected);
    self.attr("_files") = files;
    self.attr("_folder") = folder;
    if (py::len(files) == 0) fail(self, "no images in {}", folder);

    self.attr("_idx") = 0;
    self.attr("_opened") = true;
    // A grab on another thread may be inside a read when the interpreter exits.
    kit::stop_at_exit(self, "close");
}

// The read and the decode wait on the disk and on OpenCV: exit-safe. A
// picture over the site's bound is refused from its header (ValueError).
py::object decode(py::handle file) {
    py::object data = kit::call_blocking(file.attr("read_bytes"));
    return kit::call_blocking(kit::attr("oxbel.utils.imaging", "decode_bounded"), data);
}

py::object grab_frame(py::object self) {
    if (!py::bool_(self.attr("_opened"))) fail(self, "call open() first");

    bool loop = kit::flag_setting(self, LOOP, py::bool_(true));
    py::object files = self.attr("_files");
    py::ssize_t count = py::len(files);
    if (count == 0) {
        // A re-open that found no images leaves the camera open on an empty list.
        py::object folder = self.attr("_folder");
        fail(self, "no images in {} (add images and call open() again)",
             folder.is_none() ? py::object(py::str("the folder")) : folder);
    }
    long long idx = kit::to_int(self.attr("_idx"));
    if (idx < 0) idx = 0;
    if (idx >= count) {
        // Not a lost camera: a reopen would replay the folder, and each picture would be judged again.
        if (!loop) kit::raise_for(kit::attr(MODULE, "CameraExhausted"), self, "ran out of images (loop=False)");
        idx = 0;
    }

    py::object file = files[py::int_(idx)];
    // Advance first: a file that cannot be read or decoded is passed over by the next grab.
    self.attr("_idx") = idx + 1;

    // A picture that does not decode is that picture's fault, not a lost camera's: reopened, the folder
    // would start over, judging its first pictures again and never reaching those after this one.
    py::object unreadable = kit::attr(MODULE, "FrameUnreadable");
    py::object image;
    try {
        image = decode(file);
    } catch (py::error_already_set& error) {
        if (!kit::is_ordinary(error)) throw;
        py::object cause = kit::exception_of(error);
        if (error.matches(PyExc_ValueError)) kit::raise_for(unreadable, self, "{}: {}", file, cause);
        kit::raise_for_from(kit::attr(MODULE, "CameraError"), self, cause, "read failed: {} ({})", file, cause);
    }
    if (image.is_none()) kit::raise_for(unreadable, self, "decode failed (corrupt or unsupported format?): {}", file);
    return image;
}

void close_camera(py::object self) {
    kit::forget_at_exit(self);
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
    m.attr("CameraExhausted") = base.attr("CameraExhausted");
    m.attr("FrameUnreadable") = base.attr("FrameUnreadable");
    m.attr("_EXTS") = py::set(py::make_tuple(".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"));

    kit::PyClass cls(m, "Diskshot", {base.attr("CameraDriver")},
                     "Replays a folder of images (params: path, loop) as if a camera had taken them.");
    Diskshot = cls.type();
    cls.def("__init__", &init, py::arg("params") = py::none())
        .def("open", &open_camera)
        .def("grab", &grab_frame)
        .def("close", &close_camera);
}

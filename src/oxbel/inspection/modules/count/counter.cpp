// Counting separate objects: smoothing, Otsu's threshold, one opening, 8-
// connected labelling and an area window given as fractions of the image.
// Every step is OpenCV's, through cv2, so its errors reach the caller as
// they are; the labels are read and filtered here.
#include "kit/kit.hpp"

#include <cmath>

namespace {

// Helpers are fetched from this module by name at call time through this string, so rebinding
// `_to_gray`, `_binarize` or `detect_blobs` on the module changes what `detect_blobs` and
// `count_objects` run.
const char* const MODULE_NAME = "oxbel.inspection.modules.count.counter";
// Holds the Blob dataclass made at module init; `detect_blobs` calls it, so it is null until init
// has run.
PyObject* Blob = nullptr;

py::object cv2() { return kit::import("cv2"); }

py::object to_gray(py::object image) {
    if (kit::equal(image.attr("ndim"), py::int_(3))) {
        py::object cv = cv2();
        return cv.attr("cvtColor")(image, cv.attr("COLOR_BGR2GRAY"));
    }
    return image;
}

py::object binarize(py::object gray, py::object polarity) {
    // None or empty text means auto; any other value must have a `lower` method.
    py::object word = kit::is_none_or_empty_text(polarity) ? py::object(py::str("auto")) : polarity;
    word = word.attr("lower")();
    py::object cv = cv2();
    const bool dark = kit::equal(word, py::str("dark"));
    const bool light = kit::equal(word, py::str("light"));
    // Only "dark" inverts; every other word, unknown ones included, thresholds normally, and words
    // other than "light" then take the auto check.
    py::object kind = dark ? cv.attr("THRESH_BINARY_INV") : cv.attr("THRESH_BINARY");
    py::object flags = kind + py::object(cv.attr("THRESH_OTSU"));
    // `threshold` returns (level, mask); index 1 is the mask, and Otsu picks the level, so the 0
    // passed in is ignored.
    py::object mask = cv.attr("threshold")(gray, 0, 255, flags)[py::int_(1)];
    if (dark || light) return mask;
    // Objects are assumed to cover less of the picture than the background:
    // a foreground majority, strictly, means the contrast was the other way.
    long long foreground = kit::to_int(cv.attr("countNonZero")(mask));
    long long total = kit::to_int(mask.attr("size"));
    // For 100 pixels, 51 foreground gives 102 > 100 and the mask is inverted; exactly 50 is kept
    // as it is.
    if (2 * foreground > total) mask = cv.attr("bitwise_not")(mask);
    return mask;
}

// An area limit compared as the host compares: exactly, NaN never true.
struct Limit {
    py::object value;
    bool is_float;
    double d;
    // Only an exact float takes the double path; ints, float subclasses and NumPy scalars are
    // compared through the host.
    explicit Limit(py::object v) : value(std::move(v)), is_float(PyFloat_CheckExact(value.ptr())), d(0) {
        if (is_float) d = PyFloat_AS_DOUBLE(value.ptr());
    }
    bool area_below(long long area) const { return compare(area, Py_LT); }
    bool area_above(long long area) const { return compare(area, Py_GT); }

private:
    bool compare(long long area, int op) const {
        // Areas are pixel counts, far below 2**53: exact as doubles.
        if (is_float) return op == Py_LT ? static_cast<double>(area) < d : static_cast<double>(area) > d;
        return kit::compare(py::int_(area), op, value);
    }
};

bool greater(py::handle a, py::handle b) { return kit::compare(a, Py_GT, b); }

// `PyLong_FromDouble` truncates toward zero and raises on NaN or infinity.
py::object truncated(double v) {
    PyObject* r = PyLong_FromDouble(v);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::list detect_blobs(py::object image, py::object polarity, py::object min_area_frac, py::object max_area_frac) {
    py::object cv = cv2();
    // Each intermediate image is let go as soon as the next exists: frames
    // are large, and memory handed back at once is reused without page faults.
    py::object step = kit::attr(MODULE_NAME, "_to_gray")(image);
    step = cv.attr("GaussianBlur")(step, py::make_tuple(5, 5), 0);
    py::object shape = step.attr("shape");
    // The area is taken from the blurred grey image before thresholding, as the Python product of
    // height and width.
    py::object total = py::object(shape[py::int_(0)]) * py::object(shape[py::int_(1)]);
    step = kit::attr(MODULE_NAME, "_binarize")(step, polarity);
    py::object kernel = cv.attr("getStructuringElement")(cv.attr("MORPH_ELLIPSE"), py::make_tuple(3, 3));
    step = cv.attr("morphologyEx")(step, cv.attr("MORPH_OPEN"), kernel, py::arg("iterations") = 1);

    py::object low = min_area_frac * total;
    // The lower limit is at least 1.0; a NaN product also fails `greater` and becomes 1.0.
    if (!greater(low, py::float_(1.0))) low = py::float_(1.0);
    Limit min_area(low);
    Limit max_area(max_area_frac * total);

    py::tuple found = cv.attr("connectedComponentsWithStats")(step, py::arg("connectivity") = 8);
    // Drops the binary mask before the stats are read, so only the labelling results stay alive.
    step = py::object();
    // The count includes background label 0, which the loop skips by starting at 1.
    const long long n = kit::to_int(found[0]);
    // `forcecast` converts other dtypes; a failed conversion gives a null array, which the next
    // line raises on.
    auto stats = py::array_t<int32_t, py::array::forcecast>::ensure(found[2]);
    auto centroids = py::array_t<double, py::array::forcecast>::ensure(found[3]);
    if (!stats || !centroids) throw py::error_already_set();
    auto s = stats.unchecked<2>();
    auto c = centroids.unchecked<2>();
    const int AREA = 4, LEFT = 0, TOP = 1, WIDTH = 2, HEIGHT = 3;  // cv2.CC_STAT_*
    py::list blobs;
    py::handle blob_type(Blob);
    for (long long i = 1; i < n; ++i) {
        const long long area = s(i, AREA);
        // Both ends are inclusive: for 640 x 480 = 307200 pixels and 0.001, the lower limit is
        // 307.2, so area 307 is dropped and 308 kept; with 0.5, area 153600 is kept.
        if (min_area.area_below(area) || max_area.area_above(area)) continue;
        py::tuple bbox = py::make_tuple(s(i, LEFT), s(i, TOP), s(i, WIDTH), s(i, HEIGHT));
        py::tuple centroid = py::make_tuple(truncated(c(i, 0)), truncated(c(i, 1)));
        // The arguments are positional and follow the dataclass field order area, bbox, centroid.
        blobs.append(blob_type(area, bbox, centroid));
    }
    return blobs;
}

py::object count_objects(py::object image, py::kwargs kwargs) {
    PyObject* args = PyTuple_Pack(1, image.ptr());
    if (!args) throw py::error_already_set();
    py::object packed = py::reinterpret_steal<py::object>(args);
    py::object detect = kit::attr(MODULE_NAME, "detect_blobs");
    // Forwards the keyword arguments unchanged to the module's current `detect_blobs`, so its
    // errors and defaults apply.
    PyObject* result = PyObject_Call(detect.ptr(), packed.ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    return py::int_(py::len(py::reinterpret_steal<py::object>(result)));
}

}  // namespace

PYBIND11_MODULE(counter, m) {
    m.doc() = "Counting separate objects: Otsu's threshold, an opening, 8-connected regions in an area window.";
    kit::import("cv2");
    kit::import("numpy");

    // These constants repeat the defaults in the `detect_blobs` signature; they are separate
    // values, so changing one leaves the other as it is.
    m.attr("DEFAULT_MIN_AREA_FRAC") = py::float_(0.001);
    m.attr("DEFAULT_MAX_AREA_FRAC") = py::float_(0.5);
    py::object builtins = kit::import("builtins");
    // `release` hands the reference to `Blob`, which keeps the class alive for the life of the
    // process.
    Blob = kit::make_dataclass(m, "Blob",
                               {kit::field("area", builtins.attr("int")), kit::field("bbox", builtins.attr("tuple")),
                                kit::field("centroid", builtins.attr("tuple"))})
               .release()
               .ptr();
    py::setattr(Blob, "__doc__", py::str("One counted region: pixel area, bounding box (x, y, w, h) and centroid."));

    kit::def(m, "_to_gray", &to_gray, py::arg("image"), "BGR to grey; any image that is not 3-D is returned as it is.");
    kit::def(m, "_binarize", &binarize, py::arg("gray"), py::arg("polarity"),
             "Otsu mask: 'dark', 'light', or auto (light, inverted when the foreground is the majority).");
    kit::def(m, "detect_blobs", &detect_blobs, py::arg("image"), py::arg("polarity") = "auto",
             py::arg("min_area_frac") = 0.001, py::arg("max_area_frac") = 0.5,
             "The regions whose area lies within the fractions of the image area, in label order.");
    kit::def(m, "count_objects", &count_objects, py::arg("image"), "len(detect_blobs(image, **kwargs)).");
}

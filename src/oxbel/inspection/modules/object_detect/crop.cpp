// Patches of detected objects: the axis-aligned box sliced out of the frame
// with a margin, or an oriented box warped upright so the object reads
// straight whatever its rotation.
//
// Box numbers come from models and settings: they are kept as Python ints
// until they are known to lie inside the frame, so no size of number can
// overflow a C++ integer.
#include "kit/kit.hpp"

#include <cmath>

namespace {

const char* const MODULE_NAME = "oxbel.inspection.modules.object_detect.crop";

// The largest side OpenCV's warp addresses with short coordinates.
constexpr double MAX_SIDE = 32767.0;
constexpr double MIN_AREA_LIMIT = 1024.0 * 1024.0;

py::object binop(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
bool less(py::handle a, py::handle b) { return kit::compare(a, Py_LT, b); }
py::object py_max(py::handle a, py::handle b) { return less(a, b) ? py::reinterpret_borrow<py::object>(b) : py::reinterpret_borrow<py::object>(a); }
py::object py_min(py::handle a, py::handle b) { return less(b, a) ? py::reinterpret_borrow<py::object>(b) : py::reinterpret_borrow<py::object>(a); }

// round(x): the host's half-even rounding, and its errors for NaN and inf.
py::object py_round(py::handle x) {
    return kit::import("builtins").attr("round")(x);
}

std::pair<py::object, py::object> frame_size(py::handle image) {
    py::object shape = image.attr("shape");
    return {shape[py::int_(0)], shape[py::int_(1)]};
}

py::object crop_bbox(py::object image, py::object xyxy, py::object pad) {
    auto [h, w] = frame_size(image);
    std::vector<py::object> v;
    for (py::handle item : xyxy) {
        if (v.size() == 4) kit::raise(PyExc_ValueError, "too many values to unpack (expected 4)");
        v.push_back(py::int_(py::reinterpret_borrow<py::object>(item)));
    }
    if (v.size() != 4) {
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected 4, got {})", v.size());
    }
    py::object x1 = v[0], y1 = v[1], x2 = v[2], y2 = v[3];
    py::object px = py_round((x2 - x1) * pad);
    py::object py_ = py_round((y2 - y1) * pad);
    py::int_ zero(0);
    x1 = py_max(zero, x1 - px);
    y1 = py_max(zero, y1 - py_);
    x2 = py_min(w, x2 + px);
    y2 = py_min(h, y2 + py_);
    py::int_ two(2);
    if (less(x2 - x1, two) || less(y2 - y1, two)) return py::none();
    // Here 0 <= x1 < x2 <= w and 0 <= y1 < y2 <= h: plain slices of the frame.
    py::tuple index = py::make_tuple(py::slice(y1, y2, py::none()), py::slice(x1, x2, py::none()));
    return image[index].attr("copy")();
}

// Four (x, y) rows of float32 from any flat or paired form of eight numbers.
py::array_t<float> as_corners(py::handle pts) {
    py::object numpy = kit::import("numpy");
    py::object arr = numpy.attr("asarray")(pts, py::arg("dtype") = numpy.attr("float32"));
    py::object shaped = arr.attr("reshape")(4, 2);
    return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(shaped);
}

struct Quad {
    float p[4][2];
};

Quad read_quad(const py::array_t<float>& a) {
    Quad q;
    auto r = a.unchecked<2>();
    for (int i = 0; i < 4; ++i) {
        q.p[i][0] = r(i, 0);
        q.p[i][1] = r(i, 1);
    }
    return q;
}

py::array_t<float> write_quad(const Quad& q) {
    py::array_t<float> out({4, 2});
    auto w = out.mutable_unchecked<2>();
    for (int i = 0; i < 4; ++i) {
        w(i, 0) = q.p[i][0];
        w(i, 1) = q.p[i][1];
    }
    return out;
}

py::object scale_about_center(py::object pts, py::object pad) {
    // pad <= 0 as the host compares: a NaN pad goes on and fails when sized.
    if (kit::compare(pad, Py_LE, py::int_(0))) return pts;
    Quad q = read_quad(as_corners(pts));
    // float32 throughout, summed row by row, as NumPy's mean over axis 0 is.
    float cx = q.p[0][0], cy = q.p[0][1];
    for (int i = 1; i < 4; ++i) {
        cx += q.p[i][0];
        cy += q.p[i][1];
    }
    cx /= 4.0f;
    cy /= 4.0f;
    const float factor = static_cast<float>(1.0 + kit::to_float(pad));
    for (auto& p : q.p) {
        p[0] = cx + (p[0] - cx) * factor;
        p[1] = cy + (p[1] - cy) * factor;
    }
    return write_quad(q);
}

// Index of the largest (or smallest) value; the first one wins a tie, and a
// NaN counts as the extreme, as NumPy's argmax and argmin have it.
int extreme(const float v[4], bool largest) {
    int best = 0;
    if (std::isnan(v[0])) return 0;
    for (int i = 1; i < 4; ++i) {
        if (std::isnan(v[i])) return i;
        if (largest ? v[i] > v[best] : v[i] < v[best]) best = i;
    }
    return best;
}

Quad order_corners(const Quad& in) {
    float s[4], d[4];
    for (int i = 0; i < 4; ++i) {
        s[i] = in.p[i][0] + in.p[i][1];
        d[i] = in.p[i][0] - in.p[i][1];
    }
    const int roles[4] = {extreme(s, false), extreme(d, true), extreme(s, true), extreme(d, false)};
    Quad out;
    for (int i = 0; i < 4; ++i) {
        out.p[i][0] = in.p[roles[i]][0];
        out.p[i][1] = in.p[roles[i]][1];
    }
    return out;
}

py::object order_corners_py(py::object pts) { return write_quad(order_corners(read_quad(as_corners(pts)))); }

float side(const float a[2], const float b[2]) {
    float dx = a[0] - b[0], dy = a[1] - b[1];
    return std::sqrt(dx * dx + dy * dy);
}

py::object crop_obb(py::object image, py::object obb, py::object pad) {
    py::object corners = as_corners(obb);
    py::object scaled = kit::attr(MODULE_NAME, "_scale_about_center")(corners, pad);
    py::object ordered = kit::attr(MODULE_NAME, "_order_corners")(scaled);
    Quad q = read_quad(as_corners(ordered));
    const float* tl = q.p[0];
    const float* tr = q.p[1];
    const float* br = q.p[2];
    const float* bl = q.p[3];
    float wf = std::max(side(tr, tl), side(br, bl));
    float hf = std::max(side(bl, tl), side(br, tr));
    if (std::isnan(side(tr, tl)) || std::isnan(side(br, bl))) wf = NAN;
    if (std::isnan(side(bl, tl)) || std::isnan(side(br, tr))) hf = NAN;
    // The host's round: half to even, and its own errors for NaN and inf.
    py::object width = py_round(py::float_(static_cast<double>(wf)));
    py::object height = py_round(py::float_(static_cast<double>(hf)));
    py::int_ two(2);
    if (less(width, two) || less(height, two)) return py::none();

    // A corrupt box would have OpenCV allocate gigabytes: refuse it while
    // the sizes are still plain numbers.
    double wd = std::nearbyint(static_cast<double>(wf)), hd = std::nearbyint(static_cast<double>(hf));
    auto [fh, fw] = frame_size(image);
    double frame_area = kit::to_float(fh) * kit::to_float(fw);
    double area_limit = std::max(4.0 * frame_area, MIN_AREA_LIMIT);
    if (wd > MAX_SIDE || hd > MAX_SIDE || wd * hd > area_limit) {
        kit::raise(PyExc_ValueError,
                   "oriented box {} would render a {} \u00d7 {} patch; the limit is {} pixels a side and {} pixels in "
                   "all (4 \u00d7 the frame, at least 1024 \u00d7 1024)",
                   corners.attr("tolist")(), width, height, py::int_(static_cast<long long>(MAX_SIDE)),
                   py::int_(static_cast<long long>(area_limit)));
    }
    const float wm = static_cast<float>(wd - 1), hm = static_cast<float>(hd - 1);
    Quad dst{{{0.0f, 0.0f}, {wm, 0.0f}, {wm, hm}, {0.0f, hm}}};
    py::object cv = kit::import("cv2");
    py::object transform = cv.attr("getPerspectiveTransform")(write_quad(q), write_quad(dst));
    return cv.attr("warpPerspective")(image, transform, py::make_tuple(width, height));
}

py::object crop_detection(py::object image, py::object det, py::object mode, py::object pad) {
    if (kit::equal(mode, py::str("obb"))) {
        py::object obb = det.attr("obb");
        if (!obb.is_none()) return kit::attr(MODULE_NAME, "crop_obb")(image, obb, pad);
    }
    return kit::attr(MODULE_NAME, "crop_bbox")(image, det.attr("xyxy"), pad);
}

}  // namespace

PYBIND11_MODULE(crop, m) {
    m.doc() = "Crops of detections: the padded axis-aligned box, or the oriented box warped upright.";
    kit::import("numpy");
    kit::import("cv2");
    m.attr("Detection") = kit::attr("oxbel.inspection.detect", "Detection");

    kit::def(m, "crop_bbox", &crop_bbox, py::arg("image"), py::arg("xyxy"), py::arg("pad") = 0.0,
             "Copy of the box widened by pad of its size on each side and clamped to the frame; None under 2 px.");
    kit::def(m, "crop_obb", &crop_obb, py::arg("image"), py::arg("obb"), py::arg("pad") = 0.0,
             "The oriented box (four corners) warped upright, grown by pad about its centre; None under 2 px.");
    kit::def(m, "crop_detection", &crop_detection, py::arg("image"), py::arg("det"), py::arg("mode") = "bbox",
             py::arg("pad") = 0.0, "crop_obb of det.obb when mode is \"obb\" and it has one, else crop_bbox of det.xyxy.");
    kit::def(m, "_scale_about_center", &scale_about_center, py::arg("pts"), py::arg("pad"),
             "The four points scaled by 1 + pad about their mean; the very array when pad <= 0.");
    kit::def(m, "_order_corners", &order_corners_py, py::arg("pts"), "The four points as tl, tr, br, bl (float32).");
}

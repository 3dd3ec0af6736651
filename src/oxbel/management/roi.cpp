// Regions of interest: cutting a frame to a product's fixed rectangle before
// the inspectors see it, and the zone map an operator reads a multi-zone
// verdict from.
#include "kit/kit.hpp"

#include <algorithm>

namespace {

constexpr const char* MODULE = "oxbel.management.roi";

struct Box {
    long long x, y, x2, y2;
};

// Width and height count from the clamped corner, so a box hanging over the
// left or top edge keeps its full size instead of losing the overhang.
Box box_of(py::handle roi, long long w, long long h) {
    kit::Region r = kit::region_of(roi, w, h);
    long long x = std::max(0LL, r.x), y = std::max(0LL, r.y);
    return {x, y, std::min(w, x + r.w), std::min(h, y + r.h)};
}

py::object apply_roi(py::object image, py::object roi) {
    if (!py::bool_(roi)) return image;
    auto [h, w] = kit::frame_size(image);
    Box box = box_of(roi, w, h);
    if (box.x2 <= box.x || box.y2 <= box.y) return image;
    // A view: writes go through to the frame.
    return kit::view(image, box.x, box.y, box.x2, box.y2);
}

py::object label_of(py::handle zone) {
    py::object get = zone.attr("get");
    py::str name = py::reinterpret_steal<py::str>(PyObject_Format(get("name", "").ptr(), nullptr));
    if (!name) throw py::error_already_set();
    py::str verdict = py::reinterpret_steal<py::str>(PyObject_Format(get("verdict", "").ptr(), nullptr));
    if (!verdict) throw py::error_already_set();
    return name + py::str(": ") + verdict;
}

py::object render_zone_map(py::object image, py::object zones) {
    py::object cv = kit::import("cv2");
    // The caller's image is never drawn on. A grey image becomes a new BGR
    // array by the conversion itself, so it needs no copy of its own first.
    py::object canvas = py::object(image.attr("ndim")).equal(py::int_(2))
                            ? cv.attr("cvtColor")(image, cv.attr("COLOR_GRAY2BGR"))
                            : image.attr("copy")();
    auto [h, w] = kit::frame_size(canvas);
    py::object colors = kit::attr(MODULE, "_VERDICT_COLOR");
    py::tuple fallback = py::make_tuple(200, 200, 200);
    py::object rectangle = cv.attr("rectangle");
    py::object put_text = cv.attr("putText");
    py::object font = cv.attr("FONT_HERSHEY_SIMPLEX");
    py::object line_aa = cv.attr("LINE_AA");

    for (py::handle zone : zones) {
        py::object get = zone.attr("get");
        py::object color = colors.attr("get")(get("verdict", "OK"), fallback);
        py::object roi = get("roi");
        // No emptiness test: OpenCV clips whatever lies off the canvas.
        Box box = py::bool_(roi) ? box_of(roi, w, h) : Box{1, 1, w - 1, h - 1};
        rectangle(canvas, py::make_tuple(box.x, box.y), py::make_tuple(box.x2, box.y2), color, 2);
        put_text(canvas, label_of(zone), py::make_tuple(box.x + 4, box.y + 18), font, 0.55, color, 2, line_aa);
    }
    return kit::attr(MODULE, "encode_png_b64")(canvas);
}

}  // namespace

PYBIND11_MODULE(roi, m) {
    m.doc() = "Cutting frames to a region of interest, and the zone map of a multi-zone verdict.";
    kit::import("cv2");
    kit::import("numpy");
    m.attr("encode_png_b64") = kit::attr("oxbel.utils.imaging", "encode_png_b64");

    // B, G, R, OpenCV's order. Any other verdict falls back to light grey at
    // the lookup; the grey is not an entry.
    py::dict colors;
    colors["OK"] = py::make_tuple(0, 255, 255);
    colors["NG"] = py::make_tuple(90, 90, 255);
    colors["ERROR"] = py::make_tuple(71, 181, 255);
    m.attr("_VERDICT_COLOR") = colors;

    kit::def(m, "apply_roi", &apply_roi, py::arg("image"), py::arg("roi"),
             "The region of `roi` as a view of `image`; `image` itself when roi is falsy or the region empty.");
    kit::def(m, "render_zone_map", &render_zone_map, py::arg("image"), py::arg("zones"),
             "PNG text of a copy of `image` with each zone framed and labelled in the colour of its verdict.");
}

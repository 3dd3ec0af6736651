// The feature map of the simple anomaly inspection: the part in grey at one
// fixed square size, so a pixel position means the same place of the part in
// every image, lightly smoothed against sensor noise.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.inspection.modules.anomaly.feature";

py::object extract_feature(py::object image, py::object size) {
    py::object gray = kit::attr(MODULE, "to_gray_resized")(image, py::arg("size") = size);
    py::object cv = kit::import("cv2");
    return cv.attr("GaussianBlur")(gray, py::make_tuple(5, 5), 0);
}

}  // namespace

PYBIND11_MODULE(feature, m) {
    m.doc() = "Grey, fixed-size, smoothed feature map of an image for the simple anomaly statistics.";
    kit::import("cv2");
    kit::import("numpy");
    m.attr("to_gray_resized") = kit::attr("oxbel.utils.imaging", "to_gray_resized");
    m.attr("FEATURE_SIZE") = 128;

    kit::def(m, "extract_feature", &extract_feature, py::arg("image"), py::arg("size") = 128,
             "size x size float32 grey map of `image` in 0..1, blurred with a 5 x 5 Gaussian.");
}

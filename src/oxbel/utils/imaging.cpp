// Image helpers shared by the inspection side: decoding uploaded files,
// handing pictures over as PNG text, the grey preprocessing of feature
// extraction and the input check every inspector runs before inference.
//
// OpenCV is always reached through the cv2 module, looked up at each call:
// one OpenCV lives in the process and its errors reach callers as they are.
#include "kit/kit.hpp"

namespace {

py::object cv2() { return kit::import("cv2"); }

py::object decode_image(py::object buf) {
    // A view of the caller's bytes; the decoder reads them in place.
    py::object data = kit::attr("numpy", "frombuffer")(buf, py::arg("dtype") = kit::attr("numpy", "uint8"));
    py::object cv = cv2();
    py::object image = cv.attr("imdecode")(data, cv.attr("IMREAD_COLOR"));
    if (image.is_none()) kit::raise(PyExc_ValueError, "image decode failed: unsupported format or corrupt data");
    return image;
}

py::object encode_png_b64(py::object img) {
    py::object result = cv2().attr("imencode")(".png", img);
    py::object ok = result[py::int_(0)];
    if (!py::bool_(ok)) kit::raise(PyExc_ValueError, "PNG encode failed");
    py::object encoded = kit::attr("base64", "b64encode")(result[py::int_(1)]);
    return encoded.attr("decode")("ascii");
}

// float32 copy of `resized` divided by 255: NumPy's own astype and division,
// so the values are NumPy's to the bit. A native loop measured no faster on
// the 256 x 256 maps this makes.
py::object scaled_to_unit(py::object resized) {
    py::object as_float = resized.attr("astype")(kit::attr("numpy", "float32"));
    return as_float / py::float_(255.0);
}

py::object to_gray_resized(py::object img, py::object size) {
    py::object cv = cv2();
    py::object gray = img;
    if (py::object(img.attr("ndim")).equal(py::int_(3))) gray = cv.attr("cvtColor")(img, cv.attr("COLOR_BGR2GRAY"));
    // The size goes to OpenCV as given: a size it cannot take fails there.
    py::object resized =
        cv.attr("resize")(gray, py::make_tuple(size, size), py::arg("interpolation") = cv.attr("INTER_AREA"));
    return scaled_to_unit(resized);
}

void validate_image(py::object img) {
    if (!py::isinstance(img, kit::attr("numpy", "ndarray"))) {
        kit::raise(PyExc_TypeError, "image must be an np.ndarray, got {}", py::type::handle_of(img));
    }
    py::object ndim = img.attr("ndim");
    long long rank = kit::to_int(ndim);
    if (rank != 2 && rank != 3) kit::raise(PyExc_ValueError, "bad image rank: ndim={}", ndim);
    if (!py::bool_(img.attr("size"))) kit::raise(PyExc_ValueError, "empty image");
}

}  // namespace

PYBIND11_MODULE(imaging, m) {
    m.doc() = "Image decoding, PNG text, grey feature preprocessing and the input check of inspectors.";
    // Loading fails at once on a machine without them, not at the first frame.
    kit::import("cv2");
    kit::import("numpy");
    kit::import("base64");

    m.def("decode_image", kit::exit_gated(&decode_image), py::arg("buf"),
          "Bytes of an image file to an 8-bit BGR image; grey files come back with three equal channels.");
    m.def("encode_png_b64", kit::exit_gated(&encode_png_b64), py::arg("img"),
          "The image as a PNG file in standard, padded Base64 text, without prefix or line breaks.");
    m.def("to_gray_resized", kit::exit_gated(&to_gray_resized), py::arg("img"), py::arg("size") = 256,
          "Grey, resized to size x size with area interpolation, as float32 between 0 and 1.");
    m.def("validate_image", kit::exit_gated(&validate_image), py::arg("img"),
          "Raises TypeError unless img is an ndarray, ValueError unless it has rank 2 or 3 and an element.");
}

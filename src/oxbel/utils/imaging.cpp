// Image helpers shared by the inspection side: decoding uploaded files,
// handing pictures over as PNG text, the grey preprocessing of feature
// extraction and the input check every inspector runs before inference.
//
// OpenCV is always reached through the cv2 module, looked up at each call:
// one OpenCV lives in the process and its errors reach callers as they are.
#include "kit/kit.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

py::object cv2() { return kit::import("cv2"); }

// v / 255 in float32: the same correctly rounded IEEE division per value that
// NumPy's `astype(float32) / 255.0` makes, so results agree bit for bit. The
// widening and the division are vectorised by hand because -O2 leaves the
// plain loop scalar.
void divide_by_255_scalar(const std::uint8_t* in, float* out, py::ssize_t from, py::ssize_t n) {
    for (py::ssize_t i = from; i < n; ++i) out[i] = static_cast<float>(in[i]) / 255.0f;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void divide_by_255_avx2(const std::uint8_t* in, float* out, py::ssize_t n) {
    const __m256 divisor = _mm256_set1_ps(255.0f);
    py::ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
        __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
        _mm256_storeu_ps(out + i, _mm256_div_ps(values, divisor));
    }
    divide_by_255_scalar(in, out, i, n);
}

void divide_by_255_sse2(const std::uint8_t* in, float* out, py::ssize_t n) {
    const __m128 divisor = _mm_set1_ps(255.0f);
    const __m128i zero = _mm_setzero_si128();
    py::ssize_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        __m128i words[4] = {_mm_unpacklo_epi16(low, zero), _mm_unpackhi_epi16(low, zero),
                            _mm_unpacklo_epi16(high, zero), _mm_unpackhi_epi16(high, zero)};
        for (int k = 0; k < 4; ++k) _mm_storeu_ps(out + i + 4 * k, _mm_div_ps(_mm_cvtepi32_ps(words[k]), divisor));
    }
    divide_by_255_scalar(in, out, i, n);
}

void divide_by_255(const std::uint8_t* in, float* out, py::ssize_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        divide_by_255_avx2(in, out, n);
    } else {
        divide_by_255_sse2(in, out, n);
    }
}
#else
void divide_by_255(const std::uint8_t* in, float* out, py::ssize_t n) { divide_by_255_scalar(in, out, 0, n); }
#endif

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

// float32 copy of `resized` divided by 255. The common 8-bit case is one
// pass without the GIL; anything else goes through NumPy's own astype and
// division.
py::object scaled_to_unit(py::object resized) {
    py::object numpy = kit::import("numpy");
    auto u8 = py::dtype::of<std::uint8_t>();
    if (Py_IS_TYPE(resized.ptr(), reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr()))) {
        auto source = py::reinterpret_borrow<py::array>(resized);
        if (source.dtype().is(u8) && (source.flags() & py::array::c_style)) {
            std::vector<py::ssize_t> shape(source.shape(), source.shape() + source.ndim());
            py::array_t<float> out(shape);
            const auto* in = static_cast<const std::uint8_t*>(source.data());
            float* dst = out.mutable_data();
            const py::ssize_t n = source.size();
            {
                kit::GilRelease released;
                divide_by_255(in, dst, n);
            }
            return std::move(out);
        }
    }
    py::object as_float = resized.attr("astype")(numpy.attr("float32"));
    PyObject* divided = PyNumber_TrueDivide(as_float.ptr(), py::float_(255.0).ptr());
    if (!divided) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(divided);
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

    m.def("decode_image", &decode_image, py::arg("buf"),
          "Bytes of an image file to an 8-bit BGR image; grey files come back with three equal channels.");
    m.def("encode_png_b64", &encode_png_b64, py::arg("img"),
          "The image as a PNG file in standard, padded Base64 text, without prefix or line breaks.");
    m.def("to_gray_resized", &to_gray_resized, py::arg("img"), py::arg("size") = 256,
          "Grey, resized to size x size with area interpolation, as float32 between 0 and 1.");
    m.def("validate_image", &validate_image, py::arg("img"),
          "Raises TypeError unless img is an ndarray, ValueError unless it has rank 2 or 3 and an element.");
}

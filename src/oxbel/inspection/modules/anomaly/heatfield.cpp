// The heat-map overlay: a score map stretched over the inspected image,
// coloured blue (no deviation) to red (twice the threshold or more) and
// blended over it, so the operator sees where a part deviates.
//
// OpenCV does the resize, the colour map, the blend and the PNG; the one
// native pass is the divide, clip, x 255 and truncation, which NumPy would
// spend four full-size passes and three temporaries on.
#include "kit/kit.hpp"

#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

constexpr const char* MODULE = "oxbel.inspection.modules.anomaly.heatfield";

// clip(v / denominator, 0, 1) * 255, truncated, in the map's own type, as
// NumPy computes it: a NaN survives the clip and converts to 0 on x86-64,
// which is written out here instead of C++'s undefined conversion.
template <class T>
void normalise_scalar(const T* in, std::uint8_t* out, py::ssize_t from, py::ssize_t n, T denominator) {
    for (py::ssize_t i = from; i < n; ++i) {
        T v = in[i] / denominator;
        if (v != v) {
            out[i] = 0;
            continue;
        }
        v = v < T(0) ? T(0) : v;
        v = v > T(1) ? T(1) : v;
        out[i] = static_cast<std::uint8_t>(static_cast<int>(v * T(255)));
    }
}

template <class T>
void normalise(const T* in, std::uint8_t* out, py::ssize_t n, T denominator) {
    normalise_scalar(in, out, 0, n, denominator);
}

#if defined(__x86_64__) && defined(__GNUC__)
// maxps returns its second operand when the first is NaN, so max(v, 0)
// turns NaN into 0 exactly where the scalar path writes 0.
template <>
void normalise<float>(const float* in, std::uint8_t* out, py::ssize_t n, float denominator) {
    const __m128 d = _mm_set1_ps(denominator), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f),
                 scale = _mm_set1_ps(255.0f);
    py::ssize_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i q[4];
        for (int j = 0; j < 4; ++j) {
            __m128 v = _mm_div_ps(_mm_loadu_ps(in + i + 4 * j), d);
            v = _mm_min_ps(_mm_max_ps(v, zero), one);
            q[j] = _mm_cvttps_epi32(_mm_mul_ps(v, scale));
        }
        __m128i packed = _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
    normalise_scalar(in, out, i, n, denominator);
}
#endif

template <class T>
py::object normalised_native(const py::array& resized, double denominator) {
    std::vector<py::ssize_t> shape(resized.shape(), resized.shape() + resized.ndim());
    py::array_t<std::uint8_t> out(shape);
    const T* in = static_cast<const T*>(resized.data());
    std::uint8_t* dst = out.mutable_data();
    const py::ssize_t n = resized.size();
    {
        kit::GilRelease released;
        normalise<T>(in, dst, n, static_cast<T>(denominator));
    }
    return std::move(out);
}

// The same steps through NumPy's operators, for every case whose promotion
// the native pass does not reproduce (integer maps, a NumPy scalar as the
// denominator, which NEP 50 treats as a strong type).
py::object normalised_numpy(py::handle resized, py::handle denominator) {
    py::object clipped = kit::attr("numpy", "clip")(resized / denominator, 0.0, 1.0);
    return (clipped * py::int_(255)).attr("astype")(kit::attr("numpy", "uint8"));
}

py::object normalised(py::object resized, py::object denominator) {
    if (PyFloat_CheckExact(denominator.ptr()) && kit::is_ndarray(resized)) {
        auto map = py::reinterpret_borrow<py::array>(resized);
        if (map.flags() & py::array::c_style) {
            double d = PyFloat_AS_DOUBLE(denominator.ptr());
            if (map.dtype().is(py::dtype::of<float>())) return normalised_native<float>(map, d);
            if (map.dtype().is(py::dtype::of<double>())) return normalised_native<double>(map, d);
        }
    }
    return normalised_numpy(resized, denominator);
}

py::object render_overlay(py::object image, py::object score_map, py::object threshold) {
    py::object cv = kit::import("cv2");
    py::object shape = image.attr("shape");
    py::object h = shape[py::int_(0)], w = shape[py::int_(1)];
    py::object resized =
        cv.attr("resize")(score_map, py::make_tuple(w, h), py::arg("interpolation") = cv.attr("INTER_LINEAR"));

    // The host's own arithmetic: a text threshold fails here with TypeError,
    // where float() would have accepted "0.5".
    py::object denominator = py::float_(2.0) * threshold;
    py::float_ floor(1e-6);
    // max(2.0 * threshold, 1e-6): the floor only when strictly greater.
    if (kit::compare(floor, Py_GT, denominator)) denominator = floor;

    py::object heat = cv.attr("applyColorMap")(normalised(resized, denominator), cv.attr("COLORMAP_JET"));
    py::object base = py::object(image.attr("ndim")).equal(py::int_(2))
                          ? cv.attr("cvtColor")(image, cv.attr("COLOR_GRAY2BGR"))
                          : image;
    py::object blend = cv.attr("addWeighted")(base, 0.6, heat, 0.4, 0);
    return kit::attr(MODULE, "encode_png_b64")(blend);
}

}  // namespace

PYBIND11_MODULE(heatfield, m) {
    m.doc() = "Heat-map overlay of an anomaly score map over the inspected image.";
    kit::import("cv2");
    kit::import("numpy");
    m.attr("encode_png_b64") = kit::attr("oxbel.utils.imaging", "encode_png_b64");

    // Run on the engine's daemon inspection thread, through OpenCV: exit-gated.
    kit::def(m, "render_overlay", &render_overlay, py::arg("image"), py::arg("score_map"),
             py::arg("threshold"),
             "PNG text of `image` blended 6:4 with the JET colouring of `score_map`, stretched to its size;\n"
             "the threshold sits at the middle of the scale, twice the threshold or more is full red.");
}

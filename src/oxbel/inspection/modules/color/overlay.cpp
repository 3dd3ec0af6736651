// The picture the colour inspection shows the operator: the colour
// difference as a JET heat map blended over the image, the reference and
// measured swatches, and the value line, as base64 PNG text.
//
// The heat map is one fused pass: the difference is scaled exactly as NumPy
// scales it, and the colour map and the blend come from tables that OpenCV
// itself filled, so the picture is the one the library steps would give.
#include "kit/kit.hpp"
#include "kit/pool.hpp"

#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>

namespace {

const char* const MODULE_NAME = "oxbel.inspection.modules.color.overlay";

const kit::Own own(MODULE_NAME);
py::object cv2() { return kit::import("cv2"); }

// JET of every level, and 0.65 a + 0.35 b for every pair, from OpenCV.
struct Tables {
    uint8_t jet[256][3];
    uint8_t blend[256][256];
};

const Tables& tables() {
    static Tables* built = nullptr;  // filled once, under the GIL
    if (built) return *built;
    auto t = std::make_unique<Tables>();
    py::object cv = cv2();
    py::array_t<uint8_t> levels({256, 1});
    py::array_t<uint8_t> a({256, 256}), b({256, 256});
    {
        auto l = levels.mutable_unchecked<2>();
        auto wa = a.mutable_unchecked<2>();
        auto wb = b.mutable_unchecked<2>();
        for (int i = 0; i < 256; ++i) {
            l(i, 0) = static_cast<uint8_t>(i);
            for (int j = 0; j < 256; ++j) {
                wa(i, j) = static_cast<uint8_t>(i);
                wb(i, j) = static_cast<uint8_t>(j);
            }
        }
    }
    auto jet = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(
        cv.attr("applyColorMap")(levels, cv.attr("COLORMAP_JET")));
    auto mix = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(
        cv.attr("addWeighted")(a, 0.65, b, 0.35, 0));
    if (!jet || !mix || jet.size() != 256 * 3 || mix.size() != 256 * 256) {
        kit::raise(PyExc_RuntimeError, "OpenCV gave colour tables of an unexpected shape");
    }
    std::memcpy(t->jet, jet.data(), sizeof t->jet);
    std::memcpy(t->blend, mix.data(), sizeof t->blend);
    built = t.release();
    return *built;
}

// clip(v / scale * 255, 0, 255) truncated to 8 bits, in the map's own
// precision (a float32 map with a Python float stays float32 in NumPy 2).
// NaN gives 0, as NumPy's cast does here.
template <class T>
inline uint8_t level(T v, T scale) {
    T x = v / scale * static_cast<T>(255.0);
    x = x > 0 ? x : 0;  // NaN too
    x = x < static_cast<T>(255) ? x : static_cast<T>(255);
    return static_cast<uint8_t>(static_cast<int>(x));
}

template <class T>
void levels(const T* in, int n, T scale, uint8_t* out) {
    for (int i = 0; i < n; ++i) out[i] = level<T>(in[i], scale);
}

#if defined(__SSE2__)
// Four at a time: the same IEEE division and product; max with 0 turns NaN
// into 0 as the scalar path does.
template <>
void levels<float>(const float* in, int n, float scale, uint8_t* out) {
    const __m128 s = _mm_set1_ps(scale), k = _mm_set1_ps(255.0f), zero = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 x = _mm_mul_ps(_mm_div_ps(_mm_loadu_ps(in + i), s), k);
        x = _mm_min_ps(_mm_max_ps(x, zero), k);
        __m128i v = _mm_cvttps_epi32(x);
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
        out[i] = static_cast<uint8_t>(lanes[0]);
        out[i + 1] = static_cast<uint8_t>(lanes[1]);
        out[i + 2] = static_cast<uint8_t>(lanes[2]);
        out[i + 3] = static_cast<uint8_t>(lanes[3]);
    }
    for (; i < n; ++i) out[i] = level<float>(in[i], scale);
}
#endif

struct Plan {
    const uint8_t* img;
    py::ssize_t isy, isx, isc;
    int channels;  // 3: BGR, 1: grey
    const char* map;
    py::ssize_t msy, msx;
    bool map_double;
    uint8_t* out;
    int h, w;
};

// One row of the blend. SX and SC fix the pixel and channel steps at
// compile time for the contiguous layouts (0: read them at run time);
// SC 0 with a known SX is a grey row, whose value feeds all three channels.
template <int SX, int SC>
void blend_row(const uint8_t* __restrict src, const uint8_t* __restrict lv, int w, py::ssize_t isx,
               py::ssize_t isc, const Tables& t, uint8_t* __restrict dst) {
    const py::ssize_t sx = SX ? SX : isx, sc = SX ? SC : isc;
    const bool grey = SX ? SC == 0 : isc == 0;
    for (int x = 0; x < w; ++x) {
        const uint8_t* hc = t.jet[lv[x]];
        const uint8_t* px = src + x * sx;
        const uint8_t b = px[0], g = grey ? b : px[sc], r = grey ? b : px[2 * sc];
        dst[x * 3] = t.blend[b][hc[0]];
        dst[x * 3 + 1] = t.blend[g][hc[1]];
        dst[x * 3 + 2] = t.blend[r][hc[2]];
    }
}

template <class T>
void heat_rows(const Plan& p, const Tables& t, T scale, int r0, int r1) {
    std::vector<uint8_t> lv(p.w);
    std::vector<T> values(p.msx == sizeof(T) ? 0 : p.w);
    for (int y = r0; y < r1; ++y) {
        const char* m = p.map + y * p.msy;
        const T* row = reinterpret_cast<const T*>(m);
        if (p.msx != sizeof(T)) {
            for (int x = 0; x < p.w; ++x) values[x] = *reinterpret_cast<const T*>(m + x * p.msx);
            row = values.data();
        }
        levels<T>(row, p.w, scale, lv.data());
        const uint8_t* src = p.img + y * p.isy;
        uint8_t* dst = p.out + static_cast<size_t>(y) * p.w * 3;
        if (p.channels == 3 && p.isx == 3 && p.isc == 1) {
            blend_row<3, 1>(src, lv.data(), p.w, 3, 1, t, dst);
        } else if (p.channels == 3) {
            blend_row<0, 0>(src, lv.data(), p.w, p.isx, p.isc, t, dst);
        } else if (p.isx == 1) {
            blend_row<1, 0>(src, lv.data(), p.w, 1, 0, t, dst);
        } else {
            blend_row<0, 0>(src, lv.data(), p.w, p.isx, 0, t, dst);
        }
    }
}

// The fused pass takes 8-bit H x W x 3 and H x W images; everything else
// goes through the library steps so the libraries decide and raise.
bool fast_image(py::handle image) { return kit::is_ndarray(image) && kit::is_u8_frame(image); }

bool fast_map(py::handle demap, py::ssize_t h, py::ssize_t w) {
    if (!kit::is_ndarray(demap)) return false;
    auto a = py::reinterpret_borrow<py::array>(demap);
    if (!a.dtype().is(py::dtype::of<float>()) && !a.dtype().is(py::dtype::of<double>())) return false;
    return a.ndim() == 2 && a.shape(0) == h && a.shape(1) == w;
}

py::object fused_heat(py::handle image, py::handle demap, double scale) {
    auto img = py::reinterpret_borrow<py::array>(image);
    auto map = py::reinterpret_borrow<py::array>(demap);
    const int h = static_cast<int>(img.shape(0)), w = static_cast<int>(img.shape(1));
    py::array_t<uint8_t> out({h, w, 3});
    const Tables& t = tables();
    Plan p{static_cast<const uint8_t*>(img.data()),
           img.strides(0),
           img.strides(1),
           img.ndim() == 3 ? img.strides(2) : 0,
           img.ndim() == 3 ? 3 : 1,
           static_cast<const char*>(map.data()),
           map.strides(0),
           map.strides(1),
           map.dtype().is(py::dtype::of<double>()),
           out.mutable_data(),
           h,
           w};
    const kit::pool::Rows plan = kit::pool::rows_for(static_cast<long long>(h) * w);
    {
        kit::GilRelease released;
        if (p.map_double) {
            kit::pool::parallel_rows(plan, h, [&](int r0, int r1) { heat_rows<double>(p, t, scale, r0, r1); });
        } else {
            const float s = static_cast<float>(scale);  // NumPy casts the Python float to the map's type
            kit::pool::parallel_rows(plan, h, [&](int r0, int r1) { heat_rows<float>(p, t, s, r0, r1); });
        }
    }
    return std::move(out);
}

py::object library_heat(py::object canvas, py::object demap, double scale) {
    py::object cv = cv2();
    py::object numpy = kit::import("numpy");
    py::object scaled = demap / py::float_(scale) * py::float_(255.0);
    py::object norm = numpy.attr("clip")(scaled, 0, 255).attr("astype")(numpy.attr("uint8"));
    py::object heat = cv.attr("applyColorMap")(norm, cv.attr("COLORMAP_JET"));
    return cv.attr("addWeighted")(canvas, 0.65, heat, 0.35, 0);
}

py::object as_bgr_copy(py::object image) {
    py::object canvas = image.attr("copy")();
    if (kit::equal(canvas.attr("ndim"), py::int_(2))) {
        py::object cv = cv2();
        canvas = cv.attr("cvtColor")(canvas, cv.attr("COLOR_GRAY2BGR"));
    }
    return canvas;
}

void put(py::object target, py::object index, py::object value) {
    if (PyObject_SetItem(target.ptr(), index.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// format(value, spec): the host's own rounding (half to even on the binary value).
py::object formatted(py::handle value, const char* spec) {
    PyObject* text = PyObject_Format(value.ptr(), py::str(spec).ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::slice span(long long from, long long to) { return py::slice(py::int_(from), py::int_(to), py::none()); }

py::object render_overlay(py::object image, py::object ref_lab, py::object measured_lab, py::object de,
                          py::object tolerance, py::object passed) {
    const bool fast = fast_image(image);
    py::object canvas;
    if (!fast) canvas = as_bgr_copy(image);
    py::object shape = (fast ? image : canvas).attr("shape");
    const long long h = kit::to_int(shape[py::int_(0)]), w = kit::to_int(shape[py::int_(1)]);
    py::object color = own(py::bool_(passed) ? "_OK" : "_NG");

    py::object analyzer = own("analyzer");
    py::object demap = analyzer.attr("delta_e_map")(image, ref_lab);
    double scale = 2.0 * kit::to_float(tolerance);
    if (scale < 1e-6) scale = 1e-6;
    py::object blended;
    if (fast && fast_map(demap, h, w)) {
        blended = fused_heat(image, demap, scale);
    } else {
        if (!canvas) canvas = as_bgr_copy(image);
        blended = library_heat(canvas, demap, scale);
    }

    const long long sw = std::min<long long>(64, std::max<long long>(28, w / 10));
    py::object ref_sw = analyzer.attr("lab_to_bgr_swatch")(ref_lab, sw);
    py::object meas_sw = analyzer.attr("lab_to_bgr_swatch")(measured_lab, sw);
    const long long pad = 6;
    py::object cv = cv2();
    py::object font = cv.attr("FONT_HERSHEY_SIMPLEX"), aa = cv.attr("LINE_AA");
    if (pad + sw <= h && 2 * sw + 3 * pad <= w) {
        py::tuple grey = py::make_tuple(240, 240, 240);
        put(blended, py::make_tuple(span(pad, pad + sw), span(pad, pad + sw)), ref_sw);
        put(blended, py::make_tuple(span(pad, pad + sw), span(2 * pad + sw, 2 * pad + 2 * sw)), meas_sw);
        cv.attr("rectangle")(blended, py::make_tuple(pad, pad), py::make_tuple(pad + sw, pad + sw), grey, 1);
        cv.attr("rectangle")(blended, py::make_tuple(2 * pad + sw, pad), py::make_tuple(2 * pad + 2 * sw, pad + sw),
                             color, 2);
        cv.attr("putText")(blended, "REF", py::make_tuple(pad, pad + sw + 14), font, 0.45, grey, 1, aa);
        cv.attr("putText")(blended, "MEAS", py::make_tuple(2 * pad + sw, pad + sw + 14), font, 0.45, color, 1, aa);
    }
    py::object de_text = formatted(de, ".1f");
    py::object label = py::str("dE={} / tol={}").format(de_text, formatted(tolerance, ".0f"));
    cv.attr("putText")(blended, label, py::make_tuple(8, h - 10), font, 0.7, color, 2, aa);
    return own("encode_png_b64")(blended);
}

}  // namespace

PYBIND11_MODULE(overlay, m) {
    m.doc() = "The colour inspection's picture: heat map of the colour difference, swatches and value line.";
    kit::import("cv2");
    kit::import("numpy");
    m.attr("encode_png_b64") = kit::attr("oxbel.utils.imaging", "encode_png_b64");
    m.attr("analyzer") = kit::import("oxbel.inspection.modules.color.analyzer");
    m.attr("_OK") = py::make_tuple(90, 220, 90);
    m.attr("_NG") = py::make_tuple(90, 90, 255);
    kit::def(m, "render_overlay", &render_overlay, py::arg("image"), py::arg("ref_lab"), py::arg("measured_lab"),
             py::arg("de"), py::arg("tolerance"), py::arg("passed"),
             "The heat map blended over the image, the two swatches and the value line, as base64 PNG text.");
}

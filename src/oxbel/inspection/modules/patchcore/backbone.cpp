// DINOv2 patch features on ONNX Runtime: one model load per process, the
// input exactly as the model expects it, and the patch tokens turned into a
// locally aware (grid, grid, C) feature map.
//
// The numeric steps around the session (area resize, normalisation, layer
// mean, neighbourhood pooling) give the very floats that the plain
// cv2/NumPy formulation gives: the same operations in the same types and the
// same order, spread over the kit's worker pool without the GIL.
#include "kit/kit.hpp"
#include "kit/onnx.hpp"
#include "kit/pool.hpp"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

using std::size_t;

const char* const SELF = "oxbel.inspection.modules.patchcore.backbone";
const char* const WEIGHTS = "oxbel.weights";
const kit::Logger logger("oxbel.patchcore.backbone");

const float MEAN[3] = {0.485f, 0.456f, 0.406f};
const float STD[3] = {0.229f, 0.224f, 0.225f};

py::handle BackboneError;

py::object numpy() { return kit::import("numpy"); }
const kit::Own own(SELF);



// ------------------------------------------------------------ area resize

// cv2.resize(..., INTER_AREA) of an 8-bit image to a smaller, non-integer
// factor, bit for bit: OpenCV's tables (built in double from its scale
// 1 / (dst / src), weights rounded to float), each source row summed across
// in float, the rows summed down in float, then rounded half to even and
// saturated. Destination rows are independent, so they are shared out.
struct AreaEntry {
    int di, si;
    float alpha;
};

std::vector<AreaEntry> area_table(int ssize, int dsize, int cn, double scale) {
    std::vector<AreaEntry> tab;
    tab.reserve(static_cast<size_t>(ssize) * 2);
    for (int dx = 0; dx < dsize; dx++) {
        double fsx1 = dx * scale;
        double fsx2 = fsx1 + scale;
        double cell = std::min(scale, ssize - fsx1);
        int sx1 = static_cast<int>(std::ceil(fsx1)), sx2 = static_cast<int>(std::floor(fsx2));
        sx2 = std::min(sx2, ssize - 1);
        sx1 = std::min(sx1, sx2);
        if (sx1 - fsx1 > 1e-3) tab.push_back({dx * cn, (sx1 - 1) * cn, static_cast<float>((sx1 - fsx1) / cell)});
        for (int sx = sx1; sx < sx2; sx++) tab.push_back({dx * cn, sx * cn, static_cast<float>(1.0 / cell)});
        if (fsx2 - sx2 > 1e-3) {
            tab.push_back({dx * cn, sx2 * cn, static_cast<float>(std::min(std::min(fsx2 - sx2, 1.0), cell) / cell)});
        }
    }
    return tab;
}

inline std::uint8_t saturate_u8(float v) {
    // cvRound: nearest, halves to even (the default rounding mode).
    int r = static_cast<int>(std::nearbyint(v));
    return static_cast<std::uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// True when cv2 takes its generic area path, the one reproduced here: a
// downscale on both axes by factors that are not both integers.
bool generic_area(int sw, int sh, int dw, int dh) {
    if (dw > sw || dh > sh || dw <= 0 || dh <= 0) return false;
    double sx = 1.0 / (static_cast<double>(dw) / sw), sy = 1.0 / (static_cast<double>(dh) / sh);
    int ix = static_cast<int>(std::nearbyint(sx)), iy = static_cast<int>(std::nearbyint(sy));
    bool integer = std::abs(sx - ix) < 2.220446049250313e-16 && std::abs(sy - iy) < 2.220446049250313e-16;
    return !integer;
}

// One weighted addition of the area sums, acc + x * w. On AArch64 OpenCV's
// area resize rounds each of these once, as a fused multiply-add, both
// across a row and down the rows; on x86-64, whose baseline has no FMA, it
// rounds the product and the sum apart.
inline float weighted_add(float acc, float x, float w) {
#if defined(__aarch64__)
    return std::fma(x, w, acc);
#else
    return acc + x * w;
#endif
}

// One destination row. OpenCV adds a source row's weighted pixels into a
// buffer, table entry by table entry; the entries of one destination pixel
// are consecutive, so the same additions in the same order can run in
// registers, pixel by pixel, and go straight into the row sum. Up to four
// source rows are done at once, each with its own chains, and added to the
// sum in their table order.
template <int CN, int R>
void rows_into(const std::uint8_t* const* s, const float* beta, const AreaEntry* xtab, const size_t* xstart,
               size_t dw, float* sum) {
    for (size_t dx = 0; dx < dw; ++dx) {
        float a[R][CN] = {};
        for (size_t k = xstart[dx]; k < xstart[dx + 1]; ++k) {
            const int si = xtab[k].si;
            const float alpha = xtab[k].alpha;
            for (int r = 0; r < R; ++r) {
                for (int c = 0; c < CN; ++c) a[r][c] = weighted_add(a[r][c], static_cast<float>(s[r][si + c]), alpha);
            }
        }
        float* out = sum + dx * CN;
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < CN; ++c) out[c] = weighted_add(out[c], beta[r], a[r][c]);
        }
    }
}

#if defined(__SSE2__)
// Four source rows side by side, one float per row in the lanes of a vector:
// lanes[4 e + r] is element e of row r. The rows' additions then run four at
// a time, each lane exactly the scalar chain of its row.
void interleave4(const std::uint8_t* const* s, size_t count, float* lanes) {
    const __m128i zero = _mm_setzero_si128();
    size_t e = 0;
    for (; e + 4 <= count; e += 4) {
        __m128 v[4];
        for (int r = 0; r < 4; ++r) {
            std::int32_t word;
            std::memcpy(&word, s[r] + e, sizeof word);
            __m128i b = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
            v[r] = _mm_cvtepi32_ps(b);
        }
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        for (int i = 0; i < 4; ++i) _mm_storeu_ps(lanes + (e + i) * 4, v[i]);
    }
    for (; e < count; ++e) {
        for (int r = 0; r < 4; ++r) lanes[e * 4 + r] = static_cast<float>(s[r][e]);
    }
}

template <int CN>
void lanes_into(const float* lanes, const float* beta, size_t rows, const AreaEntry* xtab, const size_t* xstart,
                size_t dw, float* sum) {
    for (size_t dx = 0; dx < dw; ++dx) {
        __m128 a[CN];
        for (int c = 0; c < CN; ++c) a[c] = _mm_setzero_ps();
        for (size_t k = xstart[dx]; k < xstart[dx + 1]; ++k) {
            const __m128 alpha = _mm_set1_ps(xtab[k].alpha);
            const float* p = lanes + static_cast<size_t>(xtab[k].si) * 4;
            for (int c = 0; c < CN; ++c) a[c] = _mm_add_ps(a[c], _mm_mul_ps(_mm_loadu_ps(p + c * 4), alpha));
        }
        float* out = sum + dx * CN;
        for (int c = 0; c < CN; ++c) {
            alignas(16) float l[4];
            _mm_store_ps(l, a[c]);
            for (size_t r = 0; r < rows; ++r) out[c] += beta[r] * l[r];
        }
    }
}
#endif

template <int CN>
void area_row(const std::uint8_t* src, size_t src_step, size_t sw, const AreaEntry* xtab, const size_t* xstart,
              size_t dw, const AreaEntry* ytab, size_t y0, size_t y1, float* sum, float* lanes, std::uint8_t* d) {
    const size_t width = dw * CN;
    std::fill(sum, sum + width, 0.0f);
    for (size_t j = y0; j < y1;) {
        const std::uint8_t* s[4];
        float beta[4];
        size_t r = std::min<size_t>(4, y1 - j);
        for (size_t i = 0; i < 4; ++i) {
            s[i] = src + static_cast<size_t>(ytab[j + std::min(i, r - 1)].si) * src_step;
            beta[i] = ytab[j + std::min(i, r - 1)].alpha;
        }
#if defined(__SSE2__)
        interleave4(s, sw * CN, lanes);
        lanes_into<CN>(lanes, beta, r, xtab, xstart, dw, sum);
#else
        (void)sw;
        (void)lanes;
        if (r == 4) {
            rows_into<CN, 4>(s, beta, xtab, xstart, dw, sum);
        } else if (r == 3) {
            rows_into<CN, 3>(s, beta, xtab, xstart, dw, sum);
        } else if (r == 2) {
            rows_into<CN, 2>(s, beta, xtab, xstart, dw, sum);
        } else {
            rows_into<CN, 1>(s, beta, xtab, xstart, dw, sum);
        }
#endif
        j += r;
    }
    for (size_t x = 0; x < width; ++x) d[x] = saturate_u8(sum[x]);
}

void area_resize(const std::uint8_t* src, size_t src_step, int sw, int sh, int cn, std::uint8_t* dst, int dw,
                 int dh, const kit::pool::Api* pool) {
    double sx = 1.0 / (static_cast<double>(dw) / sw), sy = 1.0 / (static_cast<double>(dh) / sh);
    std::vector<AreaEntry> xtab = area_table(sw, dw, cn, sx);
    std::vector<AreaEntry> ytab = area_table(sh, dh, 1, sy);
    std::vector<size_t> first(static_cast<size_t>(dh) + 1, ytab.size());
    for (size_t k = ytab.size(); k-- > 0;) first[static_cast<size_t>(ytab[k].di)] = k;
    // Where each destination pixel's entries begin in the table.
    std::vector<size_t> xstart(static_cast<size_t>(dw) + 1, xtab.size());
    for (size_t k = xtab.size(); k-- > 0;) xstart[static_cast<size_t>(xtab[k].di / cn)] = k;
    const size_t width = static_cast<size_t>(dw) * cn;
    constexpr size_t ROWS = 8;
    const size_t chunks = (static_cast<size_t>(dh) + ROWS - 1) / ROWS;
    kit::pool::parallel_for(pool, chunks, [&](size_t chunk) {
        std::vector<float> sum(width), lanes(static_cast<size_t>(sw) * cn * 4);
        for (size_t dy = chunk * ROWS; dy < std::min<size_t>(dh, (chunk + 1) * ROWS); ++dy) {
            std::uint8_t* d = dst + dy * width;
            if (cn == 3) {
                area_row<3>(src, src_step, sw, xtab.data(), xstart.data(), dw, ytab.data(), first[dy],
                            first[dy + 1], sum.data(), lanes.data(), d);
            } else {
                area_row<1>(src, src_step, sw, xtab.data(), xstart.data(), dw, ytab.data(), first[dy],
                            first[dy + 1], sum.data(), lanes.data(), d);
            }
        }
    });
}

// ---------------------------------------------------------- preprocessing

// (u8 / 255.0 - mean) / std in float32, channel first, RGB from BGR or grey.
// A byte has 256 values: each is normalised once, by the same float
// operations, and looked up.
void normalise(const std::uint8_t* resized, int cn, size_t pixels, float* out) {
    float table[3][256];
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 256; ++v) table[c][v] = (static_cast<float>(v) / 255.0f - MEAN[c]) / STD[c];
    }
    for (int c = 0; c < 3; ++c) {
        const int from = cn == 1 ? 0 : 2 - c;
        const float* t = table[c];
        float* o = out + static_cast<size_t>(c) * pixels;
        for (size_t i = 0; i < pixels; ++i) o[i] = t[resized[i * cn + from]];
    }
}

py::object preprocess(py::object self, py::object image, py::object img_size) {
    py::object np = numpy();
    py::object cv2 = kit::import("cv2");
    long long side = kit::to_int(img_size);

    // The colour swap and the grey expansion act on each pixel alone, so
    // they commute with the area resize and are folded into normalisation.
    bool native = kit::is_u8_frame(image) && side > 0 && side < (1 << 16);
    py::array img;
    int cn = 0, h = 0, w = 0;
    if (native) {
        img = py::reinterpret_borrow<py::array>(image);
        cn = img.ndim() == 2 ? 1 : 3;
        h = static_cast<int>(img.shape(0));
        w = static_cast<int>(img.shape(1));
        native = img.strides(1) == cn && (cn == 1 || img.strides(2) == 1) && img.strides(0) > 0 &&
                 generic_area(w, h, static_cast<int>(side), static_cast<int>(side));
    }

    py::array resized;
    if (native) {
        resized = py::array_t<std::uint8_t>(cn == 1 ? std::vector<py::ssize_t>{side, side}
                                                    : std::vector<py::ssize_t>{side, side, 3});
        const std::uint8_t* src = static_cast<const std::uint8_t*>(img.data());
        std::uint8_t* dst = static_cast<std::uint8_t*>(resized.mutable_data());
        size_t step = static_cast<size_t>(img.strides(0));
        const kit::pool::Api* pool = kit::pool::get();
        kit::GilRelease released;
        area_resize(src, step, w, h, cn, dst, static_cast<int>(side), static_cast<int>(side), pool);
    } else {
        // Other types, integer factors and upscales: cv2 itself, in the
        // formulation's own order (colour first), with its errors.
        py::int_ ndim = image.attr("ndim");
        py::object code = kit::to_int(ndim) == 3 ? cv2.attr("COLOR_BGR2RGB") : cv2.attr("COLOR_GRAY2RGB");
        py::object rgb = cv2.attr("cvtColor")(image, code);
        py::object sized = cv2.attr("resize")(rgb, py::make_tuple(side, side),
                                              py::arg("interpolation") = cv2.attr("INTER_AREA"));
        py::object x = sized.attr("astype")(np.attr("float32"));
        x = x / py::float_(255.0);
        x = (x - own("_MEAN")) / own("_STD");
        return np.attr("ascontiguousarray")(x.attr("transpose")(2, 0, 1)[py::none()]);
    }

    py::array_t<float> out({py::ssize_t{1}, py::ssize_t{3}, static_cast<py::ssize_t>(side),
                            static_cast<py::ssize_t>(side)});
    const std::uint8_t* r = static_cast<const std::uint8_t*>(resized.data());
    float* o = out.mutable_data();
    size_t pixels = static_cast<size_t>(side) * static_cast<size_t>(side);
    {
        kit::GilRelease released;
        normalise(r, cn, pixels, o);
    }
    return std::move(out);
}

// ----------------------------------------------------------- pooling

// Zero-padded k x k mean, stride 1, divisor k * k everywhere: windows added
// in (dy, dx) order to an accumulator that starts at zero, as the shifted
// slices of the formulation add up.
void pool_rows(const float* in, float* out, size_t h, size_t w, size_t c, long long k, size_t y0, size_t y1) {
    const long long pad = k / 2;
    const float divisor = static_cast<float>(static_cast<double>(k * k));
    std::vector<float> acc(c);
    for (size_t y = y0; y < y1; ++y) {
        for (size_t x = 0; x < w; ++x) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (long long dy = 0; dy < k; ++dy) {
                long long sy = static_cast<long long>(y) + dy - pad;
                for (long long dx = 0; dx < k; ++dx) {
                    long long sx = static_cast<long long>(x) + dx - pad;
                    // A padding cell adds +0, which changes nothing: the
                    // accumulator starts at +0 and so is never -0.
                    if (sy < 0 || sy >= static_cast<long long>(h) || sx < 0 || sx >= static_cast<long long>(w)) continue;
                    const float* v = in + (static_cast<size_t>(sy) * w + static_cast<size_t>(sx)) * c;
                    for (size_t i = 0; i < c; ++i) acc[i] += v[i];
                }
            }
            float* o = out + (y * w + x) * c;
            for (size_t i = 0; i < c; ++i) o[i] = acc[i] / divisor;
        }
    }
}

py::object avg_pool_same(py::object fmap, py::object k_obj) {
    py::object np = numpy();
    long long k = kit::to_int(k_obj);
    bool native = k >= 0 && py::isinstance<py::array>(fmap);
    if (native) {
        py::array a = py::reinterpret_borrow<py::array>(fmap);
        native = a.ndim() == 3 && a.dtype().is(py::dtype::of<float>()) && (a.flags() & py::array::c_style);
    }
    if (!native) {
        // Other element types and ranks: the formulation itself, through NumPy.
        long long pad = k / 2 - ((k % 2 != 0 && k < 0) ? 1 : 0);  // floor division
        py::tuple shape = fmap.attr("shape");
        py::object padded = np.attr("pad")(
            fmap, py::make_tuple(py::make_tuple(pad, pad), py::make_tuple(pad, pad), py::make_tuple(0, 0)));
        py::object acc = np.attr("zeros_like")(fmap);
        py::object h = shape[0], w = shape[1];
        for (long long dy = 0; dy < k; ++dy) {
            for (long long dx = 0; dx < k; ++dx) {
                py::object window = padded[py::make_tuple(py::slice(py::int_(dy), py::int_(dy) + h, py::none()),
                                                          py::slice(py::int_(dx), py::int_(dx) + w, py::none()))];
                acc += window;
            }
        }
        return acc / py::float_(static_cast<double>(k * k));
    }
    py::array_t<float> in = py::reinterpret_borrow<py::array_t<float>>(fmap);
    size_t h = static_cast<size_t>(in.shape(0)), w = static_cast<size_t>(in.shape(1)),
           c = static_cast<size_t>(in.shape(2));
    py::array_t<float> out({in.shape(0), in.shape(1), in.shape(2)});
    const float* src = in.data();
    float* dst = out.mutable_data();
    const kit::pool::Api* pool = kit::pool::get();
    {
        kit::GilRelease released;
        size_t rows_per = std::max<size_t>(1, (size_t{1} << 14) / std::max<size_t>(1, w * c));
        size_t chunks = (h + rows_per - 1) / rows_per;
        auto job = [&](size_t i) { pool_rows(src, dst, h, w, c, k, i * rows_per, std::min(h, (i + 1) * rows_per)); };
        if (h * w * c * static_cast<size_t>(std::max<long long>(k * k, 1)) < (size_t{1} << 18)) {
            for (size_t i = 0; i < chunks; ++i) job(i);
        } else {
            kit::pool::parallel_for(pool, chunks, job);
        }
    }
    return std::move(out);
}

// ---------------------------------------------------------- extraction

// The mean of the chosen layers' last n tokens, (n, C) float32: layers added
// in the given order, the sum divided as NumPy's mean divides (by the count,
// in double, rounded to float32).
void layer_mean(const float* hs, size_t p, size_t c, const std::vector<size_t>& layers, size_t n, float* out) {
    const size_t layer_size = p * c, skip = (p - n) * c, count = n * c;
    std::memcpy(out, hs + layers[0] * layer_size + skip, count * sizeof(float));
    for (size_t i = 1; i < layers.size(); ++i) {
        const float* l = hs + layers[i] * layer_size + skip;
        for (size_t j = 0; j < count; ++j) out[j] += l[j];
    }
    const double divisor = static_cast<double>(layers.size());
    for (size_t j = 0; j < count; ++j) out[j] = static_cast<float>(static_cast<double>(out[j]) / divisor);
}

py::object extract(py::object self, py::object image, py::object img_size, py::object layers,
                   py::object neighborhood) {
    py::object np = numpy();
    long long grid = kit::to_int(kit::floordiv(img_size, self.attr("patch_size")));

    py::object x = self.attr("_preprocess")(image, img_size);
    x = x.attr("astype")(self.attr("_input_dtype"), py::arg("copy") = false);
    py::dict feed;
    feed[self.attr("_input")] = x;
    py::list outputs = self.attr("session").attr("run")(py::none(), feed);
    py::object first = outputs[0];
    py::array_t<float, py::array::c_style> hs = np.attr("ascontiguousarray")(
        np.attr("asarray")(first, py::arg("dtype") = np.attr("float32")));

    if (hs.ndim() != 4) {
        kit::raise(PyExc_ValueError, "DINOv2 output must be (layers, batch, tokens, channels), got shape {}",
                   hs.attr("shape"));
    }
    const long long L = hs.shape(0), B = hs.shape(1), P = hs.shape(2), C = hs.shape(3);
    std::vector<size_t> chosen;
    for (py::handle li : layers) {
        PyObject* index = PyNumber_Index(li.ptr());
        if (!index) {
            PyErr_Clear();
            kit::raise(PyExc_IndexError, "only integers are valid layer indices, got {!r}", li);
        }
        long long v = PyLong_AsLongLong(index);
        Py_DECREF(index);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (v < -L || v >= L) {
            kit::raise(PyExc_IndexError, "index {} is out of bounds for axis 0 with size {}", v, L);
        }
        chosen.push_back(static_cast<size_t>(v < 0 ? v + L : v));
    }
    if (chosen.empty()) kit::raise(PyExc_ValueError, "need at least one layer to average");
    const long long n = grid * grid;
    const long long tokens = std::min(n, P);
    if (B != 1 || tokens != n || n == 0) {
        kit::raise(PyExc_ValueError, "cannot reshape the patch tokens of an output of shape {} into a {} x {} grid",
                   hs.attr("shape"), grid, grid);
    }

    py::array_t<float> feat({static_cast<py::ssize_t>(grid), static_cast<py::ssize_t>(grid),
                             static_cast<py::ssize_t>(C)});
    const float* src = hs.data();
    float* dst = feat.mutable_data();
    {
        kit::GilRelease released;
        layer_mean(src, static_cast<size_t>(P), static_cast<size_t>(C), chosen, static_cast<size_t>(n), dst);
    }
    py::object result = std::move(feat);
    if (py::bool_(neighborhood)) {
        py::int_ k(neighborhood);
        if (kit::to_int(k) > 1) result = own("_avg_pool_same")(result, k);
    }
    return np.attr("ascontiguousarray")(result, py::arg("dtype") = np.attr("float32"));
}

// ----------------------------------------------------- the extractor

py::object onnx_filename(py::object model_name) {
    py::object text = model_name.attr("replace")("/", "__").attr("replace")(":", "__");
    return text + py::str(".onnx");
}

bool is_available(py::object model_name) {
    return py::bool_(kit::call(WEIGHTS, "available", "patchcore", own("onnx_filename")(model_name)));
}

py::list requested_providers(py::object device) { return kit::onnx::providers(device, logger); }

void init_extractor(py::object self, py::object model_name, py::object device) {
    py::object ort;
    kit::catching([&] { ort = kit::import("onnxruntime"); },
                  [](py::error_already_set& error) {
                      kit::raise_from(BackboneError, error, "onnxruntime is required. Reinstall: pip install oxbel");
                  });
    py::object path;
    py::object filename = own("onnx_filename")(model_name);
    try {
        path = kit::call(WEIGHTS, "model_path", "patchcore", filename);
    } catch (py::error_already_set& error) {
        if (!error.matches(kit::attr(WEIGHTS, "WeightsNotFound"))) throw;
        py::object cause = kit::exception_of(error);
        kit::raise_from(BackboneError, cause, py::str(cause));
    }
    self.attr("model_name") = model_name;
    py::list requested = own("_requested_providers")(device);
    py::object session = ort.attr("InferenceSession")(
        py::str(path), py::arg("sess_options") = kit::onnx::session_options(), py::arg("providers") = requested);
    self.attr("session") = session;
    py::object provider = kit::onnx::record_provider(self, session, requested, logger);
    logger.info("DINOv2 ONNX loaded: %s (%s)", kit::path(path).attr("name"), provider);
    py::object input = session.attr("get_inputs")()[py::int_(0)];
    self.attr("_input") = input.attr("name");
    py::object np = numpy();
    bool half = kit::contains(py::str(input.attr("type")), "float16");
    self.attr("_input_dtype") = np.attr(half ? "float16" : "float32");
    self.attr("patch_size") = 14;
    py::object shape = session.attr("get_outputs")()[py::int_(0)].attr("shape");
    py::object last = shape[py::int_(-1)];
    if (last.is_none() || kit::equal(last, py::int_(0))) last = py::int_(384);
    self.attr("hidden") = py::int_(last);
}

// The width of the patch features a model gives, known by its size in the
// name of the DINOv2 release ("facebook/dinov2-small": 384); None for a name
// that says no size, whose width only its model file knows.
py::object feature_width(py::object model_name) {
    if (!PyUnicode_Check(model_name.ptr())) return py::none();
    py::object sized = own("_SIZED_NAME").attr("fullmatch")(model_name);
    if (sized.is_none()) return py::none();
    return own("_FEATURE_WIDTHS")[sized.attr("group")(1)];
}

py::object grid_for(py::object self, py::object img_size) {
    return kit::floordiv(img_size, self.attr("patch_size"));
}

py::object get_extractor(py::object model_name, py::object device) {
    py::object dev = (PyUnicode_Check(device.ptr()) && PyUnicode_GET_LENGTH(device.ptr()) > 0)
                         ? device
                         : py::object(py::str("auto"));
    py::tuple key = py::make_tuple(model_name, dev);
    return kit::cached(own("_LOCK"), [] { return own("_CACHE"); }, key, [&] {
        py::object wanted = kit::equal(dev, py::str("auto")) ? py::none() : dev;
        return own("DinoV2Extractor")(model_name, wanted);
    });
}

}  // namespace

PYBIND11_MODULE(backbone, m) {
    m.doc() = "DINOv2 patch-feature backbone on ONNX Runtime.";
    py::object np = kit::import("numpy");
    kit::import("cv2");
    kit::import(WEIGHTS);

    m.attr("DEFAULT_MODEL") = "facebook/dinov2-small";
    m.attr("_MODULE") = "patchcore";
    m.attr("_MEAN") = np.attr("array")(py::make_tuple(0.485, 0.456, 0.406), py::arg("dtype") = np.attr("float32"));
    m.attr("_STD") = np.attr("array")(py::make_tuple(0.229, 0.224, 0.225), py::arg("dtype") = np.attr("float32"));
    py::dict widths;
    widths["small"] = 384;
    widths["base"] = 768;
    widths["large"] = 1024;
    widths["giant"] = 1536;
    m.attr("_FEATURE_WIDTHS") = widths;
    m.attr("_SIZED_NAME") = kit::call("re", "compile", R"((?:[^/]*/)?dinov2(?:-with-registers)?-(small|base|large|giant))");
    m.attr("_CACHE") = py::dict();
    m.attr("_LOCK") = kit::attr("threading", "Lock")();
    BackboneError = kit::new_exception(m, "BackboneError", PyExc_RuntimeError,
                                       "The feature backbone cannot be built: ONNX Runtime or the model file is "
                                       "missing.")
                        .release();

    kit::def(m, "onnx_filename", &onnx_filename, py::arg("model_name"),
             "The model file name: '/' and ':' become '__', then '.onnx'.");
    kit::def(m, "is_available", &is_available, py::arg("model_name") = "facebook/dinov2-small",
             "True when the model file is present among the weights.");
    kit::def(m, "feature_width", &feature_width, py::arg("model_name"),
             "The width of the model's patch features by its DINOv2 size; None for a name that says none.");
    kit::def(m, "_requested_providers", &requested_providers, py::arg("device"));
    kit::def(m, "_avg_pool_same", &avg_pool_same, py::arg("fmap"), py::arg("k"),
             "Zero-padded k x k mean pooling, stride 1, same size; the divisor is k * k everywhere.");

    kit::PyClass cls(m, "DinoV2Extractor", {}, "DINOv2 patch features of one image, from an ONNX model.");
    cls.def("__init__", &init_extractor, py::arg("model_name") = "facebook/dinov2-small",
            py::arg("device") = py::none());
    cls.def("_preprocess", &preprocess, py::arg("image"), py::arg("img_size"));
    cls.def("extract", &extract, py::arg("image"), py::arg("img_size") = 224,
            py::arg("layers") = py::make_tuple(-1),
            py::arg("neighborhood") = 3);
    cls.def("grid_for", &grid_for, py::arg("img_size"));

    kit::def(m, "get_extractor", &get_extractor, py::arg("model_name") = "facebook/dinov2-small",
             py::arg("device") = py::none(), "The process's shared extractor for a model and device.");
    kit::pool::def_threads(m);
}

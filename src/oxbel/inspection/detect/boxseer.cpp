// The shared object detector: one ONNX Runtime session per model and device
// request, loaded once and handed to every inspection thread, fed exactly
// the input its model was trained on (a Pillow bilinear stretch to 640 x 640,
// RGB, divided by 255) and read back as plain records.
//
// ONNX Runtime is imported only where a session is made, so the module loads
// and the availability probes answer on a PC without it.
#include "kit/kit.hpp"
#include "kit/onnx.hpp"
#include "kit/pool.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <thread>

namespace {

// The name `own` is built from; the functions below ask `own` for this module's attributes by
// name, such as _MODULE, _CACHE, _LOCK, DfineDetector and _providers.
const char* const MODULE_NAME = "oxbel.inspection.detect.boxseer";
// Logger named apart from the module, so loading and provider messages appear under
// "oxbel.detect.dfine"; it is also handed to the kit::onnx helpers.
const kit::Logger log_dfine("oxbel.detect.dfine");

// Side of the square the model takes; every resize targets INPUT_SIZE x INPUT_SIZE, and the module
// exposes it as _INPUT_SIZE.
constexpr int INPUT_SIZE = 640;

// Class names in the order of the model's label ids: label 0 is "person", label 79 "toothbrush";
// both the per-detector names dict and the module's COCO80 tuple are built from this table.
const char* const COCO80[80] = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush"};

// Set once at import; all owned by the module for the life of the process.
PyObject* DetectError = nullptr;
// The dataclass made at module init; record() calls it for every detection.
PyObject* Detection = nullptr;

// The accessor used for this module's attributes, given MODULE_NAME.
const kit::Own own(MODULE_NAME);

// The model name arrives from product settings, which an imported product
// can carry: it must name a file in the weights folder, never a path out of it.
bool is_plain_file_name(py::handle model) {
    // The check runs on str(model), so a non-string settings value is judged by its text.
    py::str text = py::str(model);
    // Empty, "." and ".." are refused even without a separator, because joined to the weights
    // folder they would name that folder itself or its parent.
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0 || kit::equal(text, py::str(".")) || kit::equal(text, py::str(".."))) {
        return false;
    }
    // The range-for visits all three entries, so the NUL character is refused as well as both
    // separators, on every platform alike.
    const Py_UCS4 refused[] = {'/', '\\', 0};
    for (Py_UCS4 ch : refused) {
        // PyUnicode_FindChar returns -1 only when the character is absent; any other result
        // refuses the name.
        if (PyUnicode_FindChar(text.ptr(), ch, 0, PyUnicode_GET_LENGTH(text.ptr()), 1) != -1) return false;
    }
    return true;
}

// ------------------------------------------------------------ providers

py::list providers(py::object device) { return kit::onnx::providers(device, log_dfine); }

// ----------------------------------------------------------- construction

void detector_init(py::object self, py::object model, py::object device) {
    // ONNX Runtime is imported here, per construction, not at module load.
    py::object ort;
    try {
        ort = kit::import("onnxruntime");
    } catch (py::error_already_set& error) {
        // Only a missing package becomes DetectError with the reinstall hint; any other failure
        // while importing propagates unchanged.
        if (!error.matches(PyExc_ImportError)) throw;
        kit::raise_from(DetectError, error, "onnxruntime is required. Reinstall: pip install oxbel");
    }
    // "detect", the key that selects this module's subfolder and entries in the weights store.
    py::object module_key = own("_MODULE");
    if (!is_plain_file_name(model)) {
        // The folder is worked out only to name it in the error message.
        py::object folder = kit::join(kit::call("oxbel.config", "weights_root"), module_key);
        kit::raise(DetectError, "detector model {!r} is not a file name: give the name of a model file in {}", model,
                   folder);
    }
    py::object found;
    try {
        found = kit::call("oxbel.weights", "model_path", module_key, model);
    } catch (py::error_already_set& error) {
        // A missing model becomes DetectError carrying the same message, chained to the original;
        // other errors pass through as they are.
        if (!error.matches(kit::attr("oxbel.weights", "WeightsNotFound"))) throw;
        py::object cause = kit::exception_of(error);
        kit::raise_from(DetectError, cause, py::str(cause));
    }
    // Set only once the file is found, so a failed construction leaves no model name behind.
    self.attr("model") = model;
    // Providers for the device request in priority order; None is passed when get_detector was
    // asked for "auto".
    py::object requested = own("_providers")(device);
    py::object session = ort.attr("InferenceSession")(
        py::str(found), py::arg("sess_options") = kit::onnx::session_options(), py::arg("providers") = requested);
    self.attr("session") = session;

    // Whatever record_provider returns is what the load message names alongside the model file
    // name.
    py::object provider = kit::onnx::record_provider(self, session, requested, log_dfine);
    log_dfine.info("D-FINE ONNX loaded: %s (%s)", kit::path(found).attr("name"), provider);

    // A plain dict of int id to name, so class_name takes its exact-dict path during detection.
    py::dict names;
    for (int i = 0; i < 80; ++i) names[py::int_(i)] = py::str(COCO80[i]);
    self.attr("names") = names;

    // The type of the model's first input, as ONNX Runtime reports it, e.g. "tensor(float16)" or
    // "tensor(float)".
    py::object input_type = py::str(session.attr("get_inputs")()[py::int_(0)].attr("type"));
    // A half-precision model gets float16 tensors: detect casts the float32 pre-processing result
    // to this dtype before the run.
    bool half = kit::contains(input_type, "float16");
    self.attr("_image_dtype") = kit::attr("numpy", half ? "float16" : "float32");
}

py::object get_detector(py::object model, py::object device) {
    // None and "" both count as "auto", so get_detector(m), get_detector(m, None) and
    // get_detector(m, "") share the cache key (m, "auto").
    py::object device_text = kit::is_none_or_empty_text(device) ? py::object(py::str("auto")) : device;
    py::tuple key = py::make_tuple(model, device_text);
    // kit::cached is handed the module lock, the _CACHE dict, the key and the factory that loads a
    // detector for that key.
    return kit::cached(own("_LOCK"), [] { return own("_CACHE"); }, key, [&] {
        // "auto" reaches the constructor as None, the same request the constructor gets by
        // default.
        py::object requested = kit::equal(device_text, py::str("auto")) ? py::none() : device_text;
        return own("DfineDetector")(model, requested);
    });
}

// Names with a separator or "."/".." are reported unavailable instead of raising, and the weights
// store is never asked about them.
bool is_available(py::object model) {
    if (!is_plain_file_name(model)) return false;
    return py::bool_(kit::call("oxbel.weights", "available", own("_MODULE"), model));
}

// Goes through the module's is_available and DEFAULT_WEIGHTS attributes.
py::object available() { return own("is_available")(own("DEFAULT_WEIGHTS")); }

// -------------------------------------------------------- pre-processing
//
// Pillow's bilinear resample, reproduced to the bit: coefficients in double,
// support widened by the reduction, normalised, then 8-bit fixed point with
// 22 fraction bits and a rounding half added; horizontal pass first, over
// just the rows the vertical pass reads.

constexpr int PRECISION_BITS = 32 - 8 - 2;

// Resampling weights for one axis: output index xx reads `bounds[2*xx + 1]` input pixels from
// `bounds[2*xx]` on, weighted by `kk[xx*ksize ...]`; taps past the count hold zero.
struct Coeffs {
    int ksize = 0;
    std::vector<int> bounds;  // per output: first input, count
    std::vector<int32_t> kk;  // per output: ksize weights
};

// Example, 1280 to 640: scale 2, support 2, ksize 5; output 0 has center 1.0, window 0..3, raw
// weights 0.75, 0.75, 0.25, normalised to 3/7, 3/7, 1/7, stored as 1797559, 1797559, 599186.
Coeffs precompute(int in_size, int out_size) {
    Coeffs c;
    // Pillow hands the box over as C floats; whole sizes are exact in them.
    float in0 = 0.0f, in1 = static_cast<float>(in_size);
    // The box difference is taken in float, then divided in double as the scale.
    double scale = static_cast<double>(in1 - in0) / out_size;
    // When enlarging (scale below 1) the filter is not widened, giving plain two-tap bilinear;
    // when shrinking, the support grows with the scale so every input pixel contributes.
    double filterscale = scale < 1.0 ? 1.0 : scale;
    double support = 1.0 * filterscale;
    // Upper bound on taps per output, e.g. 5 for support 2 or 3 for support 1 (any enlargement).
    c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    c.bounds.assign(static_cast<size_t>(out_size) * 2, 0);
    c.kk.assign(static_cast<size_t>(out_size) * c.ksize, 0);
    std::vector<double> k(c.ksize);
    for (int xx = 0; xx < out_size; ++xx) {
        double center = in0 + (xx + 0.5) * scale;
        double ww = 0.0;
        double ss = 1.0 / filterscale;
        // The cast truncates toward zero, so a start of -0.5 already becomes 0 before the clamp.
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        // From here on xmax is the tap count, not an end index.
        xmax -= xmin;
        for (int x = 0; x < xmax; ++x) {
            double t = (x + xmin - center + 0.5) * ss;
            if (t < 0.0) t = -t;
            double w = t < 1.0 ? 1.0 - t : 0.0;
            k[x] = w;
            ww += w;
        }
        for (int x = 0; x < xmax; ++x) {
            // When no tap carries weight, the weights are left unnormalised instead of dividing by
            // zero.
            if (ww != 0.0) k[x] /= ww;
        }
        for (int x = 0; x < c.ksize; ++x) {
            double v = x < xmax ? k[x] : 0.0;
            // Rounded half away from zero to 22 fraction bits: 3/7 x 4194304 = 1797558.86, plus
            // 0.5, truncated to 1797559.
            c.kk[static_cast<size_t>(xx) * c.ksize + x] =
                v < 0 ? static_cast<int32_t>(-0.5 + v * (1 << PRECISION_BITS))
                      : static_cast<int32_t>(0.5 + v * (1 << PRECISION_BITS));
        }
        c.bounds[xx * 2] = xmin;
        c.bounds[xx * 2 + 1] = xmax;
    }
    return c;
}

// Drops the 22 fraction bits and clamps to 0..255; with the half unit each accumulator starts
// from, 100.6 in fixed point becomes 101.
inline uint8_t clip8(int32_t in) {
    int32_t v = in >> PRECISION_BITS;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// A borrowed view of the caller's array: byte strides per row (sy), column (sx) and channel (sc,
// zero for grey), never owning `data`.
struct Source {
    const uint8_t* data;
    py::ssize_t h, w, sy, sx, sc;
    int channels;  // 3: BGR, 1: grey
};

// The horizontal pass over rows [r0, r1) of `src` (row r read from source
// row r + offset), written as interleaved RGB rows of `out_w` pixels.
template <int Channels>
void horizontal_from_source(const Source& src, const Coeffs& c, int offset, int out_w, int r0, int r1,
                            uint8_t* out) {
    // Output row r is written at index r of `out` but read from source row r + offset, so a band
    // of source rows can land at the start of a smaller buffer.
    const py::ssize_t sx = src.sx, sc = src.sc;
    for (int r = r0; r < r1; ++r) {
        const uint8_t* line = src.data + (r + offset) * src.sy;
        uint8_t* dst = out + static_cast<size_t>(r) * out_w * 3;
        for (int xx = 0; xx < out_w; ++xx) {
            const int xmin = c.bounds[xx * 2], xmax = c.bounds[xx * 2 + 1];
            const int32_t* k = &c.kk[static_cast<size_t>(xx) * c.ksize];
            // Each accumulator starts at half a unit so clip8 rounds; weights sum to about 2^22
            // and pixels are at most 255, so sums stay near 2^30, below the int32 limit.
            int32_t s0 = 1 << (PRECISION_BITS - 1), s1 = s0, s2 = s0;
            const uint8_t* p = line + xmin * sx;
            for (int x = 0; x < xmax; ++x, p += sx) {
                if (Channels == 3) {
                    // Channel 2 goes to output channel 0 and channel 0 to output channel 2: BGR
                    // source, RGB result.
                    s0 += p[2 * sc] * k[x];
                    s1 += p[sc] * k[x];
                    s2 += p[0] * k[x];
                } else {
                    s0 += p[0] * k[x];
                }
            }
            if (Channels == 3) {
                dst[xx * 3] = clip8(s0);
                dst[xx * 3 + 1] = clip8(s1);
                dst[xx * 3 + 2] = clip8(s2);
            } else {
                // A grey value is copied into all three channels.
                dst[xx * 3] = dst[xx * 3 + 1] = dst[xx * 3 + 2] = clip8(s0);
            }
        }
    }
}

// The horizontal pass over interleaved RGB rows.
void horizontal_from_rows(const uint8_t* in, int in_w, const Coeffs& c, int out_w, int r0, int r1, uint8_t* out) {
    // Used after the vertical pass, when rows are already RGB and `in_w` pixels wide; output keeps
    // the row index.
    for (int r = r0; r < r1; ++r) {
        const uint8_t* line = in + static_cast<size_t>(r) * in_w * 3;
        uint8_t* dst = out + static_cast<size_t>(r) * out_w * 3;
        for (int xx = 0; xx < out_w; ++xx) {
            const int xmin = c.bounds[xx * 2], xmax = c.bounds[xx * 2 + 1];
            const int32_t* k = &c.kk[static_cast<size_t>(xx) * c.ksize];
            int32_t s0 = 1 << (PRECISION_BITS - 1), s1 = s0, s2 = s0;
            const uint8_t* p = line + xmin * 3;
            for (int x = 0; x < xmax; ++x, p += 3) {
                s0 += p[0] * k[x];
                s1 += p[1] * k[x];
                s2 += p[2] * k[x];
            }
            dst[xx * 3] = clip8(s0);
            dst[xx * 3 + 1] = clip8(s1);
            dst[xx * 3 + 2] = clip8(s2);
        }
    }
}

// Source rows as interleaved RGB, for the vertical pass when no horizontal
// pass comes first.
void source_to_rows(const Source& src, int r0, int r1, uint8_t* out) {
    // A straight copy with the BGR-to-RGB swap or grey replication, row r of the source to row r
    // of `out` at full source width.
    for (int r = r0; r < r1; ++r) {
        const uint8_t* line = src.data + r * src.sy;
        uint8_t* dst = out + static_cast<size_t>(r) * src.w * 3;
        for (py::ssize_t x = 0; x < src.w; ++x) {
            const uint8_t* p = line + x * src.sx;
            if (src.channels == 3) {
                dst[x * 3] = p[2 * src.sc];
                dst[x * 3 + 1] = p[src.sc];
                dst[x * 3 + 2] = p[0];
            } else {
                dst[x * 3] = dst[x * 3 + 1] = dst[x * 3 + 2] = p[0];
            }
        }
    }
}

// The vertical pass over interleaved RGB rows (input row index shifted by
// -offset), whole rows at a time so the compiler can vectorise the taps.
void vertical_rows(const uint8_t* in, size_t values, const Coeffs& c, int offset, int r0, int r1, uint8_t* out) {
    // `values` is one row's byte count (width x 3); the int32 accumulators span a whole row and
    // are refilled with the rounding half per output row.
    std::vector<int32_t> acc(values);
    for (int yy = r0; yy < r1; ++yy) {
        // Shifting the start by `offset` lets `in` hold only the band from source row `offset` on;
        // with offset 0 it holds the full height.
        const int ymin = c.bounds[yy * 2] - offset, ymax = c.bounds[yy * 2 + 1];
        const int32_t* k = &c.kk[static_cast<size_t>(yy) * c.ksize];
        std::fill(acc.begin(), acc.end(), 1 << (PRECISION_BITS - 1));
        int32_t* a = acc.data();
        for (int y = 0; y < ymax; ++y) {
            const uint8_t* line = in + static_cast<size_t>(ymin + y) * values;
            const int32_t w = k[y];
            for (size_t i = 0; i < values; ++i) a[i] += line[i] * w;
        }
        uint8_t* dst = out + static_cast<size_t>(yy) * values;
        for (size_t i = 0; i < values; ++i) dst[i] = clip8(a[i]);
    }
}

// Interleaved RGB S x S to the three float32 planes, value / 255 as NumPy
// divides float32.
void rows_to_planes(const uint8_t* in, int S, int r0, int r1, float* out) {
    // Each of the 256 quotients once: the same correctly rounded division.
    static const auto unit = [] {
        std::array<float, 256> t{};
        // For v = 255 this gives exactly 1.0f; each entry is one float division of v by 255.
        for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(v) / 255.0f;
        return t;
    }();
    // Output is planar: red plane at 0, green at S x S, blue at 2 x S x S, with row r of each
    // plane at r x S.
    const size_t plane = static_cast<size_t>(S) * S;
    for (int r = r0; r < r1; ++r) {
        const uint8_t* line = in + static_cast<size_t>(r) * S * 3;
        float* o = out + static_cast<size_t>(r) * S;
        for (int x = 0; x < S; ++x) {
            o[x] = unit[line[x * 3]];
            o[plane + x] = unit[line[x * 3 + 1]];
            o[2 * plane + x] = unit[line[x * 3 + 2]];
        }
    }
}

// Scratch buffers kept per calling thread: fresh pages for every frame cost
// more in page faults than the resampling itself.
struct Scratch {
    // Slot 0 holds the S x S RGB result, slot 1 the whole source as RGB rows, slot 2 the
    // intermediate pass; slots only grow and are reused by later frames.
    std::vector<uint8_t> slot[3];
    uint8_t* get(int i, size_t n) {
        if (slot[i].size() < n) slot[i].resize(n);
        return slot[i].data();
    }
};
// One set per calling thread, so two threads preprocessing at once never share buffers; the pool
// workers write through pointers taken on the calling thread.
thread_local Scratch scratch;

// The RGB picture resized to INPUT_SIZE x INPUT_SIZE, as the float32
// 1 x 3 x S x S tensor. Pillow runs the vertical pass first when the
// picture shrinks in height and its width changes by less than half as
// much; the order changes the rounding, so it is kept.
void resize_to_tensor(const Source& src, float* out, const kit::pool::Rows& plan) {
    const int S = INPUT_SIZE;
    const int in_w = static_cast<int>(src.w), in_h = static_cast<int>(src.h);
    // A pass is skipped when its axis already has size S; a 640 x 640 input is only copied and
    // channel-swapped.
    const bool need_h = in_w != S, need_v = in_h != S;
    const Coeffs hz = precompute(in_w, S);
    const Coeffs vt = precompute(in_h, S);
    // E.g. 720 x 1280 (width x height): 2 x 80 = 160 < 640, vertical first; 1920 x 1080: 2560 is
    // not below 440, horizontal first; a narrower-than-S width makes the left side negative.
    const bool vertical_first = in_h > S && 2LL * (in_w - S) < static_cast<long long>(in_h - S);
    auto horizontal = [&](int offset, int r0, int r1, uint8_t* dst) {
        if (src.channels == 3) {
            horizontal_from_source<3>(src, hz, offset, S, r0, r1, dst);
        } else {
            horizontal_from_source<1>(src, hz, offset, S, r0, r1, dst);
        }
    };
    // Every path leaves its S x S RGB result in this buffer for the final plane split.
    uint8_t* result = scratch.get(0, static_cast<size_t>(S) * S * 3);

    if (!need_v) {
        if (need_h) {
            kit::pool::parallel_rows(plan, S, [&](int r0, int r1) { horizontal(0, r0, r1, result); });
        } else {
            kit::pool::parallel_rows(plan, S, [&](int r0, int r1) { source_to_rows(src, r0, r1, result); });
        }
    } else if (!need_h || vertical_first) {
        // The whole source is copied to RGB rows first because the vertical pass reads rows, not
        // strided pixels.
        uint8_t* rows = scratch.get(1, static_cast<size_t>(in_h) * in_w * 3);
        kit::pool::parallel_rows(plan, in_h, [&](int r0, int r1) { source_to_rows(src, r0, r1, rows); });
        if (!need_h) {
            kit::pool::parallel_rows(plan, S, [&](int r0, int r1) {
                vertical_rows(rows, static_cast<size_t>(S) * 3, vt, 0, r0, r1, result);
            });
        } else {
            // S rows at the source width, between the vertical and horizontal passes.
            uint8_t* mid = scratch.get(2, static_cast<size_t>(S) * in_w * 3);
            kit::pool::parallel_rows(plan, S, [&](int r0, int r1) {
                vertical_rows(rows, static_cast<size_t>(in_w) * 3, vt, 0, r0, r1, mid);
            });
            kit::pool::parallel_rows(plan, S, [&](int r0, int r1) {
                horizontal_from_rows(mid, in_w, hz, S, r0, r1, result);
            });
        }
    } else {
        // Only the source rows the vertical pass reads are resampled.
        const int first = vt.bounds[0];
        // One past the last source row any output row reads; precompute's clamps keep `first` at
        // least 0 and `last` at most the source height.
        const int last = vt.bounds[(S - 1) * 2] + vt.bounds[(S - 1) * 2 + 1];
        uint8_t* mid = scratch.get(2, static_cast<size_t>(last - first) * S * 3);
        // Row r of `mid` holds source row first + r, which is why vertical_rows below is given
        // `first` as its offset.
        kit::pool::parallel_rows(plan, last - first, [&](int r0, int r1) { horizontal(first, r0, r1, mid); });
        kit::pool::parallel_rows(plan, S, [&](int r0, int r1) {
            vertical_rows(mid, static_cast<size_t>(S) * 3, vt, first, r0, r1, result);
        });
    }
    // Every path ends here: the RGB bytes become the three float planes of `out`.
    kit::pool::parallel_rows(plan, S, [&](int r0, int r1) { rows_to_planes(result, S, r0, r1, out); });
}

// Fills `src` when `image` can take the native path: an 8-bit H x W x 3 or
// H x W NumPy array. Everything else goes through the libraries, which
// decide what they accept and raise their own errors.
bool native_source(py::handle image, Source& src) {
    // Anything that is not an 8-bit frame falls back to the library path.
    if (!kit::is_u8_frame(image)) return false;
    auto arr = py::reinterpret_borrow<py::array>(image);
    int nd = static_cast<int>(arr.ndim());
    // Zero-sized images take the library path too.
    if (arr.shape(0) <= 0 || arr.shape(1) <= 0) return false;
    // Sizes beyond a C int are left to the libraries.
    if (arr.shape(0) > (1 << 30) || arr.shape(1) > (1 << 30)) return false;
    src.data = static_cast<const uint8_t*>(arr.data());
    src.h = arr.shape(0);
    src.w = arr.shape(1);
    src.sy = arr.strides(0);
    src.sx = arr.strides(1);
    // For grey the channel stride is zero and is never read, since the one-channel branches use
    // only p[0].
    src.sc = nd == 3 ? arr.strides(2) : 0;
    src.channels = nd == 3 ? 3 : 1;
    return true;
}

// The same pipeline as the native path through the libraries: OpenCV turns BGR or grey into RGB,
// Pillow stretches bilinearly, NumPy divides by 255 and reorders to 1 x 3 x S x S; `h` and `w` are
// not read.
py::object library_preprocess(py::object image, py::object h, py::object w) {
    py::object cv = kit::import("cv2");
    bool colour = kit::to_int(image.attr("ndim")) == 3;
    py::object rgb = cv.attr("cvtColor")(image, cv.attr(colour ? "COLOR_BGR2RGB" : "COLOR_GRAY2RGB"));
    py::object pil = kit::import("PIL.Image");
    py::object picture = pil.attr("fromarray")(rgb);
    py::object resized =
        picture.attr("resize")(py::make_tuple(INPUT_SIZE, INPUT_SIZE), pil.attr("BILINEAR"));
    py::object numpy = kit::import("numpy");
    py::object arr = numpy.attr("asarray")(resized, py::arg("dtype") = numpy.attr("float32"));
    py::object scaled = arr / py::float_(255.0);
    // transpose makes channels first and [None] adds the batch axis; ascontiguousarray then lays
    // the data out densely.
    py::object chw = scaled.attr("transpose")(2, 0, 1)[py::make_tuple(py::none())];
    return numpy.attr("ascontiguousarray")(chw);
}

py::tuple preprocess(py::object self, py::object image) {
    py::object shape = image.attr("shape");
    // shape[:2] with the same ValueError Python's two-value unpacking gives, so a 1-D array fails
    // identically on both paths.
    py::object hw = shape[py::slice(py::none(), py::int_(2), py::none())];
    if (py::len(hw) != 2) {
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got {})", py::len(hw));
    }
    py::object h = hw[py::int_(0)], w = hw[py::int_(1)];
    py::object tensor;
    Source src;
    if (native_source(image, src)) {
        // Allocated with the GIL held, before the release below.
        py::array_t<float> out({1, 3, INPUT_SIZE, INPUT_SIZE});
        float* dst = out.mutable_data();
        // The work split is chosen from the source pixel count.
        const kit::pool::Rows plan = kit::pool::rows_for(static_cast<long long>(src.h) * src.w);
        {
            // The image stays referenced by the caller's frame while we read it.
            kit::GilRelease released;
            // Inside the released section only raw pointers and C++ buffers are used; no Python
            // object is touched.
            resize_to_tensor(src, dst, plan);
        }
        tensor = std::move(out);
    } else {
        tensor = library_preprocess(image, h, w);
    }
    py::object numpy = kit::import("numpy");
    // Shape (1, 2) int64 holding width then height of the original image, fed as orig_target_sizes
    // so the model reports boxes in those pixels.
    py::object sizes = numpy.attr("array")(py::make_tuple(py::make_tuple(w, h)), py::arg("dtype") = numpy.attr("int64"));
    return py::make_tuple(tensor, sizes);
}

// -------------------------------------------------------------- inference

// names[cls_id], or the id's decimal text when the table has no such class.
py::object class_name(py::handle names, py::object cls_id) {
    // An exact dict is read directly: a borrowed hit is returned, a miss gives str(cls_id) (id 91
    // becomes "91"), and a lookup error such as an unhashable key is raised.
    if (PyDict_CheckExact(names.ptr())) {
        PyObject* found = PyDict_GetItemWithError(names.ptr(), cls_id.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::str(cls_id);
    }
    // Any other mapping is asked through its own get with the same default.
    return names.attr("get")(cls_id, py::str(cls_id));
}

py::object record(py::object cls_id, py::object name, py::object conf, py::tuple xyxy) {
    return py::reinterpret_borrow<py::object>(Detection)(cls_id, name, conf, xyxy);
}

// Python int of a float truncated toward zero: 99.9 gives 99, -0.7 gives 0.
py::object truncated(double v) {
    PyObject* r = PyLong_FromDouble(v);  // truncates toward zero; NaN and inf raise as int() does
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}


py::list detect(py::object self, py::object image, py::object conf, py::object iou) {
    py::object numpy = kit::import("numpy");
    py::object ndarray = numpy.attr("ndarray");
    // Non-arrays and zero-size arrays are refused before any work.
    if (!py::isinstance(image, ndarray) || !py::bool_(image.attr("size"))) {
        kit::raise(DetectError, "detect input is empty or not an ndarray");
    }
    // Looked up on self, so an override of _preprocess in a subclass is the one called.
    py::object tensors = self.attr("_preprocess")(image);
    py::object pair[2];
    kit::unpack(tensors, 2, pair);
    // copy=False leaves a float32 tensor as is for a float32 model; a float16 model gets a cast
    // copy.
    py::object tensor = pair[0].attr("astype")(self.attr("_image_dtype"), py::arg("copy") = false);
    py::object sizes = pair[1];

    py::object outs[3];
    try {
        py::object session = self.attr("session");
        py::dict feed;
        feed["images"] = tensor;
        feed["orig_target_sizes"] = sizes;
        // None asks for every output; exactly three are expected, in the order labels, boxes,
        // scores.
        py::object result = session.attr("run")(py::none(), feed);
        kit::unpack(result, 3, outs);
    } catch (py::error_already_set& error) {
        // Errors kit::is_ordinary rejects propagate unchanged; the rest become DetectError chained
        // to the cause.
        if (!kit::is_ordinary(error)) throw;
        py::object cause = kit::exception_of(error);
        kit::raise_from(DetectError, cause, "detect inference failed: {}", cause);
    }
    // Batch index 0: one image per run.
    py::object labels = outs[0][py::int_(0)];
    py::object boxes = outs[1][py::int_(0)];
    py::object scores = outs[2][py::int_(0)];
    double threshold = kit::to_float(conf);
    py::object names = self.attr("names");
    py::list result;

    // The shapes an exported model gives: int64 labels, float32 boxes and
    // scores. Read directly; anything else goes through the host's own ops.
    bool fast = kit::is_ndarray(labels) && kit::is_ndarray(boxes) && kit::is_ndarray(scores);
    if (fast) {
        auto la = py::reinterpret_borrow<py::array>(labels);
        auto ba = py::reinterpret_borrow<py::array>(boxes);
        auto sa = py::reinterpret_borrow<py::array>(scores);
        // The fast path needs 1-D int64 labels, 1-D float32 scores, float32 boxes of shape (N, 4),
        // and the same N for all three.
        fast = la.dtype().is(py::dtype::of<int64_t>()) && ba.dtype().is(py::dtype::of<float>()) &&
               sa.dtype().is(py::dtype::of<float>()) && la.ndim() == 1 && sa.ndim() == 1 && ba.ndim() == 2 &&
               ba.shape(1) == 4 && la.shape(0) == sa.shape(0) && ba.shape(0) == sa.shape(0);
        if (fast) {
            // NumPy compares a float32 array with a Python float in float32.
            const float limit = static_cast<float>(threshold);
            const py::ssize_t q = sa.shape(0);
            const auto* sp = static_cast<const char*>(sa.data());
            const auto* lp = static_cast<const char*>(la.data());
            const auto* bp = static_cast<const char*>(ba.data());
            for (py::ssize_t i = 0; i < q; ++i) {
                float score = *reinterpret_cast<const float*>(sp + i * sa.strides(0));
                // Written as a negation so a NaN score is dropped, as the mask comparison below
                // drops it.
                if (!(score >= limit)) continue;
                py::int_ cls_id(*reinterpret_cast<const int64_t*>(lp + i * la.strides(0)));
                py::object name = class_name(names, cls_id);
                const char* row = bp + i * ba.strides(0);
                py::tuple xyxy(4);
                for (int j = 0; j < 4; ++j) {
                    // Each coordinate truncated toward zero, the same as int() on the fallback
                    // path.
                    xyxy[j] = truncated(*reinterpret_cast<const float*>(row + j * ba.strides(1)));
                }
                // The float32 score widened to double, giving the same Python float as float() on
                // a NumPy float32.
                result.append(record(cls_id, name, py::float_(static_cast<double>(score)), xyxy));
            }
            return result;
        }
    }
    // Elementwise scores >= threshold through the host array's own operator, then boolean indexing
    // of all three outputs.
    PyObject* mask_raw = PyObject_RichCompare(scores.ptr(), py::float_(threshold).ptr(), Py_GE);
    if (!mask_raw) throw py::error_already_set();
    py::object mask = py::reinterpret_steal<py::object>(mask_raw);
    py::object kept_labels = labels[mask], kept_boxes = boxes[mask], kept_scores = scores[mask];
    // The built-in zip, pairing the kept labels, boxes and scores row by row.
    py::object zipped = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyZip_Type))(
        kept_labels, kept_boxes, kept_scores);
    for (py::handle triple : zipped) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(triple);
        py::object cls_id = py::int_(t[0]);
        py::object name = class_name(names, cls_id);
        py::object score = py::float_(kit::to_float(t[2]));
        py::list coords;
        // int() of each box value, which truncates floats toward zero as in the fast path.
        for (py::handle v : t[1]) coords.append(py::int_(py::reinterpret_borrow<py::object>(v)));
        // A box that iterates to other than four values is an error, not a shortened tuple.
        if (py::len(coords) != 4) {
            kit::raise(PyExc_ValueError, "a box needs 4 values, got {}", py::len(coords));
        }
        result.append(record(cls_id, name, score, py::tuple(coords)));
    }
    return result;
}

}  // namespace

// cv2, NumPy, Pillow and oxbel.weights are imported while the module loads; onnxruntime waits for
// the first detector.
PYBIND11_MODULE(boxseer, m) {
    m.doc() = "The shared D-FINE object detector on ONNX Runtime: loaded once, shared by every thread.";
    kit::import("cv2");
    kit::import("numpy");
    kit::import("PIL.Image");
    kit::import("oxbel.weights");

    m.attr("DEFAULT_WEIGHTS") = py::str("dfine_m_coco.onnx");
    // Key of this module in the weights store, used by the constructor and is_available.
    m.attr("_MODULE") = py::str("detect");
    m.attr("_INPUT_SIZE") = py::int_(INPUT_SIZE);
    py::tuple coco(80);
    for (int i = 0; i < 80; ++i) coco[i] = py::str(COCO80[i]);
    m.attr("COCO80") = coco;
    // Detector cache and its lock, shared by every get_detector call in the process.
    m.attr("_CACHE") = py::dict();
    m.attr("_LOCK") = kit::attr("threading", "Lock")();

    // A RuntimeError subclass; the released reference is what keeps the global pointer valid for
    // the life of the process.
    DetectError = kit::new_exception(m, "DetectError", PyExc_RuntimeError,
                                     "The detector cannot be loaded, or inference failed.")
                      .release()
                      .ptr();

    py::object builtins = kit::import("builtins");
    // obb defaults to None, and detect always passes just the four other fields.
    Detection = kit::make_dataclass(m, "Detection",
                                    {kit::field("cls_id", builtins.attr("int")),
                                     kit::field("cls_name", builtins.attr("str")),
                                     kit::field("conf", builtins.attr("float")),
                                     kit::field("xyxy", builtins.attr("tuple")),
                                     kit::field("obb", builtins.attr("object"), py::none())})
                    .release()
                    .ptr();
    py::setattr(Detection, "__doc__", py::str("One detected object; xyxy in pixels of the image given to detect."));

    // The default for the constructor, get_detector and is_available; the same text as
    // DEFAULT_WEIGHTS.
    const char* default_weights = "dfine_m_coco.onnx";
    kit::PyClass detector(m, "DfineDetector", {}, "A D-FINE model in an ONNX Runtime session.");
    detector.def("__init__", &detector_init, py::arg("model") = default_weights, py::arg("device") = py::none());
    detector.def("_preprocess", &preprocess, py::arg("image"));
    // conf defaults to 0.25, the score at or above which a detection is kept.
    detector.def("detect", &detect, py::arg("image"), py::arg("conf") = 0.25, py::arg("iou") = 0.45);

    kit::def(m, "_providers", &providers, py::arg("device"),
             "ONNX Runtime providers for a device request, in priority order.");
    kit::def(m, "get_detector", &get_detector, py::arg("model") = default_weights, py::arg("device") = py::none(),
             "The process-wide detector for this model and device request, loaded on first use.");
    kit::def(m, "is_available", &is_available, py::arg("model") = default_weights,
             "True when the weights folder or the cache holds the model file; loads nothing.");
    kit::def(m, "available", &available,
             "is_available() for the default model.");
}

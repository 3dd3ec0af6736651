// Statistics of the simple anomaly inspection: a per-pixel z-score map against
// the good samples, its reduction to one image score, and the decision
// threshold from good scores alone or from good and defect scores together.
//
// Every result equals the NumPy formulation of the same steps bit for bit:
// sums are NumPy's pairwise sums, shares are count / n in double, and inputs
// whose promotion the native paths do not reproduce go through NumPy itself.
#include "kit/kit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

constexpr const char* MODULE = "oxbel.inspection.modules.anomaly.detector";

py::object numpy() { return kit::import("numpy"); }


py::object number_op(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// ------------------------------------------------------------ NumPy's sum

// NumPy's pairwise summation of a contiguous float64 run: eight running
// partial sums per block of at most 128 values, halves split on multiples
// of eight above that.
double pairwise(const double* a, py::ssize_t n) {
    if (n < 8) {
        double res = -0.0;
        for (py::ssize_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        py::ssize_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    py::ssize_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// np.add.reduce of a contiguous float64 array: the identity, then the run.
double numpy_sum(const double* a, py::ssize_t n) {
    double acc = 0.0;
    acc += pairwise(a, n);
    return acc;
}

// ------------------------------------------------------------- heat field

// |feature - mean| / std over same-shape contiguous float32 arrays, one
// IEEE operation per step as NumPy makes them. Returns false when a value
// came out non-finite, so that NumPy redoes the step and raises its own
// floating-point warnings. Vectorised by hand: -O2 leaves the loop scalar.
bool z_scores_scalar(const float* f, const float* m, const float* s, float* out, py::ssize_t from,
                     py::ssize_t n) {
    bool finite = true;
    for (py::ssize_t i = from; i < n; ++i) {
        float z = std::fabs(f[i] - m[i]) / s[i];
        out[i] = z;
        finite &= std::isfinite(z);
    }
    return finite;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) bool z_scores_avx2(const float* f, const float* m, const float* s, float* out,
                                                   py::ssize_t n) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m256 finite = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    py::ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 d = _mm256_sub_ps(_mm256_loadu_ps(f + i), _mm256_loadu_ps(m + i));
        __m256 z = _mm256_div_ps(_mm256_and_ps(d, magnitude), _mm256_loadu_ps(s + i));
        _mm256_storeu_ps(out + i, z);
        finite = _mm256_and_ps(finite, _mm256_cmp_ps(_mm256_and_ps(z, magnitude), infinity, _CMP_LT_OQ));
    }
    bool all = _mm256_movemask_ps(finite) == 0xFF;
    return z_scores_scalar(f, m, s, out, i, n) && all;
}

bool z_scores_sse2(const float* f, const float* m, const float* s, float* out, py::ssize_t n) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 finite = _mm_castsi128_ps(_mm_set1_epi32(-1));
    py::ssize_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 d = _mm_sub_ps(_mm_loadu_ps(f + i), _mm_loadu_ps(m + i));
        __m128 z = _mm_div_ps(_mm_and_ps(d, magnitude), _mm_loadu_ps(s + i));
        _mm_storeu_ps(out + i, z);
        finite = _mm_and_ps(finite, _mm_cmplt_ps(_mm_and_ps(z, magnitude), infinity));
    }
    bool all = _mm_movemask_ps(finite) == 0xF;
    return z_scores_scalar(f, m, s, out, i, n) && all;
}

bool z_scores(const float* f, const float* m, const float* s, float* out, py::ssize_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? z_scores_avx2(f, m, s, out, n) : z_scores_sse2(f, m, s, out, n);
}
#else
bool z_scores(const float* f, const float* m, const float* s, float* out, py::ssize_t n) {
    return z_scores_scalar(f, m, s, out, 0, n);
}
#endif

py::object native_z(py::handle feature, py::handle mean, py::handle std) {
    if (!kit::is_ndarray(feature) || !kit::is_ndarray(mean) || !kit::is_ndarray(std)) return py::object();
    auto f = py::reinterpret_borrow<py::array>(feature);
    auto m = py::reinterpret_borrow<py::array>(mean);
    auto s = py::reinterpret_borrow<py::array>(std);
    auto f32 = py::dtype::of<float>();
    for (const py::array* a : {&f, &m, &s}) {
        if (!a->dtype().is(f32) || !(a->flags() & py::array::c_style) || a->ndim() != f.ndim()) return py::object();
        for (py::ssize_t d = 0; d < f.ndim(); ++d) {
            if (a->shape(d) != f.shape(d)) return py::object();
        }
    }
    std::vector<py::ssize_t> shape(f.shape(), f.shape() + f.ndim());
    py::array_t<float> out(shape);
    const float* fp = static_cast<const float*>(f.data());
    const float* mp = static_cast<const float*>(m.data());
    const float* sp = static_cast<const float*>(s.data());
    float* op = out.mutable_data();
    const py::ssize_t n = f.size();
    bool finite;
    if (n < 65536) {
        finite = z_scores(fp, mp, sp, op, n);
    } else {
        kit::GilRelease released;
        finite = z_scores(fp, mp, sp, op, n);
    }
    if (!finite) return py::object();
    return std::move(out);
}

py::object heatfield(py::object feature, py::object bank) {
    py::object mean = bank.attr("mean");
    py::object z;
    py::object std;
    if (kit::is_ndarray(feature) && kit::is_ndarray(mean)) {
        std = bank.attr("std");
        z = native_z(feature, mean, std);
    }
    if (!z) {
        // NumPy's promotion and broadcasting, in the order the expression
        // reads: the subtraction fails before the deviation is looked up.
        py::object deviation = number_op(PyNumber_Absolute((feature - mean).ptr()));
        if (!std) std = bank.attr("std");
        z = deviation / std;
    }
    return kit::import("cv2").attr("GaussianBlur")(z, py::make_tuple(7, 7), 0);
}

// ------------------------------------------------------------ image score

// Order-preserving unsigned keys: every NaN maps to the largest key, as
// NumPy's partition and sort place NaN after every number.
template <class T> struct Keys;

template <> struct Keys<float> {
    using key = std::uint32_t;
    static constexpr int bits = 32;
    static key of(float v) {
        if (v != v) return ~key(0);
        key b;
        std::memcpy(&b, &v, sizeof b);
        return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
    }
    static float value(key k) {
        if (k == ~key(0)) return std::numeric_limits<float>::quiet_NaN();
        key b = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k;
        float v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
};

template <> struct Keys<double> {
    using key = std::uint64_t;
    static constexpr int bits = 64;
    static key of(double v) {
        if (v != v) return ~key(0);
        key b;
        std::memcpy(&b, &v, sizeof b);
        return (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
    }
    static double value(key k) {
        if (k == ~key(0)) return std::numeric_limits<double>::quiet_NaN();
        key b = (k & 0x8000000000000000ull) ? (k & 0x7FFFFFFFFFFFFFFFull) : ~k;
        double v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
};

// Appends the key of every value that is >= pivot or NaN. A superset of the
// values whose key is at least the pivot's (a pivot of +0.0 lets -0.0 in).
template <class T>
void gather_scalar(const T* v, py::ssize_t from, py::ssize_t n, T pivot, std::vector<typename Keys<T>::key>& out) {
    for (py::ssize_t i = from; i < n; ++i) {
        T x = v[i];
        if (x >= pivot || x != x) out.push_back(Keys<T>::of(x));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// "Not less than" is true for x >= pivot and for NaN alike: one compare.
__attribute__((target("avx2"))) void gather_avx2(const float* v, py::ssize_t n, float pivot,
                                                 std::vector<std::uint32_t>& out) {
    const __m256 p = _mm256_set1_ps(pivot);
    py::ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        int lanes = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i), p, _CMP_NLT_UQ));
        for (int lane = 0; lanes; ++lane, lanes >>= 1) {
            if (lanes & 1) out.push_back(Keys<float>::of(v[i + lane]));
        }
    }
    gather_scalar(v, i, n, pivot, out);
}

void gather(const float* v, py::ssize_t n, float pivot, std::vector<std::uint32_t>& out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return gather_avx2(v, n, pivot, out);
    const __m128 p = _mm_set1_ps(pivot);
    py::ssize_t i = 0;
    for (; i + 4 <= n; i += 4) {
        int lanes = _mm_movemask_ps(_mm_cmpnlt_ps(_mm_loadu_ps(v + i), p));
        for (int lane = 0; lanes; ++lane, lanes >>= 1) {
            if (lanes & 1) out.push_back(Keys<float>::of(v[i + lane]));
        }
    }
    gather_scalar(v, i, n, pivot, out);
}

void gather(const double* v, py::ssize_t n, double pivot, std::vector<std::uint64_t>& out) {
    const __m128d p = _mm_set1_pd(pivot);
    py::ssize_t i = 0;
    for (; i + 2 <= n; i += 2) {
        __m128d x = _mm_loadu_pd(v + i);
        int lanes = _mm_movemask_pd(_mm_cmpnlt_pd(x, p));
        if (lanes & 1) out.push_back(Keys<double>::of(v[i]));
        if (lanes & 2) out.push_back(Keys<double>::of(v[i + 1]));
    }
    gather_scalar(v, i, n, pivot, out);
}
#else
template <class T>
void gather(const T* v, py::ssize_t n, T pivot, std::vector<typename Keys<T>::key>& out) {
    gather_scalar(v, 0, n, pivot, out);
}
#endif

// The keys of the k largest values, ascending. Keys make a strict weak
// order even with NaN, where comparing the floats would not. For a small
// share of a large map a strided sample sets a pivot a little below the
// k-th largest, one vectorised pass keeps what lies above it, and only that
// is partitioned; should the sample mislead, the whole map is.
template <class T>
std::vector<typename Keys<T>::key> top_k(const T* v, py::ssize_t n, py::ssize_t k) {
    using K = typename Keys<T>::key;
    std::vector<K> candidates;
    bool narrowed = false;
    constexpr py::ssize_t samples = 1024;
    if (n >= 8 * samples && k * 16 <= n) {
        const py::ssize_t step = n / samples;
        const double expected = static_cast<double>(k) * samples / static_cast<double>(n);
        const auto rank = static_cast<std::size_t>(expected + 2.0 * std::sqrt(expected) + 3.0);
        // The rank-th largest sample key, kept in a small ascending buffer:
        // most samples fall below its smallest entry and cost one compare.
        std::vector<K> best;
        best.reserve(rank + 2);
        for (py::ssize_t i = 0; i < samples; ++i) {
            K key = Keys<T>::of(v[i * step]);
            if (best.size() > rank) {
                if (key <= best.front()) continue;
                best.erase(best.begin());
            }
            best.insert(std::upper_bound(best.begin(), best.end(), key), key);
        }
        const K pivot_key = best.front();
        candidates.reserve(static_cast<std::size_t>(2 * (rank + 1) * step + k));
        gather(v, n, Keys<T>::value(pivot_key), candidates);
        auto at_least = std::count_if(candidates.begin(), candidates.end(), [&](K key) { return key >= pivot_key; });
        narrowed = at_least >= k;
    }
    if (!narrowed) {
        candidates.resize(static_cast<std::size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) candidates[i] = Keys<T>::of(v[i]);
    }
    auto cut = candidates.end() - k;
    std::nth_element(candidates.begin(), cut, candidates.end());
    std::vector<K> top(cut, candidates.end());
    std::sort(top.begin(), top.end());
    return top;
}

template <class T>
double top_mean(const py::array& flat, py::ssize_t k) {
    const T* data = static_cast<const T*>(flat.data());
    const py::ssize_t n = flat.size();
    auto work = [&] {
        auto keys = top_k<T>(data, n, k);
        std::vector<double> top(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) top[i] = static_cast<double>(Keys<T>::value(keys[i]));
        return numpy_sum(top.data(), k) / static_cast<double>(k);
    };
    if (n < 65536) return work();
    kit::GilRelease released;
    return work();
}

// The steps in NumPy, for element types the native selection does not take.
py::object top_mean_numpy(py::handle flat, py::handle k) {
    py::object np = numpy();
    py::object negative = -k;
    py::object top = np.attr("partition")(flat, negative)[py::slice(negative, py::none(), py::none())];
    return np.attr("sort")(top).attr("astype")(np.attr("float64")).attr("mean")();
}

// k = int(n * top_percent / 100), at least 1, with the host's arithmetic and
// truncation (a NaN or infinite share fails as int() fails). A plain float
// is worked out directly: the same double operations Python makes.
py::int_ top_count(py::ssize_t n, py::handle top_percent) {
    if (PyFloat_CheckExact(top_percent.ptr()) && n < (py::ssize_t(1) << 53)) {
        double share = static_cast<double>(n) * PyFloat_AS_DOUBLE(top_percent.ptr()) / 100.0;
        if (std::isfinite(share) && std::fabs(share) < 9.0e15) {
            auto k = static_cast<long long>(share);
            return py::int_(k > 1 ? k : 1);
        }
    }
    py::object product = py::int_(n) * top_percent;
    py::int_ k = py::int_(product / py::int_(100));
    return kit::compare(k, Py_GT, py::int_(1)) ? k : py::int_(1);
}

py::object image_score(py::object score_map, py::object top_percent) {
    py::object np = numpy();
    py::object flat = np.attr("ravel")(score_map);
    const bool array = kit::is_ndarray(flat);
    py::ssize_t n = array ? py::reinterpret_borrow<py::array>(flat).size() : kit::to_int(flat.attr("size"));
    py::int_ k = top_count(n, top_percent);
    if (kit::compare(k, Py_GT, py::int_(n))) {
        // More values asked for than the map holds, an empty map included.
        kit::raise(PyExc_ValueError,
                   "image_score: top_percent={!r} selects {} values, but the score map holds {}; use a top_percent "
                   "of at most 100 on a non-empty map",
                   top_percent, k, n);
    }
    if (array) {
        auto a = py::reinterpret_borrow<py::array>(flat);
        if (a.flags() & py::array::c_style) {
            auto count = static_cast<py::ssize_t>(kit::to_int(k));
            if (a.dtype().is(py::dtype::of<float>())) return py::float_(top_mean<float>(a, count));
            if (a.dtype().is(py::dtype::of<double>())) return py::float_(top_mean<double>(a, count));
        }
    }
    return py::float_(kit::to_float(top_mean_numpy(flat, k)));
}

// ---------------------------------------------------------------- scores

// A run of scores as float64: a list or tuple of plain numbers is read
// directly, anything else goes through np.asarray(..., float64), so what
// NumPy converts or refuses is converted or refused the same way.
struct Scores {
    std::vector<double> own;
    py::object held;
    const double* data = nullptr;
    py::ssize_t n = 0;
};

bool read_plain(py::handle seq, std::vector<double>& out) {
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    py::ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        if (PyFloat_CheckExact(item)) {
            out[i] = PyFloat_AS_DOUBLE(item);
        } else if (PyLong_CheckExact(item)) {
            double v = PyLong_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            out[i] = v;
        } else {
            return false;
        }
    }
    return true;
}

Scores scores_of(py::handle values) {
    Scores s;
    if ((PyList_CheckExact(values.ptr()) || PyTuple_CheckExact(values.ptr())) && read_plain(values, s.own)) {
        s.data = s.own.data();
        s.n = static_cast<py::ssize_t>(s.own.size());
        return s;
    }
    py::object np = numpy();
    py::object array = np.attr("ravel")(np.attr("asarray")(values, py::arg("dtype") = np.attr("float64")));
    auto a = py::reinterpret_borrow<py::array>(array);
    s.held = array;
    s.data = static_cast<const double*>(a.data());
    s.n = a.size();
    return s;
}

double nan_max(const Scores& s) {
    double best = s.data[0];
    for (py::ssize_t i = 0; i < s.n; ++i) {
        double v = s.data[i];
        if (v != v) return v;
        if (v > best) best = v;
    }
    return best;
}

double nan_min(const Scores& s) {
    double best = s.data[0];
    for (py::ssize_t i = 0; i < s.n; ++i) {
        double v = s.data[i];
        if (v != v) return v;
        if (v < best) best = v;
    }
    return best;
}

// ------------------------------------------------------------- thresholds

py::object auto_threshold(py::object good_scores, py::object sigma) {
    Scores g = scores_of(good_scores);
    if (g.n == 0) return py::float_(1.0);
    const double count = static_cast<double>(g.n);
    double mean = numpy_sum(g.data, g.n) / count;
    std::vector<double> squares(static_cast<std::size_t>(g.n));
    for (py::ssize_t i = 0; i < g.n; ++i) {
        double d = g.data[i] - mean;
        squares[i] = d * d;
    }
    double deviation = std::sqrt(numpy_sum(squares.data(), g.n) / count);
    double largest = nan_max(g);

    py::object margin = kit::attr(MODULE, "_GOOD_MAX_MARGIN");
    bool plain_sigma = PyFloat_CheckExact(sigma.ptr()) || PyLong_CheckExact(sigma.ptr());
    if (plain_sigma && PyFloat_CheckExact(margin.ptr())) {
        double s = PyFloat_CheckExact(sigma.ptr()) ? PyFloat_AS_DOUBLE(sigma.ptr()) : PyLong_AsDouble(sigma.ptr());
        if (!(s == -1.0 && PyErr_Occurred())) {
            double a = mean + s * deviation;
            double b = largest * PyFloat_AS_DOUBLE(margin.ptr());
            return py::float_(b > a ? b : a);
        }
        PyErr_Clear();
    }
    // Any other sigma or margin meets NumPy float64 scalars, as in the
    // array expression, so NumPy's promotion and errors apply.
    py::object f64 = numpy().attr("float64");
    py::object a = f64(mean) + sigma * f64(deviation);
    py::object b = f64(largest) * margin;
    return py::float_(kit::to_float(kit::compare(b, Py_GT, a) ? b : a));
}

// Youden's J over every distinct observed score, in one sorted sweep: the
// same threshold and J as trying each candidate against both arrays.
py::object calibrate_with_defects(py::object good_scores, py::object defect_scores) {
    Scores g = scores_of(good_scores);
    Scores d = scores_of(defect_scores);
    if (g.n == 0 || d.n == 0) {
        py::object threshold = kit::attr(MODULE, "auto_threshold")(good_scores);
        py::dict metrics;
        metrics["method"] = "auto(sigma)";
        metrics["note"] = "분포 부족";
        return py::make_tuple(threshold, metrics);
    }

    double best_threshold, best_j = -1.0;
    {
        kit::GilRelease released;
        auto numbers = [](const Scores& s) {
            std::vector<double> out;
            out.reserve(static_cast<std::size_t>(s.n));
            for (py::ssize_t i = 0; i < s.n; ++i) {
                if (s.data[i] == s.data[i]) out.push_back(s.data[i]);
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        std::vector<double> good = numbers(g), bad = numbers(d);
        const bool any_nan = good.size() < static_cast<std::size_t>(g.n) || bad.size() < static_cast<std::size_t>(d.n);
        const double ng = static_cast<double>(g.n), nd = static_cast<double>(d.n);
        std::size_t i = 0, j = 0;
        best_threshold = std::numeric_limits<double>::quiet_NaN();
        bool first = true;
        while (i < good.size() || j < bad.size()) {
            double c = j == bad.size() || (i < good.size() && good[i] <= bad[j]) ? good[i] : bad[j];
            if (first) {
                best_threshold = c;
                first = false;
            }
            while (i < good.size() && good[i] <= c) ++i;
            while (j < bad.size() && bad[j] <= c) ++j;
            double tpr = static_cast<double>(bad.size() - j) / nd;
            double fpr = static_cast<double>(good.size() - i) / ng;
            double jay = tpr - fpr;
            if (jay > best_j) {
                best_j = jay;
                best_threshold = c;
            }
        }
        // NaN is the last distinct value; nothing is greater than it.
        if (any_nan && 0.0 > best_j) {
            best_j = 0.0;
            best_threshold = std::numeric_limits<double>::quiet_NaN();
        }
    }

    py::dict metrics;
    metrics["method"] = "youden_j";
    metrics["threshold"] = best_threshold;
    metrics["youden_j"] = py::module_::import("builtins").attr("round")(py::float_(best_j), 4);
    metrics["good_max"] = nan_max(g);
    metrics["defect_min"] = nan_min(d);
    return py::make_tuple(py::float_(best_threshold), metrics);
}

}  // namespace

PYBIND11_MODULE(detector, m) {
    m.doc() = "Z-score map, image score and thresholds of the simple anomaly inspection.";
    kit::import("cv2");
    kit::import("numpy");
    // The type of heatfield's bank; loading fails without it.
    m.attr("Patchvault") = kit::attr("oxbel.inspection.modules.anomaly.patchvault", "Patchvault");
    m.attr("_TOP_PERCENT") = 1.0;
    m.attr("_GOOD_MAX_MARGIN") = 1.5;

    kit::def(m, "heatfield", &heatfield, py::arg("feature"), py::arg("bank"),
             "|feature - bank.mean| / bank.std, blurred with a 7 x 7 Gaussian.");
    kit::def(m, "image_score", &image_score, py::arg("score_map"), py::arg("top_percent") = 1.0,
             "Mean of the top_percent % highest values of the map (at least one), as a float.");
    kit::def(m, "auto_threshold", &auto_threshold, py::arg("good_scores"), py::arg("sigma") = 3.0,
             "max(mean + sigma * population std, 1.5 * max) of the good scores; 1.0 without any.");
    kit::def(m, "calibrate_with_defects", &calibrate_with_defects, py::arg("good_scores"),
             py::arg("defect_scores"),
             "(threshold, metrics): the observed score with the best Youden's J, the smallest among equals;\n"
             "the automatic threshold when either list is empty.");
}

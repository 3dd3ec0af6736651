// Greedy k-center (farthest-point) selection of patch embeddings.
//
// The rows chosen must be exactly those of the plain NumPy loop: a seeded
// start row, then at each step the row farthest from everything chosen so
// far, distances being float32 roots of einsum-ordered sums (einsum_order.hpp).
// One product taught twice must give one model.
//
// The NumPy loop reads every row at every step. Here a step touches a row
// only when its minimum can change: each row remembers which chosen row is
// nearest to it, and a row whose nearest chosen row lies at least twice its
// distance from the new row keeps its value by the triangle inequality. The
// test carries a margin wider than the float32 rounding of any of the three
// distances involved, so skipping never changes a value; rows whose values
// are not finite are always recomputed.
#include "kit/kit.hpp"
#include "kit/pool.hpp"

#include "einsum_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using std::size_t;

constexpr size_t ROWS_PER_CHUNK = 512;
constexpr size_t CENTERS_PER_CHUNK = 128;

// The bound of one skipped row: the new row s may change the minimum m of a
// row r only when d(c, s) < 2 m K + A, c being r's nearest chosen row. K and A
// widen the plain triangle inequality by the worst rounding of the three
// computed distances: relative (differences, squares, at most c + 2 sums, the
// root), with a factor of two to spare, and absolute, for squares that fall
// below float32's normal range.
struct SkipBound {
    double k, a;
    explicit SkipBound(size_t c) {
        double eps = 2.0 * (static_cast<double>(c) + 8.0) * std::ldexp(1.0, -24);
        double alpha = std::sqrt(static_cast<double>(c) + 1.0) * std::ldexp(1.0, -70);
        k = (1.0 + eps) / (1.0 - eps) * (1.0 + 1e-9);
        a = 3.0 * alpha * k;
    }
    bool keeps(float m, float center_to_new) const {
        if (!std::isfinite(m) || !std::isfinite(center_to_new)) return false;
        return static_cast<double>(center_to_new) >= 2.0 * static_cast<double>(m) * k + a;
    }
};

// NumPy's argmax over float32: the first NaN if any, else the first largest.
struct Best {
    float value = -std::numeric_limits<float>::infinity();
    int64_t index = -1;
    void offer(float v, int64_t i) {
        if (index >= 0 && std::isnan(value)) return;
        if (index < 0 || std::isnan(v) || v > value) {
            value = v;
            index = i;
        }
    }
};

struct Selection {
    const float* x;
    size_t n, c;
    const kit::pool::Api* pool;

    std::vector<int64_t> chosen;
    std::vector<float> min_dist;
    std::vector<int64_t> nearest;  // position in `chosen`
    std::vector<float> center_dist;
    std::vector<Best> best;

    const float* row(size_t i) const { return x + i * c; }

    // Below a few hundred kilobytes a step costs less than waking the pool.
    template <class F>
    void each_chunk(size_t chunks, size_t elements, F&& f) const {
        if (elements < (size_t{1} << 18)) {
            for (size_t i = 0; i < chunks; ++i) f(i);
        } else {
            kit::pool::parallel_for(pool, chunks, f);
        }
    }

    size_t chunks() const { return (n + ROWS_PER_CHUNK - 1) / ROWS_PER_CHUNK; }

    // Distances of the rows listed in `rows` to `p`, four at a time.
    void distances(const int64_t* rows, size_t count, const float* p, float* out) const {
        size_t i = 0;
        for (; i + 4 <= count; i += 4) {
            const float* xs[4] = {row(rows[i]), row(rows[i + 1]), row(rows[i + 2]), row(rows[i + 3])};
            einsum_order::squared_distances<4>(xs, p, c, out + i);
        }
        for (; i < count; ++i) out[i] = einsum_order::squared_distance(row(rows[i]), p, c);
        for (size_t k = 0; k < count; ++k) out[k] = std::sqrt(out[k]);
    }

    void first_pass(int64_t s) {
        const float* p = row(s);
        each_chunk(chunks(), n * c, [&](size_t chunk) {
            size_t lo = chunk * ROWS_PER_CHUNK, hi = std::min(n, lo + ROWS_PER_CHUNK);
            int64_t rows[ROWS_PER_CHUNK];
            for (size_t r = lo; r < hi; ++r) rows[r - lo] = static_cast<int64_t>(r);
            distances(rows, hi - lo, p, &min_dist[lo]);
            Best b;
            for (size_t r = lo; r < hi; ++r) {
                nearest[r] = 0;
                b.offer(min_dist[r], static_cast<int64_t>(r));
            }
            best[chunk] = b;
        });
    }

    void step(int64_t s, const SkipBound& bound) {
        const float* p = row(s);
        const int64_t k = static_cast<int64_t>(chosen.size()) - 1;  // position of s

        // Distances from every earlier chosen row to the new one.
        size_t centers = static_cast<size_t>(k);
        auto center_chunk = [&](size_t chunk) {
            size_t lo = chunk * CENTERS_PER_CHUNK, hi = std::min(centers, lo + CENTERS_PER_CHUNK);
            distances(&chosen[lo], hi - lo, p, &center_dist[lo]);
        };
        size_t center_chunks = (centers + CENTERS_PER_CHUNK - 1) / CENTERS_PER_CHUNK;
        each_chunk(center_chunks, centers * c, center_chunk);

        each_chunk(chunks(), n * c, [&](size_t chunk) {
            size_t lo = chunk * ROWS_PER_CHUNK, hi = std::min(n, lo + ROWS_PER_CHUNK);
            int64_t rows[ROWS_PER_CHUNK];
            float fresh[ROWS_PER_CHUNK];
            size_t count = 0;
            for (size_t r = lo; r < hi; ++r) {
                float m = min_dist[r];
                if (std::isnan(m)) continue;  // minimum() keeps a NaN whatever comes
                if (bound.keeps(m, center_dist[nearest[r]])) continue;
                rows[count++] = static_cast<int64_t>(r);
            }
            distances(rows, count, p, fresh);
            for (size_t i = 0; i < count; ++i) {
                size_t r = static_cast<size_t>(rows[i]);
                float d = fresh[i];
                if (d < min_dist[r]) {
                    min_dist[r] = d;
                    nearest[r] = k;
                } else if (std::isnan(d)) {
                    min_dist[r] = d;
                }
            }
            Best b;
            for (size_t r = lo; r < hi; ++r) b.offer(min_dist[r], static_cast<int64_t>(r));
            best[chunk] = b;
        });
    }

    int64_t farthest() const {
        Best b;
        for (const Best& part : best) {
            if (part.index >= 0) b.offer(part.value, part.index);
        }
        return b.index;
    }

    void run(int64_t start, size_t m) {
        min_dist.resize(n);
        nearest.resize(n);
        center_dist.resize(m);
        best.resize(chunks());
        chosen.reserve(m);
        chosen.push_back(start);
        first_pass(start);
        SkipBound bound(c);
        for (size_t i = 1; i < m; ++i) {
            int64_t s = farthest();
            chosen.push_back(s);
            step(s, bound);
        }
    }
};

// M = min(int(max_size), max(1, round(N * float(ratio)))), compared with N
// without ever overflowing: true when N <= M, else M is returned in `m`.
bool keeps_all(py::handle max_size, py::handle ratio, long long n, long long& m) {
    py::int_ cap{py::reinterpret_borrow<py::object>(max_size)};  // int(), the host's conversion
    double r = static_cast<double>(n) * kit::to_float(ratio);
    if (!std::isfinite(r)) {
        kit::attr("builtins", "round")(r);  // raises the host's error for NaN and infinity
        throw std::logic_error("round() accepted a non-finite value");
    }
    double rounded = std::nearbyint(r);  // half to even, as the host's round()
    double target = std::max(1.0, rounded);

    int overflow = 0;
    long long t = PyLong_AsLongLongAndOverflow(cap.ptr(), &overflow);
    if (t == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0) {
        m = 0;  // below any count: one row
        return false;
    }
    bool capped = overflow == 0 && static_cast<double>(t) < target;
    if (capped) {
        if (n <= t) return true;
        m = t;
        return false;
    }
    if (static_cast<double>(n) <= target) return true;
    m = static_cast<long long>(target);
    return false;
}

py::object greedy_coreset(py::object features, py::object ratio, py::object max_size, py::object device,
                          py::object seed) {
    py::object np = kit::import("numpy");
    py::object feats = np.attr("ascontiguousarray")(features, py::arg("dtype") = np.attr("float32"));
    long long n = kit::to_int(feats.attr("shape")[py::int_(0)]);
    long long m = 0;
    if (keeps_all(max_size, ratio, n, m)) return features;

    py::array_t<float> work = py::reinterpret_borrow<py::array_t<float>>(feats);
    if (work.ndim() != 2) {
        kit::raise(PyExc_ValueError, "greedy_coreset: features must be a 2-D (N, C) array, got shape {}",
                   feats.attr("shape"));
    }
    int64_t start = kit::to_int(np.attr("random").attr("default_rng")(seed).attr("integers")(0, n));

    Selection sel{work.data(), static_cast<size_t>(n), static_cast<size_t>(work.shape(1)), kit::pool::get(), {},
                  {}, {}, {}, {}};
    size_t rows = static_cast<size_t>(std::max<long long>(m, 1));
    {
        kit::GilRelease released;
        sel.run(start, rows);
    }
    py::array_t<int64_t> index(static_cast<py::ssize_t>(sel.chosen.size()));
    std::copy(sel.chosen.begin(), sel.chosen.end(), index.mutable_data());
    PyObject* picked = PyObject_GetItem(features.ptr(), index.ptr());
    if (!picked) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(picked);
}

// The distance of every row to `point`. Float32 rows and point go through the
// einsum-ordered kernel; anything else through NumPy's own arithmetic, which
// then decides the types, the broadcasting and the errors.
py::object dist_to(py::object feats, py::object point) {
    py::object np = kit::import("numpy");
    bool native = py::isinstance<py::array>(feats) && py::isinstance<py::array>(point);
    if (native) {
        py::array f = py::reinterpret_borrow<py::array>(feats), p = py::reinterpret_borrow<py::array>(point);
        native = f.ndim() == 2 && p.ndim() == 1 && f.dtype().is(py::dtype::of<float>()) &&
                 p.dtype().is(py::dtype::of<float>()) && p.shape(0) == f.shape(1) &&
                 (f.flags() & py::array::c_style);
    }
    if (!native) {
        py::object diff = np.attr("subtract")(feats, point);
        return np.attr("sqrt")(np.attr("einsum")("ij,ij->i", diff, diff));
    }
    py::array_t<float> f = py::reinterpret_borrow<py::array_t<float>>(feats);
    py::array_t<float> p = np.attr("ascontiguousarray")(point);
    size_t rows = static_cast<size_t>(f.shape(0)), c = static_cast<size_t>(f.shape(1));
    py::array_t<float> out(static_cast<py::ssize_t>(rows));
    const float* x = f.data();
    const float* q = p.data();
    float* o = out.mutable_data();
    const kit::pool::Api* pool = kit::pool::get();
    {
        kit::GilRelease released;
        size_t chunks = (rows + ROWS_PER_CHUNK - 1) / ROWS_PER_CHUNK;
        kit::pool::parallel_for(pool, chunks, [&](size_t chunk) {
            size_t lo = chunk * ROWS_PER_CHUNK, hi = std::min(rows, lo + ROWS_PER_CHUNK);
            size_t i = lo;
            for (; i + 4 <= hi; i += 4) {
                const float* xs[4] = {x + i * c, x + (i + 1) * c, x + (i + 2) * c, x + (i + 3) * c};
                einsum_order::squared_distances<4>(xs, q, c, o + i);
            }
            for (; i < hi; ++i) o[i] = einsum_order::squared_distance(x + i * c, q, c);
            for (i = lo; i < hi; ++i) o[i] = std::sqrt(o[i]);
        });
    }
    return std::move(out);
}

}  // namespace

PYBIND11_MODULE(coreset, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Greedy k-center (farthest-point) coreset selection of patch embeddings.";
    kit::import("numpy");
    kit::def(m, "greedy_coreset", &greedy_coreset, py::arg("features"), py::arg("ratio") = 0.25,
             py::arg("max_size") = 8000, py::arg("device") = "cpu", py::arg("seed") = 0,
             "Reduce (N, C) features to at most M representative rows by farthest-point selection:\n"
             "M = min(int(max_size), max(1, round(N * ratio))). Returns `features` itself when N <= M,\n"
             "else its chosen rows in order of selection (seeded start row first). `device` has no\n"
             "effect: the selection runs on the CPU.");
    kit::def(m, "_dist_to", &dist_to, py::arg("feats"), py::arg("point"),
             "Euclidean distance of every row of `feats` (N, C) to `point` (C,), float32 for float32 input.");
    kit::pool::def_threads(m);
}

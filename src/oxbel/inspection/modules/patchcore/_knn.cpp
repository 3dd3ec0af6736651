// Private kernel of the PatchCore scoring: the Euclidean distance of every
// query row to its nearest bank row.
//
// The winning distance is always computed from the differences, in double:
// an exact duplicate scores exactly 0 and a near-duplicate keeps its digits.
// ||q||^2 + ||b||^2 - 2 q.b, with q.b in float32 as fast as the machine
// allows, only picks the candidates: its worst rounding error is bounded
// (float32 dot products of C terms), every row whose lower bound does not
// exceed the best upper bound stays a candidate, so the true nearest row is
// always among them. Rows holding NaN or infinity skip the shortcut and are
// measured directly, so NaN propagates as NumPy's min propagates it.
#include "kit/kit.hpp"
#include "kit/pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OXBEL_KNN_AVX2 1
#endif

namespace {

using std::size_t;

constexpr size_t QUERY_BLOCK = 64;
constexpr size_t BANK_BLOCK = 256;
// Beyond this magnitude float32 products could overflow; such inputs are
// measured directly.
constexpr double LARGE = 1e17;

// ------------------------------------------------------------ dot products

// out[i * rows + r] = q_i . b_r (float32) for a block of queries and rows.
void dots_scalar(const float* q, size_t nq, const float* b, size_t nb, size_t c, float* out) {
    for (size_t i = 0; i < nq; ++i) {
        for (size_t r = 0; r < nb; ++r) {
            float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            const float* x = q + i * c;
            const float* y = b + r * c;
            size_t j = 0;
            for (; j + 4 <= c; j += 4) {
                for (int l = 0; l < 4; ++l) acc[l] += x[j + l] * y[j + l];
            }
            for (; j < c; ++j) acc[0] += x[j] * y[j];
            out[i * nb + r] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        }
    }
}

#if defined(OXBEL_KNN_AVX2)
__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) void dots_avx2(const float* q, size_t nq, const float* b, size_t nb, size_t c,
                                                   float* out) {
    const size_t c8 = c & ~size_t{7};
    size_t i = 0;
    for (; i + 3 <= nq; i += 3) {
        const float* q0 = q + i * c;
        const float* q1 = q0 + c;
        const float* q2 = q1 + c;
        size_t r = 0;
        for (; r + 4 <= nb; r += 4) {
            const float* b0 = b + r * c;
            const float* b1 = b0 + c;
            const float* b2 = b1 + c;
            const float* b3 = b2 + c;
            __m256 a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00, a03 = a00;
            __m256 a10 = a00, a11 = a00, a12 = a00, a13 = a00;
            __m256 a20 = a00, a21 = a00, a22 = a00, a23 = a00;
            for (size_t j = 0; j < c8; j += 8) {
                __m256 x0 = _mm256_loadu_ps(q0 + j), x1 = _mm256_loadu_ps(q1 + j), x2 = _mm256_loadu_ps(q2 + j);
                __m256 y = _mm256_loadu_ps(b0 + j);
                a00 = _mm256_fmadd_ps(x0, y, a00);
                a10 = _mm256_fmadd_ps(x1, y, a10);
                a20 = _mm256_fmadd_ps(x2, y, a20);
                y = _mm256_loadu_ps(b1 + j);
                a01 = _mm256_fmadd_ps(x0, y, a01);
                a11 = _mm256_fmadd_ps(x1, y, a11);
                a21 = _mm256_fmadd_ps(x2, y, a21);
                y = _mm256_loadu_ps(b2 + j);
                a02 = _mm256_fmadd_ps(x0, y, a02);
                a12 = _mm256_fmadd_ps(x1, y, a12);
                a22 = _mm256_fmadd_ps(x2, y, a22);
                y = _mm256_loadu_ps(b3 + j);
                a03 = _mm256_fmadd_ps(x0, y, a03);
                a13 = _mm256_fmadd_ps(x1, y, a13);
                a23 = _mm256_fmadd_ps(x2, y, a23);
            }
            float d[3][4] = {{hsum(a00), hsum(a01), hsum(a02), hsum(a03)},
                             {hsum(a10), hsum(a11), hsum(a12), hsum(a13)},
                             {hsum(a20), hsum(a21), hsum(a22), hsum(a23)}};
            for (size_t j = c8; j < c; ++j) {
                const float* qs[3] = {q0, q1, q2};
                const float* bs[4] = {b0, b1, b2, b3};
                for (int u = 0; u < 3; ++u)
                    for (int v = 0; v < 4; ++v) d[u][v] += qs[u][j] * bs[v][j];
            }
            for (int u = 0; u < 3; ++u)
                for (int v = 0; v < 4; ++v) out[(i + u) * nb + r + v] = d[u][v];
        }
        if (r < nb) {
            for (int u = 0; u < 3; ++u) dots_scalar(q + (i + u) * c, 1, b + r * c, nb - r, c, out + (i + u) * nb + r);
        }
    }
    if (i < nq) dots_scalar(q + i * c, nq - i, b, nb, c, out + i * nb);
}
#endif

void dots(const float* q, size_t nq, const float* b, size_t nb, size_t c, float* out) {
#if defined(OXBEL_KNN_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) {
        dots_avx2(q, nq, b, nb, c, out);
        return;
    }
#endif
    dots_scalar(q, nq, b, nb, c, out);
}

// ------------------------------------------------------------- the search

double exact_sq(const float* x, const float* y, size_t c) {
    double s = 0.0;
    for (size_t j = 0; j < c; ++j) {
        double d = static_cast<double>(x[j]) - static_cast<double>(y[j]);
        s += d * d;
    }
    return s;
}

// NumPy's min: NaN wins over everything.
inline void take_min(double& best, double v) {
    if (std::isnan(best)) return;
    if (std::isnan(v) || v < best) best = v;
}

struct Candidate {
    std::uint32_t query;
    std::uint32_t row;
    double lower;
};

struct Search {
    const float* q;
    const float* b;
    size_t n, m, c;
    const kit::pool::Api* pool;

    std::vector<double> q_norm, b_norm;       // Euclidean norms, double
    std::vector<char> q_plain, b_plain;       // finite and not too large
    std::vector<std::uint32_t> odd_rows;      // bank rows measured directly
    double gamma = 0.0;

    void norms(const float* x, size_t rows, std::vector<double>& norm, std::vector<char>& plain) {
        norm.resize(rows);
        plain.resize(rows);
        for (size_t r = 0; r < rows; ++r) {
            const float* v = x + r * c;
            double s = 0.0;
            bool ok = true;
            for (size_t j = 0; j < c; ++j) {
                double e = v[j];
                ok = ok && std::isfinite(e) && std::abs(e) < LARGE;
                s += e * e;
            }
            norm[r] = std::sqrt(s);
            plain[r] = ok;
        }
    }

    void run(float* out) {
        // Error of a float32 dot product of c terms (fused or not, any
        // blocking): at most gamma * |q| |b|, with room to spare.
        double u = std::ldexp(1.0, -24);
        double k = static_cast<double>(c) + 16.0;
        gamma = 2.0 * k * u / (1.0 - k * u);
        norms(q, n, q_norm, q_plain);
        norms(b, m, b_norm, b_plain);
        for (size_t r = 0; r < m; ++r) {
            if (!b_plain[r]) odd_rows.push_back(static_cast<std::uint32_t>(r));
        }

        const size_t qblocks = (n + QUERY_BLOCK - 1) / QUERY_BLOCK;
        const size_t bblocks = (m + BANK_BLOCK - 1) / BANK_BLOCK;
        std::vector<std::vector<Candidate>> found(qblocks * bblocks);
        std::vector<double> upper(qblocks * bblocks * QUERY_BLOCK, std::numeric_limits<double>::infinity());

        kit::pool::parallel_for(pool, qblocks * bblocks, [&](size_t task) {
            size_t qb = task / bblocks, bb = task % bblocks;
            size_t q0 = qb * QUERY_BLOCK, q1 = std::min(n, q0 + QUERY_BLOCK);
            size_t r0 = bb * BANK_BLOCK, r1 = std::min(m, r0 + BANK_BLOCK);
            std::vector<float> d((q1 - q0) * (r1 - r0));
            dots(q + q0 * c, q1 - q0, b + r0 * c, r1 - r0, c, d.data());
            double* up = &upper[task * QUERY_BLOCK];
            std::vector<Candidate>& cand = found[task];
            const size_t width = r1 - r0;
            for (size_t i = q0; i < q1; ++i) {
                if (!q_plain[i]) continue;
                const double nq = q_norm[i];
                const float* row = &d[(i - q0) * width];
                double best = std::numeric_limits<double>::infinity();
                // The lower bound of a row is kept only while it can still win.
                for (size_t r = r0; r < r1; ++r) {
                    if (!b_plain[r]) continue;
                    const double nb = b_norm[r];
                    const double approx = nq * nq + nb * nb - 2.0 * static_cast<double>(row[r - r0]);
                    const double err = gamma * nq * nb + 1e-12 * (nq * nq + nb * nb) + 1e-37;
                    const double lo = approx - 2.0 * err, hi = approx + 2.0 * err;
                    if (hi < best) best = hi;
                    if (lo <= best) cand.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(r), lo});
                }
                up[i - q0] = best;
            }
        });

        kit::pool::parallel_for(pool, qblocks, [&](size_t qb) {
            size_t q0 = qb * QUERY_BLOCK, q1 = std::min(n, q0 + QUERY_BLOCK);
            std::vector<double> bound(q1 - q0, std::numeric_limits<double>::infinity());
            for (size_t bb = 0; bb < bblocks; ++bb) {
                const double* up = &upper[(qb * bblocks + bb) * QUERY_BLOCK];
                for (size_t i = 0; i < q1 - q0; ++i) bound[i] = std::min(bound[i], up[i]);
            }
            std::vector<double> best(q1 - q0, std::numeric_limits<double>::infinity());
            for (size_t bb = 0; bb < bblocks; ++bb) {
                for (const Candidate& cand : found[qb * bblocks + bb]) {
                    size_t i = cand.query - q0;
                    if (cand.lower > bound[i]) continue;
                    take_min(best[i], exact_sq(q + static_cast<size_t>(cand.query) * c,
                                               b + static_cast<size_t>(cand.row) * c, c));
                }
            }
            for (size_t i = q0; i < q1; ++i) {
                double& v = best[i - q0];
                if (q_plain[i]) {
                    for (std::uint32_t r : odd_rows) take_min(v, exact_sq(q + i * c, b + r * c, c));
                } else {
                    for (size_t r = 0; r < m; ++r) take_min(v, exact_sq(q + i * c, b + r * c, c));
                }
                out[i] = static_cast<float>(std::sqrt(v));
            }
        });
    }
};

// (n, C) float32 queries and (M, C) float32 bank, both C-contiguous, M >= 1:
// (n,) float32 distances to the nearest bank row.
py::array_t<float> nearest(py::array_t<float, py::array::c_style> queries,
                           py::array_t<float, py::array::c_style> bank) {
    if (queries.ndim() != 2 || bank.ndim() != 2 || bank.shape(0) < 1 || queries.shape(1) != bank.shape(1)) {
        kit::raise(PyExc_ValueError, "_knn.nearest: needs (n, C) queries and an (M >= 1, C) bank, got {} and {}",
                   queries.attr("shape"), bank.attr("shape"));
    }
    if (bank.shape(0) >= (py::ssize_t{1} << 32) || queries.shape(0) >= (py::ssize_t{1} << 32)) {
        kit::raise(PyExc_ValueError, "_knn.nearest: at most 2**32 - 1 rows on either side");
    }
    py::array_t<float> out(queries.shape(0));
    Search search{queries.data(), bank.data(), static_cast<size_t>(queries.shape(0)),
                  static_cast<size_t>(bank.shape(0)), static_cast<size_t>(bank.shape(1)), kit::pool::get(),
                  {}, {}, {}, {}, {}};
    float* o = out.mutable_data();
    {
        kit::GilRelease released;
        search.run(o);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_knn, m) {
    m.doc() = "Private: nearest-neighbour distances of the PatchCore scoring.";
    m.def("nearest", &nearest, py::arg("queries"), py::arg("bank"),
          "Distance of every (n, C) float32 query row to its nearest (M, C) float32 bank row.");
    kit::pool::def_threads(m);
}

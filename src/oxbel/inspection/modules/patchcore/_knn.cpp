// Private kernel of the PatchCore scoring: the Euclidean distance of every
// query row to its nearest bank row.
//
// The winning distance is always computed from the differences, in double:
// an exact duplicate scores exactly 0 and a near-duplicate keeps its digits.
// ||b||^2 - 2 q.b (the squared distance less the query's own ||q||^2), with
// q.b in float32 as fast as the machine allows, only picks the candidates:
// its worst rounding error is bounded (float32 dot products of C terms), and
// every row whose lower bound does not exceed the best upper bound stays a
// candidate, so the true nearest row is always among them. Rows holding NaN or infinity skip the shortcut and are
// measured directly, so NaN propagates as NumPy's min propagates it.
#include "kit/kit.hpp"
#include "kit/pool.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OXBEL_KNN_AVX2 1
#endif

namespace {

using std::size_t;

constexpr size_t QUERY_BLOCK = 48;  // whole steps of 3 and of 6 queries
constexpr size_t BANK_BLOCK = 256;
// Beyond this magnitude float32 products could overflow; such inputs are
// measured directly.
constexpr double LARGE = 1e17;
const double UNIT = std::ldexp(1.0, -24);  // float32 unit roundoff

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

// A Q x B block of dot products (Q <= 3 queries, B <= 4 bank rows): one
// accumulator per pair, eight channels a step.
template <int Q, int B>
__attribute__((target("avx2,fma"))) inline void micro(const float* q, const float* b, size_t c, float* out,
                                                      size_t ld) {
    const size_t c8 = c & ~size_t{7};
    __m256 acc[Q][B];
#pragma GCC unroll 4
    for (int u = 0; u < Q; ++u)
#pragma GCC unroll 4
        for (int v = 0; v < B; ++v) acc[u][v] = _mm256_setzero_ps();
    for (size_t j = 0; j < c8; j += 8) {
        __m256 x[Q];
#pragma GCC unroll 4
        for (int u = 0; u < Q; ++u) x[u] = _mm256_loadu_ps(q + u * c + j);
#pragma GCC unroll 4
        for (int v = 0; v < B; ++v) {
            __m256 y = _mm256_loadu_ps(b + v * c + j);
#pragma GCC unroll 4
            for (int u = 0; u < Q; ++u) acc[u][v] = _mm256_fmadd_ps(x[u], y, acc[u][v]);
        }
    }
    for (int u = 0; u < Q; ++u) {
        for (int v = 0; v < B; ++v) {
            float d = hsum(acc[u][v]);
            for (size_t j = c8; j < c; ++j) d += q[u * c + j] * b[v * c + j];
            out[u * ld + v] = d;
        }
    }
}

template <int B>
__attribute__((target("avx2,fma"))) void micro_queries(const float* q, size_t nq, const float* b, size_t nb,
                                                       size_t c, float* out) {
    size_t i = 0;
    for (; i + 3 <= nq; i += 3) micro<3, B>(q + i * c, b, c, out + i * nb, nb);
    switch (nq - i) {
        case 2: micro<2, B>(q + i * c, b, c, out + i * nb, nb); break;
        case 1: micro<1, B>(q + i * c, b, c, out + i * nb, nb); break;
        default: break;
    }
}

__attribute__((target("avx2,fma"))) void dots_avx2(const float* q, size_t nq, const float* b, size_t nb, size_t c,
                                                   float* out) {
    size_t r = 0;
    for (; r + 4 <= nb; r += 4) micro_queries<4>(q, nq, b + r * c, nb, c, out + r);
    switch (nb - r) {
        case 3: micro_queries<3>(q, nq, b + r * c, nb, c, out + r); break;
        case 2: micro_queries<2>(q, nq, b + r * c, nb, c, out + r); break;
        case 1: micro_queries<1>(q, nq, b + r * c, nb, c, out + r); break;
        default: break;
    }
}

// The same on 16 lanes, where the machine has them: four queries a step.
template <int Q, int B>
__attribute__((target("avx512f"))) inline void micro512(const float* q, const float* b, size_t c, float* out,
                                                        size_t ld) {
    const size_t c16 = c & ~size_t{15};
    __m512 acc[Q][B];
#pragma GCC unroll 4
    for (int u = 0; u < Q; ++u)
#pragma GCC unroll 8
        for (int v = 0; v < B; ++v) acc[u][v] = _mm512_setzero_ps();
    for (size_t j = 0; j < c16; j += 16) {
        __m512 x[Q];
#pragma GCC unroll 4
        for (int u = 0; u < Q; ++u) x[u] = _mm512_loadu_ps(q + u * c + j);
#pragma GCC unroll 8
        for (int v = 0; v < B; ++v) {
            __m512 y = _mm512_loadu_ps(b + v * c + j);
#pragma GCC unroll 4
            for (int u = 0; u < Q; ++u) acc[u][v] = _mm512_fmadd_ps(x[u], y, acc[u][v]);
        }
    }
    for (int u = 0; u < Q; ++u) {
        for (int v = 0; v < B; ++v) {
            float d = _mm512_reduce_add_ps(acc[u][v]);
            for (size_t j = c16; j < c; ++j) d += q[u * c + j] * b[v * c + j];
            out[u * ld + v] = d;
        }
    }
}

// Four bank rows at a time against every query of the block: the rows stay
// in the first-level cache while the queries pass, and the queries (a block
// is small) stay there too.
template <int B>
__attribute__((target("avx512f"))) void micro512_queries(const float* q, size_t nq, const float* b, size_t nb,
                                                         size_t c, float* out) {
    size_t i = 0;
    for (; i + 3 <= nq; i += 3) micro512<3, B>(q + i * c, b, c, out + i * nb, nb);
    switch (nq - i) {
        case 2: micro512<2, B>(q + i * c, b, c, out + i * nb, nb); break;
        case 1: micro512<1, B>(q + i * c, b, c, out + i * nb, nb); break;
        default: break;
    }
}

__attribute__((target("avx512f"))) void dots_avx512(const float* q, size_t nq, const float* b, size_t nb,
                                                     size_t c, float* out) {
    size_t r = 0;
    for (; r + 8 <= nb; r += 8) micro512_queries<8>(q, nq, b + r * c, nb, c, out + r);
    switch (nb - r) {
        case 7: micro512_queries<7>(q, nq, b + r * c, nb, c, out + r); break;
        case 6: micro512_queries<6>(q, nq, b + r * c, nb, c, out + r); break;
        case 5: micro512_queries<5>(q, nq, b + r * c, nb, c, out + r); break;
        case 4: micro512_queries<4>(q, nq, b + r * c, nb, c, out + r); break;
        case 3: micro512_queries<3>(q, nq, b + r * c, nb, c, out + r); break;
        case 2: micro512_queries<2>(q, nq, b + r * c, nb, c, out + r); break;
        case 1: micro512_queries<1>(q, nq, b + r * c, nb, c, out + r); break;
        default: break;
    }
}
#endif


#if defined(OXBEL_KNN_AVX2)
// Bank rows packed 64 to a panel: for every channel, the 64 rows' values side
// by side. A query's value, broadcast, multiplies four vectors of the panel,
// so each product lands in the lane of its row and no sum across lanes is
// needed.
constexpr size_t PANEL = 64;

void pack_panel(const float* b, size_t nb, size_t c, size_t p, float* to) {
    const size_t first = p * PANEL, rows = std::min(nb, first + PANEL) - first;
    const float* base = b + first * c;
    for (size_t j = 0; j < c; ++j) {
        float* out = to + j * PANEL;
        size_t t = 0;
        for (; t < rows; ++t) out[t] = base[t * c + j];
        for (; t < PANEL; ++t) out[t] = 0.0f;
    }
}

template <int Q>
__attribute__((target("avx512f"))) void panel_queries(const float* q, size_t c, const float* panel, float* out,
                                                      size_t ld, size_t rows) {
    __m512 acc[Q][4];
#pragma GCC unroll 8
    for (int u = 0; u < Q; ++u)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) acc[u][v] = _mm512_setzero_ps();
    for (size_t j = 0; j < c; ++j) {
        const float* p = panel + j * PANEL;
        const __m512 p0 = _mm512_loadu_ps(p), p1 = _mm512_loadu_ps(p + 16), p2 = _mm512_loadu_ps(p + 32),
                     p3 = _mm512_loadu_ps(p + 48);
#pragma GCC unroll 8
        for (int u = 0; u < Q; ++u) {
            const __m512 x = _mm512_set1_ps(q[u * c + j]);
            acc[u][0] = _mm512_fmadd_ps(x, p0, acc[u][0]);
            acc[u][1] = _mm512_fmadd_ps(x, p1, acc[u][1]);
            acc[u][2] = _mm512_fmadd_ps(x, p2, acc[u][2]);
            acc[u][3] = _mm512_fmadd_ps(x, p3, acc[u][3]);
        }
    }
    for (int u = 0; u < Q; ++u) {
        alignas(64) float d[PANEL];
        for (int v = 0; v < 4; ++v) _mm512_store_ps(d + 16 * v, acc[u][v]);
        std::memcpy(out + u * ld, d, rows * sizeof(float));
    }
}

// Dot products of nq queries with the rows of consecutive panels (nb rows).
__attribute__((target("avx512f"))) void dots_panels(const float* q, size_t nq, const float* panels, size_t nb,
                                                    size_t c, float* out) {
    for (size_t p = 0; p * PANEL < nb; ++p) {
        const float* panel = panels + p * c * PANEL;
        const size_t rows = std::min(PANEL, nb - p * PANEL);
        size_t i = 0;
        for (; i + 6 <= nq; i += 6) panel_queries<6>(q + i * c, c, panel, out + i * nb + p * PANEL, nb, rows);
        switch (nq - i) {
            case 5: panel_queries<5>(q + i * c, c, panel, out + i * nb + p * PANEL, nb, rows); break;
            case 4: panel_queries<4>(q + i * c, c, panel, out + i * nb + p * PANEL, nb, rows); break;
            case 3: panel_queries<3>(q + i * c, c, panel, out + i * nb + p * PANEL, nb, rows); break;
            case 2: panel_queries<2>(q + i * c, c, panel, out + i * nb + p * PANEL, nb, rows); break;
            case 1: panel_queries<1>(q + i * c, c, panel, out + i * nb + p * PANEL, nb, rows); break;
            default: break;
        }
    }
}
#endif

// The dot-product kernels this machine can run, best first; tests run each.
std::vector<std::string> kernels() {
    std::vector<std::string> names;
#if defined(OXBEL_KNN_AVX2)
    if (__builtin_cpu_supports("avx512f")) names.push_back("panels");
    if (__builtin_cpu_supports("avx512f")) names.push_back("avx512");
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) names.push_back("avx2");
#endif
    names.push_back("portable");
    return names;
}

// The kernel in use: the best one unless a test chose another.
std::atomic<int> chosen_kernel{-1};

int best_kernel() {
    static const int best = [] {
        std::string first = kernels().front();
        return first == "panels" ? 3 : first == "avx512" ? 0 : first == "avx2" ? 1 : 2;
    }();
    int forced = chosen_kernel.load(std::memory_order_relaxed);
    return forced >= 0 ? forced : best;
}

void dots(int kernel, const float* q, size_t nq, const float* b, size_t nb, size_t c, float* out) {
    switch (kernel) {
#if defined(OXBEL_KNN_AVX2)
        case 0: dots_avx512(q, nq, b, nb, c, out); return;
        case 1: dots_avx2(q, nq, b, nb, c, out); return;
#endif
        default: dots_scalar(q, nq, b, nb, c, out); return;
    }
}

// ------------------------------------------------------------------ keys

// key[r] = sq[r] - 2 key[r] (a dot product in, a key out); returns the least
// key. A NaN key (a row measured directly) is never the least.
float make_keys_scalar(const float* sq, float* key, size_t n) {
    float least = std::numeric_limits<float>::infinity();
    for (size_t r = 0; r < n; ++r) {
        key[r] = sq[r] - 2.0f * key[r];
        if (key[r] < least) least = key[r];
    }
    return least;
}

// Calls f(r) for every key not above `keep`, compared in float against the
// least float not below `keep` (a key equal to it may pass too: one more
// candidate, never one fewer).
template <class F>
void keys_within_scalar(const float* key, size_t n, float bound, F&& f) {
    for (size_t r = 0; r < n; ++r) {
        if (key[r] <= bound) f(r);
    }
}

#if defined(OXBEL_KNN_AVX2)
__attribute__((target("avx512f"))) float make_keys_avx512(const float* sq, float* key, size_t n) {
    const __m512 two = _mm512_set1_ps(2.0f);
    __m512 least = _mm512_set1_ps(std::numeric_limits<float>::infinity());
    size_t r = 0;
    for (; r + 16 <= n; r += 16) {
        __m512 k = _mm512_sub_ps(_mm512_loadu_ps(sq + r), _mm512_mul_ps(two, _mm512_loadu_ps(key + r)));
        _mm512_storeu_ps(key + r, k);
        least = _mm512_min_ps(k, least);  // a NaN in the first operand yields the second
    }
    return std::min(_mm512_reduce_min_ps(least), make_keys_scalar(sq + r, key + r, n - r));
}

template <class F>
__attribute__((target("avx512f"))) void keys_within_avx512(const float* key, size_t n, float bound, F&& f) {
    const __m512 limit = _mm512_set1_ps(bound);
    size_t r = 0;
    for (; r + 16 <= n; r += 16) {
        unsigned mask = _mm512_cmp_ps_mask(_mm512_loadu_ps(key + r), limit, _CMP_LE_OQ);
        while (mask) {
            f(r + static_cast<size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
    for (; r < n; ++r) {
        if (key[r] <= bound) f(r);
    }
}
#endif

bool has_avx512() {
#if defined(OXBEL_KNN_AVX2)
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
#else
    return false;
#endif
}

float make_keys(const float* sq, float* key, size_t n) {
#if defined(OXBEL_KNN_AVX2)
    if (has_avx512()) return make_keys_avx512(sq, key, n);
#endif
    return make_keys_scalar(sq, key, n);
}

template <class F>
void keys_within(const float* key, size_t n, double keep, F&& f) {
    float bound = static_cast<float>(keep);
    if (static_cast<double>(bound) < keep) bound = std::nextafter(bound, std::numeric_limits<float>::infinity());
#if defined(OXBEL_KNN_AVX2)
    if (has_avx512()) {
        keys_within_avx512(key, n, bound, std::forward<F>(f));
        return;
    }
#endif
    keys_within_scalar(key, n, bound, std::forward<F>(f));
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
    std::vector<float> b_sq;                  // |b|^2 as float; NaN for rows measured directly
    std::vector<double> block_norm;           // largest |b| of each bank block
    double gamma = 0.0;

    void norms(const float* x, size_t rows, std::vector<double>& norm, std::vector<char>& plain) {
        norm.resize(rows);
        plain.resize(rows);
        const size_t per = 256, chunks = (rows + per - 1) / per;
        kit::pool::parallel_for(pool, chunks, [&](size_t chunk) {
            for (size_t r = chunk * per; r < std::min(rows, (chunk + 1) * per); ++r) {
                const float* v = x + r * c;
                // Four partial sums: the order is free here (the norms only
                // size the error bounds, which have room to spare).
                double part[4] = {0.0, 0.0, 0.0, 0.0}, largest = 0.0;
                size_t j = 0;
                for (; j + 4 <= c; j += 4) {
                    for (int l = 0; l < 4; ++l) {
                        double e = v[j + l];
                        part[l] += e * e;
                        largest = std::max(largest, std::abs(e));
                    }
                }
                for (; j < c; ++j) {
                    double e = v[j];
                    part[0] += e * e;
                    largest = std::max(largest, std::abs(e));
                }
                double s = (part[0] + part[1]) + (part[2] + part[3]);
                norm[r] = std::sqrt(s);
                // NaN fails the comparison, infinity and huge values the bound.
                plain[r] = largest < LARGE && std::isfinite(s);
            }
        });
    }

    void run(float* out) {
        // Error of a float32 dot product of c terms (fused or not, any
        // blocking): at most gamma * |q| |b|, with room to spare.
        double k = static_cast<double>(c) + 16.0;
        gamma = 2.0 * k * UNIT / (1.0 - k * UNIT);
        norms(q, n, q_norm, q_plain);
        norms(b, m, b_norm, b_plain);
        const size_t qblocks = (n + QUERY_BLOCK - 1) / QUERY_BLOCK;
        const size_t bblocks = (m + BANK_BLOCK - 1) / BANK_BLOCK;
        b_sq.resize(m);
        block_norm.assign(bblocks, 0.0);
        for (size_t r = 0; r < m; ++r) {
            if (b_plain[r]) {
                b_sq[r] = static_cast<float>(b_norm[r] * b_norm[r]);
                block_norm[r / BANK_BLOCK] = std::max(block_norm[r / BANK_BLOCK], b_norm[r]);
            } else {
                b_sq[r] = std::numeric_limits<float>::quiet_NaN();
                odd_rows.push_back(static_cast<std::uint32_t>(r));
            }
        }
        // The panel kernel reads the bank packed once, panel by panel (a bank
        // block is a whole number of panels).
        const int kernel = best_kernel();
        std::vector<float> panels;
#if defined(OXBEL_KNN_AVX2)
        if (kernel == 3) {
            const size_t count = (m + PANEL - 1) / PANEL;
            panels.resize(count * c * PANEL);
            kit::pool::parallel_for(pool, count, [&](size_t p) { pack_panel(b, m, c, p, panels.data() + p * c * PANEL); });
        }
#endif
        std::vector<std::vector<Candidate>> found(qblocks * bblocks);
        std::vector<double> upper(qblocks * bblocks * QUERY_BLOCK, std::numeric_limits<double>::infinity());

        // Bank block by bank block, so that a worker taking the next task
        // finds the block still in its cache.
        kit::pool::parallel_for(pool, qblocks * bblocks, [&](size_t item) {
            size_t bb = item / qblocks, qb = item % qblocks;
            size_t task = qb * bblocks + bb;
            size_t q0 = qb * QUERY_BLOCK, q1 = std::min(n, q0 + QUERY_BLOCK);
            size_t r0 = bb * BANK_BLOCK, r1 = std::min(m, r0 + BANK_BLOCK);
            const size_t width = r1 - r0;
            thread_local std::vector<float> scratch;
            if (scratch.size() < (q1 - q0) * width) scratch.resize((q1 - q0) * width);
            float* d_data = scratch.data();
#if defined(OXBEL_KNN_AVX2)
            if (kernel == 3) {
                dots_panels(q + q0 * c, q1 - q0, panels.data() + r0 * c, width, c, d_data);
            } else {
                dots(kernel, q + q0 * c, q1 - q0, b + r0 * c, width, c, d_data);
            }
#else
            dots(kernel, q + q0 * c, q1 - q0, b + r0 * c, width, c, d_data);
#endif
            double* up = &upper[task * QUERY_BLOCK];
            std::vector<Candidate>& cand = found[task];
            const double nbm = block_norm[bb];
            const float* sq = &b_sq[r0];
            for (size_t i = q0; i < q1; ++i) {
                if (!q_plain[i]) continue;
                // key = |b|^2 - 2 q.b, the squared distance less the query's
                // own |q|^2. Its error, over every row of the block, is at most
                // e: the float32 dot product, the float32 |b|^2 and the
                // subtraction, doubled for room. A NaN key (a row measured
                // directly) never compares true.
                const double nq = q_norm[i];
                const double e = 2.0 * (gamma * nq * nbm + 3.0 * UNIT * (nbm * nbm + 2.0 * nq * nbm)) + 1e-36;
                float* key = d_data + (i - q0) * width;
                const float least = make_keys(sq, key, width);
                up[i - q0] = static_cast<double>(least) + e;
                keys_within(key, width, static_cast<double>(least) + 2.0 * e, [&](size_t r) {
                    cand.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(r0 + r),
                                    static_cast<double>(key[r]) - e});
                });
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
                  {}, {}, {}, {}, {}, {}, {}};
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
    kit::def(m, "nearest", &nearest, py::arg("queries"), py::arg("bank"),
             "Distance of every (n, C) float32 query row to its nearest (M, C) float32 bank row.");
    kit::pool::def_threads(m);
    kit::def(m, 
        "_kernel",
        [](py::object name) {
               if (!name.is_none()) {
                   std::string wanted = name.cast<std::string>();
                   std::vector<std::string> names = kernels();
                   if (wanted == "best") {
                       chosen_kernel = -1;
                   } else if (std::find(names.begin(), names.end(), wanted) != names.end()) {
                       chosen_kernel = wanted == "panels" ? 3 : wanted == "avx512" ? 0 : wanted == "avx2" ? 1 : 2;
                   } else {
                       kit::raise(PyExc_ValueError, "_kernel: {!r} is not available here", name);
                   }
               }
               return kernels();
        },
        py::arg("name") = py::none(),
        "The dot-product kernels this machine runs, best first; with a name, uses that one ('best': the first).");
}

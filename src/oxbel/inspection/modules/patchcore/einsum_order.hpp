// Squared Euclidean distances in float32, summed in exactly the order that
// NumPy's einsum("ij,ij->i") sums the squares of a float32 difference array,
// so that a distance made here and one made by NumPy are the same float.
//
// NumPy's contiguous two-operand kernel with a scalar output works on 4-lane
// vectors: one accumulator, 16 elements a step added fourth vector first
// (acc = a0*a0 + (a1*a1 + (a2*a2 + (a3*a3 + acc)))), then the rest four at a
// time with the vector's unused lanes zero, and the lanes summed as
// (l0 + l1) + (l2 + l3). On x86-64 each multiply and add rounds on its own;
// on AArch64 they are one fused multiply-add. The differences are rounded to
// float32 first, as the difference array is.
//
// Nothing here touches Python: these run on the worker pool without the GIL.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define OXBEL_EINSUM_SSE 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define OXBEL_EINSUM_NEON 1
#endif

namespace einsum_order {

#if defined(OXBEL_EINSUM_SSE)
using vec = __m128;
inline vec zero() { return _mm_setzero_ps(); }
inline vec load(const float* p) { return _mm_loadu_ps(p); }
inline vec sub(vec a, vec b) { return _mm_sub_ps(a, b); }
inline vec square_add(vec d, vec acc) { return _mm_add_ps(_mm_mul_ps(d, d), acc); }
inline float lanes_sum(vec v) {
    alignas(16) float l[4];
    _mm_store_ps(l, v);
    return (l[0] + l[1]) + (l[2] + l[3]);
}
#elif defined(OXBEL_EINSUM_NEON)
using vec = float32x4_t;
inline vec zero() { return vdupq_n_f32(0.0f); }
inline vec load(const float* p) { return vld1q_f32(p); }
inline vec sub(vec a, vec b) { return vsubq_f32(a, b); }
inline vec square_add(vec d, vec acc) { return vfmaq_f32(acc, d, d); }
inline float lanes_sum(vec v) { return vaddvq_f32(v); }
#else
struct vec {
    float l[4];
};
inline vec zero() { return vec{{0.0f, 0.0f, 0.0f, 0.0f}}; }
inline vec load(const float* p) {
    vec v;
    std::memcpy(v.l, p, sizeof v.l);
    return v;
}
inline vec sub(vec a, vec b) {
    for (int i = 0; i < 4; ++i) a.l[i] -= b.l[i];
    return a;
}
inline vec square_add(vec d, vec acc) {
    for (int i = 0; i < 4; ++i) {
        float sq = d.l[i] * d.l[i];
        acc.l[i] = sq + acc.l[i];
    }
    return acc;
}
inline float lanes_sum(vec v) { return (v.l[0] + v.l[1]) + (v.l[2] + v.l[3]); }
#endif

// The tail of a row: at most three values, the other lanes zero on both sides.
inline vec load_tail(const float* p, std::size_t count) {
    float padded[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::memcpy(padded, p, count * sizeof(float));
    return load(padded);
}

// Sum over j of (x[j] - p[j])^2 for `rows` rows at once (1 to 4), each in
// einsum's order; the rows are interleaved only to overlap their additions.
template <int Rows>
inline void squared_distances(const float* const* x, const float* p, std::size_t c, float* out) {
    vec acc[Rows];
    for (int r = 0; r < Rows; ++r) acc[r] = zero();
    std::size_t j = 0;
    for (; j + 16 <= c; j += 16) {
        vec p0 = load(p + j), p1 = load(p + j + 4), p2 = load(p + j + 8), p3 = load(p + j + 12);
        for (int r = 0; r < Rows; ++r) {
            const float* row = x[r] + j;
            vec d0 = sub(load(row), p0), d1 = sub(load(row + 4), p1);
            vec d2 = sub(load(row + 8), p2), d3 = sub(load(row + 12), p3);
            acc[r] = square_add(d0, square_add(d1, square_add(d2, square_add(d3, acc[r]))));
        }
    }
    for (; j + 4 <= c; j += 4) {
        vec pv = load(p + j);
        for (int r = 0; r < Rows; ++r) acc[r] = square_add(sub(load(x[r] + j), pv), acc[r]);
    }
    if (j < c) {
        vec pv = load_tail(p + j, c - j);
        for (int r = 0; r < Rows; ++r) acc[r] = square_add(sub(load_tail(x[r] + j, c - j), pv), acc[r]);
    }
    for (int r = 0; r < Rows; ++r) out[r] = lanes_sum(acc[r]);
}

inline float squared_distance(const float* x, const float* p, std::size_t c) {
    float out;
    squared_distances<1>(&x, p, c, &out);
    return out;
}

}  // namespace einsum_order

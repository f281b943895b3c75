// SPDX-License-Identifier: BSD-3-Clause
// Vectors of the GCC/Clang vector extension and the arithmetic the signal path's kernels
// share, written once over the vector type: each level's file instantiates them at its width
// (four lanes in the portable and SSE2 code, eight in the AVX2 files, sixteen in the AVX-512
// ones). Everything here has
// internal linkage, so each file keeps the copy compiled for its own level. Lane for lane
// every width does the same operations, so (built without multiply-add contraction) every
// width gives the same results.
#ifndef AUDIODENOISE_SIMD_VECTOR_MATH_H
#define AUDIODENOISE_SIMD_VECTOR_MATH_H

#include <cstdint>
#include <cstring>

namespace simd {

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef float F16 __attribute__((vector_size(64)));
typedef int32_t I16 __attribute__((vector_size(64)));

namespace {

#define SIMD_INLINE inline __attribute__((always_inline))

// The integer vector of V's width (what its comparisons give).
template <typename V>
using IntOf = decltype(V{} < V{});

template <typename V>
SIMD_INLINE V splat(float f) {
    return V{} + f;
}

template <typename V>
SIMD_INLINE V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
SIMD_INLINE void store(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

template <typename To, typename From>
SIMD_INLINE To bitsOf(From f) {
    static_assert(sizeof(To) == sizeof(From), "same width");
    To t;
    std::memcpy(&t, &f, sizeof t);
    return t;
}

// minps and maxps: b where either is NaN (the order of the operands matters).
template <typename V>
SIMD_INLINE V min(V a, V b) {
    return a < b ? a : b;
}
template <typename V>
SIMD_INLINE V max(V a, V b) {
    return a > b ? a : b;
}

// log2(1 + t) for t in [0, 1), exact at t = 0 (error under 2e-5), and 2^f - 1 for f in
// [0, 1), exact at f = 0 (relative error under 3e-6): least-squares fits.
constexpr float kLog2C1 = 1.44187984f, kLog2C2 = -0.70886455f, kLog2C3 = 0.41524326f, kLog2C4 = -0.19351345f,
                kLog2C5 = 0.0452669f;
constexpr float kExp2C1 = 0.693044f, kExp2C2 = 0.24128278f, kExp2C3 = 0.05224071f, kExp2C4 = 0.01342667f;

// log2 of positive normal floats.
template <typename V>
SIMD_INLINE V log2Fast(V x) {
    using I = IntOf<V>;
    const I bits = bitsOf<I>(x);
    // Sign and exponent, as a logical shift gives them (x is positive anyway).
    const I field = (bits >> 23) & 0x1FF;
    const V e = __builtin_convertvector(field - 127, V);
    const V m = bitsOf<V>((bits & 0x007FFFFF) | 0x3F800000);
    const V t = m - 1.0f;
    V p = kLog2C4 + t * kLog2C5;
    p = kLog2C3 + t * p;
    p = kLog2C2 + t * p;
    p = kLog2C1 + t * p;
    return e + t * p;
}

// 2^x for x in [-126, 127].
template <typename V>
SIMD_INLINE V exp2Fast(V x) {
    using I = IntOf<V>;
    I i = __builtin_convertvector(x, I);          // toward zero; one less where that rounded up
    i = i + (x < __builtin_convertvector(i, V));  // the comparison is -1 where true
    const V f = x - __builtin_convertvector(i, V);
    V p = kExp2C3 + f * kExp2C4;
    p = kExp2C2 + f * p;
    p = kExp2C1 + f * p;
    p = 1.0f + f * p;
    return p * bitsOf<V>((i + 127) << 23);
}

#undef SIMD_INLINE

}  // namespace
}  // namespace simd

#endif

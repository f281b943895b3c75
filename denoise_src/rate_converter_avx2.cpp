// SPDX-License-Identifier: BSD-3-Clause
// The converter's dot products in AVX2 with FMA, for the levels from AVX2 up (compiled for
// AVX2 by the build).
#include <immintrin.h>

#include "rate_converter_dots.h"

namespace engine {
namespace {

// The sum of two accumulators' sixteen lanes, in the one order every AVX2 kernel here uses.
inline float horizontalSum(__m256 s0, __m256 s1) {
    // Lane j now holds the products whose index is j modulo 8; the next steps fold lanes j and j +
    // 4, then j and j + 2, then the last two.
    s0 = _mm256_add_ps(s0, s1);
    __m128 r = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
    r = _mm_add_ps(r, _mm_movehl_ps(r, r));
    return _mm_cvtss_f32(_mm_add_ss(r, _mm_shuffle_ps(r, r, 1)));
}

// Needs n to be a multiple of 8, since the tail reads a full eight floats. Loads are unaligned
// because x may start at any sample of the history.
float dot(const float* a, const float* x, uint32_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    uint32_t i = 0;
    // With n = 24 this runs once for 0 to 15, and the tail adds 16 to 23 to s0 alone.
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(x + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(x + i + 8), s1);
    }
    if (i < n) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(x + i), s0);  // n is a multiple of 8
    return horizontalSum(s0, s1);
}

// Each sum repeats dot()'s operations in the same order, so an output has the same bits whether
// processPiece computes it in a pair or singly, which varies with piece ends and capacity.
void dot2(const float* a, const float* b, const float* x, uint32_t n, float* out) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), t0 = _mm256_setzero_ps(), t1 = _mm256_setzero_ps();
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), x0, s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), x1, s1);
        t0 = _mm256_fmadd_ps(_mm256_loadu_ps(b + i), x0, t0);
        t1 = _mm256_fmadd_ps(_mm256_loadu_ps(b + i + 8), x1, t1);
    }
    // The tail must go to s0 and t0, as in dot(), or the rounding would differ.
    if (i < n) {
        const __m256 x0 = _mm256_loadu_ps(x + i);
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), x0, s0);
        t0 = _mm256_fmadd_ps(_mm256_loadu_ps(b + i), x0, t0);
    }
    out[0] = horizontalSum(s0, s1);
    out[1] = horizontalSum(t0, t1);
}

// x and y may overlap: processPiece passes two positions in one history buffer, and both are only
// read.
void dot2SameRow(const float* a, const float* x, const float* y, uint32_t n, float* out) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), t0 = _mm256_setzero_ps(), t1 = _mm256_setzero_ps();
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a0 = _mm256_loadu_ps(a + i), a1 = _mm256_loadu_ps(a + i + 8);
        s0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(x + i), s0);
        s1 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(x + i + 8), s1);
        t0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(y + i), t0);
        t1 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(y + i + 8), t1);
    }
    if (i < n) {
        const __m256 a0 = _mm256_loadu_ps(a + i);
        s0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(x + i), s0);
        t0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(y + i), t0);
    }
    out[0] = horizontalSum(s0, s1);
    out[1] = horizontalSum(t0, t1);
}

}  // namespace

// The order must follow ConverterDots: dot2 and dot2SameRow have the same signature, so a swap
// would still compile. The header's extern declaration gives this const external linkage.
const ConverterDots kConverterDotsAvx2 = {dot, dot2, dot2SameRow};

}  // namespace engine

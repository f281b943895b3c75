// SPDX-License-Identifier: BSD-3-Clause
// The SSE2 level: the int8 product in pmaddwd (8 products per instruction); the f32
// product and the activations are the portable level's compiler vectors, which are SSE
// here already. Also WebAssembly's level, whose compiler maps these intrinsics onto SIMD128
// (the same integer arithmetic as on x86).
#include <emmintrin.h>

#include <cstring>

#include "int8_chunks.h"
#include "kernels_levels.h"

namespace tr {
namespace {

// Eight int8 weights sign-extended to int16 (each byte doubled into a word, then shifted
// down arithmetically).
inline __m128i widenLo(__m128i w) { return _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8); }
inline __m128i widenHi(__m128i w) { return _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8); }

inline __m128i rowSum16(const int8_t* w, __m128i xl, __m128i xh) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    return _mm_add_epi32(_mm_madd_epi16(widenLo(v), xl), _mm_madd_epi16(widenHi(v), xh));
}

inline __m128i rowSum8(const int8_t* w, __m128i x) {
    return _mm_madd_epi16(widenLo(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w))), x);
}

// The sums of four rows' accumulators (four int32 lanes each), as one vector.
inline __m128i rowSums4(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
    const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
    const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
    return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

inline int32_t rowSum1(__m128i s) {
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// One chunk's row sums into y: y = (first ? bias : y) + scale * xs * sum, for rows r..r+3.
inline void finishRows4(float* y, const float* bias, const float* scale, size_t r, float xs, bool first, __m128i sums) {
    const __m128 base = _mm_loadu_ps(first ? bias + r : y + r);
    const __m128 k = _mm_mul_ps(_mm_loadu_ps(scale + r), _mm_set1_ps(xs));
    _mm_storeu_ps(y + r, _mm_add_ps(base, _mm_mul_ps(k, _mm_cvtepi32_ps(sums))));
}

void matVecI8(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x, const float* bias,
              float* y) {
    alignas(16) int16_t q[kQuantChunk];
    forEachChunk(rows, stride, x, bias, y, q, [&](size_t c0, size_t n, float xs, bool first) {
        auto xAt = [&q](size_t c) { return _mm_load_si128(reinterpret_cast<const __m128i*>(q + c)); };
        size_t r = 0;
        for (; r + 4 <= rows; r += 4) {
            const int8_t* w0 = w + r * stride + c0;
            const int8_t* w1 = w0 + stride;
            const int8_t* w2 = w1 + stride;
            const int8_t* w3 = w2 + stride;
            __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
            size_t c = 0;
            for (; c + 16 <= n; c += 16) {
                const __m128i xl = xAt(c), xh = xAt(c + 8);
                a0 = _mm_add_epi32(a0, rowSum16(w0 + c, xl, xh));
                a1 = _mm_add_epi32(a1, rowSum16(w1 + c, xl, xh));
                a2 = _mm_add_epi32(a2, rowSum16(w2 + c, xl, xh));
                a3 = _mm_add_epi32(a3, rowSum16(w3 + c, xl, xh));
            }
            if (c < n) {
                const __m128i xl = xAt(c);
                a0 = _mm_add_epi32(a0, rowSum8(w0 + c, xl));
                a1 = _mm_add_epi32(a1, rowSum8(w1 + c, xl));
                a2 = _mm_add_epi32(a2, rowSum8(w2 + c, xl));
                a3 = _mm_add_epi32(a3, rowSum8(w3 + c, xl));
            }
            finishRows4(y, bias, scale, r, xs, first, rowSums4(a0, a1, a2, a3));
        }
        for (; r < rows; ++r) {
            const int8_t* row = w + r * stride + c0;
            __m128i a = _mm_setzero_si128();
            size_t c = 0;
            for (; c + 16 <= n; c += 16) a = _mm_add_epi32(a, rowSum16(row + c, xAt(c), xAt(c + 8)));
            if (c < n) a = _mm_add_epi32(a, rowSum8(row + c, xAt(c)));
            finishRow(y, bias, scale, r, xs, first, rowSum1(a));
        }
    });
}

}  // namespace

const MatVecKernels kSse2Kernels = {simd::Level::Sse2, "sse2",         portable::matVecF32, nullptr,
                                    matVecI8,          portable::tanh, portable::sigmoid,   portable::gruGates,
                                    nullptr,           nullptr};

}  // namespace tr

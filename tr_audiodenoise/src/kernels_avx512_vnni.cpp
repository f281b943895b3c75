// SPDX-License-Identifier: BSD-3-Clause
// The AVX-512 VNNI level: the AVX2 level with the int8 product in 512-bit vpdpwssd (32
// int8 x int16 products per instruction, the multiply and the add fused). The same int16
// activations and exact int32 sums as every level, so the same results.
// GCC 12's AVX-512 headers fill the lanes they leave undefined from uninitialised values,
// which its own -Wmaybe-uninitialized then reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "int8_chunks.h"
#include "kernels_levels.h"

namespace tr {
namespace {

// 32 int8 weights widened to int16; and the first `count` of them (8, 16 or 24), the rest 0.
inline __m512i widen32(const int8_t* w) {
    return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}
inline __m512i widenFirst(const int8_t* w, __mmask32 first) {
    return _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(first, w));
}

// The sum of each of sixteen accumulators' lanes, as one vector (row order).
inline __m512i rowSums16(const __m512i* a) {
    // Pairwise: each step halves the vectors and doubles the rows a vector holds.
    __m512i s[8];
    for (int i = 0; i < 8; ++i) {
        const __m512i lo = _mm512_shuffle_i64x2(a[2 * i], a[2 * i + 1], 0x44);  // a0.0 a0.1 a1.0 a1.1
        const __m512i hi = _mm512_shuffle_i64x2(a[2 * i], a[2 * i + 1], 0xEE);  // a0.2 a0.3 a1.2 a1.3
        s[i] = _mm512_add_epi32(lo, hi);
    }
    __m512i t[4];
    for (int i = 0; i < 4; ++i) {
        const __m512i lo = _mm512_shuffle_i64x2(s[2 * i], s[2 * i + 1], 0x88);  // 128-bit lanes 0, 2
        const __m512i hi = _mm512_shuffle_i64x2(s[2 * i], s[2 * i + 1], 0xDD);  // lanes 1, 3
        t[i] = _mm512_add_epi32(lo, hi);  // lane l: the row (l), four int32 partial sums
    }
    // Each 128-bit lane of t[i] now holds one row's four partial sums, rows 4i .. 4i + 3;
    // sum within lanes across the four vectors.
    const __m512i u01 = _mm512_add_epi32(_mm512_unpacklo_epi32(t[0], t[1]), _mm512_unpackhi_epi32(t[0], t[1]));
    const __m512i u23 = _mm512_add_epi32(_mm512_unpacklo_epi32(t[2], t[3]), _mm512_unpackhi_epi32(t[2], t[3]));
    const __m512i v = _mm512_add_epi32(_mm512_unpacklo_epi64(u01, u23), _mm512_unpackhi_epi64(u01, u23));
    // Lane l of v holds rows 4l .. 4l + 3 of vectors 0..3 in the order (t0, t1, t2, t3), so
    // element 4l + j is the row of t[j] in lane l: row 4j + l. Put them in row order.
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm512_permutexvar_epi32(order, v);
}

inline int32_t rowSum1(__m512i a) { return _mm512_reduce_add_epi32(a); }

void matVecI8(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x, const float* bias,
              float* y) {
    alignas(64) int16_t q[kQuantChunk];
    forEachChunk(rows, stride, x, bias, y, q, [&](size_t c0, size_t n, float xs, bool first) {
        const size_t n32 = n / 32 * 32;
        const __mmask32 rest = static_cast<__mmask32>((1u << (n - n32)) - 1u);  // n - n32 < 32
        const __m512i xRest = _mm512_maskz_loadu_epi16(rest, q + n32);
        size_t r = 0;
        for (; r + 16 <= rows; r += 16) {
            const int8_t* w0 = w + r * stride + c0;
            __m512i a[16];
            for (__m512i& v : a) v = _mm512_setzero_si512();
            for (size_t c = 0; c < n32; c += 32) {
                const __m512i xv = _mm512_load_si512(q + c);
                for (size_t i = 0; i < 16; ++i) a[i] = _mm512_dpwssd_epi32(a[i], widen32(w0 + i * stride + c), xv);
            }
            if (n32 < n) {
                for (size_t i = 0; i < 16; ++i)
                    a[i] = _mm512_dpwssd_epi32(a[i], widenFirst(w0 + i * stride + n32, rest), xRest);
            }
            const __m512 base = _mm512_loadu_ps(first ? bias + r : y + r);
            const __m512 k = _mm512_mul_ps(_mm512_loadu_ps(scale + r), _mm512_set1_ps(xs));
            _mm512_storeu_ps(y + r, _mm512_add_ps(base, _mm512_mul_ps(k, _mm512_cvtepi32_ps(rowSums16(a)))));
        }
        for (; r < rows; ++r) {
            const int8_t* row = w + r * stride + c0;
            __m512i a = _mm512_setzero_si512();
            for (size_t c = 0; c < n32; c += 32) a = _mm512_dpwssd_epi32(a, widen32(row + c), _mm512_load_si512(q + c));
            if (n32 < n) a = _mm512_dpwssd_epi32(a, widenFirst(row + n32, rest), xRest);
            finishRow(y, bias, scale, r, xs, first, rowSum1(a));
        }
    });
}

}  // namespace

const MatVecKernels kAvx512VnniKernels = {simd::Level::Avx512Vnni, "avx512-vnni", avx2::matVecF32,
                                          avx2::matVecF16,         matVecI8,      avx2::tanh,
                                          avx2::sigmoid,           avx2::gruGates};

}  // namespace tr

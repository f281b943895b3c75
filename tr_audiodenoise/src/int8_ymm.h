// SPDX-License-Identifier: BSD-3-Clause
// The 256-bit int8 product of the AVX2 and AVX-VNNI levels, over the instruction that adds
// one step's sixteen int8 x int16 products into eight int32 sums (Dot::step). Included by
// those levels' files only (internal linkage: each keeps the copy compiled for its level).
#ifndef TR_AUDIODENOISE_INT8_YMM_H
#define TR_AUDIODENOISE_INT8_YMM_H

#include <immintrin.h>

#include <cstring>

#include "int8_chunks.h"

namespace tr {
namespace {

// Sixteen int8 weights widened to int16.
inline __m256i widen16(const int8_t* w) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}

// Eight, in the low half (the high half 0), for the rest of a row whose length is not a
// multiple of 16; and the matching eight activations.
inline __m256i widen8(const int8_t* w) {
    return _mm256_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
}
inline __m256i low8(const int16_t* q) {
    return _mm256_zextsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(q)));
}

inline int32_t rowSum1(__m128i s) {
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

inline int32_t rowSum1(__m256i a) {
    return rowSum1(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
}

// The sums of eight rows' accumulators, as one vector (row order).
inline __m256i rowSums8(const __m256i* a) {
    const __m256i s0123 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[0], a[1]), _mm256_hadd_epi32(a[2], a[3]));
    const __m256i s4567 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[4], a[5]), _mm256_hadd_epi32(a[6], a[7]));
    return _mm256_add_epi32(_mm256_permute2x128_si256(s0123, s4567, 0x20),
                            _mm256_permute2x128_si256(s0123, s4567, 0x31));
}

// y = bias + scale * W x for int8 W, eight rows per pass over each chunk of x.
template <typename Dot>
inline void matVecI8Ymm(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x,
                        const float* bias, float* y) {
    alignas(32) int16_t q[kQuantChunk];
    forEachChunk(rows, stride, x, bias, y, q, [&](size_t c0, size_t n, float xs, bool first) {
        const size_t n16 = n / 16 * 16;
        size_t r = 0;
        for (; r + 8 <= rows; r += 8) {
            const int8_t* w0 = w + r * stride + c0;
            __m256i a[8];
            for (__m256i& v : a) v = _mm256_setzero_si256();
            for (size_t c = 0; c < n16; c += 16) {
                const __m256i xv = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + c));
                for (size_t i = 0; i < 8; ++i) a[i] = Dot::step(a[i], widen16(w0 + i * stride + c), xv);
            }
            if (n16 < n) {
                const __m256i xv = low8(q + n16);
                for (size_t i = 0; i < 8; ++i) a[i] = Dot::step(a[i], widen8(w0 + i * stride + n16), xv);
            }
            const __m256 base = _mm256_loadu_ps(first ? bias + r : y + r);
            const __m256 k = _mm256_mul_ps(_mm256_loadu_ps(scale + r), _mm256_set1_ps(xs));
            _mm256_storeu_ps(y + r, _mm256_add_ps(base, _mm256_mul_ps(k, _mm256_cvtepi32_ps(rowSums8(a)))));
        }
        for (; r < rows; ++r) {
            const int8_t* row = w + r * stride + c0;
            __m256i a = _mm256_setzero_si256();
            for (size_t c = 0; c < n16; c += 16)
                a = Dot::step(a, widen16(row + c), _mm256_load_si256(reinterpret_cast<const __m256i*>(q + c)));
            if (n16 < n) a = Dot::step(a, widen8(row + n16), low8(q + n16));
            finishRow(y, bias, scale, r, xs, first, rowSum1(a));
        }
    });
}

}  // namespace
}  // namespace tr

#endif

// SPDX-License-Identifier: BSD-3-Clause
// What every x86 int8 kernel shares: the quantisation of x a chunk at a time, and the
// chunk's finish. Included by the per-level kernel files only; everything here has internal
// linkage, so each file keeps the copy compiled for its level.
//
// The int8 kernels quantise x a chunk at a time to int16, q = round(x / xs) with
// xs = max|x| / 32767, and sum q * w exactly in int32: 512 products of at most
// 128 * 32767 in magnitude stay below 2^31, so a chunk of 512 columns cannot overflow.
// The chunk's sum times xs and the row's scale is added to the row's float result. The
// quantisation (and with it every integer sum) is the same at every kernel level; the
// portable kernel (kernels.cpp) does the same steps in plain C++.
#ifndef TR_AUDIODENOISE_INT8_CHUNKS_H
#define TR_AUDIODENOISE_INT8_CHUNKS_H

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels.h"

namespace tr {
namespace {

constexpr size_t kQuantChunk = 512;

// The weights in blocks of BlockRows rows (the last padded with zero rows), the blocks in
// groups of up to GroupBlocks that one pass over x serves; within a group, column pair by
// column pair, each block's (row i, column 2p) and (row i, column 2p + 1) at bytes 2i and
// 2i + 1 of the pair's 2 * BlockRows, so one pair instruction adds the pair's products to a
// block's row sums at once. stride is the padded row length (even).
template <size_t BlockRows>
size_t pairPackedBytes(size_t rows, size_t stride) {
    return (rows + BlockRows - 1) / BlockRows * BlockRows * stride;
}

template <size_t BlockRows, size_t GroupBlocks>
void packPairs(const int8_t* w, size_t rows, size_t stride, int8_t* packed) {
    const size_t blocks = (rows + BlockRows - 1) / BlockRows, pairs = stride / 2;
    for (size_t g0 = 0; g0 < blocks; g0 += GroupBlocks) {
        const size_t group = blocks - g0 < GroupBlocks ? blocks - g0 : GroupBlocks;
        int8_t* out = packed + g0 * BlockRows * stride;
        for (size_t p = 0; p < pairs; ++p) {
            for (size_t g = 0; g < group; ++g, out += 2 * BlockRows) {
                for (size_t i = 0; i < BlockRows; ++i) {
                    const size_t r = (g0 + g) * BlockRows + i;
                    out[2 * i] = r < rows ? w[r * stride + 2 * p] : 0;
                    out[2 * i + 1] = r < rows ? w[r * stride + 2 * p + 1] : 0;
                }
            }
        }
    }
}

// Returns xs, or 0 for a chunk of zeros (n is a multiple of 8, q has room for n values and
// is 16-byte aligned).
inline float quantiseChunk(const float* x, size_t n, int16_t* q) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 m = _mm_setzero_ps();
    for (size_t c = 0; c < n; c += 4) m = _mm_max_ps(m, _mm_and_ps(_mm_loadu_ps(x + c), magnitude));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    const float top = _mm_cvtss_f32(m);
    if (!(top >= kTiny)) return 0.0f;  // every value is flushed to 0 at this size
    const __m128 inv = _mm_set1_ps(32767.0f / top);
    for (size_t c = 0; c < n; c += 8) {
        const __m128i lo = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x + c), inv));
        const __m128i hi = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x + c + 4), inv));
        _mm_store_si128(reinterpret_cast<__m128i*>(q + c), _mm_packs_epi32(lo, hi));
    }
    return top / 32767.0f;
}

inline void finishRow(float* y, const float* bias, const float* scale, size_t r, float xs, bool first, int32_t sum) {
    y[r] = (first ? bias[r] : y[r]) + scale[r] * xs * static_cast<float>(sum);
}

// The chunk loop of an int8 kernel: quantises each chunk of x, copies the bias where a
// first chunk is all zeros, and hands the rest to rows(c0, n, q, xs, first).
template <typename Rows>
inline void forEachChunk(size_t rows, size_t stride, const float* x, const float* bias, float* y, int16_t* q,
                         Rows rowsOf) {
    for (size_t c0 = 0; c0 < stride; c0 += kQuantChunk) {
        const size_t n = stride - c0 < kQuantChunk ? stride - c0 : kQuantChunk;
        const float xs = quantiseChunk(x + c0, n, q);
        const bool first = c0 == 0;
        if (xs == 0.0f) {
            if (first) {
                for (size_t r = 0; r < rows; ++r) y[r] = bias[r];
            }
            continue;
        }
        rowsOf(c0, n, xs, first);
    }
}

}  // namespace
}  // namespace tr

#endif

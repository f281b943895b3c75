// SPDX-License-Identifier: BSD-3-Clause
// The 256-bit int8 product of the AVX2 and AVX-VNNI levels, over the instruction that adds
// one step's sixteen int8 x int16 products into eight int32 sums (Dot::step: pmaddwd and an
// add, or vpdpwssd). Included by those levels' files only (internal linkage: each keeps the
// copy compiled for its level).
//
// The weights in blocks of 8 rows (the last one padded with zero rows), and the blocks in
// groups of up to 8 that one pass over x serves. Within a group, column pair by column pair:
// pair p holds, for each of the group's blocks, (row i, column 2p) and (row i, column 2p + 1)
// at bytes 2i and 2i + 1 of its 16, so one step adds the pair's products to a block's eight
// row sums at once, against the pair of activations broadcast to every lane. No sum then
// needs adding across lanes, and a pass reads its weights in one stream.
#ifndef TR_AUDIODENOISE_INT8_YMM_H
#define TR_AUDIODENOISE_INT8_YMM_H

#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "int8_chunks.h"

namespace tr {
namespace {

constexpr size_t kBlockRows = 8;
constexpr size_t kGroupBlocks = 8;
constexpr size_t kPairBytes = 2 * kBlockRows;

size_t packedBytes(size_t rows, size_t stride) { return pairPackedBytes<kBlockRows>(rows, stride); }

void pack(const int8_t* w, size_t rows, size_t stride, int8_t* packed) {
    packPairs<kBlockRows, kGroupBlocks>(w, rows, stride, packed);
}

// One chunk's sums (pairs p0 .. p0 + count - 1) for a group of G blocks from block b,
// finished into y: y = (first ? bias : y) + scale * xs * sum, row by row as finishRow.
template <typename Dot, size_t G>
inline void group(const int8_t* packed, size_t stride, size_t b, size_t p0, size_t count, const int16_t* q,
                  const float* scale, size_t rows, float xs, bool first, const float* bias, float* y) {
    // Unrolled, so that the sums stay in registers.
    __m256i a[G];
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g) a[g] = _mm256_setzero_si256();
    const int8_t* w = packed + b * kBlockRows * stride + p0 * G * kPairBytes;
    for (size_t p = 0; p < count; ++p, w += G * kPairBytes) {
        int32_t pair;
        std::memcpy(&pair, q + 2 * p, sizeof pair);
        const __m256i x = _mm256_set1_epi32(pair);
#pragma GCC unroll 8
        for (size_t g = 0; g < G; ++g) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + g * kPairBytes));
            a[g] = Dot::step(a[g], _mm256_cvtepi8_epi16(v), x);
        }
    }
    const __m256 step = _mm256_set1_ps(xs);
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g) {
        const size_t r = (b + g) * kBlockRows;
        if (rows - r >= kBlockRows) {
            const __m256 base = _mm256_loadu_ps(first ? bias + r : y + r);
            const __m256 k = _mm256_mul_ps(_mm256_loadu_ps(scale + r), step);
            _mm256_storeu_ps(y + r, _mm256_add_ps(base, _mm256_mul_ps(k, _mm256_cvtepi32_ps(a[g]))));
        } else {
            alignas(32) int32_t sums[kBlockRows];
            _mm256_store_si256(reinterpret_cast<__m256i*>(sums), a[g]);
            for (size_t i = 0; r + i < rows; ++i) finishRow(y, bias, scale, r + i, xs, first, sums[i]);
        }
    }
}

// y = bias + scale * W x for int8 W in the layout above.
template <typename Dot>
inline void matVecI8Ymm(const int8_t* packed, const float* scale, size_t rows, size_t stride, const float* x,
                        const float* bias, float* y) {
    alignas(32) int16_t q[kQuantChunk];
    const size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
    forEachChunk(rows, stride, x, bias, y, q, [&](size_t c0, size_t n, float xs, bool first) {
        const size_t p0 = c0 / 2, pairs = n / 2;
        for (size_t b = 0; b < blocks; b += kGroupBlocks) {
            const auto run = [&](auto g) {
                group<Dot, decltype(g)::value>(packed, stride, b, p0, pairs, q, scale, rows, xs, first, bias, y);
            };
            switch (blocks - b < kGroupBlocks ? blocks - b : kGroupBlocks) {
            case 1: run(std::integral_constant<size_t, 1>()); break;
            case 2: run(std::integral_constant<size_t, 2>()); break;
            case 3: run(std::integral_constant<size_t, 3>()); break;
            case 4: run(std::integral_constant<size_t, 4>()); break;
            case 5: run(std::integral_constant<size_t, 5>()); break;
            case 6: run(std::integral_constant<size_t, 6>()); break;
            case 7: run(std::integral_constant<size_t, 7>()); break;
            default: run(std::integral_constant<size_t, 8>()); break;
            }
        }
    });
}

}  // namespace
}  // namespace tr

#endif

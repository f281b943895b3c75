// SPDX-License-Identifier: BSD-3-Clause
// The AVX-512 VNNI level: the AVX2 level with the int8 product in 512-bit vpdpwssd (32
// int8 x int16 products per instruction, the multiply and the add fused), over weights laid
// out for it at load. The same int16 activations and exact int32 sums as every level, and
// the same float finish, so the same results.
// GCC 12's AVX-512 headers fill the lanes they leave undefined from uninitialised values,
// which its own -Wmaybe-uninitialized then reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "int8_chunks.h"
#include "kernels_levels.h"

namespace tr {
namespace {

// The weights in blocks of 16 rows (the last one padded with zero rows), and the blocks in
// groups of up to 12 that one pass over x serves. Within a group, column pair by column pair:
// pair p holds, for each of the group's blocks, (row i, column 2p) and (row i, column 2p + 1)
// at bytes 2i and 2i + 1 of its 32, so one vpdpwssd adds the pair's products to a block's
// sixteen row sums at once, against the pair of activations broadcast to every lane. No sum
// then needs adding across lanes, a pass reads its weights in one stream, and rows and
// columns waste no more than their padding.
constexpr size_t kBlockRows = 16;
constexpr size_t kGroupBlocks = 12;
constexpr size_t kPairBytes = 2 * kBlockRows;

size_t packedBytes(size_t rows, size_t stride) { return pairPackedBytes<kBlockRows>(rows, stride); }

void pack(const int8_t* w, size_t rows, size_t stride, int8_t* packed) {
    packPairs<kBlockRows, kGroupBlocks>(w, rows, stride, packed);
}

// One chunk's sums (pairs p0 .. p0 + count - 1) for a group of G blocks from block b,
// finished into y.
template <size_t G>
inline void group(const int8_t* packed, size_t stride, size_t b, size_t p0, size_t count, const int16_t* q,
                  const float* scale, size_t rows, float xs, bool first, const float* bias, float* y) {
    // Unrolled, so that the sums stay in registers.
    __m512i a[G];
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) a[g] = _mm512_setzero_si512();
    const int8_t* w = packed + b * kBlockRows * stride + p0 * G * kPairBytes;
    for (size_t p = 0; p < count; ++p, w += G * kPairBytes) {
        int32_t pair;
        std::memcpy(&pair, q + 2 * p, sizeof pair);
        const __m512i x = _mm512_set1_epi32(pair);
#pragma GCC unroll 16
        for (size_t g = 0; g < G; ++g) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + g * kPairBytes));
            a[g] = _mm512_dpwssd_epi32(a[g], _mm512_cvtepi8_epi16(v), x);
        }
    }
    const __m512 step = _mm512_set1_ps(xs);
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
        const size_t r = (b + g) * kBlockRows;
        const size_t left = rows - r;
        const __mmask16 m =
            left >= kBlockRows ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
        const __m512 base = _mm512_maskz_loadu_ps(m, first ? bias + r : y + r);
        const __m512 k = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, scale + r), step);
        _mm512_mask_storeu_ps(y + r, m, _mm512_add_ps(base, _mm512_mul_ps(k, _mm512_cvtepi32_ps(a[g]))));
    }
}

void matVecI8(const int8_t* packed, const float* scale, size_t rows, size_t stride, const float* x, const float* bias,
              float* y) {
    alignas(64) int16_t q[kQuantChunk];
    const size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
    forEachChunk(rows, stride, x, bias, y, q, [&](size_t c0, size_t n, float xs, bool first) {
        const size_t p0 = c0 / 2, pairs = n / 2;
        for (size_t b = 0; b < blocks; b += kGroupBlocks) {
            const auto run = [&](auto g) {
                group<decltype(g)::value>(packed, stride, b, p0, pairs, q, scale, rows, xs, first, bias, y);
            };
            switch (blocks - b < kGroupBlocks ? blocks - b : kGroupBlocks) {
            case 1: run(std::integral_constant<size_t, 1>()); break;
            case 2: run(std::integral_constant<size_t, 2>()); break;
            case 3: run(std::integral_constant<size_t, 3>()); break;
            case 4: run(std::integral_constant<size_t, 4>()); break;
            case 5: run(std::integral_constant<size_t, 5>()); break;
            case 6: run(std::integral_constant<size_t, 6>()); break;
            case 7: run(std::integral_constant<size_t, 7>()); break;
            case 8: run(std::integral_constant<size_t, 8>()); break;
            case 9: run(std::integral_constant<size_t, 9>()); break;
            case 10: run(std::integral_constant<size_t, 10>()); break;
            case 11: run(std::integral_constant<size_t, 11>()); break;
            default: run(std::integral_constant<size_t, 12>()); break;
            }
        }
    });
}

// The activations and the GRU's gates sixteen lanes wide: the same polynomials, and (built
// without multiply-add contraction) the same results lane for lane as the other levels'.
typedef float V4 __attribute__((vector_size(16)));
typedef float V16 __attribute__((vector_size(64)));
typedef int32_t I16 __attribute__((vector_size(64)));

namespace wide {
#define TR_EW inline __attribute__((always_inline))
#include "elementwise.inc"
#undef TR_EW
}  // namespace wide

template <typename Op>
inline void forEach16(float* v, size_t n, Op op) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        V16 x;
        std::memcpy(&x, v + i, sizeof x);
        x = op(x);
        std::memcpy(v + i, &x, sizeof x);
    }
    if (i < n) {
        float tail[16] = {};
        std::memcpy(tail, v + i, (n - i) * sizeof(float));
        V16 x;
        std::memcpy(&x, tail, sizeof x);
        x = op(x);
        std::memcpy(tail, &x, sizeof x);
        std::memcpy(v + i, tail, (n - i) * sizeof(float));
    }
}

void tanh16(float* v, size_t n) {
    forEach16(v, n, [](V16 x) { return wide::flush<V16>(wide::tanhV<V16, I16>(x)); });
}
void sigmoid16(float* v, size_t n) {
    forEach16(v, n, [](V16 x) { return wide::flush<V16>(wide::sigmoidV<V16, I16>(x)); });
}
void gruGates16(float* gi, const float* gh, float* h, size_t n) { wide::gruGatesV<V16, I16>(gi, gh, h, n); }

}  // namespace

const MatVecKernels kAvx512VnniKernels = {simd::Level::Avx512Vnni,
                                          "avx512-vnni",
                                          avx2::matVecF32,
                                          avx2::matVecF16,
                                          matVecI8,
                                          tanh16,
                                          sigmoid16,
                                          gruGates16,
                                          packedBytes,
                                          pack};

}  // namespace tr

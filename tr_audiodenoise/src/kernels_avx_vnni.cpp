// SPDX-License-Identifier: BSD-3-Clause
// The AVX-VNNI level: the AVX2 level with the int8 product's multiply and add fused in
// vpdpwssd (VEX form). The same int16 activations and exact int32 sums, so the same results.
#include <immintrin.h>

#include "int8_ymm.h"
#include "kernels_levels.h"

namespace tr {
namespace {

struct DotWords {
    static __m256i step(__m256i acc, __m256i w, __m256i x) { return _mm256_dpwssd_avx_epi32(acc, w, x); }
};

void matVecI8(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x, const float* bias,
              float* y) {
    matVecI8Ymm<DotWords>(w, scale, rows, stride, x, bias, y);
}

}  // namespace

const MatVecKernels kAvxVnniKernels = {simd::Level::AvxVnni, "avx-vnni",    avx2::matVecF32, avx2::matVecF16, matVecI8,
                                       avx2::tanh,           avx2::sigmoid, avx2::gruGates,  packedBytes,     pack};

}  // namespace tr

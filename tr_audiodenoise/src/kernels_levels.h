// SPDX-License-Identifier: BSD-3-Clause
// The kernel tables of the levels above the portable one, each defined in its own file
// (kernels_<level>.cpp) compiled for that level; only the files of levels the build has
// exist. Levels share the kernels they do not improve on, by address.
#ifndef TR_AUDIODENOISE_KERNELS_LEVELS_H
#define TR_AUDIODENOISE_KERNELS_LEVELS_H

#include <cstddef>
#include <cstdint>

#include "kernels.h"

namespace tr {

// Kernels that higher levels reuse (named, so that every table is a constant).
namespace portable {
void matVecF32(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y);
void tanh(float* v, size_t n);
void sigmoid(float* v, size_t n);
void gruGates(float* gi, const float* gh, float* h, size_t n);
}  // namespace portable
namespace avx2 {
void matVecF32(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y);
void matVecF16(const uint16_t* w, size_t rows, size_t stride, const float* x, const float* bias, float* y);
void tanh(float* v, size_t n);
void sigmoid(float* v, size_t n);
void gruGates(float* gi, const float* gh, float* h, size_t n);
}  // namespace avx2

// The int8 product of the levels that have one, in plain scalar C++ (MatVecI8's contract,
// row-major weights): the reference their results are held to bit for bit.
void int8Reference(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x, const float* bias,
                   float* y);

extern const MatVecKernels kPortableKernels;
extern const MatVecKernels kSse2Kernels;
extern const MatVecKernels kAvx2Kernels;
extern const MatVecKernels kAvxVnniKernels;
extern const MatVecKernels kAvx512VnniKernels;

}  // namespace tr

#endif

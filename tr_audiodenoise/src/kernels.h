// SPDX-License-Identifier: BSD-3-Clause
// Numeric kernels of the network: matrix-vector products and activations.
//
// Denormals are kept out by design rather than by the FP mode: weights and every
// intermediate vector are flushed to zero below kTiny, so products stay above
// kTiny^2 and sums of such values cannot land in the subnormal range.
#ifndef TR_AUDIODENOISE_KERNELS_H
#define TR_AUDIODENOISE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "simd_level.h"

namespace tr {

constexpr float kTiny = 1e-12f;
constexpr float kHuge = 1e30f;  // bound on unbounded (linear/relu) outputs
constexpr size_t kLane = 8;     // rows are padded to a multiple of this

constexpr size_t padded(size_t n) { return (n + kLane - 1) / kLane * kLane; }

// y[r] = bias[r] + sum_c w[r * stride + c] * x[c] for r < rows. stride is a multiple of
// kLane; x holds stride values, zero beyond the real inputs. The portable kernel (compiler
// vectors), whatever the CPU.
void matVec(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y);

using MatVecF32 = void (*)(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y);
// Weights as half-precision bit patterns, rows of stride halves.
using MatVecF16 = void (*)(const uint16_t* w, size_t rows, size_t stride, const float* x, const float* bias, float* y);
// y[r] = bias[r] + scale[r] * sum_c w[r * stride + c] * x[c], weights as int8; x is
// quantised to int16 on each call (a scale per 512 columns, from their largest magnitude)
// and the products summed exactly in int32, so y is within about max|x| / 65534 times the
// row's sum of |scale * w| of the exact result. Every level quantises alike and sums the
// same integers, so every level gives the same y bit for bit.
using MatVecI8 = void (*)(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x,
                          const float* bias, float* y);

// The kernels of one level (simd_level.h). f16 is null where the level has no half-precision
// kernel (below AVX2), i8 where it has no int8 one (the portable level): such weights are then
// expanded to f32 at load, and run at the f32 kernel's speed (int8 weights then give gains
// within the int8 quantisation of the other levels', not the same bits).
struct MatVecKernels {
    simd::Level level;
    const char* name;
    MatVecF32 f32;
    MatVecF16 f16;
    MatVecI8 i8;
    // applyTanh and applySigmoid at this level's width.
    void (*tanh)(float* v, size_t n);
    void (*sigmoid)(float* v, size_t n);
    // One GRU step after its two products: h (n units) from the gate blocks r, z, n of
    // gi = W_ih x + b_ih and gh = W_hh h + b_hh (3n values each); gi is scratch.
    void (*gruGates)(float* gi, const float* gh, float* h, size_t n);
    // Where not null, the level keeps int8 weights in a layout of its own, which i8 reads:
    // i8PackedBytes(rows, stride) bytes, written by packI8 from the zero-padded row-major
    // rows (rows x stride). Null: i8 reads those rows as they are.
    size_t (*i8PackedBytes)(size_t rows, size_t stride);
    void (*packI8)(const int8_t* w, size_t rows, size_t stride, int8_t* packed);
};

// The kernels of the best available level at or below `level` (simd::clampLevel). Models
// are built with simd::activeLevel()'s unless told otherwise, and keep them.
const MatVecKernels& kernelsFor(simd::Level level);

// Values below kTiny in magnitude become 0.
void flushTiny(float* v, size_t n);

// Flush tiny values and bound the rest to +-kHuge (NaN becomes -kHuge), for outputs
// of layers without a saturating activation.
void tidyUnbounded(float* v, size_t n);

// In place, then flushed like flushTiny. tanh and sigmoid are polynomial approximations
// within a few float ulps of the exact functions; NaN inputs give the lower bound.
void applyTanh(float* v, size_t n);
void applySigmoid(float* v, size_t n);
void applyRelu(float* v, size_t n);

}  // namespace tr

#endif

// SPDX-License-Identifier: BSD-3-Clause
// The AVX2 level (with FMA and F16C): f32 and f16 products in 8-lane fused multiply-adds,
// the int8 product in vpmaddwd (16 products per instruction), the activations and the GRU
// gates eight lanes wide. Compiled for AVX2 by the build; reached only where the CPU has it.
#include <immintrin.h>

#include <cstring>

#include "int8_chunks.h"
#include "int8_ymm.h"
#include "kernels_levels.h"

namespace tr {
namespace {

#define TR_ALWAYS_INLINE inline __attribute__((always_inline))
typedef float V4 __attribute__((vector_size(16)));

inline float hsum(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// Eight half-precision weights widened to floats.
inline __m256 loadHalf8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

struct FloatLoad {
    __m256 operator()(const float* p) const { return _mm256_loadu_ps(p); }
};

struct HalfLoad {
    __m256 operator()(const uint16_t* p) const { return loadHalf8(p); }
};

// Four rows at a time share each load of x, and each row keeps two accumulators (over
// alternate groups of eight columns), so eight independent FMA chains hide the latency.
// Load gives eight weights as floats (f32, or widened from half precision),
// Finish turns a row's sum into its output.
template <typename W, typename Load, typename Finish>
inline void matVecWidened(const W* w, size_t rows, size_t stride, const float* x, Load load, Finish finish) {
    size_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const W* w0 = w + r * stride;
        const W* w1 = w0 + stride;
        const W* w2 = w1 + stride;
        const W* w3 = w2 + stride;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        size_t c = 0;
        for (; c + 2 * kLane <= stride; c += 2 * kLane) {
            const __m256 xl = _mm256_loadu_ps(x + c), xh = _mm256_loadu_ps(x + c + kLane);
            a0 = _mm256_fmadd_ps(load(w0 + c), xl, a0);
            a1 = _mm256_fmadd_ps(load(w1 + c), xl, a1);
            a2 = _mm256_fmadd_ps(load(w2 + c), xl, a2);
            a3 = _mm256_fmadd_ps(load(w3 + c), xl, a3);
            b0 = _mm256_fmadd_ps(load(w0 + c + kLane), xh, b0);
            b1 = _mm256_fmadd_ps(load(w1 + c + kLane), xh, b1);
            b2 = _mm256_fmadd_ps(load(w2 + c + kLane), xh, b2);
            b3 = _mm256_fmadd_ps(load(w3 + c + kLane), xh, b3);
        }
        if (c < stride) {
            const __m256 xl = _mm256_loadu_ps(x + c);
            a0 = _mm256_fmadd_ps(load(w0 + c), xl, a0);
            a1 = _mm256_fmadd_ps(load(w1 + c), xl, a1);
            a2 = _mm256_fmadd_ps(load(w2 + c), xl, a2);
            a3 = _mm256_fmadd_ps(load(w3 + c), xl, a3);
        }
        finish(r, hsum(_mm256_add_ps(a0, b0)));
        finish(r + 1, hsum(_mm256_add_ps(a1, b1)));
        finish(r + 2, hsum(_mm256_add_ps(a2, b2)));
        finish(r + 3, hsum(_mm256_add_ps(a3, b3)));
    }
    for (; r < rows; ++r) {
        const W* row = w + r * stride;
        __m256 a = _mm256_setzero_ps();
        for (size_t c = 0; c < stride; c += kLane) a = _mm256_fmadd_ps(load(row + c), _mm256_loadu_ps(x + c), a);
        finish(r, hsum(a));
    }
}

void matVecAvx2(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y) {
    matVecWidened(w, rows, stride, x, FloatLoad(), [y, bias](size_t r, float sum) { y[r] = bias[r] + sum; });
}

void matVecF16Avx2(const uint16_t* w, size_t rows, size_t stride, const float* x, const float* bias, float* y) {
    matVecWidened(w, rows, stride, x, HalfLoad(), [y, bias](size_t r, float sum) { y[r] = bias[r] + sum; });
}

// pmaddwd and an add: the sixteen products of a step as eight int32 sums of pairs.
struct MaddAdd {
    static __m256i step(__m256i acc, __m256i w, __m256i x) { return _mm256_add_epi32(acc, _mm256_madd_epi16(w, x)); }
};

// int8 weights against the activations quantised to int16 (16 products per instruction,
// summed exactly in int32), eight rows per pass over each chunk of x.
void matVecI8Avx2(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x, const float* bias,
                  float* y) {
    matVecI8Ymm<MaddAdd>(w, scale, rows, stride, x, bias, y);
}

typedef float V8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));

namespace wide {
#define TR_EW TR_ALWAYS_INLINE
#include "elementwise.inc"
#undef TR_EW
}  // namespace wide

// The activations eight lanes at a time: the same polynomials, and (built without
// multiply-add contraction) the same results lane for lane as the baseline's.
template <typename Op>
inline void forEach8(float* v, size_t n, Op op) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, op(_mm256_loadu_ps(v + i)));
    if (i < n) {
        float tail[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(tail, v + i, (n - i) * sizeof(float));
        _mm256_storeu_ps(tail, op(_mm256_loadu_ps(tail)));
        std::memcpy(v + i, tail, (n - i) * sizeof(float));
    }
}

struct TanhOp {
    __m256 operator()(__m256 x) const { return wide::flush<V8>(wide::tanhV<V8, I8>(x)); }
};

struct SigmoidOp {
    __m256 operator()(__m256 x) const { return wide::flush<V8>(wide::sigmoidV<V8, I8>(x)); }
};

void applyTanhAvx2(float* v, size_t n) { forEach8(v, n, TanhOp()); }
void gruGatesAvx2(float* gi, const float* gh, float* h, size_t n) { wide::gruGatesV<V8, I8>(gi, gh, h, n); }
void applySigmoidAvx2(float* v, size_t n) { forEach8(v, n, SigmoidOp()); }

}  // namespace

namespace avx2 {
void matVecF32(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y) {
    matVecAvx2(w, rows, stride, x, bias, y);
}
void matVecF16(const uint16_t* w, size_t rows, size_t stride, const float* x, const float* bias, float* y) {
    matVecF16Avx2(w, rows, stride, x, bias, y);
}
void tanh(float* v, size_t n) { applyTanhAvx2(v, n); }
void sigmoid(float* v, size_t n) { applySigmoidAvx2(v, n); }
void gruGates(float* gi, const float* gh, float* h, size_t n) { gruGatesAvx2(gi, gh, h, n); }
}  // namespace avx2

const MatVecKernels kAvx2Kernels = {simd::Level::Avx2, "avx2",        avx2::matVecF32, avx2::matVecF16, matVecI8Avx2,
                                    avx2::tanh,        avx2::sigmoid, avx2::gruGates,  packedBytes,     pack};

}  // namespace tr

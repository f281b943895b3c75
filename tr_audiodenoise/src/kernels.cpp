// SPDX-License-Identifier: BSD-3-Clause
#include "kernels.h"

// The portable level (compiler vectors, no intrinsics) and the choice of a level's table;
// the other levels' kernels are in kernels_<level>.cpp.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels_levels.h"

namespace tr {
namespace {

// Four-lane vectors of the GCC/Clang vector extension: SSE on x86, NEON on ARM, plain
// scalar code elsewhere. Loads and stores go through memcpy, so no alignment is assumed.
// The element-wise functions (elementwise.inc) are templates over the vector type, so the
// AVX2 kernels run the same operations eight lanes wide.
typedef float V4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
#define TR_ALWAYS_INLINE inline __attribute__((always_inline))

inline V4 load(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

#define TR_EW TR_ALWAYS_INLINE
#include "elementwise.inc"
#undef TR_EW

// Lane order fixed, so every build sums in the same order.
inline float sum8(V4 lo, V4 hi) {
    const V4 s = lo + hi;
    return (s[0] + s[2]) + (s[1] + s[3]);
}

inline V4 sigmoid4(V4 x) { return sigmoidV<V4, I4>(x); }
inline V4 tanh4(V4 x) { return tanhV<V4, I4>(x); }

template <typename F>
inline void forEach4(float* v, size_t n, F f) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) store(v + i, f(load(v + i)));
    if (i < n) {
        float tail[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(tail, v + i, (n - i) * sizeof(float));
        store(tail, f(load(tail)));
        std::memcpy(v + i, tail, (n - i) * sizeof(float));
    }
}

void matVecBaseline(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y) {
    static_assert(kLane == 8, "two four-lane vectors per step");
    // Four rows at a time share each load of x; every row keeps eight partial sums
    // in two vectors, so the adds of one row never wait on each other.
    size_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const float* w0 = w + r * stride;
        const float* w1 = w0 + stride;
        const float* w2 = w1 + stride;
        const float* w3 = w2 + stride;
        V4 a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
        for (size_t c = 0; c < stride; c += kLane) {
            const V4 xl = load(x + c), xh = load(x + c + 4);
            a0 += load(w0 + c) * xl;
            b0 += load(w0 + c + 4) * xh;
            a1 += load(w1 + c) * xl;
            b1 += load(w1 + c + 4) * xh;
            a2 += load(w2 + c) * xl;
            b2 += load(w2 + c + 4) * xh;
            a3 += load(w3 + c) * xl;
            b3 += load(w3 + c + 4) * xh;
        }
        y[r] = bias[r] + sum8(a0, b0);
        y[r + 1] = bias[r + 1] + sum8(a1, b1);
        y[r + 2] = bias[r + 2] + sum8(a2, b2);
        y[r + 3] = bias[r + 3] + sum8(a3, b3);
    }
    for (; r < rows; ++r) {
        const float* row = w + r * stride;
        V4 a = {}, b = {};
        for (size_t c = 0; c < stride; c += kLane) {
            a += load(row + c) * load(x + c);
            b += load(row + c + 4) * load(x + c + 4);
        }
        y[r] = bias[r] + sum8(a, b);
    }
}

// The int8 product in plain C++, step for step as the x86 kernels (int8_chunks.h): the same
// largest magnitude (four lanes of maxps semantics, then across), the same rounding to
// nearest even and saturation of the quantised values, the same integer sums and the same
// float finish, so it gives their results bit for bit. The tests' reference: the portable
// level itself widens int8 weights to f32 at load, which its compiler vectors run faster
// than these scalar integer sums.
constexpr size_t kQuantChunk = 512;

// maxps: b where either is NaN.
inline float maxps(float a, float b) { return a > b ? a : b; }

// cvtps2dq under the default rounding mode: the integer "indefinite" value out of range.
inline int32_t roundToInt(float v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(__builtin_rintf(v));
}

inline int16_t saturate16(int32_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

float quantiseChunk(const float* x, size_t n, int16_t* q) {
    float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (size_t c = 0; c < n; c += 4) {
        for (size_t l = 0; l < 4; ++l) m[l] = maxps(m[l], std::fabs(x[c + l]));
    }
    const float top = maxps(maxps(m[0], m[2]), maxps(m[1], m[3]));
    if (!(top >= kTiny)) return 0.0f;
    const float inv = 32767.0f / top;
    for (size_t c = 0; c < n; ++c) q[c] = saturate16(roundToInt(x[c] * inv));
    return top / 32767.0f;
}

}  // namespace

void int8Reference(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x, const float* bias,
                   float* y) {
    int16_t q[kQuantChunk];
    for (size_t c0 = 0; c0 < stride; c0 += kQuantChunk) {
        const size_t n = stride - c0 < kQuantChunk ? stride - c0 : kQuantChunk;
        const float xs = quantiseChunk(x + c0, n, q);
        const bool first = c0 == 0;
        if (xs == 0.0f) {
            if (first) std::memcpy(y, bias, rows * sizeof(float));
            continue;
        }
        for (size_t r = 0; r < rows; ++r) {
            const int8_t* row = w + r * stride + c0;
            int32_t sum = 0;
            for (size_t c = 0; c < n; ++c) sum += static_cast<int32_t>(row[c]) * q[c];
            y[r] = (first ? bias[r] : y[r]) + scale[r] * xs * static_cast<float>(sum);
        }
    }
}

namespace portable {
void matVecF32(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y) {
    matVecBaseline(w, rows, stride, x, bias, y);
}
void tanh(float* v, size_t n) { applyTanh(v, n); }
void sigmoid(float* v, size_t n) { applySigmoid(v, n); }
void gruGates(float* gi, const float* gh, float* h, size_t n) { gruGatesV<V4, I4>(gi, gh, h, n); }
}  // namespace portable

const MatVecKernels kPortableKernels = {
    simd::Level::Portable, "portable",        portable::matVecF32, nullptr, nullptr,
    portable::tanh,        portable::sigmoid, portable::gruGates,  nullptr, nullptr};

void matVec(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y) {
    matVecBaseline(w, rows, stride, x, bias, y);
}

const MatVecKernels& kernelsFor(simd::Level level) {
    switch (simd::clampLevel(level)) {
#if defined(AUDIODENOISE_SIMD_HAS_AVX512_VNNI)
    case simd::Level::Avx512Vnni: return kAvx512VnniKernels;
#endif
#if defined(AUDIODENOISE_SIMD_HAS_AVX_VNNI)
    case simd::Level::AvxVnni: return kAvxVnniKernels;
#endif
#if defined(AUDIODENOISE_SIMD_HAS_AVX2)
    case simd::Level::Avx2: return kAvx2Kernels;
#endif
#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
    case simd::Level::Sse2: return kSse2Kernels;
#endif
    default: return kPortableKernels;
    }
}

void flushTiny(float* v, size_t n) {
    forEach4(v, n, [](V4 x) { return flush(x); });
}

void tidyUnbounded(float* v, size_t n) {
    forEach4(v, n, [](V4 x) { return flush(clamp(x, -kHuge, kHuge)); });
}

void applyTanh(float* v, size_t n) {
    forEach4(v, n, [](V4 x) { return flush(tanh4(x)); });
}

void applySigmoid(float* v, size_t n) {
    forEach4(v, n, [](V4 x) { return flush(sigmoid4(x)); });
}

void applyRelu(float* v, size_t n) {
    forEach4(v, n, [](V4 x) { return flush(clamp(x, 0.0f, kHuge)); });
}

}  // namespace tr

// SPDX-License-Identifier: BSD-3-Clause
#include "kernels.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TR_KERNELS_X86 1
#endif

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

}  // namespace

namespace {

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

#if defined(TR_KERNELS_X86)
#define TR_TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))

TR_TARGET_AVX2 inline float hsum(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// Eight weights widened to floats: from half precision, and from int8.
TR_TARGET_AVX2 inline __m256 loadHalf8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

TR_TARGET_AVX2 inline __m256 loadInt8x8(const int8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

struct FloatLoad {
    TR_TARGET_AVX2 __m256 operator()(const float* p) const { return _mm256_loadu_ps(p); }
};

struct HalfLoad {
    TR_TARGET_AVX2 __m256 operator()(const uint16_t* p) const { return loadHalf8(p); }
};

struct Int8Load {
    TR_TARGET_AVX2 __m256 operator()(const int8_t* p) const { return loadInt8x8(p); }
};

// Four rows at a time share each load of x, and each row keeps two accumulators (over
// alternate groups of eight columns), so eight independent FMA chains hide the latency.
// Load gives eight weights as floats (f32, or widened from half precision or int8),
// Finish turns a row's sum into its output.
template <typename W, typename Load, typename Finish>
TR_TARGET_AVX2 inline void matVecWidened(const W* w, size_t rows, size_t stride, const float* x, Load load,
                                         Finish finish) {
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

TR_TARGET_AVX2 void matVecAvx2(const float* w, size_t rows, size_t stride, const float* x, const float* bias,
                               float* y) {
    matVecWidened(w, rows, stride, x, FloatLoad(), [y, bias](size_t r, float sum) { y[r] = bias[r] + sum; });
}

TR_TARGET_AVX2 void matVecF16Avx2(const uint16_t* w, size_t rows, size_t stride, const float* x, const float* bias,
                                  float* y) {
    matVecWidened(w, rows, stride, x, HalfLoad(), [y, bias](size_t r, float sum) { y[r] = bias[r] + sum; });
}

TR_TARGET_AVX2 void matVecI8Avx2(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x,
                                 const float* bias, float* y) {
    matVecWidened(w, rows, stride, x, Int8Load(),
                  [y, bias, scale](size_t r, float sum) { y[r] = bias[r] + scale[r] * sum; });
}

typedef float V8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));

namespace wide {
#define TR_EW TR_TARGET_AVX2 TR_ALWAYS_INLINE
#include "elementwise.inc"
#undef TR_EW
}  // namespace wide

// The activations eight lanes at a time (same polynomials; FMA may contract their steps,
// which moves results by an ulp or so).
template <typename Op>
TR_TARGET_AVX2 inline void forEach8(float* v, size_t n, Op op) {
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
    TR_TARGET_AVX2 __m256 operator()(__m256 x) const { return wide::flush<V8>(wide::tanhV<V8, I8>(x)); }
};

struct SigmoidOp {
    TR_TARGET_AVX2 __m256 operator()(__m256 x) const { return wide::flush<V8>(wide::sigmoidV<V8, I8>(x)); }
};

TR_TARGET_AVX2 void applyTanhAvx2(float* v, size_t n) { forEach8(v, n, TanhOp()); }
TR_TARGET_AVX2 void applySigmoidAvx2(float* v, size_t n) { forEach8(v, n, SigmoidOp()); }

bool cpuHasAvx2() {
    __builtin_cpu_init();  // needed when this runs before the library's own constructors
    // (clang's __builtin_cpu_supports knows no "f16c": that bit comes from cpuid itself;
    // the builtin's AVX2 answer already covers the OS saving the 256-bit registers.)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
}
#endif

const MatVecKernels kBaseline = {KernelLevel::Baseline, "baseline", matVecBaseline, nullptr, nullptr, applyTanh,
                                 applySigmoid};
#if defined(TR_KERNELS_X86)
const MatVecKernels kAvx2 = {KernelLevel::Avx2, "avx2",        matVecAvx2,      matVecF16Avx2,
                             matVecI8Avx2,      applyTanhAvx2, applySigmoidAvx2};
#endif

std::atomic<int> gLevelLimit{static_cast<int>(KernelLevel::Avx2)};

}  // namespace

void matVec(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y) {
    matVecBaseline(w, rows, stride, x, bias, y);
}

KernelLevel cpuKernelLevel() {
#if defined(TR_KERNELS_X86)
    static const KernelLevel level = cpuHasAvx2() ? KernelLevel::Avx2 : KernelLevel::Baseline;
    return level;
#else
    return KernelLevel::Baseline;
#endif
}

KernelLevel activeKernelLevel() {
    const int limit = gLevelLimit.load(std::memory_order_relaxed);
    const int cpu = static_cast<int>(cpuKernelLevel());
    return static_cast<KernelLevel>(limit < cpu ? limit : cpu);
}

void setKernelLevelLimit(KernelLevel limit) { gLevelLimit.store(static_cast<int>(limit), std::memory_order_relaxed); }

const MatVecKernels& kernelsFor(KernelLevel level) {
#if defined(TR_KERNELS_X86)
    if (level == KernelLevel::Avx2 && cpuKernelLevel() == KernelLevel::Avx2) return kAvx2;
#endif
    (void)level;
    return kBaseline;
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

// SPDX-License-Identifier: BSD-3-Clause
#include "kernels.h"

#include <atomic>
#include <cstdint>
#include <cstring>

// x86 builds assume SSE2 (the baseline of the 32-bit build as of every 64-bit one).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#include <cpuid.h>
#include <immintrin.h>
#define TR_KERNELS_X86 1
#endif
// The SSE2 intrinsics of the baseline int8 kernel: x86, and WebAssembly with SIMD128, whose
// compiler maps them onto its own vector instructions (the same integer arithmetic as on x86).
#if defined(__SSE2__)
#include <emmintrin.h>
#define TR_KERNELS_SSE2 1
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

#if defined(TR_KERNELS_SSE2)
// The int8 kernels quantise x a chunk at a time to int16, q = round(x / xs) with
// xs = max|x| / 32767, and sum q * w exactly in int32: 512 products of at most
// 128 * 32767 in magnitude stay below 2^31, so a chunk of 512 columns cannot overflow.
// The chunk's sum times xs and the row's scale is added to the row's float result. The
// quantisation (and with it every integer sum) is the same at every kernel level.
//
constexpr size_t kQuantChunk = 512;

// Returns xs, or 0 for a chunk of zeros (n is a multiple of 8, q has room for n values).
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

// Eight int8 weights sign-extended to int16 (each byte doubled into a word, then shifted
// down arithmetically).
inline __m128i widenLo(__m128i w) { return _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8); }
inline __m128i widenHi(__m128i w) { return _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8); }

inline __m128i rowSum16(const int8_t* w, __m128i xl, __m128i xh) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    return _mm_add_epi32(_mm_madd_epi16(widenLo(v), xl), _mm_madd_epi16(widenHi(v), xh));
}

inline __m128i rowSum8(const int8_t* w, __m128i x) {
    return _mm_madd_epi16(widenLo(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w))), x);
}

// The sums of four rows' accumulators (four int32 lanes each), as one vector.
inline __m128i rowSums4(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
    const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
    const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
    return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

inline int32_t rowSum1(__m128i s) {
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// One chunk's row sums into y: y = (first ? bias : y) + scale * xs * sum, for rows r..r+3
// and for row r alone.
inline void finishRows4(float* y, const float* bias, const float* scale, size_t r, float xs, bool first, __m128i sums) {
    const __m128 base = _mm_loadu_ps(first ? bias + r : y + r);
    const __m128 k = _mm_mul_ps(_mm_loadu_ps(scale + r), _mm_set1_ps(xs));
    _mm_storeu_ps(y + r, _mm_add_ps(base, _mm_mul_ps(k, _mm_cvtepi32_ps(sums))));
}

inline void finishRow(float* y, const float* bias, const float* scale, size_t r, float xs, bool first, int32_t sum) {
    y[r] = (first ? bias[r] : y[r]) + scale[r] * xs * static_cast<float>(sum);
}

void matVecI8Baseline(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x,
                      const float* bias, float* y) {
    alignas(16) int16_t q[kQuantChunk];
    for (size_t c0 = 0; c0 < stride; c0 += kQuantChunk) {
        const size_t n = stride - c0 < kQuantChunk ? stride - c0 : kQuantChunk;
        const float xs = quantiseChunk(x + c0, n, q);
        const bool first = c0 == 0;
        if (xs == 0.0f) {
            if (first) std::memcpy(y, bias, rows * sizeof(float));
            continue;
        }
        auto xAt = [&q](size_t c) { return _mm_load_si128(reinterpret_cast<const __m128i*>(q + c)); };
        size_t r = 0;
        for (; r + 4 <= rows; r += 4) {
            const int8_t* w0 = w + r * stride + c0;
            const int8_t* w1 = w0 + stride;
            const int8_t* w2 = w1 + stride;
            const int8_t* w3 = w2 + stride;
            __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
            size_t c = 0;
            for (; c + 16 <= n; c += 16) {
                const __m128i xl = xAt(c), xh = xAt(c + 8);
                a0 = _mm_add_epi32(a0, rowSum16(w0 + c, xl, xh));
                a1 = _mm_add_epi32(a1, rowSum16(w1 + c, xl, xh));
                a2 = _mm_add_epi32(a2, rowSum16(w2 + c, xl, xh));
                a3 = _mm_add_epi32(a3, rowSum16(w3 + c, xl, xh));
            }
            if (c < n) {
                const __m128i xl = xAt(c);
                a0 = _mm_add_epi32(a0, rowSum8(w0 + c, xl));
                a1 = _mm_add_epi32(a1, rowSum8(w1 + c, xl));
                a2 = _mm_add_epi32(a2, rowSum8(w2 + c, xl));
                a3 = _mm_add_epi32(a3, rowSum8(w3 + c, xl));
            }
            finishRows4(y, bias, scale, r, xs, first, rowSums4(a0, a1, a2, a3));
        }
        for (; r < rows; ++r) {
            const int8_t* row = w + r * stride + c0;
            __m128i a = _mm_setzero_si128();
            size_t c = 0;
            for (; c + 16 <= n; c += 16) a = _mm_add_epi32(a, rowSum16(row + c, xAt(c), xAt(c + 8)));
            if (c < n) a = _mm_add_epi32(a, rowSum8(row + c, xAt(c)));
            finishRow(y, bias, scale, r, xs, first, rowSum1(a));
        }
    }
}
#endif

#if defined(TR_KERNELS_X86)
#define TR_TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))

TR_TARGET_AVX2 inline float hsum(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// Eight half-precision weights widened to floats.
TR_TARGET_AVX2 inline __m256 loadHalf8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

struct FloatLoad {
    TR_TARGET_AVX2 __m256 operator()(const float* p) const { return _mm256_loadu_ps(p); }
};

struct HalfLoad {
    TR_TARGET_AVX2 __m256 operator()(const uint16_t* p) const { return loadHalf8(p); }
};

// Four rows at a time share each load of x, and each row keeps two accumulators (over
// alternate groups of eight columns), so eight independent FMA chains hide the latency.
// Load gives eight weights as floats (f32, or widened from half precision),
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

// Sixteen int8 weights against sixteen int16 activations: eight int32 sums of pairs
// (and the same for eight weights, the rest of a row whose length is not a multiple of 16).
TR_TARGET_AVX2 inline __m256i madd16(const int8_t* w, const __m256i x) {
    return _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w))), x);
}

TR_TARGET_AVX2 inline __m256i madd8(const int8_t* w, const __m128i x) {
    return _mm256_zextsi128_si256(
        _mm_madd_epi16(_mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w))), x));
}

// The sums of eight rows' accumulators, as one vector (row order).
TR_TARGET_AVX2 inline __m256i rowSums8(const __m256i* a) {
    const __m256i s0123 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[0], a[1]), _mm256_hadd_epi32(a[2], a[3]));
    const __m256i s4567 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[4], a[5]), _mm256_hadd_epi32(a[6], a[7]));
    return _mm256_add_epi32(_mm256_permute2x128_si256(s0123, s4567, 0x20),
                            _mm256_permute2x128_si256(s0123, s4567, 0x31));
}

TR_TARGET_AVX2 inline int32_t rowSum1(__m256i a) {
    return rowSum1(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
}

// int8 weights against the activations quantised to int16 (pmaddwd: 16 products per
// instruction, summed exactly in int32), eight rows per pass over each chunk of x.
TR_TARGET_AVX2 void matVecI8Avx2(const int8_t* w, const float* scale, size_t rows, size_t stride, const float* x,
                                 const float* bias, float* y) {
    alignas(32) int16_t q[kQuantChunk];
    for (size_t c0 = 0; c0 < stride; c0 += kQuantChunk) {
        const size_t n = stride - c0 < kQuantChunk ? stride - c0 : kQuantChunk;
        const float xs = quantiseChunk(x + c0, n, q);
        const bool first = c0 == 0;
        if (xs == 0.0f) {
            if (first) std::memcpy(y, bias, rows * sizeof(float));
            continue;
        }
        const size_t n16 = n / 16 * 16;
        size_t r = 0;
        for (; r + 8 <= rows; r += 8) {
            const int8_t* w0 = w + r * stride + c0;
            const int8_t* w1 = w0 + stride;
            const int8_t* w2 = w1 + stride;
            const int8_t* w3 = w2 + stride;
            const int8_t* w4 = w3 + stride;
            const int8_t* w5 = w4 + stride;
            const int8_t* w6 = w5 + stride;
            const int8_t* w7 = w6 + stride;
            __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
            for (size_t c = 0; c < n16; c += 16) {
                const __m256i xv = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + c));
                a0 = _mm256_add_epi32(a0, madd16(w0 + c, xv));
                a1 = _mm256_add_epi32(a1, madd16(w1 + c, xv));
                a2 = _mm256_add_epi32(a2, madd16(w2 + c, xv));
                a3 = _mm256_add_epi32(a3, madd16(w3 + c, xv));
                a4 = _mm256_add_epi32(a4, madd16(w4 + c, xv));
                a5 = _mm256_add_epi32(a5, madd16(w5 + c, xv));
                a6 = _mm256_add_epi32(a6, madd16(w6 + c, xv));
                a7 = _mm256_add_epi32(a7, madd16(w7 + c, xv));
            }
            if (n16 < n) {
                const __m128i xv = _mm_load_si128(reinterpret_cast<const __m128i*>(q + n16));
                a0 = _mm256_add_epi32(a0, madd8(w0 + n16, xv));
                a1 = _mm256_add_epi32(a1, madd8(w1 + n16, xv));
                a2 = _mm256_add_epi32(a2, madd8(w2 + n16, xv));
                a3 = _mm256_add_epi32(a3, madd8(w3 + n16, xv));
                a4 = _mm256_add_epi32(a4, madd8(w4 + n16, xv));
                a5 = _mm256_add_epi32(a5, madd8(w5 + n16, xv));
                a6 = _mm256_add_epi32(a6, madd8(w6 + n16, xv));
                a7 = _mm256_add_epi32(a7, madd8(w7 + n16, xv));
            }
            const __m256i a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
            const __m256 base = _mm256_loadu_ps(first ? bias + r : y + r);
            const __m256 k = _mm256_mul_ps(_mm256_loadu_ps(scale + r), _mm256_set1_ps(xs));
            _mm256_storeu_ps(y + r, _mm256_add_ps(base, _mm256_mul_ps(k, _mm256_cvtepi32_ps(rowSums8(a)))));
        }
        for (; r < rows; ++r) {
            const int8_t* row = w + r * stride + c0;
            __m256i a = _mm256_setzero_si256();
            for (size_t c = 0; c < n16; c += 16)
                a = _mm256_add_epi32(a, madd16(row + c, _mm256_load_si256(reinterpret_cast<const __m256i*>(q + c))));
            if (n16 < n)
                a = _mm256_add_epi32(a, madd8(row + n16, _mm_load_si128(reinterpret_cast<const __m128i*>(q + n16))));
            finishRow(y, bias, scale, r, xs, first, rowSum1(a));
        }
    }
}

typedef float V8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));

namespace wide {
#define TR_EW TR_TARGET_AVX2 TR_ALWAYS_INLINE
#include "elementwise.inc"
#undef TR_EW
}  // namespace wide

// The activations eight lanes at a time: the same polynomials, and (built without
// multiply-add contraction) the same results lane for lane as the baseline's.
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
TR_TARGET_AVX2 void gruGatesAvx2(float* gi, const float* gh, float* h, size_t n) {
    wide::gruGatesV<V8, I8>(gi, gh, h, n);
}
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

#if defined(TR_KERNELS_SSE2)
constexpr MatVecI8 kBaselineI8 = matVecI8Baseline;
#else
constexpr MatVecI8 kBaselineI8 = nullptr;  // int8 weights are widened to f32 at load
#endif
void gruGatesBaseline(float* gi, const float* gh, float* h, size_t n) { gruGatesV<V4, I4>(gi, gh, h, n); }

const MatVecKernels kBaseline = {KernelLevel::Baseline, "baseline", matVecBaseline, nullptr,
                                 kBaselineI8,           applyTanh,  applySigmoid,   gruGatesBaseline};
#if defined(TR_KERNELS_X86)
const MatVecKernels kAvx2 = {KernelLevel::Avx2, "avx2",        matVecAvx2,       matVecF16Avx2,
                             matVecI8Avx2,      applyTanhAvx2, applySigmoidAvx2, gruGatesAvx2};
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

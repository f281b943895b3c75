#include "kernels.h"

#include <cstdint>
#include <cstring>

namespace tr {
namespace {

// Four-lane vectors of the GCC/Clang vector extension: SSE on x86, NEON on ARM, plain
// scalar code elsewhere. Loads and stores go through memcpy, so no alignment is assumed.
typedef float V4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

inline V4 load(const float* p)
{
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

inline V4 splat(float f) { return V4{f, f, f, f}; }

// Lane order fixed, so every build sums in the same order.
inline float sum8(V4 lo, V4 hi)
{
    const V4 s = lo + hi;
    return (s[0] + s[2]) + (s[1] + s[3]);
}

// lo where x is below lo or NaN, hi where above hi.
inline V4 clamp(V4 x, float lo, float hi)
{
    x = x > splat(lo) ? x : splat(lo);
    return x < splat(hi) ? x : splat(hi);
}

inline V4 flush(V4 x)
{
    const V4 mag = x < splat(0.0f) ? -x : x;
    return mag < splat(kTiny) ? splat(0.0f) : x;
}

// e^x for |x| <= 80: x = n ln2 + r with |r| <= ln2/2, a degree-7 Taylor polynomial
// for e^r (truncation below 1e-8 relative), and 2^n put straight into the exponent bits.
inline V4 expBounded(V4 x)
{
    const V4 round = splat(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
    const V4 n = (x * splat(1.44269504f) + round) - round;
    const V4 r = (x - n * splat(0.693145752f)) - n * splat(1.42860677e-6f);
    V4 p = splat(1.0f / 5040.0f);
    p = p * r + splat(1.0f / 720.0f);
    p = p * r + splat(1.0f / 120.0f);
    p = p * r + splat(1.0f / 24.0f);
    p = p * r + splat(1.0f / 6.0f);
    p = p * r + splat(0.5f);
    p = p * r + splat(1.0f);
    p = p * r + splat(1.0f);
    const I4 bits = (__builtin_convertvector(n, I4) + 127) << 23;
    V4 scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// Beyond +-40 the result is 1.0f exactly or below 5e-18, and e^x stays normal.
inline V4 sigmoid4(V4 x) { return splat(1.0f) / (splat(1.0f) + expBounded(-clamp(x, -40.0f, 40.0f))); }

// Odd polynomial near 0, where 1 - 2/(e^2x + 1) would cancel; tanh(20) is 1.0f already.
inline V4 tanh4(V4 x)
{
    x = clamp(x, -20.0f, 20.0f);
    const V4 x2 = x * x;
    V4 p = splat(62.0f / 2835.0f);
    p = p * x2 - splat(17.0f / 315.0f);
    p = p * x2 + splat(2.0f / 15.0f);
    p = p * x2 - splat(1.0f / 3.0f);
    const V4 small = x + x * x2 * p;
    const V4 large = splat(1.0f) - splat(2.0f) / (expBounded(x + x) + splat(1.0f));
    return x2 < splat(0.09f) ? small : large;
}

template <typename F>
inline void forEach4(float* v, size_t n, F f)
{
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

void matVec(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y)
{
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

void flushTiny(float* v, size_t n)
{
    forEach4(v, n, [](V4 x) { return flush(x); });
}

void tidyUnbounded(float* v, size_t n)
{
    forEach4(v, n, [](V4 x) { return flush(clamp(x, -kHuge, kHuge)); });
}

void applyTanh(float* v, size_t n)
{
    forEach4(v, n, [](V4 x) { return flush(tanh4(x)); });
}

void applySigmoid(float* v, size_t n)
{
    forEach4(v, n, [](V4 x) { return flush(sigmoid4(x)); });
}

void applyRelu(float* v, size_t n)
{
    forEach4(v, n, [](V4 x) { return flush(clamp(x, 0.0f, kHuge)); });
}

}  // namespace tr

// SPDX-License-Identifier: BSD-3-Clause
// Real FFT: an n/2-point complex FFT over the samples taken as complex pairs, plus the real
// stage that splits the two interleaved halves apart.
//
// Complex stage, for N = n/2 >= 16 points:
//   1. the data is regrouped in place into blocks of four points, [re0 re1 re2 re3 im0 im1 im2 im3],
//      so that every butterfly with a span of four or more points is plain 4-lane arithmetic;
//   2. an optional radix-2 pass (when N is not a power of 4), then radix-4 decimation-in-frequency
//      passes down to blocks of 16 points;
//   3. the bit-reversal permutation, done as 4x4 tile transposes that also run the last radix-4
//      level and restore the interleaved layout.
// The inverse conjugates on the way in and on the way out of the same forward passes.
//
// Table layout (for tables built for length L, nw = L/4, nc = L/4):
//   table[0 .. nw-1]: w^k = e^(2πik/(L/2)) for k < L/8, in groups of four: 4 cosines, 4 sines.
//     Shorter transforms and inner passes read it with a stride; w^2k and w^3k are formed from w^k.
//   table[nw .. nw+nc-1]: c[i] = 0.5·cos(πi/(2nc)), the real stage's weights.
#include "real_fft.h"

#include <cmath>

// AUDIODENOISE_FFT_PORTABLE selects the plain C++ vectors even where SSE2 exists (its tests).
#if defined(__SSE2__) && !defined(AUDIODENOISE_FFT_PORTABLE)
#define REAL_FFT_SSE2 1
#include <emmintrin.h>
#endif

// The small helpers must melt into the passes: a call that returns vectors through memory
// costs more than the arithmetic it wraps.
#if defined(__GNUC__)
#define FFT_INLINE inline __attribute__((always_inline))
#else
#define FFT_INLINE inline
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// Four-lane float vector: SSE2 where available, plain arrays otherwise (same operations).
#if defined(REAL_FFT_SSE2)
struct V {
    __m128 m;
};
FFT_INLINE V load(const float* p) { return {_mm_loadu_ps(p)}; }
FFT_INLINE void store(float* p, V a) { _mm_storeu_ps(p, a.m); }
FFT_INLINE V operator+(V a, V b) { return {_mm_add_ps(a.m, b.m)}; }
FFT_INLINE V operator-(V a, V b) { return {_mm_sub_ps(a.m, b.m)}; }
FFT_INLINE V operator*(V a, V b) { return {_mm_mul_ps(a.m, b.m)}; }
FFT_INLINE V splat(float x) { return {_mm_set1_ps(x)}; }
FFT_INLINE V lanes(float a, float b, float c, float d) { return {_mm_setr_ps(a, b, c, d)}; }
FFT_INLINE V negate(V a) { return {_mm_xor_ps(a.m, _mm_set1_ps(-0.0f))}; }
// [x0 x1 x2 x3], [x4 x5 x6 x7] -> [x0 x2 x4 x6], [x1 x3 x5 x7]
FFT_INLINE void deinterleave(V a, V b, V& even, V& odd) {
    even = {_mm_shuffle_ps(a.m, b.m, _MM_SHUFFLE(2, 0, 2, 0))};
    odd = {_mm_shuffle_ps(a.m, b.m, _MM_SHUFFLE(3, 1, 3, 1))};
}
// [x0 x1 x2 x3], [x4 x5 x6 x7] -> [x6 x4 x2 x0], [x7 x5 x3 x1]
FFT_INLINE void deinterleaveReversed(V a, V b, V& even, V& odd) {
    even = {_mm_shuffle_ps(b.m, a.m, _MM_SHUFFLE(0, 2, 0, 2))};
    odd = {_mm_shuffle_ps(b.m, a.m, _MM_SHUFFLE(1, 3, 1, 3))};
}
// [r0 r1 r2 r3], [i0 i1 i2 i3] -> [r0 i0 r1 i1], [r2 i2 r3 i3]
FFT_INLINE void interleave(V re, V im, V& lo, V& hi) {
    lo = {_mm_unpacklo_ps(re.m, im.m)};
    hi = {_mm_unpackhi_ps(re.m, im.m)};
}
// [r3 r2 r1 r0], [i3 i2 i1 i0] -> [r0 i0 r1 i1], [r2 i2 r3 i3]
FFT_INLINE void interleaveReversed(V re, V im, V& lo, V& hi) {
    const __m128 l = _mm_unpackhi_ps(re.m, im.m);
    const __m128 h = _mm_unpacklo_ps(re.m, im.m);
    lo = {_mm_shuffle_ps(l, l, _MM_SHUFFLE(1, 0, 3, 2))};
    hi = {_mm_shuffle_ps(h, h, _MM_SHUFFLE(1, 0, 3, 2))};
}
FFT_INLINE V reverse(V a) { return {_mm_shuffle_ps(a.m, a.m, _MM_SHUFFLE(0, 1, 2, 3))}; }
// Lanes 0 and 2 of a, then lanes 0 and 2 of b.
FFT_INLINE V evenLanes(V a, V b) { return {_mm_shuffle_ps(a.m, b.m, _MM_SHUFFLE(2, 0, 2, 0))}; }
FFT_INLINE void transpose(V& a, V& b, V& c, V& d) { _MM_TRANSPOSE4_PS(a.m, b.m, c.m, d.m); }
// Lane 0 of each of a, b, c, d.
FFT_INLINE V firstLanes(V a, V b, V c, V d) {
    return {_mm_movelh_ps(_mm_unpacklo_ps(a.m, b.m), _mm_unpacklo_ps(c.m, d.m))};
}
#else
struct V {
    float v[4];
};
FFT_INLINE V load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
FFT_INLINE void store(float* p, V a) {
    for (int i = 0; i < 4; ++i) p[i] = a.v[i];
}
FFT_INLINE V operator+(V a, V b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
FFT_INLINE V operator-(V a, V b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}}; }
FFT_INLINE V operator*(V a, V b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}}; }
FFT_INLINE V splat(float x) { return {{x, x, x, x}}; }
FFT_INLINE V lanes(float a, float b, float c, float d) { return {{a, b, c, d}}; }
FFT_INLINE V negate(V a) { return {{-a.v[0], -a.v[1], -a.v[2], -a.v[3]}}; }
FFT_INLINE void deinterleave(V a, V b, V& even, V& odd) {
    even = {{a.v[0], a.v[2], b.v[0], b.v[2]}};
    odd = {{a.v[1], a.v[3], b.v[1], b.v[3]}};
}
FFT_INLINE void deinterleaveReversed(V a, V b, V& even, V& odd) {
    even = {{b.v[2], b.v[0], a.v[2], a.v[0]}};
    odd = {{b.v[3], b.v[1], a.v[3], a.v[1]}};
}
FFT_INLINE void interleave(V re, V im, V& lo, V& hi) {
    lo = {{re.v[0], im.v[0], re.v[1], im.v[1]}};
    hi = {{re.v[2], im.v[2], re.v[3], im.v[3]}};
}
FFT_INLINE void interleaveReversed(V re, V im, V& lo, V& hi) {
    lo = {{re.v[3], im.v[3], re.v[2], im.v[2]}};
    hi = {{re.v[1], im.v[1], re.v[0], im.v[0]}};
}
FFT_INLINE V reverse(V a) { return {{a.v[3], a.v[2], a.v[1], a.v[0]}}; }
FFT_INLINE V evenLanes(V a, V b) { return {{a.v[0], a.v[2], b.v[0], b.v[2]}}; }
FFT_INLINE V firstLanes(V a, V b, V c, V d) { return {{a.v[0], b.v[0], c.v[0], d.v[0]}}; }
FFT_INLINE void transpose(V& a, V& b, V& c, V& d) {
    const V ta = a, tb = b, tc = c, td = d;
    a = {{ta.v[0], tb.v[0], tc.v[0], td.v[0]}};
    b = {{ta.v[1], tb.v[1], tc.v[1], td.v[1]}};
    c = {{ta.v[2], tb.v[2], tc.v[2], td.v[2]}};
    d = {{ta.v[3], tb.v[3], tc.v[3], td.v[3]}};
}
#endif

// Complex vector of four points in split form.
struct CV {
    V re, im;
};
FFT_INLINE CV operator+(CV a, CV b) { return {a.re + b.re, a.im + b.im}; }
FFT_INLINE CV operator-(CV a, CV b) { return {a.re - b.re, a.im - b.im}; }
FFT_INLINE CV operator*(CV a, CV w) { return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re}; }
FFT_INLINE CV timesI(CV a) { return {negate(a.im), a.re}; }
// A group of four points, stored as 4 real parts then 4 imaginary parts.
FFT_INLINE CV loadGroup(const float* p) { return {load(p), load(p + 4)}; }
FFT_INLINE void storeGroup(float* p, CV a) {
    store(p, a.re);
    store(p + 4, a.im);
}

constexpr double kPi = 3.14159265358979323846;
constexpr float kCos1_8 = 0.923879532511286756f;  // cos(π/8)
constexpr float kSin1_8 = 0.382683432365089772f;  // sin(π/8)
constexpr float kSqrtHalf = 0.707106781186547524f;

// ---------------------------------------------------------------------------------------------
// Tables.

// Bit-reversal index table of the work area, entries 2 onward, for twiddles of nw entries. It is
// part of the work area's documented contents; the tile permutation below finds its pairs with a
// reversed counter and does not read it.
void buildIndexTable(int32_t nw, int32_t* ip) {
    ip[2] = 0;
    ip[3] = 16;
    int32_t m = 2;
    for (int32_t l = nw; l > 32; l >>= 2) {
        for (int32_t j = m; j < 2 * m; ++j) {
            const int32_t p = ip[j] * 4;
            ip[m + j] = p;
            ip[2 * m + j] = p + 16 * m;
        }
        m <<= 1;
    }
}

// w^k = e^(2πik/(2nw)) for k < nw/2, grouped by four.
void buildTwiddles(int32_t nw, int32_t* ip, float* w) {
    ip[0] = nw;
    ip[1] = 1;
    if (nw > 8) buildIndexTable(nw, ip);
    const int32_t count = nw / 2;
    if (count < 4) return;  // such short transforms use fixed kernels only
    for (int32_t k = 0; k < count; ++k) {
        const double angle = kPi * k / nw;
        float* g = w + 8 * (k >> 2) + (k & 3);
        g[0] = static_cast<float>(std::cos(angle));
        g[4] = static_cast<float>(std::sin(angle));
    }
}

void buildCosines(int32_t nc, int32_t* ip, float* c) {
    ip[1] = nc;
    for (int32_t i = 0; i < nc; ++i) c[i] = static_cast<float>(0.5 * std::cos(kPi * i / (2.0 * nc)));
}

// Twiddles w^m, w^(m+stride), w^(m+2·stride), w^(m+3·stride) from the grouped table, for m a
// multiple of 4·stride: with a stride of 4 or more all four sit in lane 0 of their groups.
FFT_INLINE CV twiddles(const float* w, int32_t m, int32_t stride) {
    const float* g = w + 2 * m;
    if (stride == 1) return loadGroup(g);
    if (stride == 2) return {evenLanes(load(g), load(g + 8)), evenLanes(load(g + 4), load(g + 12))};
    const int32_t step = 2 * stride;  // floats between the groups
    return {firstLanes(load(g), load(g + step), load(g + 2 * step), load(g + 3 * step)),
            firstLanes(load(g + 4), load(g + step + 4), load(g + 2 * step + 4), load(g + 3 * step + 4))};
}

// ---------------------------------------------------------------------------------------------
// Complex stage for N >= 16, data in blocks of four points.

template <bool Conjugate>
void toGroups(float* a, int32_t n2) {
    for (int32_t i = 0; i < n2; i += 8) {
        V re, im;
        deinterleave(load(a + i), load(a + i + 4), re, im);
        store(a + i, re);
        store(a + i + 4, Conjugate ? negate(im) : im);
    }
}

// Four interleaved points as a group, conjugated for the inverse.
template <bool Conjugate>
FFT_INLINE CV loadInterleaved(const float* p) {
    CV x;
    deinterleave(load(p), load(p + 4), x.re, x.im);
    if (Conjugate) x.im = negate(x.im);
    return x;
}

// First pass when N is not a power of 4: halves, with w_N^k = table[k·stride]. It reads the
// interleaved input and leaves groups behind.
template <bool Conjugate>
void radix2Pass(float* a, int32_t N, const float* w, int32_t stride) {
    const int32_t q = N / 4;
    float* p0 = a;
    float* p1 = a + 2 * q;
    float* p2 = a + 4 * q;
    float* p3 = a + 6 * q;
    for (int32_t k = 0; k < q; k += 4) {
        const CV tw = twiddles(w, k * stride, stride);
        const int32_t o = 2 * k;
        const CV x0 = loadInterleaved<Conjugate>(p0 + o), x1 = loadInterleaved<Conjugate>(p1 + o);
        const CV x2 = loadInterleaved<Conjugate>(p2 + o), x3 = loadInterleaved<Conjugate>(p3 + o);
        storeGroup(p0 + o, x0 + x2);
        storeGroup(p1 + o, x1 + x3);
        storeGroup(p2 + o, (x0 - x2) * tw);
        storeGroup(p3 + o, timesI((x1 - x3) * tw));  // w^(k+N/4) = i·w^k
    }
}

// One radix-4 decimation-in-frequency pass over every block of M points (M >= 64).
// Outputs go to quarters in the order of residues 0, 2, 1, 3, so that the final order is
// plain bit reversal.
void radix4Pass(float* a, int32_t N, int32_t M, const float* w, int32_t stride) {
    const int32_t s = M / 4;
    for (int32_t k = 0; k < s; k += 4) {
        const CV w1 = twiddles(w, k * stride, stride);
        const CV w2 = w1 * w1;
        const CV w3 = w2 * w1;
        for (int32_t b = 0; b < N; b += M) {
            float* p0 = a + 2 * (b + k);
            float* p1 = p0 + 2 * s;
            float* p2 = p0 + 4 * s;
            float* p3 = p0 + 6 * s;
            const CV x0 = loadGroup(p0), x1 = loadGroup(p1), x2 = loadGroup(p2), x3 = loadGroup(p3);
            const CV t0 = x0 + x2, t1 = x0 - x2, t2 = x1 + x3, t3 = timesI(x1 - x3);
            storeGroup(p0, t0 + t2);
            storeGroup(p1, (t0 - t2) * w2);
            storeGroup(p2, (t1 + t3) * w1);
            storeGroup(p3, (t1 - t3) * w3);
        }
    }
}

// The radix-4 level on each block of 16 points (four groups), with constant twiddles. The
// last level, 4-point transforms across the lanes of each group, is left to the bit reversal,
// where the tile transposes put those four points in four separate vectors.
void radix4Pass16(float* a, int32_t N) {
    const CV w1 = {lanes(1.0f, kCos1_8, kSqrtHalf, kSin1_8), lanes(0.0f, kSin1_8, kSqrtHalf, kCos1_8)};
    const CV w2 = {lanes(1.0f, kSqrtHalf, 0.0f, -kSqrtHalf), lanes(0.0f, kSqrtHalf, 1.0f, kSqrtHalf)};
    const CV w3 = {lanes(1.0f, kSin1_8, -kSqrtHalf, -kCos1_8), lanes(0.0f, kCos1_8, kSqrtHalf, -kSin1_8)};
    for (float* p = a; p < a + 2 * N; p += 32) {
        const CV x0 = loadGroup(p), x1 = loadGroup(p + 8), x2 = loadGroup(p + 16), x3 = loadGroup(p + 24);
        const CV t0 = x0 + x2, t1 = x0 - x2, t2 = x1 + x3, t3 = timesI(x1 - x3);
        storeGroup(p, t0 + t2);
        storeGroup(p + 8, (t0 - t2) * w2);
        storeGroup(p + 16, (t1 + t3) * w1);
        storeGroup(p + 24, (t1 - t3) * w3);
    }
}

// A 4x4 tile: four groups a quarter of the array apart. Position A·N/4 + 4·M + C goes to
// rev(C)·N/4 + 4·rev(M) + rev(A), so tile M receives tile rev(M) transposed, with rows and lanes
// in the 2-bit reversed order 0, 2, 1, 3. After the transpose each vector holds one lane C of the
// four source groups, so the pending 4-point transforms over C run vertically, and their
// outputs, taken in residue order, are already the destination rows 0 to 3.
struct Tile {
    CV row[4];
};

template <bool Conjugate>
FFT_INLINE Tile loadTileAndFinish(const float* p, int32_t rowStep) {
    CV x0 = loadGroup(p), x1 = loadGroup(p + 2 * rowStep), x2 = loadGroup(p + rowStep), x3 = loadGroup(p + 3 * rowStep);
    transpose(x0.re, x1.re, x2.re, x3.re);
    transpose(x0.im, x1.im, x2.im, x3.im);
    const CV t0 = x0 + x2, t1 = x0 - x2, t2 = x1 + x3, t3 = timesI(x1 - x3);
    Tile t = {{t0 + t2, t1 + t3, t0 - t2, t1 - t3}};
    if (Conjugate) {
        for (CV& r : t.row) r.im = negate(r.im);
    }
    return t;
}

FFT_INLINE void storeInterleaved(float* p, CV x) {
    V lo, hi;
    interleave(x.re, x.im, lo, hi);
    store(p, lo);
    store(p + 4, hi);
}

FFT_INLINE void storeTile(float* p, int32_t rowStep, const Tile& t) {
    for (int i = 0; i < 4; ++i) storeInterleaved(p + i * rowStep, t.row[i]);
}

template <bool Conjugate>
void bitReversePass(float* a, int32_t N) {
    const int32_t tiles = N / 16;
    const int32_t rowStep = N / 2;  // floats between the rows of a tile
    int32_t mr = 0;                 // m with its bits reversed, counted along with m
    for (int32_t m = 0; m < tiles; ++m) {
        if (mr >= m) {
            float* pm = a + 8 * m;
            const Tile tm = loadTileAndFinish<Conjugate>(pm, rowStep);
            if (mr == m) {
                storeTile(pm, rowStep, tm);
            } else {
                float* pr = a + 8 * mr;
                const Tile tr = loadTileAndFinish<Conjugate>(pr, rowStep);
                storeTile(pr, rowStep, tm);
                storeTile(pm, rowStep, tr);
            }
        }
        int32_t bit = tiles >> 1;
        while (mr & bit) {
            mr ^= bit;
            bit >>= 1;
        }
        mr |= bit;
    }
}

template <bool Conjugate>
void complexFftGrouped(float* a, int32_t N, const float* w, int32_t nw) {
    const int32_t tableN = 2 * nw;  // the table holds powers of e^(2πi/tableN)
    int32_t M = N;
    if ((N & 0x55555555) == 0) {  // N = 2·4^j
        radix2Pass<Conjugate>(a, N, w, tableN / N);
        M = N / 2;
    } else {
        toGroups<Conjugate>(a, 2 * N);
    }
    for (; M >= 64; M /= 4) radix4Pass(a, N, M, w, tableN / M);
    radix4Pass16(a, N);
    bitReversePass<Conjugate>(a, N);
}

// ---------------------------------------------------------------------------------------------
// Complex stage for N = 2, 4, 8 (natural order in and out, kernel e^(+2πijk/N)).

void fft4(float* a) {
    const float t0r = a[0] + a[4], t0i = a[1] + a[5];
    const float t1r = a[0] - a[4], t1i = a[1] - a[5];
    const float t2r = a[2] + a[6], t2i = a[3] + a[7];
    const float t3r = a[2] - a[6], t3i = a[3] - a[7];
    a[0] = t0r + t2r;
    a[1] = t0i + t2i;
    a[2] = t1r - t3i;
    a[3] = t1i + t3r;
    a[4] = t0r - t2r;
    a[5] = t0i - t2i;
    a[6] = t1r + t3i;
    a[7] = t1i - t3r;
}

void fft8(float* a) {
    // Split into even and odd output halves, then two 4-point transforms.
    float e[8], o[8];
    for (int k = 0; k < 4; ++k) {
        e[2 * k] = a[2 * k] + a[2 * k + 8];
        e[2 * k + 1] = a[2 * k + 1] + a[2 * k + 9];
        o[2 * k] = a[2 * k] - a[2 * k + 8];
        o[2 * k + 1] = a[2 * k + 1] - a[2 * k + 9];
    }
    // o[k] *= e^(2πik/8)
    float r = o[2], i = o[3];
    o[2] = kSqrtHalf * (r - i);
    o[3] = kSqrtHalf * (r + i);
    r = o[4];
    o[4] = -o[5];
    o[5] = r;
    r = o[6];
    i = o[7];
    o[6] = -kSqrtHalf * (r + i);
    o[7] = kSqrtHalf * (r - i);
    fft4(e);
    fft4(o);
    for (int k = 0; k < 4; ++k) {
        a[4 * k] = e[2 * k];
        a[4 * k + 1] = e[2 * k + 1];
        a[4 * k + 2] = o[2 * k];
        a[4 * k + 3] = o[2 * k + 1];
    }
}

void conjugate(float* a, int32_t n2) {
    for (int32_t i = 1; i < n2; i += 2) a[i] = -a[i];
}

void complexFftSmall(float* a, int32_t N, bool inverse) {
    if (N == 2) {  // its own conjugate
        const float r = a[0] - a[2], i = a[1] - a[3];
        a[0] += a[2];
        a[1] += a[3];
        a[2] = r;
        a[3] = i;
        return;
    }
    if (inverse) conjugate(a, 2 * N);
    if (N == 4)
        fft4(a);
    else
        fft8(a);
    if (inverse) conjugate(a, 2 * N);
}

void complexFft(float* a, int32_t N, bool inverse, const float* w, int32_t nw) {
    if (N < 16)
        complexFftSmall(a, N, inverse);
    else if (inverse)
        complexFftGrouped<true>(a, N, w, nw);
    else
        complexFftGrouped<false>(a, N, w, nw);
}

// ---------------------------------------------------------------------------------------------
// Real stage: pairs bin k with bin N - k (k = 1 .. N/2 - 1) of the complex result; the bin N/2
// is its own partner and stays as it is.

template <bool Inverse>
FFT_INLINE void realPair(float* a, int32_t j, int32_t k, float wr, float wi) {
    const float xr = a[j] - a[k];
    const float xi = a[j + 1] + a[k + 1];
    const float yr = Inverse ? wr * xr + wi * xi : wr * xr - wi * xi;
    const float yi = Inverse ? wr * xi - wi * xr : wr * xi + wi * xr;
    a[j] -= yr;
    a[j + 1] -= yi;
    a[k] += yr;
    a[k + 1] -= yi;
}

template <bool Inverse>
void realStage(float* a, int32_t n, int32_t nc, const float* c) {
    const int32_t half = n / 4;  // N/2
    int32_t k = 1;
    if (4 * nc == n) {
        // Four bins and their partners at a time; the weights are c[k..k+3] and c[nc-k-3..nc-k].
        for (; k + 3 < half; k += 4) {
            float* pa = a + 2 * k;
            float* pb = a + n - 2 * k - 6;
            V ar, ai, br, bi;
            deinterleave(load(pa), load(pa + 4), ar, ai);
            deinterleaveReversed(load(pb), load(pb + 4), br, bi);
            const V wi = load(c + k);
            const V wr = splat(0.5f) - reverse(load(c + nc - k - 3));
            const V xr = ar - br;
            const V xi = ai + bi;
            const V yr = Inverse ? wr * xr + wi * xi : wr * xr - wi * xi;
            const V yi = Inverse ? wr * xi - wi * xr : wr * xi + wi * xr;
            V lo, hi;
            interleave(ar - yr, ai - yi, lo, hi);
            store(pa, lo);
            store(pa + 4, hi);
            interleaveReversed(br + yr, bi - yi, lo, hi);
            store(pb, lo);
            store(pb + 4, hi);
        }
    }
    const int32_t ks = 4 * nc / n;
    for (; k < half; ++k) {
        const int32_t kk = k * ks;
        realPair<Inverse>(a, 2 * k, n - 2 * k, 0.5f - c[nc - kk], c[kk]);
    }
}

}  // namespace

void realFft(int32_t n, int32_t direction, float* data, int32_t* workArea, float* table) {
    int32_t nw = workArea[0];
    if (n > 4 * nw) {
        nw = n >> 2;
        buildTwiddles(nw, workArea, table);
    }
    int32_t nc = workArea[1];
    if (n > 4 * nc) {
        nc = n >> 2;
        buildCosines(nc, workArea, table + nw);
    }
    const float* cosines = table + nw;
    const int32_t N = n / 2;
    if (direction >= 0) {
        if (n > 2) complexFft(data, N, false, table, nw);
        if (n > 4) realStage<false>(data, n, nc, cosines);
        const float t = data[0] - data[1];
        data[0] += data[1];
        data[1] = t;
    } else {
        data[1] = 0.5f * (data[0] - data[1]);
        data[0] -= data[1];
        if (n > 4) realStage<true>(data, n, nc, cosines);
        if (n > 2) complexFft(data, N, true, table, nw);
    }
}

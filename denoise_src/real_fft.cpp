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

#include "simd_level.h"

#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
#include <emmintrin.h>
#endif

// The small helpers must melt into the passes: a call that returns vectors through memory
// costs more than the arithmetic it wraps.
#if defined(__GNUC__)
#define FFT_INLINE inline __attribute__((always_inline))
#else
#define FFT_INLINE inline
#endif

// The passes twice: over plain arrays (the portable level) and, where the build has SSE2,
// over SSE2 vectors. Both do the same arithmetic in the same order.
namespace fft_portable {
#include "real_fft_body.inc"
}  // namespace fft_portable

#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
namespace fft_sse2 {
#define REAL_FFT_SSE2 1
#include "real_fft_body.inc"
#undef REAL_FFT_SSE2
}  // namespace fft_sse2
#endif

void realFft(int32_t n, int32_t direction, float* data, int32_t* workArea, float* table) {
    realFftAt(simd::activeLevel(), n, direction, data, workArea, table);
}

void realFftAt(simd::Level level, int32_t n, int32_t direction, float* data, int32_t* workArea, float* table) {
#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
    // WebAssembly keeps the SSE2 passes at every level: LLVM 14's WebAssembly backend
    // miscompiles the plain four-lane ones with SIMD128 (toolchain-wasm.cmake).
#if !defined(__EMSCRIPTEN__)
    if (level >= simd::Level::Sse2)
#endif
    {
        (void)level;
        fft_sse2::transform(n, direction, data, workArea, table);
        return;
    }
#endif
    (void)level;
    fft_portable::transform(n, direction, data, workArea, table);
}

// SPDX-License-Identifier: BSD-3-Clause
// In-place single-precision FFT of a real sequence whose length is a power of two.
#ifndef AUDIODENOISE_REAL_FFT_H
#define AUDIODENOISE_REAL_FFT_H

#include <cstdint>

#include "simd_level.h"

// Transforms data[0 .. n-1] in place; n is a power of two, n >= 2.
//
// direction >= 0 (forward): the real sequence a[] becomes its packed half spectrum
//   data[0] = R[0], data[1] = R[n/2], data[2k] = R[k], data[2k+1] = I[k] (0 < k < n/2), with
//   R[k] = sum_j a[j]·cos(2πjk/n) and I[k] = +sum_j a[j]·sin(2πjk/n): the imaginary parts carry
//   the opposite sign of the usual e^(-i...) transform.
// direction < 0 (inverse): a packed half spectrum becomes
//   a[k] = (R[0] + R[n/2]·cos(πk))/2 + sum_{0<j<n/2} (R[j]·cos(2πjk/n) + I[j]·sin(2πjk/n)).
//   It is unscaled: forward then inverse gives n/2 times the input; multiply by 2/n to undo.
//
// workArea and table belong to the caller and are filled on demand. Set workArea[0] = 0 before
// the first call. workArea[0] holds the length/4 the twiddles were built for and workArea[1]
// the length/4 of the cosine table; tables built for a length serve every shorter one.
// workArea needs 2 + the bit-reversal index entries (16 elements in all for n = 1024; sqrt(n) + 3
// is always enough); table needs n/2 floats. Calls sharing them must not overlap.
// At simd::activeLevel().
void realFft(int32_t n, int32_t direction, float* data, int32_t* workArea, float* table);
// The same with the passes of `level` (the portable ones, or SSE2 from that level up); both
// give the same results.
void realFftAt(simd::Level level, int32_t n, int32_t direction, float* data, int32_t* workArea, float* table);

#endif

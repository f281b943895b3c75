// SPDX-License-Identifier: BSD-3-Clause
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"  // GCC 12's AVX-512 headers
#endif
#include <immintrin.h>

#include "peak_dot.h"

namespace peak {

uint64_t dotAvx512Vnni(uint64_t steps, int32_t* sink) {
    __m512i a[12];

#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_epi32(i);
    __m512i w = _mm512_set1_epi16(3), x = _mm512_set1_epi16(5);
    for (uint64_t s = 0; s < steps; ++s) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = _mm512_dpwssd_epi32(a[i], w, x);
        __asm__ volatile("" : "+v"(w), "+v"(x));  // no step is hoisted or folded
    }
    __m512i t = a[0];
    for (int i = 1; i < 12; ++i) t = _mm512_add_epi32(t, a[i]);
    *sink = _mm512_reduce_add_epi32(t);
    return steps * 12 * 32;
}

}  // namespace peak

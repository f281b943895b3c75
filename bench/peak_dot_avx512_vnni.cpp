// SPDX-License-Identifier: BSD-3-Clause
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"  // GCC 12's AVX-512 headers
#endif
#include <immintrin.h>

#include "peak_dot.h"

namespace peak {

// Drives the 512-bit vpdpwssd, either with both operands held in registers or with int8 weights
// loaded and widened for each instruction. Both functions spread the work over independent
// accumulators, fold these into one sum for the sink so that no chain is dead code, and return the
// number of products.
uint64_t dotAvx512Vnni(uint64_t steps, int32_t* sink) {
    __m512i a[12];

#pragma GCC unroll 12
    // Different starting values keep the twelve chains distinct, so the compiler cannot compute
    // one and reuse it.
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

uint64_t dotAvx512VnniStream(const int8_t* w, size_t bytes, uint64_t rounds, int32_t* sink) {
    __m512i a[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) a[i] = _mm512_setzero_si512();
    __m512i x = _mm512_set1_epi16(5);
    // Whole 256-byte steps only: 245656 bytes give 959 steps, so the last 152 bytes are not read
    // and the returned count leaves them out.
    const size_t steps = bytes / (8 * 32);
    for (uint64_t r = 0; r < rounds; ++r) {
        const int8_t* p = w;
        for (size_t s = 0; s < steps; ++s, p += 8 * 32) {
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const __m512i v =
                    _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i)));
                a[i] = _mm512_dpwssd_epi32(a[i], v, x);
            }
        }
        __asm__ volatile("" : "+v"(x));
    }
    __m512i t = a[0];
    for (int i = 1; i < 8; ++i) t = _mm512_add_epi32(t, a[i]);
    *sink = _mm512_reduce_add_epi32(t);
    return rounds * steps * 8 * 32;
}

}  // namespace peak

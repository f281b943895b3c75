// SPDX-License-Identifier: BSD-3-Clause
// The 256-bit peak loops of peak_dot.h over the instruction that adds sixteen int8 x int16
// products into eight int32 sums (Mac::step: pmaddwd and an add, or vpdpwssd). Included by
// the AVX2 and AVX-VNNI files only (internal linkage: each keeps the copy compiled for its
// level).
#ifndef AUDIODENOISE_BENCH_PEAK_DOT_YMM_H
#define AUDIODENOISE_BENCH_PEAK_DOT_YMM_H

#include <immintrin.h>

#include "peak_dot.h"

namespace peak {
namespace {

template <typename Mac>
uint64_t onRegisters(uint64_t steps, int32_t* sink) {
    __m256i a[12];

#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_epi32(i);
    __m256i w = _mm256_set1_epi16(3), x = _mm256_set1_epi16(5);
    for (uint64_t s = 0; s < steps; ++s) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = Mac::step(a[i], w, x);
        __asm__ volatile("" : "+x"(w), "+x"(x));  // no step is hoisted or folded
    }
    __m256i t = a[0];
    for (int i = 1; i < 12; ++i) t = _mm256_add_epi32(t, a[i]);
    *sink = _mm256_extract_epi32(t, 0);
    return steps * 12 * 16;
}

template <typename Mac>
uint64_t streamed(const int8_t* w, size_t bytes, uint64_t rounds, int32_t* sink) {
    __m256i a[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) a[i] = _mm256_setzero_si256();
    __m256i x = _mm256_set1_epi16(5);
    const size_t steps = bytes / (8 * 16);
    for (uint64_t r = 0; r < rounds; ++r) {
        const int8_t* p = w;
        for (size_t s = 0; s < steps; ++s, p += 8 * 16) {
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const __m256i v = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
                a[i] = Mac::step(a[i], v, x);
            }
        }
        __asm__ volatile("" : "+x"(x));
    }
    __m256i t = a[0];
    for (int i = 1; i < 8; ++i) t = _mm256_add_epi32(t, a[i]);
    *sink = _mm256_extract_epi32(t, 0);
    return rounds * steps * 8 * 16;
}

}  // namespace
}  // namespace peak

#endif

// SPDX-License-Identifier: BSD-3-Clause
// The dot products of the rate converter, one set per vector level (rate_converter.cpp has
// the portable and SSE2 ones, rate_converter_avx2.cpp the AVX2 ones). n is a multiple of 8.
#ifndef AUDIODENOISE_RATE_CONVERTER_DOTS_H
#define AUDIODENOISE_RATE_CONVERTER_DOTS_H

#include <cstdint>

namespace engine {

struct ConverterDots {
    float (*dot)(const float* a, const float* x, uint32_t n);
    // Two rows against one input, and one row against two inputs.
    void (*dot2)(const float* a, const float* b, const float* x, uint32_t n, float* out);
    void (*dot2SameRow)(const float* a, const float* x, const float* y, uint32_t n, float* out);
};

extern const ConverterDots kConverterDotsAvx2;

}  // namespace engine

#endif

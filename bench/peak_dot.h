// SPDX-License-Identifier: BSD-3-Clause
// The peak of the int8 kernels' instructions on this CPU: `steps` rounds of independent
// multiply-adds on registers (no loads), one file per level compiled for it. Each returns
// the products it summed (int8 x int16 pairs), and writes a sum to *sink.
#ifndef AUDIODENOISE_BENCH_PEAK_DOT_H
#define AUDIODENOISE_BENCH_PEAK_DOT_H

#include <cstdint>

namespace peak {

// pmaddwd + paddd on 256 bits (the AVX2 level's step): 16 products per pmaddwd.
uint64_t maddAvx2(uint64_t steps, int32_t* sink);
// vpdpwssd, VEX 256 bits: 16 products per instruction.
uint64_t dotAvxVnni(uint64_t steps, int32_t* sink);
// vpdpwssd, EVEX 512 bits: 32 products per instruction.
uint64_t dotAvx512Vnni(uint64_t steps, int32_t* sink);

}  // namespace peak

#endif

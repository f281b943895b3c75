// SPDX-License-Identifier: BSD-3-Clause
// The peak of the int8 kernels' instructions on this CPU: `steps` rounds of independent
// multiply-adds on registers (no loads), one file per level compiled for it. Each returns
// the products it summed (int8 x int16 pairs), and writes a sum to *sink.
#ifndef AUDIODENOISE_BENCH_PEAK_DOT_H
#define AUDIODENOISE_BENCH_PEAK_DOT_H

#include <cstddef>
#include <cstdint>

namespace peak {

// pmaddwd + paddd on 256 bits (the AVX2 level's step): 16 products per pmaddwd.
uint64_t maddAvx2(uint64_t steps, int32_t* sink);
// vpdpwssd, VEX 256 bits: 16 products per instruction.
uint64_t dotAvxVnni(uint64_t steps, int32_t* sink);
// vpdpwssd, EVEX 512 bits: 32 products per instruction.
uint64_t dotAvx512Vnni(uint64_t steps, int32_t* sink);

// The same instructions with their weights as the int8 kernels get them: int8 loaded and
// widened (vpmovsxbw) for every multiply-add, streaming once over `bytes` of w per round (the
// production network's 245 656 weights: its footprint in the caches). Each returns the
// products it summed.
uint64_t maddAvx2Stream(const int8_t* w, size_t bytes, uint64_t rounds, int32_t* sink);
uint64_t dotAvxVnniStream(const int8_t* w, size_t bytes, uint64_t rounds, int32_t* sink);
uint64_t dotAvx512VnniStream(const int8_t* w, size_t bytes, uint64_t rounds, int32_t* sink);

}  // namespace peak

#endif

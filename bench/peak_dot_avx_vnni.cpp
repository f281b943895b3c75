// SPDX-License-Identifier: BSD-3-Clause
#include <immintrin.h>

#include "peak_dot.h"
#include "peak_dot_ymm.h"

namespace peak {
namespace {

// Plugs the VEX form of vpdpwssd into the shared 256-bit loops, multiplying and accumulating in
// one instruction; both functions only forward to those loops.
struct DotWords {
    static __m256i step(__m256i acc, __m256i w, __m256i x) { return _mm256_dpwssd_avx_epi32(acc, w, x); }
};

}  // namespace

uint64_t dotAvxVnni(uint64_t steps, int32_t* sink) { return onRegisters<DotWords>(steps, sink); }

uint64_t dotAvxVnniStream(const int8_t* w, size_t bytes, uint64_t rounds, int32_t* sink) {
    return streamed<DotWords>(w, bytes, rounds, sink);
}

}  // namespace peak

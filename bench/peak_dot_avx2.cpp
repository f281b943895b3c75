// SPDX-License-Identifier: BSD-3-Clause
#include <immintrin.h>

#include "peak_dot.h"
#include "peak_dot_ymm.h"

namespace peak {
namespace {

// Plugs pmaddwd followed by a 32-bit add into the shared 256-bit loops as their step; both
// functions just instantiate those loops and pass back the product count.
struct Madd {
    static __m256i step(__m256i acc, __m256i w, __m256i x) { return _mm256_add_epi32(acc, _mm256_madd_epi16(w, x)); }
};

}  // namespace

uint64_t maddAvx2(uint64_t steps, int32_t* sink) { return onRegisters<Madd>(steps, sink); }

uint64_t maddAvx2Stream(const int8_t* w, size_t bytes, uint64_t rounds, int32_t* sink) {
    return streamed<Madd>(w, bytes, rounds, sink);
}

}  // namespace peak

// SPDX-License-Identifier: BSD-3-Clause
// The vector level the kernels run at: what this build compiled and this CPU has, probed
// once, lowered by the AUDIODENOISE_SIMD environment variable where it is set. Units that
// have kernels per level take a level where they are built (defaulting to activeLevel()),
// so tests and benchmarks can run every level of one machine in one process.
#ifndef AUDIODENOISE_SIMD_LEVEL_H
#define AUDIODENOISE_SIMD_LEVEL_H

namespace simd {

// In order of preference. Portable is plain C++ (compiler vectors, no intrinsics), built
// everywhere; Sse2 the x86 baseline (and WebAssembly's SIMD128, through the SSE2 headers);
// Avx2 with FMA and F16C; AvxVnni and Avx512Vnni add the 8- and 16-bit dot-product
// instructions in their 256-bit (VEX) and 512-bit (EVEX) forms. A CPU may have Avx512Vnni
// without AvxVnni, so "below" does not always mean "available".
enum class Level : int { Portable = 0, Sse2 = 1, Avx2 = 2, AvxVnni = 3, Avx512Vnni = 4 };
constexpr int kLevelCount = 5;

// "portable", "sse2", "avx2", "avx-vnni", "avx512-vnni".
const char* levelName(Level level);
// The level of one of those names (case-sensitive); false for anything else.
bool parseLevel(const char* name, Level& level);

// Whether this build has the level's code and this CPU (and its OS) can run it.
bool available(Level level);
// The best available level.
Level cpuLevel();
// The best available level at or below `limit` (Portable at worst).
Level clampLevel(Level limit);
// cpuLevel(), or the AUDIODENOISE_SIMD level clamped to what is available; an unknown name
// leaves the CPU's best. The CPU and the environment are read once, by the first call of any
// of these functions (which units make where they are built, never on the audio path).
Level activeLevel();

// The available levels, lowest first (for tests and benchmarks that run each).
struct LevelList {
    Level levels[kLevelCount];
    int count;
    const Level* begin() const { return levels; }
    const Level* end() const { return levels + count; }
};
LevelList availableLevels();

}  // namespace simd

#endif

// SPDX-License-Identifier: BSD-3-Clause
#include "simd_level.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(AUDIODENOISE_SIMD_HAS_SSE2)
#include <cpuid.h>
#define SIMD_PROBE_X86 1
#endif

namespace simd {
namespace {

// Indexed by the numeric value of Level, so the order must match the enum; parseLevel turns an
// index here back into a Level.
constexpr const char* kNames[kLevelCount] = {"portable", "sse2", "avx2", "avx-vnni", "avx512-vnni"};

// Whether the build compiled each level's kernels (the build system says which).
constexpr bool kBuilt[kLevelCount] = {
    true,
#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
    true,
#else
    false,
#endif
#if defined(AUDIODENOISE_SIMD_HAS_AVX2)
    true,
#else
    false,
#endif
#if defined(AUDIODENOISE_SIMD_HAS_AVX_VNNI)
    true,
#else
    false,
#endif
#if defined(AUDIODENOISE_SIMD_HAS_AVX512_VNNI)
    true,
#else
    false,
#endif
};

#if defined(SIMD_PROBE_X86)
// XCR0: the register state the OS saves on a context switch.
uint64_t enabledState() {
    uint32_t lo = 0, hi = 0;
    // xgetbv raises an invalid-opcode fault unless the OS has enabled XSAVE, so probe calls this
    // only after seeing the OSXSAVE bit. ECX = 0 selects XCR0, returned in EDX:EAX.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// What the CPU and its OS run, level by level (cpuid leaves 1 and 7, XCR0).
void probe(bool* runs) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return;
    runs[static_cast<int>(Level::Sse2)] = (d & (1u << 26)) != 0;
    const bool osxsave = (c & (1u << 27)) != 0;
    const bool avx = (c & (1u << 28)) != 0, fma = (c & (1u << 12)) != 0, f16c = (c & (1u << 29)) != 0;
    if (!osxsave || !avx) return;
    const uint64_t state = enabledState();
    // A CPU can have AVX while its OS does not preserve the wide registers, so the feature bits
    // alone are not enough.
    const bool ymm = (state & 0x6u) == 0x6u;    // SSE and AVX state
    const bool zmm = (state & 0xE6u) == 0xE6u;  // and the opmask and upper ZMM state
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) == 0) return;
    const bool avx2 = ymm && fma && f16c && (b7 & (1u << 5)) != 0;
    runs[static_cast<int>(Level::Avx2)] = avx2;
    unsigned a71 = 0, b71 = 0, c71 = 0, d71 = 0;
    // Subleaf 0 returns the highest subleaf in EAX, so subleaf 1 is queried only where it exists.
    const bool leaf71 = a7 >= 1 && __get_cpuid_count(7, 1, &a71, &b71, &c71, &d71) != 0;
    runs[static_cast<int>(Level::AvxVnni)] = avx2 && leaf71 && (a71 & (1u << 4)) != 0;
    const bool avx512 = (b7 & (1u << 16)) != 0 && (b7 & (1u << 17)) != 0 && (b7 & (1u << 30)) != 0 &&
                        (b7 & (1u << 31)) != 0;  // F, DQ, BW, VL
    // Depends on avx2 but not on AVX-VNNI, so the available levels can have a gap at 3.
    runs[static_cast<int>(Level::Avx512Vnni)] = avx2 && zmm && avx512 && (c7 & (1u << 11)) != 0;
}
#endif

struct Levels {
    bool runs[kLevelCount] = {true, false, false, false, false};
    Level best = Level::Portable;
    Level active = Level::Portable;

    Levels() {
#if defined(SIMD_PROBE_X86)
        probe(runs);
#elif defined(AUDIODENOISE_SIMD_HAS_SSE2)
        runs[static_cast<int>(Level::Sse2)] = true;  // WebAssembly SIMD128, which the build requires
#endif
        // Going upward leaves best at the highest level that is both built and runnable, even
        // across a gap.
        for (int i = 0; i < kLevelCount; ++i) {
            runs[i] = runs[i] && kBuilt[i];
            if (runs[i]) best = static_cast<Level>(i);
        }
        active = best;
        Level asked;
        const char* env = std::getenv("AUDIODENOISE_SIMD");
        // Must follow the loop, since clamp reads the finished runs. asked is read only when
        // parseLevel has set it.
        if (env != nullptr && parseLevel(env, asked)) active = clamp(asked);
    }

    Level clamp(Level limit) const {
        // With levels 0, 1, 2 and 4 available, a limit of 3 gives 2. Limits past the end start
        // from the top level; zero or negative ones skip the loop and give Portable.
        int top = static_cast<int>(limit);
        if (top >= kLevelCount) top = kLevelCount - 1;
        for (int i = top; i > 0; --i) {
            if (runs[i]) return static_cast<Level>(i);
        }
        return Level::Portable;
    }
};

const Levels& levels() {
    // Built on the first call, with initialization that C++ makes thread-safe; later changes to
    // the environment have no effect.
    static const Levels probed;
    return probed;
}

}  // namespace

const char* levelName(Level level) {
    const int i = static_cast<int>(level);
    return i >= 0 && i < kLevelCount ? kNames[i] : "unknown";
}

// Leaves level untouched when it returns false.
bool parseLevel(const char* name, Level& level) {
    if (name == nullptr) return false;
    for (int i = 0; i < kLevelCount; ++i) {
        if (std::strcmp(name, kNames[i]) == 0) {
            level = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

bool available(Level level) {
    const int i = static_cast<int>(level);
    return i >= 0 && i < kLevelCount && levels().runs[i];
}

LevelList availableLevels() {
    LevelList list = {};
    for (int i = 0; i < kLevelCount; ++i) {
        if (levels().runs[i]) list.levels[list.count++] = static_cast<Level>(i);
    }
    return list;
}

Level cpuLevel() { return levels().best; }

Level clampLevel(Level limit) { return levels().clamp(limit); }

Level activeLevel() { return levels().active; }

}  // namespace simd

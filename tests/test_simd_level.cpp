// SPDX-License-Identifier: BSD-3-Clause
// The vector level: names, the clamp, and the AUDIODENOISE_SIMD override (ctest runs this
// program again under each level's name).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "simd_level.h"

namespace {

TEST(SimdLevel, NamesRoundTripAndUnknownNamesAreRefused) {
    for (int i = 0; i < simd::kLevelCount; ++i) {
        const simd::Level level = static_cast<simd::Level>(i);
        simd::Level parsed = simd::Level::Portable;
        ASSERT_TRUE(simd::parseLevel(simd::levelName(level), parsed)) << i;
        EXPECT_EQ(parsed, level);
    }
    simd::Level untouched = simd::Level::Sse2;
    const char* const bads[] = {"", "AVX2", "avx", "avx2 ", "avx512", nullptr};
    for (const char* bad : bads) {
        EXPECT_FALSE(simd::parseLevel(bad, untouched)) << (bad ? bad : "null");
        EXPECT_EQ(untouched, simd::Level::Sse2);
    }
}

// The clamp answers an available level at or below what was asked, the best such one.
TEST(SimdLevel, ClampGivesTheBestAvailableLevelAtOrBelowTheRequest) {
    ASSERT_TRUE(simd::available(simd::Level::Portable));
    EXPECT_EQ(simd::cpuLevel(), simd::clampLevel(simd::Level::Avx512Vnni));
    const simd::LevelList list = simd::availableLevels();
    ASSERT_GE(list.count, 1);
    EXPECT_EQ(list.levels[0], simd::Level::Portable);
    EXPECT_EQ(list.levels[list.count - 1], simd::cpuLevel());
    for (int i = 0; i < simd::kLevelCount; ++i) {
        const simd::Level asked = static_cast<simd::Level>(i);
        const simd::Level got = simd::clampLevel(asked);
        EXPECT_TRUE(simd::available(got)) << simd::levelName(asked);
        EXPECT_LE(got, asked);
        for (int j = static_cast<int>(got) + 1; j <= i; ++j) EXPECT_FALSE(simd::available(static_cast<simd::Level>(j)));
    }
#if defined(__x86_64__) && defined(AUDIODENOISE_SIMD_HAS_SSE2)
    EXPECT_TRUE(simd::available(simd::Level::Sse2));  // every 64-bit x86 CPU, where the build has it
#endif
}

TEST(SimdLevel, TheEnvironmentLowersTheActiveLevel) {
    const char* env = std::getenv("AUDIODENOISE_SIMD");
    simd::Level asked = simd::Level::Avx512Vnni;
    if (env != nullptr && simd::parseLevel(env, asked)) {
        EXPECT_EQ(simd::activeLevel(), simd::clampLevel(asked)) << env;
    } else {
        EXPECT_EQ(simd::activeLevel(), simd::cpuLevel());
    }
    std::printf("active level %s (this CPU's best: %s)\n", simd::levelName(simd::activeLevel()),
                simd::levelName(simd::cpuLevel()));
}

}  // namespace

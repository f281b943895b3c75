// SPDX-License-Identifier: BSD-3-Clause
// One stream through the shipped library, against the committed reference that the
// Windows build is held to as well. After a deliberate change of the output (engine,
// converters, the fixture model), rewrite the reference with the native build:
//   AUDIODENOISE_WRITE_GOLDEN=1 ./test_golden_stream
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "audio_denoise.h"
#include "golden/golden_stream.h"

#if !defined(AUDIODENOISE_GOLDEN_MODEL) || !defined(AUDIODENOISE_GOLDEN_FILE)
#error "AUDIODENOISE_GOLDEN_MODEL and AUDIODENOISE_GOLDEN_FILE must be defined"
#endif

namespace {

void AUDIO_DENOISE_CALL quiet(const char*) {}

TEST(GoldenStream, StereoInPlaceMatchesTheReference) {
    ASSERT_EQ(RegisterAudioDenoiseLogCallback(&quiet), 0);
    ASSERT_EQ(SetDenoiseThr(0.95f), 0);
    ASSERT_EQ(AudioDenoiseStart(AUDIODENOISE_GOLDEN_MODEL), 0);
    std::vector<int16_t> stream = golden::input();
    const std::vector<int16_t> original = stream;
    for (int32_t b = 0; b < golden::kBlocks; ++b) {
        int16_t* block = stream.data() + static_cast<size_t>(b) * golden::kBlockSamples;
        ASSERT_EQ(AudioDenoiseApply(block, golden::kRate, golden::kChannels, 16, int64_t{golden::kBlockSamples} * 2), 0)
            << "block " << b;
    }
    ASSERT_EQ(AudioDenoiseRelease(), 0);

    for (size_t i = 0; i + 1 < stream.size(); i += 2) ASSERT_EQ(stream[i], stream[i + 1]) << "frame " << i / 2;
    const std::vector<int16_t> out = golden::channel0(stream);
    ASSERT_NE(out, golden::channel0(original));

    if (std::getenv("AUDIODENOISE_WRITE_GOLDEN") != nullptr) {
        ASSERT_TRUE(golden::write(AUDIODENOISE_GOLDEN_FILE, out));
        GTEST_SKIP() << "reference written to " << AUDIODENOISE_GOLDEN_FILE;
    }
    std::vector<int16_t> reference;
    ASSERT_TRUE(golden::read(AUDIODENOISE_GOLDEN_FILE, reference)) << AUDIODENOISE_GOLDEN_FILE;
    ASSERT_EQ(reference.size(), out.size());
    const golden::Difference d = golden::compare(out, reference);
    EXPECT_LE(d.largest, golden::kTolerance) << "sample " << d.where << ": " << out[d.where] << " vs reference "
                                             << reference[d.where] << "; " << d.count << " samples differ";
}

}  // namespace

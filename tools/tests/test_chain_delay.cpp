// The tool's model of the library's lag against the library itself: an impulse through the
// pass-through model at each rate comes out where chainDelay says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio_denoise.h"
#include "chain_delay.h"

namespace {

void AUDIO_DENOISE_CALL ignore(const char*) {}

// Centre of the response's energy: the lag of a symmetric filter chain, fractional included.
double measuredDelay(int rate) {
    const int block = rate / 100;
    const int blocks = 60;
    std::vector<int16_t> x(static_cast<size_t>(block * blocks), 0);
    const int at = block * 20 + 3;
    x[static_cast<size_t>(at)] = 20000;
    for (int b = 0; b < blocks; ++b) {
        if (AudioDenoiseApply(x.data() + b * block, rate, 1, 16, block * 2) != 0) return -1;
    }
    double num = 0;
    double den = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double e = static_cast<double>(x[i]) * x[i];
        num += e * static_cast<double>(i);
        den += e;
    }
    return den > 0 ? num / den - at : -1;
}

TEST(ChainDelay, MatchesTheLibraryImpulseResponseAtEveryRate) {
    for (int rate : {8000, 11000, 16000, 22000, 24000, 32000, 44100, 48000, 88200, 96000, 192000}) {
        NET_RegisterAudioDenoiseLogCallback(&ignore);  // a release clears it
        ASSERT_EQ(AudioDenoiseStart(AUDIODENOISE_TEST_MODEL), 0);
        const double measured = measuredDelay(rate);
        EXPECT_NEAR(tool::chainDelay(rate), measured, 0.02) << rate << " Hz";
        EXPECT_EQ(tool::compensationSamples(rate), std::llround(measured)) << rate << " Hz";
        AudioDenoiseRelease();
    }
}

TEST(ChainDelay, SixteenKilohertzIsThreeHops) {
    EXPECT_EQ(tool::chainDelay(16000), 480.0);
    EXPECT_EQ(tool::compensationSamples(16000), 480);
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// Lane, through the pass-through model: whatever the block lengths, every frame handed in
// comes out once, latency() frames later, at every kind of rate (none, the library's own
// and the general-purpose converter); full band, the upper gain rises from the prefill's 0
// with the hops; clear() starts the same stream over exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal_network.h"
#include "lane.h"

#ifndef AUDIODENOISE_TEST_MODEL
#error "AUDIODENOISE_TEST_MODEL must name the pass-through model"
#endif

namespace {

using engine::Lane;
constexpr size_t kChunk = engine::stream::kChunk;

std::unique_ptr<Lane> makeLane(uint32_t rate, bool fullBand) {
    std::shared_ptr<const engine::SharedModel> model;
    std::string error;
    EXPECT_EQ(engine::loadModelFile(AUDIODENOISE_TEST_MODEL, model, error), engine::LoadStatus::Ok) << error;
    std::unique_ptr<engine::GainNetwork> network = engine::makeNetwork(model, error);
    EXPECT_NE(network, nullptr) << error;
    return std::unique_ptr<Lane>(new Lane(std::move(network), rate, fullBand));
}

struct Output {
    std::vector<float> wet, upperGain;
};

// x through the lane in blocks of random length up to kChunk.
Output runLane(Lane& lane, const std::vector<float>& x, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> length(1, kChunk);
    Output out;
    for (size_t at = 0; at < x.size();) {
        const size_t n = std::min(length(rng), x.size() - at);
        lane.run(x.data() + at, n);
        lane.take(n);
        out.wet.insert(out.wet.end(), lane.wet(), lane.wet() + n);
        if (lane.upperGain() != nullptr)
            out.upperGain.insert(out.upperGain.end(), lane.upperGain(), lane.upperGain() + n);
        at += n;
    }
    return out;
}

std::vector<float> tone(uint32_t rate, size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
    return x;
}

TEST(Lane, EveryFrameComesOutOnceAfterTheLatency) {
    // 16 kHz: no converter; 48 kHz and 44.1 kHz: the library's own; 8 and 11.025 kHz: the
    // general-purpose one. The tone lies well inside every passband.
    for (uint32_t rate : {16000u, 48000u, 44100u, 8000u, 11025u}) {
        std::unique_ptr<Lane> lane = makeLane(rate, false);
        const std::vector<float> x = tone(rate, rate);
        const Output out = runLane(*lane, x, rate);
        ASSERT_EQ(out.wet.size(), x.size());
        const size_t L = lane->latency();
        ASSERT_LT(L, x.size() / 4);
        for (size_t i = 0; i < engine::stream::prefillFrames(rate); ++i) ASSERT_EQ(out.wet[i], 0.0f) << rate;
        // Past the converters' start-up, the delayed input; 0.25 % covers their ripple. Below
        // 16 kHz the chain's delay is a fraction of a frame off the latency (no lead-in makes it
        // whole), worth up to half a frame of the tone's steepest slope.
        const double slack = rate < 16000 ? 0.5 * 0.5 * 2.0 * M_PI * 440.0 / rate : 0.0;
        auto worstAt = [&](size_t lag) {
            double worst = 0.0;
            for (size_t i = L + 1 + rate / 50; i < x.size(); ++i)
                worst = std::max(worst, std::fabs(double{out.wet[i]} - double{x[i - lag]}));
            return worst;
        };
        const double atLatency = worstAt(L);
        EXPECT_LT(atLatency, 0.0025 + slack) << rate << " Hz, latency " << L;
        EXPECT_LT(atLatency, worstAt(L - 1)) << rate << " Hz";
        EXPECT_LT(atLatency, worstAt(L + 1)) << rate << " Hz";
    }
}

TEST(Lane, FullBandCarriesTheUpperGainBesideItsFrames) {
    for (uint32_t rate : {48000u, 44100u}) {
        std::unique_ptr<Lane> full = makeLane(rate, true), limited = makeLane(rate, false);
        EXPECT_EQ(full->latency(), limited->latency()) << "full band or not, one latency";
        EXPECT_EQ(limited->upperGain(), nullptr);
        const Output out = runLane(*full, tone(rate, rate / 2), 7);
        ASSERT_EQ(out.upperGain.size(), out.wet.size());
        const size_t prefill = engine::stream::prefillFrames(rate);
        for (size_t i = 0; i < prefill; ++i) ASSERT_EQ(out.upperGain[i], 0.0f) << "frame " << i;
        // Unit gains: the average over the overlapping hops climbs to 1 and stays there.
        for (size_t i = 1; i < out.upperGain.size(); ++i) {
            ASSERT_GE(out.upperGain[i], out.upperGain[i - 1] - 1e-6f) << "frame " << i;
            ASSERT_LE(out.upperGain[i], 1.0f + 1e-6f) << "frame " << i;
        }
        EXPECT_NEAR(out.upperGain.back(), 1.0f, 1e-6f);
        const size_t hostHop = rate / 100;
        EXPECT_NEAR(out.upperGain[prefill + 4 * hostHop + hostHop / 2], 1.0f, 1e-6f) << "after four hops";
    }
}

TEST(Lane, ClearStartsTheStreamOver) {
    std::unique_ptr<Lane> lane = makeLane(44100, true);
    std::vector<float> x = tone(44100, 9000);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (float& v : x) v += noise(rng);
    const Output first = runLane(*lane, x, 1);
    lane->clear();
    const Output again = runLane(*lane, x, 2);  // other block lengths, the same frames
    EXPECT_EQ(first.wet, again.wet);
    EXPECT_EQ(first.upperGain, again.upperGain);
}

}  // namespace

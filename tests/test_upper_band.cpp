// SPDX-License-Identifier: BSD-3-Clause
// UpperBand: the hop gain from the top band gains below the edge band, averaged over the
// hops a frame mixes, and the per-frame ramps handed out in queue order.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp_constants.h"
#include "hop_core.h"
#include "upper_band.h"

namespace {

using engine::HopCore;
using engine::UpperBand;

constexpr int32_t kFirst = dsp::kBandCount - 5;  // the four bands below the top one

std::vector<float> take(UpperBand& upper, size_t frames) {
    std::vector<float> g(frames, -1.0f);
    upper.take(g.data(), frames);
    return g;
}

TEST(UpperBand, RampsFollowTheQueueAcrossAnySplitOfTakes) {
    UpperBand whole, pieces;
    for (UpperBand* u : {&whole, &pieces}) {
        u->clear(3);  // the prefill's silence
        u->queue(0.5f, 4);
        u->queue(0.1f, 2);
        u->queue(0.1f, 0);  // a hop the converter gave no frames: no ramp, but the gain moves on
        u->queue(0.9f, 1);
    }
    const std::vector<float> all = take(whole, 12);
    const std::vector<float> expected = {0, 0, 0, 0.125f, 0.25f, 0.375f, 0.5f, 0.3f, 0.1f, 0.9f, 0, 0};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(all[i], expected[i]) << "frame " << i;

    std::vector<float> split;
    for (size_t n : {2, 3, 1, 4, 2}) {
        const std::vector<float> part = take(pieces, n);
        split.insert(split.end(), part.begin(), part.end());
    }
    EXPECT_EQ(split, all);
}

TEST(UpperBand, ClearForgetsRampsAndHistory) {
    UpperBand u;
    u.clear(0);
    HopCore core;
    for (int32_t b = 0; b < dsp::kBandCount; ++b) core.bandGains()[b] = 1.0f;
    for (int h = 0; h < 3; ++h) u.queue(u.hopGain(core), 5);
    u.clear(2);
    EXPECT_FLOAT_EQ(u.hopGain(core), 1.0f / dsp::kFrameHops);  // no earlier hops in the mean
    u.queue(1.0f, 2);
    const std::vector<float> g = take(u, 5);
    EXPECT_EQ(g, (std::vector<float>{0, 0, 0.5f, 1.0f, 0}));  // the ramp starts from 0 again
}

struct GainCase {
    const char* name;
    float bands[5];  // the four source bands, then the top band
    float floor;
    float expected;
};

TEST(UpperBand, HopGainFromTheBandsBelowTheEdge) {
    const GainCase cases[] = {
        {"mean of the four", {0.2f, 0.4f, 0.6f, 0.8f, 1.0f}, 0.0f, 0.5f},
        {"the top band is not a source", {0.1f, 0.1f, 0.1f, 0.1f, 1.0f}, 0.0f, 0.1f},
        {"gains above 1 count as 1", {4.0f, 4.0f, 4.0f, 4.0f, 0.0f}, 0.0f, 1.0f},
        {"NaN and negative count as 0", {NAN, -1.0f, 0.4f, 0.4f, 0.0f}, 0.0f, 0.2f},
        {"never below the attenuation limit", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 0.25f, 0.25f},
    };
    for (const GainCase& c : cases) {
        HopCore core;
        core.setGainFloor(c.floor);
        for (int32_t i = 0; i < 5; ++i) core.bandGains()[kFirst + i] = c.bands[i];
        UpperBand u;
        u.clear(0);
        float g = 0.0f;
        for (int32_t h = 0; h < dsp::kFrameHops; ++h) g = u.hopGain(core);
        EXPECT_NEAR(g, c.expected, 1e-6f) << c.name;
    }
}

TEST(UpperBand, HopGainAveragesTheHopsAFrameMixes) {
    HopCore core;
    UpperBand u;
    u.clear(0);
    std::vector<float> seen;
    for (float level : {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f}) {
        for (int32_t i = 0; i < 4; ++i) core.bandGains()[kFirst + i] = level;
        seen.push_back(u.hopGain(core));
    }
    const std::vector<float> expected = {0.25f, 0.5f, 0.75f, 1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(seen[i], expected[i]) << "hop " << i;
}

}  // namespace

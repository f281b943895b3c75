// SPDX-License-Identifier: BSD-3-Clause
// The hop core with a network that has heads: the bin head's gains on its bins, the
// refinement on the others, and the speech probability aligned with the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp_constants.h"
#include "hop_core.h"
#include "internal_network.h"
#include "model_builders.h"
#include "model_format.h"

namespace {

constexpr size_t kHop = static_cast<size_t>(dsp::kHopSize);
constexpr int32_t kLevelBins = 64;  // heads_level.tdnm's bin head

std::shared_ptr<const engine::SharedModel> loadModel(const char* path) {
    std::shared_ptr<const engine::SharedModel> model;
    std::string error;
    EXPECT_EQ(engine::loadModelFile(path, model, error), engine::LoadStatus::Ok) << error;
    return model;
}

std::unique_ptr<engine::GainNetwork> network(const std::shared_ptr<const engine::SharedModel>& model) {
    std::string error;
    std::unique_ptr<engine::GainNetwork> net = engine::makeNetwork(model, error);
    EXPECT_NE(net, nullptr) << error;
    return net;
}

// White noise at `level` (peak of the uniform distribution), a hop at a time.
std::vector<float> noiseHop(std::mt19937& rng, float level) {
    std::uniform_real_distribution<float> u(-level, level);
    std::vector<float> hop(kHop);
    for (float& x : hop) x = u(rng);
    return hop;
}

const char* const kLevelModel = TR_FIXTURE_DIR "/heads_level.tdnm";

// The second generation's shape (bin head over the 192 bins below 3 kHz), random weights.
std::shared_ptr<const engine::SharedModel> secondGeneration() {
    const std::vector<uint8_t> image = tr::serializeModel(trtest::secondGeneration());
    std::shared_ptr<const engine::SharedModel> model;
    std::string error;
    EXPECT_EQ(engine::loadModelMemory(image.data(), image.size(), model, error), engine::LoadStatus::Ok) << error;
    return model;
}

// Each hop, a second network of the same model fed the core's own inputs gives the gains
// the core must have used: its bin gains on the head's bins (64 for the level model, 192 for
// the second generation's shape) and its band gains spread over the others, with the
// refinement on the others only unless it is asked for the head's bins too.
TEST(HopCoreHeads, BinHeadGainsReplaceTheLowBinsAndTheRefinementKeepsToTheRest) {
    for (const auto& shape :
         {std::make_pair(loadModel(kLevelModel), kLevelBins), std::make_pair(secondGeneration(), 192)}) {
        const std::shared_ptr<const engine::SharedModel>& model = shape.first;
        const int32_t headBins = shape.second;
        SCOPED_TRACE(headBins);
        for (const bool refine : {false, true}) {
            SCOPED_TRACE(refine ? "refined" : "plain");
            std::unique_ptr<engine::GainNetwork> net = network(model), twin = network(model), plainNet = network(model);
            ASSERT_EQ(net->binCount(), headBins);
            ASSERT_TRUE(net->hasSpeechProbability());
            engine::HopCore core, plain;  // plain: the band gains alone
            core.setMaskRatio(0.0f);
            plain.setMaskRatio(0.0f);
            core.setBinRefinement(refine);
            plain.setBinRefinement(refine);
            plain.setBinHead(false);
            pipeline::BandRuns runs;
            std::mt19937 rng(5);
            std::vector<float> out(kHop), bandGains(dsp::kBandCount), headGains(headBins), spread(dsp::kBinCount);
            for (int t = 0; t < 40; ++t) {
                const std::vector<float> hop = noiseHop(rng, t < 20 ? 0.002f : 0.2f);
                ASSERT_TRUE(core.process(hop.data(), out.data(), *net));
                ASSERT_TRUE(plain.process(hop.data(), out.data(), *plainNet));
                ASSERT_EQ(core.headBins(), headBins);
                ASSERT_EQ(plain.headBins(), 0);
                float speech = -1.0f;
                ASSERT_TRUE(
                    twin->applyHeads(core.features(), core.binPower(), bandGains.data(), headGains.data(), &speech));
                EXPECT_EQ(core.speechProbability(), speech);
                pipeline::interpolateGains(runs, bandGains.data(), spread.data());
                for (int32_t k = 0; k < dsp::kBinCount; ++k) {
                    const float want = k < headBins ? headGains[k] : refine ? plain.binScales()[k] : spread[k];
                    ASSERT_EQ(core.binScales()[k], want) << "hop " << t << " bin " << k;
                    if (!refine) {
                        ASSERT_EQ(plain.binScales()[k], spread[k]) << "hop " << t << " bin " << k;
                    }
                }
            }
            // The head's gains differ from the spread band gains: the test above could tell them apart.
            float apart = 0.0f;
            for (int32_t k = 0; k < headBins; ++k) apart = std::max(apart, std::fabs(headGains[k] - spread[k]));
            EXPECT_GT(apart, 0.02f);
        }
    }

    // Refining the head's bins too moves some of them.
    const std::shared_ptr<const engine::SharedModel> model = loadModel(kLevelModel);
    std::unique_ptr<engine::GainNetwork> net = network(model), twin = network(model);
    engine::HopCore core;
    core.setMaskRatio(0.0f);
    core.setBinRefinement(true);
    core.setRefineHeadBins(true);
    std::mt19937 rng(5);
    std::vector<float> out(kHop), bandGains(dsp::kBandCount), headGains(kLevelBins);
    int moved = 0;
    for (int t = 0; t < 40; ++t) {
        const std::vector<float> hop = noiseHop(rng, t < 20 ? 0.002f : 0.2f);
        ASSERT_TRUE(core.process(hop.data(), out.data(), *net));
        twin->applyHeads(core.features(), core.binPower(), bandGains.data(), headGains.data(), nullptr);
        for (int32_t k = 0; k < kLevelBins; ++k) moved += core.binScales()[k] != headGains[k] ? 1 : 0;
    }
    EXPECT_GT(moved, 100);
}

// Quiet noise, then a burst: the newest frame's probability rises in the hop the burst
// enters, the output-aligned one two hops later, one hop before the output carries the burst
// (the frame centred where the burst's first output hop begins); clear() forgets them.
TEST(HopCoreHeads, SpeechProbabilityRisesWhereTheOutputsBurstIs) {
    const std::shared_ptr<const engine::SharedModel> model = loadModel(kLevelModel);
    std::unique_ptr<engine::GainNetwork> net = network(model);
    engine::HopCore core;
    std::mt19937 rng(9);
    std::vector<float> out(kHop);
    constexpr int kBurst = 30;
    int firstLoudOutput = -1, firstSpeech = -1, firstOutputSpeech = -1;
    for (int t = 0; t < 45; ++t) {
        const std::vector<float> hop = noiseHop(rng, t < kBurst ? 1e-4f : 0.1f);
        ASSERT_TRUE(core.process(hop.data(), out.data(), *net));
        float peak = 0.0f;
        for (float x : out) peak = std::max(peak, std::fabs(x));
        if (firstLoudOutput < 0 && peak > 0.01f) firstLoudOutput = t;
        if (firstSpeech < 0 && core.speechProbability() > 0.5f) firstSpeech = t;
        if (firstOutputSpeech < 0 && core.outputSpeechProbability() > 0.5f) firstOutputSpeech = t;
        if (t >= 10 && t < kBurst) {
            EXPECT_LT(core.speechProbability(), 0.05f) << t;
        }
        if (t >= kBurst + 3) {
            EXPECT_GT(core.outputSpeechProbability(), 0.8f) << t;
        }
    }
    EXPECT_EQ(firstSpeech, kBurst);
    EXPECT_EQ(firstLoudOutput, kBurst + dsp::kFrameHops - 1);
    EXPECT_EQ(firstOutputSpeech, firstLoudOutput - 1);
    core.clear();
    EXPECT_EQ(core.speechProbability(), 0.0f);
    EXPECT_EQ(core.outputSpeechProbability(), 0.0f);
    EXPECT_EQ(core.headBins(), 0);
}

// A network without heads (the pass-through model's): no bin head used, the probability stays 0.
TEST(HopCoreHeads, ModelWithoutHeadsUsesTheBandGainsAlone) {
    const std::shared_ptr<const engine::SharedModel> model = loadModel(TR_MODELS_DIR "/passthrough.tdnm");
    std::unique_ptr<engine::GainNetwork> net = network(model);
    EXPECT_EQ(net->binCount(), 0);
    EXPECT_FALSE(net->hasSpeechProbability());
    engine::HopCore core;
    std::mt19937 rng(3);
    std::vector<float> out(kHop);
    for (int t = 0; t < 10; ++t) {
        const std::vector<float> hop = noiseHop(rng, 0.1f);
        ASSERT_TRUE(core.process(hop.data(), out.data(), *net));
        EXPECT_EQ(core.headBins(), 0);
        EXPECT_EQ(core.speechProbability(), 0.0f);
    }
}

}  // namespace

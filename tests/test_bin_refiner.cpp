// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "band_table.h"
#include "bin_refiner.h"
#include "hop_core.h"
#include "simd_level.h"

namespace {

using engine::BinRefiner;
constexpr int kBins = dsp::kBinCount;

std::vector<float> bandEnergies(const std::vector<float>& power) {
    std::vector<float> e(dsp::kBandCount, 0.0f);
    bands::accumulateEnergies(power.data(), e.data());
    return e;
}

// The refiner on one frame, its band energies taken from the power as the engine does.
void refine(BinRefiner& r, const pipeline::BandRuns& runs, const std::vector<float>& power, std::vector<float>& gains) {
    r.refine(runs, power.data(), bandEnergies(power).data(), gains.data());
}

// The refinement written out in double precision, as the header states it.
struct Reference {
    std::vector<double> noise = std::vector<double>(kBins, 0.0), clean = std::vector<double>(kBins, 0.0);
    std::vector<double> openLast = std::vector<double>(kBins, 0.0);

    std::vector<double> refine(const pipeline::BandRuns& runs, const std::vector<float>& power,
                               const std::vector<float>& gains) {
        std::vector<double> net(kBins), out(kBins), weight(dsp::kBandCount, 0.0), energy(dsp::kBandCount, 0.0);
        for (int k = 0; k < kBins; ++k) {
            weight[binBandLo[k]] += binWeightLo[k];
            weight[binBandHi[k]] += binWeightHi[k];
            energy[binBandLo[k]] += binWeightLo[k] * power[k];
            energy[binBandHi[k]] += binWeightHi[k] * power[k];
        }
        for (int k = 0; k < kBins; ++k) {
            const double around = binWeightLo[k] * energy[binBandLo[k]] / weight[binBandLo[k]] +
                                  binWeightHi[k] * energy[binBandHi[k]] / weight[binBandHi[k]];
            const double g = std::clamp(static_cast<double>(gains[k]), 0.0, 1.0);
            net[k] = g;
            noise[k] =
                BinRefiner::kNoiseSmoothing * noise[k] + (1 - BinRefiner::kNoiseSmoothing) * around * (1 - g * g);
            const double n = noise[k] + 1e-20;  // as the code: a silent bin's estimate divides too
            const double a = BinRefiner::kDecisionDirected;
            const double xi = a * clean[k] / n + (1 - a) * std::max(power[k] / n - 1, 0.0);
            const double w = std::max(xi / (1 + xi), static_cast<double>(BinRefiner::kWienerFloor));
            out[k] = k < BinRefiner::kFirstBin ? g : g * std::pow(w, BinRefiner::kStrength * (1 - g * g));
        }
        for (int b = 0; b + 1 < dsp::kBandCount; ++b) {
            double before = 0, after = 0;
            for (int k = runs.first[b]; k < runs.first[b + 1]; ++k) {
                before += net[k] * net[k] * power[k];
                after += out[k] * out[k] * power[k];
            }
            const double s =
                after > 0 && before > after ? std::pow(before / after, 0.5 * BinRefiner::kRunEnergyKept) : 1;
            for (int k = runs.first[b]; k < runs.first[b + 1]; ++k) out[k] = std::min(net[k], out[k] * s);
        }
        double presence = 0;
        for (int k = BinRefiner::kPresenceFirstBin; k < BinRefiner::kPresenceEndBin; ++k) presence += net[k];
        presence /= BinRefiner::kPresenceEndBin - BinRefiner::kPresenceFirstBin;
        for (int k = BinRefiner::kVoiceFirstBin; k < kBins; ++k) {
            const bool voice = k < BinRefiner::kFirstBin;
            const double from = voice ? BinRefiner::kVoiceFromDb : BinRefiner::kOpenFromDb;
            const double to = voice ? BinRefiner::kVoiceToDb : BinRefiner::kOpenToDb;
            const double db = 10 * std::log10(std::clamp(power[k] / (noise[k] + 1e-20), 1e-30, 1e30));
            const double now = std::clamp((db - from) / (to - from), 0.0, 1.0);
            const double t = std::min(now, openLast[k]);
            openLast[k] = now;
            if (presence >= BinRefiner::kSpeechPresence && t > 0) out[k] = std::max(out[k], net[k] + (1 - net[k]) * t);
        }
        for (int k = 0; k < kBins; ++k) clean[k] = out[k] * out[k] * power[k];
        return out;
    }
};

// Exponentially distributed bin powers around mean (the power of Gaussian noise).
std::vector<float> noisePower(std::mt19937& rng, float mean) {
    std::exponential_distribution<float> d(1.0f / mean);
    std::vector<float> p(kBins);
    for (float& v : p) v = d(rng);
    return p;
}

double meanDb(const std::vector<float>& refined, float g, int from, int to, int step = 1) {
    double sum = 0.0;
    int n = 0;
    for (int k = from; k < to; k += step, ++n) sum += 20.0 * std::log10(refined[k] / g);
    return sum / n;
}

std::vector<simd::Level> levelsOfThisMachine() {
    const simd::LevelList list = simd::availableLevels();
    return std::vector<simd::Level>(list.begin(), list.end());
}

// Every test runs at every vector level this machine has.
class BinRefinerAt : public testing::TestWithParam<simd::Level> {};

std::string levelLabel(const testing::TestParamInfo<simd::Level>& info) {
    std::string name = simd::levelName(info.param);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Levels, BinRefinerAt, testing::ValuesIn(levelsOfThisMachine()), levelLabel);

// Every level gives the portable level's gains bit for bit, frame after frame: noise with
// speech-like harmonics that come and go (bins open, runs give energy back), gains of the
// whole range and beyond it, and a NaN.
TEST_P(BinRefinerAt, GivesThePortableGainsBitForBit) {
    const pipeline::BandRuns runs;
    BinRefiner level(GetParam()), portable(simd::Level::Portable);
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    for (int frame = 0; frame < 300; ++frame) {
        std::vector<float> power = noisePower(rng, 1e-3f);
        if ((frame / 20) % 2 == 0) {
            for (int k = 6 + frame % 3; k < kBins; k += 13) power[k] *= 3000.0f;
        }
        std::vector<float> gains(kBins);
        const float open = (frame / 35) % 2 == 0 ? 0.9f : 0.2f;
        for (int k = 0; k < kBins; ++k) gains[k] = std::min(u(rng), open + 0.1f);
        if (frame == 50) gains[77] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> a = gains, b = gains;
        refine(level, runs, power, a);
        refine(portable, runs, power, b);
        ASSERT_EQ(a, b) << simd::levelName(GetParam()) << " frame " << frame;
        ASSERT_EQ(level.share(0, kBins), portable.share(0, kBins)) << frame;
    }
}

// The fast log and exponent and the vector lanes follow the formula; gains outside 0..1
// are taken as the nearest of them.
TEST_P(BinRefinerAt, FollowsTheFormulaInDoublePrecision) {
    const pipeline::BandRuns runs;
    BinRefiner refiner(GetParam());
    Reference reference;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    double worst = 0.0;
    for (int frame = 0; frame < 60; ++frame) {
        std::vector<float> power = noisePower(rng, frame % 7 == 0 ? 50.0f : 1.0f), gains(kBins);
        for (float& g : gains) g = u(rng);
        const std::vector<double> expected = reference.refine(runs, power, gains);
        refine(refiner, runs, power, gains);
        for (int k = 0; k < kBins; ++k) {
            worst = std::max(worst, std::abs(gains[k] - expected[k]) / std::max(expected[k], 1e-3));
        }
    }
    EXPECT_LT(worst, 2e-4);
}

// Gains of 1 (the network passing everything) stay exactly as they are, at any power, and
// the bins below 60 Hz keep theirs. While the network closes the speech band no gain rises
// above the network's and gains of 0 stay 0; while it passes it, only a bin's opening
// raises one, and never above 1.
TEST_P(BinRefinerAt, RaisesAGainOnlyWhileTheSpeechBandIsOpen) {
    const pipeline::BandRuns runs;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (const float band : {0.2f, 0.9f}) {
        BinRefiner refiner(GetParam());
        for (int frame = 0; frame < 40; ++frame) {
            const std::vector<float> power = noisePower(rng, frame < 20 ? 1.0f : 1e-6f);
            std::vector<float> gains(kBins), given;
            for (int k = 0; k < kBins; ++k) {
                const bool speechBand = k >= BinRefiner::kPresenceFirstBin && k < BinRefiner::kPresenceEndBin;
                gains[k] = k % 5 == 0 ? 1.0f : k % 5 == 1 ? 0.0f : speechBand ? band : u(rng);
            }
            given = gains;
            refine(refiner, runs, power, gains);
            for (int k = 0; k < kBins; ++k) {
                ASSERT_GE(gains[k], 0.0f) << k;
                ASSERT_LE(gains[k], band < BinRefiner::kSpeechPresence ? given[k] : 1.0f) << k;
                if (given[k] == 1.0f || k < BinRefiner::kVoiceFirstBin ||
                    (band < BinRefiner::kSpeechPresence && (given[k] == 0.0f || k < BinRefiner::kFirstBin))) {
                    ASSERT_EQ(gains[k], given[k]) << k;
                }
            }
        }
    }
}

// Under a steady band gain that passes the speech band, a voice's harmonics open above it
// and the noise between them goes down; in a pause the open bins go further down, by at
// most the floor's 12 dB.
TEST_P(BinRefinerAt, TakesTheNoiseBetweenHarmonicsAndInPauses) {
    const pipeline::BandRuns runs;
    BinRefiner refiner(GetParam());
    std::mt19937 rng(5);
    const float g = 0.6f;
    std::vector<float> gains;
    for (int frame = 0; frame < 200; ++frame) {
        std::vector<float> power = noisePower(rng, 1.0f);
        for (int k = 20; k < kBins; k += 10) power[k] += 100.0f;  // harmonics 20 dB above the noise
        gains.assign(kBins, g);
        refine(refiner, runs, power, gains);
    }
    const double harmonics = meanDb(gains, g, 20, kBins, 10), between = meanDb(gains, g, 25, kBins, 10);
    EXPECT_GT(harmonics, 2.0);
    EXPECT_LT(harmonics, 20.0 * std::log10(1.0 / g) + 1e-3);
    EXPECT_LT(between, -3.0);

    BinRefiner pause(GetParam());
    const float open = 0.3f;
    for (int frame = 0; frame < 200; ++frame) {
        const std::vector<float> power = noisePower(rng, 1.0f);
        gains.assign(kBins, open);
        refine(pause, runs, power, gains);
    }
    const double taken = meanDb(gains, open, BinRefiner::kFirstBin, kBins);
    EXPECT_LT(taken, -2.0);
    EXPECT_GT(taken, -12.0);
}

// Under rumble that the network cuts below 200 Hz, a voice's fundamental and harmonic there
// open while the network passes the speech band, the rumble's own bins stay cut,
// nothing opens while the speech band is closed (a pause), and a peak of one hop does not.
TEST_P(BinRefinerAt, OpensTheVoiceBinsUnderRumbleOnlyWhileSpeechIsPresent) {
    const pipeline::BandRuns runs;
    std::mt19937 rng(7);
    const float cut = 0.3f;
    const int f0 = 8, h2 = 12;  // 125 and 187.5 Hz
    auto run = [&](BinRefiner& r, float speechBand, bool harmonics, int frames) {
        std::vector<float> gains;
        for (int frame = 0; frame < frames; ++frame) {
            std::vector<float> power = noisePower(rng, 1.0f);
            for (int k = 0; k < BinRefiner::kFirstBin; ++k) power[k] *= 30.0f;  // rumble
            if (harmonics) power[f0] = power[h2] = 3000.0f;
            gains.assign(kBins, speechBand);
            for (int k = 0; k < BinRefiner::kFirstBin; ++k) gains[k] = cut;
            refine(r, runs, power, gains);
        }
        return gains;
    };
    BinRefiner speech(GetParam());
    const std::vector<float> talking = run(speech, 0.9f, true, 50);
    // The harmonics dominate their bands' mean, which the noise estimate follows, so they
    // open part of the way: at least 3 dB.
    EXPECT_GT(talking[f0], 1.41f * cut);
    EXPECT_GT(talking[h2], 1.41f * cut);
    EXPECT_LT(talking[10], 1.1f * cut);  // between them, rumble only

    BinRefiner pause(GetParam());
    const std::vector<float> quiet = run(pause, 0.2f, true, 50);
    for (int k = 0; k < BinRefiner::kFirstBin; ++k) EXPECT_EQ(quiet[k], cut) << k;

    // Rumble alone, then one hop with a peak in bin 10: it does not open.
    BinRefiner lone(GetParam());
    run(lone, 0.9f, false, 50);
    std::vector<float> power = noisePower(rng, 30.0f), gains(kBins, 0.9f);
    power[10] = 3000.0f;
    for (int k = 0; k < BinRefiner::kFirstBin; ++k) gains[k] = cut;
    refine(lone, runs, power, gains);
    EXPECT_EQ(gains[10], cut);
}

// Non-finite input neither reaches the gains nor stays in the estimates; clear() starts
// a new stream exactly.
TEST_P(BinRefinerAt, SurvivesNonFiniteInputAndClears) {
    const pipeline::BandRuns runs;
    BinRefiner refiner(GetParam()), fresh(GetParam());
    std::mt19937 rng(6);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (int frame = 0; frame < 10; ++frame) {
        std::vector<float> power = noisePower(rng, 1.0f), gains(kBins, 0.5f);
        power[30] = inf;
        power[31] = nan;
        power[32] = 1e38f;
        gains[40] = nan;
        gains[41] = -inf;
        gains[42] = inf;
        refine(refiner, runs, power, gains);
        for (int k = 0; k < kBins; ++k) ASSERT_TRUE(gains[k] >= 0.0f && gains[k] <= 1.0f) << k << " " << gains[k];
    }
    refiner.clear();
    for (int frame = 0; frame < 10; ++frame) {
        const std::vector<float> power = noisePower(rng, 1.0f);
        std::vector<float> a(kBins, 0.4f), b(kBins, 0.4f);
        refine(refiner, runs, power, a);
        refine(fresh, runs, power, b);
        ASSERT_EQ(a, b) << frame;
    }
}

// SPDX-License-Identifier: BSD-3-Clause
// featgen's features are the engine's own, and its clips add up.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clip_mixer.h"
#include "corpus.h"
#include "fake_tr.h"
#include "frame_features.h"
#include "tarvo.h"

using namespace featgen;

namespace {

// Noise whose level sweeps over 60 dB, with a tone on top: covers quiet and loud bands.
std::vector<int16_t> testSignal(size_t n, int rate) {
    Rng rng(9, 0);
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double level = std::pow(10.0, -3.0 * std::fabs(std::sin(0.7 * t)));
        const double v = level * (6000 * rng.gaussian() + 8000 * std::sin(2 * M_PI * 440 * t));
        x[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
    }
    return x;
}

class EngineFeatures : public ::testing::TestWithParam<int> {};

TEST_P(EngineFeatures, AreTheBandEnergiesTheEngineHandsToTheNetwork) {
    const int rate = GetParam();
    const size_t block = static_cast<size_t>(rate / 100);
    const size_t blocks = 300;
    const std::vector<int16_t> pcm = testSignal(block * blocks, rate);

    fakeTr_reset();
    NetObject engine;
    ASSERT_EQ(engine.initNet("unused.tdnm"), 0);
    std::vector<float> fromEngine;
    std::vector<int16_t> out(block);
    std::vector<float> features(TR_INPUT_COUNT);
    for (size_t b = 0; b < blocks; ++b) {
        ASSERT_EQ(engine.applyDenoise(pcm.data() + b * block, static_cast<int64_t>(block), out.data(), rate, 1), 0);
        fakeTr_lastFeatures(features.data());
        fromEngine.insert(fromEngine.end(), features.end() - dsp::kBandCount, features.end());
    }

    const std::vector<int16_t> at16k = rate == dsp::kSampleRate ? pcm : upsampleLikeEngine(pcm);
    const std::vector<float> x = toEngineScale(at16k);
    std::vector<float> ours;
    FrameAnalyser().bandEnergies(x.data(), x.size(), ours);

    ASSERT_EQ(ours.size(), fromEngine.size());
    size_t differing = 0;
    for (size_t i = 0; i < ours.size(); ++i) differing += ours[i] != fromEngine[i];
    EXPECT_EQ(differing, 0u) << "of " << ours.size() << " band energies";
}

// 16 kHz directly, and the 8 kHz host path that featgen's narrowband clips imitate.
INSTANTIATE_TEST_SUITE_P(HostRates, EngineFeatures, ::testing::Values(16000, 8000));

void writeFlac(const std::string& path, const std::vector<float>& x) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_write_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
}

// A few speakers of voiced-sounding harmonic bursts and two noises, written as FLAC.
class MixerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/featgen_testXXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream speechList(dir + "/speech.tsv"), noiseList(dir + "/noise.tsv");
        Rng rng(4, 4);
        for (int s = 0; s < 3; ++s) {
            for (int u = 0; u < 2; ++u) {
                const double f0 = 100 + 60 * s + 10 * u;
                std::vector<float> x(32000);
                for (size_t i = 0; i < x.size(); ++i) {
                    const double t = static_cast<double>(i) / 16000;
                    double v = 0;
                    for (int h = 1; h < 30; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
                    x[i] = static_cast<float>(0.1 * v * std::pow(std::sin(M_PI * 4 * t), 2));
                }
                const std::string name = "spk" + std::to_string(s) + "_" + std::to_string(u) + ".flac";
                writeFlac(dir + "/" + name, x);
                speechList << name << "\tspk" << s << "\n";
            }
        }
        for (int n = 0; n < 2; ++n) {
            std::vector<float> x(96000);
            double lp = 0;
            for (float& v : x) {
                lp = (n == 0 ? 0.2 : 0.9) * lp + rng.gaussian();
                v = static_cast<float>(0.02 * lp);
            }
            const std::string name = "noise" + std::to_string(n) + ".flac";
            writeFlac(dir + "/" + name, x);
            noiseList << name << "\tkind" << n << "\n";
        }
        speechList.close();
        noiseList.close();
        std::string error;
        speech.reset(new Corpus);
        noise.reset(new Corpus);
        ASSERT_TRUE(loadCorpus(dir, dir + "/speech.tsv", true, 0.0, 2, *speech, error)) << error;
        ASSERT_TRUE(loadCorpus(dir, dir + "/noise.tsv", false, 1e9, 2, *noise, error)) << error;
    }
    static void TearDownTestSuite() {
        speech.reset();
        noise.reset();
        std::error_code ignored;  // a scratch folder left behind harms nothing
        std::filesystem::remove_all(dir, ignored);
    }

    static std::string dir;
    static std::unique_ptr<Corpus> speech, noise;
};
std::string MixerFixture::dir;
std::unique_ptr<Corpus> MixerFixture::speech, MixerFixture::noise;

double rms(const std::vector<float>& x) {
    double acc = 0;
    for (float v : x) acc += static_cast<double>(v) * v;
    return std::sqrt(acc / static_cast<double>(x.size()));
}

TEST_F(MixerFixture, CorpusGroupsSpeechBySpeaker) {
    EXPECT_EQ(speech->groups.size(), 3u);
    EXPECT_EQ(noise->groups.size(), 2u);
    for (const auto& g : speech->groups) EXPECT_EQ(g.size(), 2u);
}

// Over many seeds every kind of clip comes up; each must be the sum of its parts up to
// the 16-bit rounding of the mix, with parts that match the flags and the stated SNR.
// With noise variety on, the varied real noises (new speed, reversed, doubled, gated) must
// keep all of that too; with reverberation on, every speech clip has a late tail beside
// its target, and the SNR is the target's.
TEST_F(MixerFixture, NoisyIsTheSumOfItsPartsAtTheStatedSnr) {
    struct Case {
        double variety, reverb, impulsive, cut;
    };
    for (const Case& k : {Case{0.0, 0.0, 0.0, 0.0}, Case{1.0, 0.0, 0.0, 0.0}, Case{0.0, 1.0, 0.0, 0.0},
                          Case{0.0, 0.0, 1.0, 0.0}, Case{0.0, 0.0, 1.0, 1.0}}) {
        SCOPED_TRACE("noise variety " + std::to_string(k.variety) + " reverb " + std::to_string(k.reverb) +
                     " impulsive " + std::to_string(k.impulsive) + " cut " + std::to_string(k.cut));
        MixRecipe recipe;
        recipe.noiseVariety = k.variety;
        recipe.reverb = k.reverb;
        recipe.impulsive = k.impulsive;
        recipe.cutImpacts = k.cut;
        ClipMixer mixer(*speech, *noise, recipe);
        uint32_t seen = 0;
        for (uint64_t seed = 0; seed < 60; ++seed) {
            Rng rng(77, seed);
            const Clip c = mixer.make(rng);
            SCOPED_TRACE("seed " + std::to_string(seed) + " flags " + std::to_string(c.flags));
            seen |= c.flags;
            ASSERT_EQ(c.noisy.size(), 80000u);
            ASSERT_EQ(c.clean.size(), c.noisy.size());
            ASSERT_EQ(c.noise.size(), c.noisy.size());
            ASSERT_EQ(c.reverb.size(), c.noisy.size());
            std::vector<float> residual(c.noisy.size());
            for (size_t i = 0; i < residual.size(); ++i)
                residual[i] = static_cast<float>(c.noisy[i]) / 32768.0f - (c.clean[i] + c.noise[i] + c.reverb[i]);
            // Rounding to 16 bits leaves about 9e-6 RMS; the 8 kHz path rounds twice.
            EXPECT_LT(rms(residual), 2.5e-5);
            EXPECT_EQ(rms(c.clean) > 0, (c.flags & kHasSpeech) != 0);
            EXPECT_EQ(rms(c.noise) > 0, (c.flags & kHasNoise) != 0);
            EXPECT_EQ(rms(c.reverb) > 0, (c.flags & kReverb) != 0);
            EXPECT_EQ((c.flags & kReverb) != 0, k.reverb > 0 && (c.flags & kHasSpeech));
            EXPECT_EQ((c.flags & kImpulsive) != 0, k.impulsive > 0 && (c.flags & kHasNoise));
            EXPECT_EQ(c.noiseKind.find("~cut") != std::string::npos, k.cut > 0 && (c.flags & kHasNoise));
            const bool measurable = (c.flags & (kHasSpeech | kHasNoise)) == (kHasSpeech | kHasNoise) &&
                                    !(c.flags & (kNarrowband | kLateNoise));
            if (measurable) {
                const double p = activePower(c.clean.data(), c.clean.size());
                const double snr = 10 * std::log10(p) - 20 * std::log10(rms(c.noise));
                EXPECT_NEAR(snr, c.snrDb, 0.1);
                EXPECT_GE(c.snrDb, -5.0f);
                EXPECT_LE(c.snrDb, 20.0f);
            }
        }
        for (uint32_t flag :
             {kHasSpeech, kHasNoise, kNarrowband, kTelephone, kRealNoise, kSynthNoise, kBabble, kLateNoise})
            EXPECT_NE(seen & flag, 0u) << "no clip with flag " << flag;
        EXPECT_EQ((seen & kVaried) != 0, k.variety > 0);
    }
}

// Level of each 10 ms frame in dB, sorted.
std::vector<double> sortedFrameLevels(const std::vector<float>& x) {
    std::vector<double> levels;
    for (size_t f = 0; f + 160 <= x.size(); f += 160) {
        double e = 1e-12;
        for (size_t i = f; i < f + 160; ++i) e += static_cast<double>(x[i]) * x[i];
        levels.push_back(10 * std::log10(e / 160));
    }
    std::sort(levels.begin(), levels.end());
    return levels;
}

// Impacts are what the stationary noises are not: most of their energy sits in a few
// frames, far above the level between them. Every draw comes back at unit RMS.
TEST(NoiseSynth, ImpactsStandFarAboveTheLevelBetweenThem) {
    NoiseSynth synth;
    int impulsiveDraws = 0;
    const int draws = 40;
    for (uint64_t seed = 0; seed < draws; ++seed) {
        Rng rng(12, seed);
        const std::vector<float> x = synth.impacts(rng, 80000, seed % 2 ? 0.5 : 0.0);
        ASSERT_EQ(x.size(), 80000u);
        EXPECT_NEAR(rms(x), 1.0, 1e-3);
        for (float v : x) ASSERT_TRUE(std::isfinite(v));
        const std::vector<double> l = sortedFrameLevels(x);
        impulsiveDraws += l[l.size() * 98 / 100] - l[l.size() / 2] > 15.0;
    }
    // Dense, long-ringing draws (a fast train of slowly decaying blows) fill the frames
    // between events; most draws must not.
    EXPECT_GE(impulsiveDraws, draws * 3 / 4);
    Rng rng(12, 0);
    const std::vector<double> pink = sortedFrameLevels(synth.coloured(rng, 80000, 1.0));
    EXPECT_LT(pink[pink.size() * 98 / 100] - pink[pink.size() / 2], 6.0);
}

// The room response: the direct sound alone at delay 0, the tail split at the end of the
// early part, the tail's energy the stated ratio below the direct sound, and a decay that
// reaches -60 dB at the stated reverberation time.
TEST(RoomResponse, SplitsAtTheEarlyPartAndDecaysAtTheStatedRate) {
    struct Case {
        double rt60, drrDb;
    };
    for (const Case& k : {Case{0.2, 10.0}, Case{0.5, 0.0}, Case{0.8, -3.0}}) {
        SCOPED_TRACE("rt60 " + std::to_string(k.rt60) + " drr " + std::to_string(k.drrDb));
        RoomShape shape;
        shape.rt60 = k.rt60;
        shape.drrDb = k.drrDb;
        Rng rng(3, 1);
        const RoomResponse r = makeRoomResponse(rng, shape);
        ASSERT_EQ(r.earlyEnd, 800u);
        ASSERT_FALSE(r.early.delay.empty());
        EXPECT_EQ(r.early.delay[0], 0u);
        EXPECT_EQ(r.early.value[0], 1.0f);
        double tail = 0;
        std::vector<double> per10ms(100, 0.0);
        for (const Taps* part : {&r.early, &r.late}) {
            for (size_t i = part == &r.early ? 1 : 0; i < part->delay.size(); ++i) {
                const uint32_t d = part->delay[i];
                EXPECT_GT(d, 0u);
                EXPECT_EQ(d < r.earlyEnd, part == &r.early) << "delay " << d;
                const double e = static_cast<double>(part->value[i]) * part->value[i];
                tail += e;
                if (d / 160 < per10ms.size()) per10ms[d / 160] += e;
            }
        }
        EXPECT_NEAR(10 * std::log10(tail), -k.drrDb, 0.01);
        // Least-squares slope of the level of 10 ms stretches from 10 ms on, over the first
        // 40 dB of the decay.
        std::vector<double> t, level;
        for (size_t b = 1; b < per10ms.size(); ++b) {
            const double at = 0.01 * static_cast<double>(b);
            if (per10ms[b] <= 0 || at > 0.66 * k.rt60) continue;
            t.push_back(at);
            level.push_back(10 * std::log10(per10ms[b]));
        }
        ASSERT_GE(t.size(), 8u);
        double mt = 0, ml = 0;
        for (size_t i = 0; i < t.size(); ++i) mt += t[i], ml += level[i];
        mt /= static_cast<double>(t.size());
        ml /= static_cast<double>(t.size());
        double num = 0, den = 0;
        for (size_t i = 0; i < t.size(); ++i) num += (t[i] - mt) * (level[i] - ml), den += (t[i] - mt) * (t[i] - mt);
        EXPECT_NEAR(-60.0 / (num / den), k.rt60, 0.1 * k.rt60);
    }
}

// The convolution lines each tap's copy of the signal up at its delay and drops what
// falls past the end.
TEST(RoomResponse, ConvolvesAtTheTapDelays) {
    const std::vector<float> x = {1.0f, 2.0f, 3.0f};
    Taps taps;
    taps.delay = {0, 2, 4};
    taps.value = {1.0f, 0.5f, -1.0f};
    std::vector<float> out(5, 1.0f);
    addConvolved(x, taps, out);
    EXPECT_EQ(out, (std::vector<float>{2.0f, 3.0f, 4.5f, 2.0f, 1.5f}));
}

TEST_F(MixerFixture, SameSeedSameClip) {
    ClipMixer a(*speech, *noise, MixRecipe{}), b(*speech, *noise, MixRecipe{});
    Rng r1(5, 3), r2(5, 3), r3(5, 4);
    const Clip c1 = a.make(r1), c2 = b.make(r2), c3 = b.make(r3);
    EXPECT_EQ(c1.noisy, c2.noisy);
    EXPECT_EQ(c1.clean, c2.clean);
    EXPECT_NE(c1.noisy, c3.noisy);
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// The streaming API's voice activity: the speech probability aligned with the output, and
// the gate, with a model whose speech head answers to the input level (heads_level.tdnm:
// about 0.003 for noise at -80 dBFS, 0.9 at -20 dBFS), with the pass-through model, which
// has no speech head, and with the built-in model, which has one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "audiodenoise_stream.h"
#include "stream_handles.h"

namespace {

using namespace streamtest;

ModelPtr headsModel() { return loadModel(AUDIODENOISE_HEADS_MODEL); }

float probability(const adn_denoiser* d) {
    float p = -2.0f;
    EXPECT_EQ(adn_speech_probability(d, &p), ADN_OK) << adn_last_error();
    return p;
}

// Noise at `level` for each (seconds, level) piece, channel 0 only on the other channels
// scaled down ten times.
std::vector<float> pieces(uint32_t rate, uint32_t channels, std::initializer_list<std::pair<double, float>> parts) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x;
    for (const auto& part : parts) {
        const size_t n = static_cast<size_t>(part.first * rate);
        for (size_t i = 0; i < n; ++i) {
            const float v = part.second * u(rng);
            for (uint32_t c = 0; c < channels; ++c) x.push_back(c == 0 ? v : 0.1f * v);
        }
    }
    return x;
}

// Speech after silence: the probability rises where the output's burst is, within a hop,
// at every kind of rate (16 kHz without converters, 48 kHz full band, 44.1 kHz through the
// general converter, 8 kHz), mono and with two channels denoised apart (the highest).
TEST(VoiceActivity, ProbabilityRisesWhereTheOutputsBurstIs) {
    ModelPtr model = headsModel();
    const struct { uint32_t rate, channels; } cases[] = {{16000, 1}, {48000, 1}, {44100, 2}, {8000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x " << c.channels);
        DenoiserPtr d = createDenoiser(model.get(), c.rate, c.channels);
        EXPECT_EQ(probability(d.get()), 0.0f);
        const std::vector<float> x = pieces(c.rate, c.channels, {{0.6, 1e-4f}, {0.4, 0.1f}});
        const size_t frames = x.size() / c.channels, block = c.rate / 1000;  // 1 ms blocks
        std::vector<float> y(x.size());
        size_t loud = 0, rose = 0;
        for (size_t at = 0; at + block <= frames; at += block) {
            ASSERT_EQ(adn_process_f32(d.get(), &x[at * c.channels], &y[at * c.channels], block), ADN_OK);
            for (size_t i = at; i < at + block && loud == 0; ++i) {
                if (std::fabs(y[i * c.channels]) > 0.01f) loud = i;
            }
            const float p = probability(d.get());
            if (at > c.rate / 10 && at < c.rate / 2) {
                EXPECT_LT(p, 0.05f) << at;
            }
            if (rose == 0 && p > 0.5f) rose = at + block;
        }
        const size_t hop = c.rate / 100;
        ASSERT_GT(loud, 0u);
        ASSERT_GT(rose, 0u);
        // The burst enters at 0.6 s and leaves the denoiser a latency later.
        EXPECT_NEAR(static_cast<double>(loud), 0.6 * c.rate + static_cast<double>(adn_latency(d.get())),
                    static_cast<double>(hop));
        // It rises with the burst's output or at most a hop before it (the frame centred on it).
        EXPECT_LE(rose, loud + block);
        EXPECT_GE(rose + hop + block, loud);
        EXPECT_GT(probability(d.get()), 0.5f);
        ASSERT_EQ(adn_reset(d.get()), ADN_OK);
        EXPECT_EQ(probability(d.get()), 0.0f);
    }
}

// RMS of channel 0 over frames [from, to).
double rms(const std::vector<float>& y, uint32_t channels, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(y[i * channels]) * y[i * channels];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Speech, a pause of 1 s, speech again, with and without the gate (30 dB limit, 200 ms
// hold): the same output until the hold has passed, then the pause down to the limit (the
// input's level less 30 dB, the band above 8 kHz with it) without a step larger than the
// ungated output makes, and from the first frame of the returning speech the same output
// again.
TEST(VoiceActivity, GateClosesInAPauseAndOpensOnSpeech) {
    ModelPtr model = headsModel();
    for (const uint32_t rate : {16000u, 48000u}) {
        SCOPED_TRACE(rate);
        adn_options o;
        adn_options_init(&o);
        EXPECT_EQ(o.gate, 0);
        EXPECT_EQ(o.gate_threshold, 0.5f);
        EXPECT_EQ(o.gate_hold_ms, 300.0f);
        o.attenuation_limit_db = 30.0f;
        DenoiserPtr open = createDenoiser(model.get(), rate, 1, &o);
        o.gate = 1;
        o.gate_hold_ms = 200.0f;
        DenoiserPtr gated = createDenoiser(model.get(), rate, 1, &o);
        const float pauseLevel = 1e-3f;
        const std::vector<float> x = pieces(rate, 1, {{0.5, 0.1f}, {1.0, pauseLevel}, {0.5, 0.1f}});
        std::vector<float> a(x.size()), b(x.size());
        const size_t block = rate / 100;
        for (size_t at = 0; at + block <= x.size(); at += block) {
            ASSERT_EQ(adn_process_f32(open.get(), &x[at], &a[at], block), ADN_OK);
            ASSERT_EQ(adn_process_f32(gated.get(), &x[at], &b[at], block), ADN_OK);
        }
        const size_t L = adn_latency(open.get()), hop = rate / 100;
        const size_t pauseStart = rate / 2 + L, pauseEnd = 3 * rate / 2 + L;
        // Within the hold (less the frames the speech's last window still reaches) nothing changes.
        for (size_t i = 0; i < pauseStart + rate / 10; ++i) ASSERT_EQ(a[i], b[i]) << i;
        // After the hold and the closing ramp, the limit: the input less 30 dB.
        const double limit = std::pow(10.0, -30.0 / 20.0);
        const double inputPause = rms(x, 1, rate, 3 * rate / 2);
        // (The gate opens with the first frame that holds speech, whose window reaches three
        // hops back into the pause.)
        const size_t closedEnd = pauseEnd - 5 * hop;
        const double gatedPause = rms(b, 1, pauseStart + rate / 2, closedEnd);
        EXPECT_NEAR(gatedPause / inputPause, limit, 0.1 * limit);
        EXPECT_GT(rms(a, 1, pauseStart + rate / 2, closedEnd), 1.5 * gatedPause);
        // Closing, no step larger than the ungated output's own.
        double stepOpen = 0.0, stepGated = 0.0;
        for (size_t i = pauseStart + rate / 10; i < closedEnd; ++i) {
            stepOpen = std::max(stepOpen, static_cast<double>(std::fabs(a[i] - a[i - 1])));
            stepGated = std::max(stepGated, static_cast<double>(std::fabs(b[i] - b[i - 1])));
        }
        EXPECT_LE(stepGated, stepOpen);
        // The returning speech passes whole, from its first frame.
        for (size_t i = pauseEnd + hop; i < x.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
        EXPECT_GT(rms(b, 1, pauseEnd + hop, pauseEnd + 5 * hop), 0.03);
        // Switched off in a pause, the gate opens: after the frames that still hold the
        // closed hops, the same output as without it.
        const std::vector<float> more = pieces(rate, 1, {{1.0, pauseLevel}});
        std::vector<float> c(more.size()), e(more.size());
        for (size_t at = 0; at + block <= more.size(); at += block) {
            if (at == rate / 2) {
                ASSERT_EQ(adn_set_gate(gated.get(), 0, 0.5f, 200.0f), ADN_OK);
            }
            ASSERT_EQ(adn_process_f32(open.get(), &more[at], &c[at], block), ADN_OK);
            ASSERT_EQ(adn_process_f32(gated.get(), &more[at], &e[at], block), ADN_OK);
        }
        EXPECT_LT(rms(e, 1, rate / 4, rate / 2), 0.7 * rms(c, 1, rate / 4, rate / 2));
        for (size_t i = rate / 2 + L + hop; i < more.size(); ++i) ASSERT_EQ(c[i], e[i]) << i;
    }
}

// Without a speech head: -1 and its own status; the gate cannot be switched on; bad gate
// settings are refused; options of the layout before the gate still create a denoiser.
TEST(VoiceActivity, ModelsWithoutTheHeadAndBadSettingsSayWhy) {
    ModelPtr plain = loadModel(AUDIODENOISE_PLAIN_MODEL);
    ASSERT_TRUE(plain);
    DenoiserPtr d = createDenoiser(plain.get(), 16000, 1);
    float p = 0.5f;
    EXPECT_EQ(adn_speech_probability(d.get(), &p), ADN_ERR_NOT_IN_MODEL);
    EXPECT_EQ(p, -1.0f);
    EXPECT_NE(std::strstr(adn_last_error(), "speech probability"), nullptr);
    EXPECT_STREQ(adn_status_text(ADN_ERR_NOT_IN_MODEL), "the model has no such output");
    EXPECT_EQ(adn_set_gate(d.get(), 1, 0.5f, 100.0f), ADN_ERR_NOT_IN_MODEL);
    EXPECT_EQ(adn_set_gate(d.get(), 0, 0.5f, 100.0f), ADN_OK);
    adn_options o;
    adn_options_init(&o);
    o.gate = 1;
    adn_denoiser* none = reinterpret_cast<adn_denoiser*>(0x1);
    EXPECT_EQ(adn_denoiser_create(plain.get(), 16000, 1, &o, &none), ADN_ERR_NOT_IN_MODEL);
    EXPECT_EQ(none, nullptr);

    ModelPtr heads = headsModel();
    DenoiserPtr h = createDenoiser(heads.get(), 48000, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float threshold, hold;
        int status;
    } cases[] = {{nan, 100.0f, ADN_ERR_INVALID_ARGUMENT},
                 {0.5f, nan, ADN_ERR_INVALID_ARGUMENT},
                 {0.5f, -1.0f, ADN_ERR_INVALID_ARGUMENT},
                 {-3.0f, 0.0f, ADN_OK},
                 {7.0f, 1e9f, ADN_OK},
                 {0.5f, std::numeric_limits<float>::infinity(), ADN_OK}};
    for (const auto& c : cases) {
        EXPECT_EQ(adn_set_gate(h.get(), 1, c.threshold, c.hold), c.status) << c.threshold << " " << c.hold;
        o.gate_threshold = c.threshold;
        o.gate_hold_ms = c.hold;
        adn_denoiser* made = nullptr;
        EXPECT_EQ(adn_denoiser_create(heads.get(), 16000, 1, &o, &made), c.status) << c.threshold << " " << c.hold;
        adn_denoiser_free(made);
    }
    EXPECT_EQ(adn_speech_probability(nullptr, &p), ADN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(adn_speech_probability(h.get(), nullptr), ADN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(adn_set_gate(nullptr, 0, 0.5f, 1.0f), ADN_ERR_INVALID_ARGUMENT);

    // A caller built before the gate fields: they take the defaults (gate off).
    adn_options old;
    adn_options_init(&old);
    old.struct_size = offsetof(adn_options, gate);
    old.gate = 1;  // past the caller's struct: not read
    adn_denoiser* before = nullptr;
    EXPECT_EQ(adn_denoiser_create(plain.get(), 16000, 1, &old, &before), ADN_OK) << adn_last_error();
    adn_denoiser_free(before);
}

// The built-in model has a speech head: the gate can be switched on, and its probability
// tells a voice from the steady noise it is in (1.5 s of noise, then syllables of a voiced,
// formant-shaped signal 5 dB above it, at 16 and 48 kHz).
TEST(VoiceActivity, TheBuiltInModelTellsAVoiceFromNoise) {
    ModelPtr builtIn = defaultModel();
    ASSERT_TRUE(builtIn);
    for (const uint32_t rate : {16000u, 48000u}) {
        SCOPED_TRACE(rate);
        DenoiserPtr d = createDenoiser(builtIn.get(), rate, 1);
        EXPECT_EQ(adn_set_gate(d.get(), 1, 0.5f, 300.0f), ADN_OK);
        EXPECT_EQ(adn_set_gate(d.get(), 0, 0.5f, 300.0f), ADN_OK);
        std::vector<float> x = pieces(rate, 1, {{3.0, 0.02f}});
        double phase = 0.0;
        for (size_t i = rate * 3 / 2; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t);
            phase += 2.0 * M_PI * f0 / rate;
            const double formants[3] = {700.0 + 300.0 * std::sin(2.0 * M_PI * 1.3 * t), 1500.0, 2600.0};
            double v = 0.0;
            for (int h = 1; h * f0 < 7000.0; ++h) {
                double shape = 0.1;
                for (double f : formants) shape += 1.0 / (1.0 + std::pow((h * f0 - f) / 150.0, 2.0));
                v += shape * std::sin(h * phase) / std::sqrt(h);
            }
            x[i] += static_cast<float>((std::fmod(t, 0.5) < 0.35 ? 0.03 : 0.0) * v);
        }
        std::vector<float> y(x.size());
        const size_t hop = rate / 100, L = adn_latency(d.get());
        double noise = 0.0, voiced = 0.0;
        int noiseHops = 0, voicedHops = 0;
        for (size_t at = 0; at + hop <= x.size(); at += hop) {
            ASSERT_EQ(adn_process_f32(d.get(), &x[at], &y[at], hop), ADN_OK);
            const float p = probability(d.get());
            ASSERT_GE(p, 0.0f);
            ASSERT_LE(p, 1.0f);
            // The probability is the output's: the input a latency earlier.
            if (at + hop < L) continue;
            const double t = static_cast<double>(at + hop - L) / rate;
            if (t > 0.5 && t < 1.5) {
                noise += p;
                ++noiseHops;
            } else if (t > 1.5 && std::fmod(t, 0.5) > 0.05 && std::fmod(t, 0.5) < 0.3) {
                voiced += p;
                ++voicedHops;
            }
        }
        EXPECT_LT(noise / noiseHops, 0.2);
        EXPECT_GT(voiced / voicedHops, 0.6);
    }
}

}  // namespace

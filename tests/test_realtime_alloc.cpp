// SPDX-License-Identifier: BSD-3-Clause
// Processing calls must not touch the heap: not in steady state, and not on the first
// call after a reset, a control change or a change of block length. Every allocation of
// the process is counted (ours, the C++ runtime's, the converters').
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio_denoise.h"
#include "audiodenoise_stream.h"
#include "heap_counter.h"

#ifndef AUDIODENOISE_TEST_MODEL
#error "AUDIODENOISE_TEST_MODEL must name a model"
#endif

namespace {

std::vector<float> tone(size_t samples) {
    std::vector<float> x(samples);
    for (size_t i = 0; i < samples; ++i) x[i] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    return x;
}

}  // namespace

TEST(RealtimeAllocation, StreamCallsAllocateNothing) {
    adn_model* model = nullptr;
    ASSERT_EQ(adn_model_load_default(&model), ADN_OK);
    for (uint32_t rate : {16000u, 44100u, 48000u, 11025u}) {
        adn_denoiser* d = nullptr;
        ASSERT_EQ(adn_denoiser_create(model, rate, 2, nullptr, &d), ADN_OK);
        std::vector<float> x = tone(2 * 4096), y(x.size());
        std::vector<int16_t> xs(x.size(), 1000), ys(x.size());
        struct Step {
            const char* what;
            void (*before)(adn_denoiser*);
            size_t frames;
        };
        const Step steps[] = {
            {"steady 480", nullptr, 480},
            {"after a reset", [](adn_denoiser* den) { adn_reset(den); }, 480},
            {"after a floor change", [](adn_denoiser* den) { adn_set_low_band_floor(den, 0.3f); }, 480},
            {"after a limit change", [](adn_denoiser* den) { adn_set_attenuation_limit(den, 12.0f); }, 480},
            {"after bypass on", [](adn_denoiser* den) { adn_set_bypass(den, 1); }, 480},
            {"after bypass off", [](adn_denoiser* den) { adn_set_bypass(den, 0); }, 480},
            {"a longer block", nullptr, 4096},
            {"a one-frame block", nullptr, 1},
            {"an odd block", nullptr, 333},
        };
        ASSERT_EQ(adn_process_f32(d, x.data(), y.data(), 480), ADN_OK);  // warm
        for (const Step& s : steps) {
            if (s.before != nullptr) s.before(d);
            heapcount::Scope scope;
            for (int i = 0; i < 20; ++i) adn_process_f32(d, x.data(), y.data(), s.frames);
            adn_process_s16(d, xs.data(), ys.data(), s.frames);
            EXPECT_EQ(scope.count(), 0) << rate << " Hz, " << s.what;
        }
        adn_denoiser_free(d);
    }
    adn_model_free(model);
}

// A model with heads (bin gains, speech probability): processing with the gate, the gate's
// control and reading the probability allocate nothing either.
TEST(RealtimeAllocation, VoiceActivityCallsAllocateNothing) {
    adn_model* model = nullptr;
    ASSERT_EQ(adn_model_load_file(AUDIODENOISE_HEADS_MODEL, &model), ADN_OK);
    adn_options o;
    adn_options_init(&o);
    o.gate = 1;
    o.gate_hold_ms = 20.0f;
    for (uint32_t rate : {16000u, 48000u, 11025u}) {
        adn_denoiser* d = nullptr;
        ASSERT_EQ(adn_denoiser_create(model, rate, 2, &o, &d), ADN_OK);
        std::vector<float> x = tone(2 * 4096), quiet(x.size(), 1e-5f), y(x.size());
        ASSERT_EQ(adn_process_f32(d, x.data(), y.data(), 480), ADN_OK);  // warm
        heapcount::Scope scope;
        float p = 0.0f;
        for (int i = 0; i < 40; ++i) {
            adn_process_f32(d, (i / 10) % 2 != 0 ? quiet.data() : x.data(), y.data(), 480);  // the gate shuts and opens
            adn_speech_probability(d, &p);
        }
        adn_set_gate(d, 0, 0.5f, 100.0f);
        adn_process_f32(d, x.data(), y.data(), 333);
        adn_set_gate(d, 1, 0.3f, 0.0f);
        adn_process_f32(d, quiet.data(), y.data(), 4096);
        adn_speech_probability(d, &p);
        adn_reset(d);
        adn_process_f32(d, x.data(), y.data(), 1);
        EXPECT_EQ(scope.count(), 0) << rate << " Hz";
        adn_denoiser_free(d);
    }
    adn_model_free(model);
}

// The engine behind NET_Run keeps its converters through a reset and re-rates them only
// when the rate changes; blocks of several hops are staged in memory taken up front.
TEST(RealtimeAllocation, EngineCallsAfterResetsAndLengthChangesAllocateNothing) {
    ASSERT_EQ(NET_Init(AUDIODENOISE_TEST_MODEL), 0);
    std::vector<int16_t> block(4800 * 2, 300);
    auto run = [&](int32_t rate, int32_t channels, int32_t hops) {
        const int64_t n = static_cast<int64_t>(rate / 100) * channels * hops;
        return NET_Run(block.data(), rate, channels, 16, n, block.data());
    };
    ASSERT_EQ(run(44100, 2, 1), 0);
    ASSERT_EQ(run(48000, 1, 1), 0);  // both rates' converters exist from here on
    ASSERT_EQ(run(44100, 2, 1), 0);
    struct Step {
        const char* what;
        bool reset;
        int32_t rate, channels, hops;
    };
    const Step steps[] = {
        {"44.1 kHz after a reset", true, 44100, 2, 1},
        {"48 kHz 10 ms", false, 48000, 1, 1},
        {"48 kHz 20 ms", false, 48000, 1, 2},
        {"48 kHz 10 ms again", false, 48000, 1, 1},
        {"48 kHz after a reset, 20 ms", true, 48000, 1, 2},
        {"48 kHz stereo 100 ms", false, 48000, 2, 10},
    };
    for (const Step& s : steps) {
        if (s.reset) NET_Reset();
        heapcount::Scope scope;
        for (int i = 0; i < 10; ++i) ASSERT_EQ(run(s.rate, s.channels, s.hops), 0) << s.what;
        EXPECT_EQ(scope.count(), 0) << s.what;
    }
    NET_UnInit();
}

// SPDX-License-Identifier: BSD-3-Clause
// A host of our own that dlopens the built LADSPA and LV2 plugins and does what the stock
// hosts cannot: odd block sizes, zero-frame runs, reactivation, controls changed in every
// block, non-finite input. Every output is held against the streaming API fed the same way.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audiodenoise_stream.h"
#include "plugin_instance.h"
#include "stream_reference.h"

namespace {

using namespace plugin_test;

// The streaming API as the reference, its controls set as the plugin sets them.
class Reference : public StreamReference {
public:
    using StreamReference::StreamReference;
    void set(const Settings& s) {
        StreamReference::set(s.limit >= kLimitMax ? INFINITY : s.limit, s.floor, s.bypass > 0.5f);
    }
};

// The demo clip (noisy speech); the right channel is the clip reversed.
Planar demo_input(unsigned channels) {
    SF_INFO info{};
    SNDFILE* f = sf_open(AUDIODENOISE_DEMO, SFM_READ, &info);
    std::vector<float> mono(f ? static_cast<size_t>(info.frames) : 0);
    if (f) {
        sf_readf_float(f, mono.data(), info.frames);
        sf_close(f);
    }
    Planar in(channels, mono);
    if (channels == 2) std::reverse(in[1].begin(), in[1].end());
    return in;
}

Planar silence_like(const Planar& in) { return Planar(in.size(), std::vector<float>(in[0].size(), -7.0f)); }

double rms(const std::vector<float>& x, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
    return std::sqrt(e / static_cast<double>(to - from));
}

// What the plugin makes of the host's control values: clamped to the port's range, and the
// last good value kept for a NaN.
Settings as_applied(const Settings& raw, const Settings& previous) {
    auto clamp = [](float x, float prev, float lo, float hi) { return std::isnan(x) ? prev : std::clamp(x, lo, hi); };
    return {clamp(raw.limit, previous.limit, 0.0f, kLimitMax), clamp(raw.floor, previous.floor, 0.0f, 0.2f),
            clamp(raw.bypass, previous.bypass, 0.0f, 1.0f) > 0.5f ? 1.0f : 0.0f};
}

// Every frame equal; on failure, how many differ and where the first is.
void expect_identical(const std::vector<float>& got, const std::vector<float>& want, unsigned channel) {
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0, first = got.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) differ++, first = std::min(first, i);
    EXPECT_EQ(differ, 0u) << "channel " << channel << ", first at frame " << first;
}

struct Variant {
    bool lv2;
    unsigned channels;
};

std::string variant_name(const testing::TestParamInfo<Variant>& info) {
    return std::string(info.param.lv2 ? "Lv2" : "Ladspa") + (info.param.channels == 1 ? "Mono" : "Stereo");
}

class PluginHost : public testing::TestWithParam<Variant> {};

// Feeds in through the plugin and the reference in blocks chosen by next_block (which may
// also change the settings), and expects identical output.
template <typename NextBlock>
void expect_same_as_reference(const Variant& v, uint32_t rate, const Planar& in, NextBlock next_block) {
    Instance plugin(v.lv2, v.channels, rate);
    ASSERT_TRUE(plugin.ok());
    Reference ref(v.channels, rate);
    plugin.activate();
    Planar out = silence_like(in), expected = silence_like(in);
    const size_t total = in[0].size();
    Settings s, applied;
    for (size_t at = 0, block = 0; at < total; ++block) {
        const size_t n = std::min(next_block(block, s), total - at);
        plugin.set(s);
        applied = as_applied(s, applied);
        ref.set(applied);
        plugin.run(const_cast<Planar&>(in), out, at, n);
        ref.run(in, expected, at, n);
        at += n;
    }
    EXPECT_EQ(plugin.latency(), static_cast<float>(ref.latency()));
    // Identical and not silence: at least 30 dB of the input's level is left (played at 96 kHz,
    // the 16 kHz clip's voice lies six times higher and the network takes far more of it than
    // at the clip's own rate, about 20 dB with v12).
    for (unsigned c = 0; c < v.channels; ++c) {
        expect_identical(out[c], expected[c], c);
        EXPECT_GT(rms(out[c], ref.latency(), total), 0.03 * rms(in[c], 0, total - ref.latency())) << "channel " << c;
    }
}

TEST_P(PluginHost, AnyBlockSizeAtEveryRateMatchesTheStreamingApi) {
    const Variant v = GetParam();
    const Planar in = demo_input(v.channels);
    ASSERT_FALSE(in[0].empty());
    std::mt19937 rng(7);
    // Zero-frame runs in among sizes from 1 to past a hop at the highest rate.
    std::uniform_int_distribution<size_t> size(0, 1500);
    for (uint32_t rate : {16000u, 32000u, 44100u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        expect_same_as_reference(v, rate, in, [&](size_t, Settings&) { return size(rng); });
    }
}

TEST_P(PluginHost, BlocksOfOneAndOf8192Frames) {
    const Variant v = GetParam();
    const Planar in = demo_input(v.channels);
    for (size_t frames : {size_t{1}, size_t{8192}}) {
        SCOPED_TRACE(frames);
        expect_same_as_reference(v, 48000, in, [&](size_t, Settings&) { return frames; });
    }
}

TEST_P(PluginHost, ControlsChangedInEveryBlock) {
    const Variant v = GetParam();
    const Planar in = demo_input(v.channels);
    const float limits[] = {0.0f, 6.0f, 25.0f, 100.0f, 12.5f, std::numeric_limits<float>::quiet_NaN(), 250.0f, -3.0f};
    const float floors[] = {0.0f, 0.05f, 0.2f, 0.1f, 0.5f};
    expect_same_as_reference(v, 48000, in, [&](size_t block, Settings& s) {
        s.limit = limits[block % 8];
        s.floor = floors[block % 5];
        s.bypass = (block / 7) % 2 ? 1.0f : 0.0f;
        return size_t{256};
    });
}

TEST_P(PluginHost, ReactivationStartsAFreshStream) {
    const Variant v = GetParam();
    const Planar in = demo_input(v.channels);
    const size_t total = in[0].size();
    Instance plugin(v.lv2, v.channels, 44100);
    ASSERT_TRUE(plugin.ok());
    Planar first = silence_like(in), second = silence_like(in);
    plugin.activate();
    plugin.run(const_cast<Planar&>(in), first, 0, total);
    plugin.deactivate();
    plugin.activate();
    plugin.run(const_cast<Planar&>(in), second, 0, 0);
    plugin.run(const_cast<Planar&>(in), second, 0, total);
    for (unsigned c = 0; c < v.channels; ++c) expect_identical(second[c], first[c], c);
}

TEST_P(PluginHost, NonFiniteInputIsSilencedAndTheStreamRecovers) {
    const Variant v = GetParam();
    Planar in = demo_input(v.channels);
    const uint32_t rate = 48000;
    const size_t total = in[0].size(), from = total / 3, to = from + 4800;
    Planar zeroed = in;
    for (unsigned c = 0; c < v.channels; ++c)
        for (size_t i = from; i < to; ++i) {
            in[c][i] = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : (i % 3 == 1 ? INFINITY : -INFINITY);
            zeroed[c][i] = 0.0f;
        }
    Instance plugin(v.lv2, v.channels, rate);
    ASSERT_TRUE(plugin.ok());
    Reference ref(v.channels, rate);
    ref.set(Settings{});
    Planar out = silence_like(in), expected = silence_like(in);
    plugin.activate();
    for (size_t at = 0; at < total; at += 512) {
        const size_t n = std::min<size_t>(512, total - at);
        plugin.run(in, out, at, n);
        ref.run(zeroed, expected, at, n);
    }
    const size_t delay = ref.latency();
    for (unsigned c = 0; c < v.channels; ++c) {
        for (size_t i = 0; i < total; ++i) ASSERT_TRUE(std::isfinite(out[c][i])) << "frame " << i;
        expect_identical(out[c], expected[c], c);
        // The denoised stream goes on after the bad stretch: speech comes through again.
        EXPECT_GT(rms(out[c], to + delay + rate / 10, total), 0.01) << "channel " << c;
    }
}

// Hosts may hand an output the buffer of an input ("in place"), for a stereo plugin also
// crosswise: every arrangement gives the reference's output.
TEST_P(PluginHost, InPlaceBuffersIncludingCrossedChannels) {
    const Variant v = GetParam();
    const Planar in = demo_input(v.channels);
    const size_t total = in[0].size();
    Reference ref(v.channels, 48000);
    ref.set(Settings{});
    Planar expected = silence_like(in);
    ref.run(in, expected, 0, total);
    // For each channel's output, the index of the input buffer it shares (-1: its own).
    std::vector<std::vector<int>> layouts = {{0}};
    if (v.channels == 2) layouts = {{0, 1}, {1, 0}, {1, -1}, {-1, 0}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(testing::PrintToString(layout));
        Instance plugin(v.lv2, v.channels, 48000);
        ASSERT_TRUE(plugin.ok());
        plugin.activate();
        Planar buffers = in, own = silence_like(in);
        std::vector<float*> outs(v.channels);
        for (unsigned c = 0; c < v.channels; ++c) {
            plugin.connect(c, buffers[c].data());
            outs[c] = layout[c] < 0 ? own[c].data() : buffers[static_cast<size_t>(layout[c])].data();
        }
        // Blocks of 700 frames: the crossed case goes through the plugin's scratch in chunks.
        for (size_t at = 0; at < total; at += 700) {
            const size_t n = std::min<size_t>(700, total - at);
            for (unsigned c = 0; c < v.channels; ++c) {
                plugin.connect(c, buffers[c].data() + at);
                plugin.connect(v.channels + c, outs[c] + at);
            }
            plugin.run_connected(n);
        }
        for (unsigned c = 0; c < v.channels; ++c)
            expect_identical(std::vector<float>(outs[c], outs[c] + total), expected[c], c);
    }
}

// LV2: the speech probability port, -1 with a model without a speech head (the pass-through
// model, through AUDIODENOISE_MODEL), whose gate stays open: the output is the streaming
// API's; with a model that has one, the probability of the frames put out, and a gate that
// takes a pause down.
TEST_P(PluginHost, SpeechProbabilityPortAndGate) {
    const Variant v = GetParam();
    if (!v.lv2) GTEST_SKIP() << "the LADSPA plugins keep their ports as they were";
    const double rate = 48000.0;
    const size_t frames = 48000, block = 480;
    Planar in(v.channels, std::vector<float>(frames)), out(v.channels, std::vector<float>(frames));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (unsigned c = 0; c < v.channels; ++c) {
        for (size_t i = 0; i < frames; ++i) in[c][i] = (i < frames / 2 ? 1e-4f : 0.1f) * u(rng);
    }
    Settings gated;
    gated.gate = 1.0f;
    gated.gateHoldMs = 100.0f;
    {
        ASSERT_EQ(setenv("AUDIODENOISE_MODEL", AUDIODENOISE_PLAIN_MODEL, 1), 0);
        Instance plugin(v.lv2, v.channels, rate);
        unsetenv("AUDIODENOISE_MODEL");
        ASSERT_TRUE(plugin.ok());
        plugin.set(gated);
        Reference ref(v.channels, static_cast<uint32_t>(rate), AUDIODENOISE_PLAIN_MODEL);
        ref.set(gated);
        Planar want = out;
        plugin.activate();
        for (size_t at = 0; at < frames; at += block) {
            plugin.run(in, out, at, block);
            ref.run(in, want, at, block);
            EXPECT_EQ(plugin.speech(), -1.0f);
        }
        for (unsigned c = 0; c < v.channels; ++c) EXPECT_EQ(out[c], want[c]);
    }
    ASSERT_EQ(setenv("AUDIODENOISE_MODEL", AUDIODENOISE_HEADS_MODEL, 1), 0);
    Instance open(v.lv2, v.channels, rate), gate(v.lv2, v.channels, rate);
    unsetenv("AUDIODENOISE_MODEL");
    ASSERT_TRUE(open.ok() && gate.ok());
    gate.set(gated);
    open.activate();
    gate.activate();
    Planar closed = out;
    const size_t latency = static_cast<size_t>(open.latency());
    for (size_t at = 0; at < frames; at += block) {
        open.run(in, out, at, block);
        gate.run(in, closed, at, block);
        // The probability may lead the output's burst by a hop (the frame centred on it).
        if (at + 2 * block < frames / 2 + latency) {
            EXPECT_LT(open.speech(), 0.05f) << at;
        }
        if (at > frames / 2 + latency) {
            EXPECT_GT(open.speech(), 0.5f) << at;
        }
        EXPECT_EQ(open.speech(), gate.speech());
    }
    for (unsigned c = 0; c < v.channels; ++c) {
        EXPECT_LT(rms(closed[c], frames / 4, frames / 2), 0.5 * rms(out[c], frames / 4, frames / 2)) << c;
    }
}

TEST_P(PluginHost, RatesOutsideTheEngineAreRefused) {
    const Variant v = GetParam();
    for (double rate : {0.0, 4000.0, 400000.0}) {
        Instance plugin(v.lv2, v.channels, rate);
        EXPECT_FALSE(plugin.ok()) << rate;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, PluginHost,
                         testing::Values(Variant{false, 1}, Variant{false, 2}, Variant{true, 1}, Variant{true, 2}),
                         variant_name);

}  // namespace

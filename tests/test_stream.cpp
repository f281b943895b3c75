// SPDX-License-Identifier: BSD-3-Clause
// The streaming API through the shipped library, with the built-in model and the
// pass-through model (gains of exactly 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audio_denoise.h"
#include "audiodenoise_stream.h"
#include "stream_handles.h"

#ifndef AUDIODENOISE_TEST_MODEL
#error "AUDIODENOISE_TEST_MODEL must name the pass-through model"
#endif

namespace {

using namespace streamtest;

ModelPtr passThrough() { return loadModel(AUDIODENOISE_TEST_MODEL); }

// Starts from the library's defaults and changes only the channel mode, so refine_bins and the
// other options keep what adn_options_init gave them. The default ADN_CHANNELS_EACH makes the
// tests denoise the channels separately unless they ask otherwise.
DenoiserPtr make(const adn_model* model, uint32_t rate, uint32_t channels, int mode = ADN_CHANNELS_EACH) {
    adn_options o;
    adn_options_init(&o);
    o.channel_mode = mode;
    return createDenoiser(model, rate, channels, &o);
}

// Speech-like test signal: a few harmonics with a moving pitch in bursts, over noise.
std::vector<float> signal(size_t frames, uint32_t rate, uint32_t channels, unsigned seed) {
    // The generator is seeded here on each call, so the same arguments give the same samples.
    // Tests rely on that when they compare two denoisers fed from one signal.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> x(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The pitch term swings 40 Hz either way at 0.7 Hz around a centre that the seed moves:
        // with seed 1 it runs from 130 to 210. Streams of different seeds therefore differ in
        // their harmonics as well as in their noise.
        const double f0 = 140.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * t) + 30.0 * seed;
        // On for a third of a second, then off for a third, starting with on.
        // BinRefinementIsTheDefaultAndTakesMoreNoise finds the gaps again from this same 1.5 Hz
        // sine, so the two must change together.
        const double burst = std::sin(2.0 * M_PI * 1.5 * t) > 0.0 ? 1.0 : 0.0;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * M_PI * f0 * h * t + h) / h;
        for (uint32_t c = 0; c < channels; ++c) {
            // The voiced part grows with the channel number (half and full level for stereo), and
            // the noise is drawn anew for each value. No two channels are alike, so a swap or a
            // mix of channels shows up in the comparisons.
            x[i * channels + c] = static_cast<float>(0.2 * burst * v * (c + 1) / channels) + noise(rng);
        }
    }
    return x;
}

// Runs x through d in blocks whose lengths come from next().
template <typename Next>
std::vector<float> runBlocks(adn_denoiser* d, const std::vector<float>& x, uint32_t channels, Next next) {
    // Input and output are interleaved, so sizes are in values while lengths and positions are in
    // frames; channels converts between them.
    std::vector<float> y(x.size());
    const size_t frames = x.size() / channels;
    for (size_t at = 0; at < frames;) {
        // The last block is cut to what remains. next() may answer 0, which makes an empty call
        // that must also return ADN_OK, but it has to give a positive length sooner or later or
        // the loop does not end.
        const size_t n = std::min(next(), frames - at);
        EXPECT_EQ(adn_process_f32(d, x.data() + at * channels, y.data() + at * channels, n), ADN_OK);
        at += n;
    }
    return y;
}

// The block must be above 0: a constant 0 would never advance the loop in runBlocks.
std::vector<float> runFixed(adn_denoiser* d, const std::vector<float>& x, uint32_t channels, size_t block) {
    return runBlocks(d, x, channels, [block] { return block; });
}

}  // namespace

TEST(Stream, AnyBlockLengthGivesTheOutputOfTenMillisecondBlocks) {
    ModelPtr model = defaultModel();
    // No converter, the library's own (44.1 and 48 kHz), the general-purpose one (below
    // 16 kHz, and 44.101 kHz, a ratio the library's has no design for); stereo and 8 channels.
    const struct {
        uint32_t rate, channels;
    } cases[] = {{16000, 2}, {44100, 2}, {48000, 2}, {8000, 2}, {11025, 2}, {44101, 2}, {48000, 8}, {8000, 8}};
    for (const auto& c : cases) {
        const uint32_t rate = c.rate, channels = c.channels;
        const std::vector<float> x = signal(rate / 2, rate, channels, 1);
        DenoiserPtr d = make(model.get(), rate, channels);
        // The division is whole, so the reference blocks at 11025 Hz are 110 frames, a little
        // under 10 ms, and at 44101 Hz they are 441.
        const std::vector<float> reference = runFixed(d.get(), x, channels, rate / 100);
        // The 0 at the end stands for random lengths from 0 to 3000 frames, so empty blocks and
        // blocks longer than several of the network's steps turn up in one stream.
        for (size_t block : {1, 7, 64, 160, 441, 480, 512, 1024, 4096, 0}) {
            // One denoiser serves the reference and each of the block lengths, so its history has
            // to be cleared before each run. The comparison below thus depends on adn_reset as
            // much as on the block handling.
            ASSERT_EQ(adn_reset(d.get()), ADN_OK);
            std::mt19937 rng(static_cast<unsigned>(rate + block));
            std::uniform_int_distribution<size_t> lengths(0, 3000);
            const std::vector<float> y = block != 0 ? runFixed(d.get(), x, channels, block)
                                                    : runBlocks(d.get(), x, channels, [&] { return lengths(rng); });
            // The vectors are compared for exact equality, with no tolerance: block boundaries may
            // not change even the last bit of the output.
            EXPECT_EQ(y, reference) << rate << " Hz, " << channels << " channels, block "
                                    << (block != 0 ? std::to_string(block) : "random");
        }
    }
}

TEST(Stream, LatencyIsTheDelayOfAnImpulseThroughThePassThroughModel) {
    ModelPtr model = passThrough();
    for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u, 96000u}) {
        DenoiserPtr d = make(model.get(), rate, 1);
        const size_t latency = adn_latency(d.get());
        ASSERT_GT(latency, 0u);
        // The impulse lies 100 ms into the stream, and the stream runs 100 ms past the place where
        // it should come out. At 48 kHz it is at frame 4800, so a peak that came late would still
        // be found.
        const size_t at = rate / 10, frames = at + latency + rate / 10;
        std::vector<float> x(frames, 0.0f), y(frames, 0.0f);
        x[at] = 0.5f;
        ASSERT_EQ(adn_process_f32(d.get(), x.data(), y.data(), frames), ADN_OK);
        // The largest magnitude counts, whatever its sign, since a converter's response rings on
        // both sides of zero. A peak found before the impulse would make the unsigned peak - at
        // wrap to a huge number, and the check below would fail as it should.
        const size_t peak = static_cast<size_t>(
            std::max_element(y.begin(), y.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
            y.begin());
        // The converters' delay is fractional at most rates: the query rounds it.
        EXPECT_NEAR(static_cast<double>(peak - at), static_cast<double>(latency), rate == 16000 ? 0.0 : 1.0) << rate;
        // Only at 16 kHz is there no converter, so only here must the impulse keep its height. At
        // the other rates its energy is spread over several samples by the filters.
        if (rate == 16000) {
            EXPECT_NEAR(y[peak], 0.5f, 1e-6f);
        }
    }
}

TEST(Stream, PassThroughAt16kReturnsTheInputDelayedExactly) {
    ModelPtr model = passThrough();
    DenoiserPtr d = make(model.get(), 16000, 2);
    const size_t L = adn_latency(d.get());
    const std::vector<float> xf = signal(16000, 16000, 2, 3);
    std::vector<int16_t> x(xf.size()), y(xf.size());
    // Scaling by 20000 cannot clip: the eight harmonics add up to at most 0.2 * 2.72 = 0.54, about
    // 10900, and the noise has a deviation of only 600. Clipped input would make the comparison
    // meaningless.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(std::lrint(xf[i] * 20000.0f));
    ASSERT_EQ(adn_process_s16(d.get(), x.data(), y.data(), x.size() / 2), ADN_OK);
    // L counts frames, and a stereo frame is two values, so the input reappears 2 * L values
    // later. The last L frames of input are still inside the denoiser when the call ends and are
    // not compared.
    for (size_t i = 0; i + 2 * L < x.size(); ++i) ASSERT_EQ(y[i + 2 * L], x[i]) << i;
}

TEST(Stream, EachChannelEqualsAMonoDenoiserOfThatChannel) {
    ModelPtr model = defaultModel();
    for (uint32_t rate : {16000u, 48000u}) {
        const std::vector<float> x = signal(rate / 2, rate, 2, 5);
        DenoiserPtr stereo = make(model.get(), rate, 2);
        const std::vector<float> y = runFixed(stereo.get(), x, 2, 480);
        for (uint32_t c = 0; c < 2; ++c) {
            std::vector<float> mono(x.size() / 2);
            // Picks channel c out of the interleaved stereo: value 2 * i + c is frame i of that
            // channel. The mono run below uses the same 480-frame blocks and must match bit for
            // bit.
            for (size_t i = 0; i < mono.size(); ++i) mono[i] = x[2 * i + c];
            DenoiserPtr one = make(model.get(), rate, 1);
            const std::vector<float> ym = runFixed(one.get(), mono, 1, 480);
            for (size_t i = 0; i < ym.size(); ++i) ASSERT_EQ(y[2 * i + c], ym[i]) << rate << " ch " << c << " @" << i;
        }
    }
}

// The first-channel mode is the NET_ engine's behaviour: both channels carry the denoised
// left. At 16 kHz the only difference is the last step to 16 bits (the engine truncates).
TEST(Stream, FirstChannelModeEqualsTheEngine) {
    ModelPtr model = passThrough();
    ASSERT_EQ(NET_Init(AUDIODENOISE_TEST_MODEL), 0);
    const std::vector<float> xf = signal(16000, 16000, 2, 7);
    std::vector<int16_t> x(xf.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(std::lrint(xf[i] * 20000.0f));
    std::vector<int16_t> engine = x;
    // The engine works in place, 320 values at a time, which is 160 stereo frames or 10 ms. The
    // 32000 values of the signal make exactly 100 such blocks, so none is left over.
    for (size_t at = 0; at < engine.size(); at += 320) {
        ASSERT_EQ(NET_Run(engine.data() + at, 16000, 2, 16, 320, engine.data() + at), 0);
    }
    NET_UnInit();
    DenoiserPtr d = make(model.get(), 16000, 2, ADN_CHANNELS_FIRST);
    std::vector<int16_t> y(x.size());
    ASSERT_EQ(adn_process_s16(d.get(), x.data(), y.data(), x.size() / 2), ADN_OK);
    // Both outputs are late, the engine's by 480 frames and the stream's by its latency, so only
    // the difference is shifted away, doubled for two channels. With a latency of 640, for
    // example, it would be 2 * 160 = 320 values.
    const size_t shift = 2 * (adn_latency(d.get()) - 480);  // the engine's own delay is 480
    for (size_t i = 0; i + shift < y.size(); ++i) ASSERT_NEAR(y[i + shift], engine[i], 1) << i;
}

TEST(Stream, DenoisersOfOneModelInThreadsMatchTheirOutputAlone) {
    ModelPtr model = defaultModel();
    const uint32_t rates[] = {16000, 44100, 48000, 32000};
    std::vector<std::vector<float>> inputs, alone(4), together(4);
    for (unsigned t = 0; t < 4; ++t) {
        inputs.push_back(signal(rates[t] / 4, rates[t], 1, t));
        DenoiserPtr d = make(model.get(), rates[t], 1);
        // The expected output is made on this thread by a separate denoiser, before any other
        // thread exists.
        alone[t] = runFixed(d.get(), inputs[t], 1, 256);
    }
    std::vector<DenoiserPtr> denoisers;
    for (unsigned t = 0; t < 4; ++t) denoisers.push_back(make(model.get(), rates[t], 1));
    model.reset();  // the denoisers keep the model alive
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        // Each thread has its own denoiser and input and writes only its own element of together,
        // which was given its four elements beforehand, so no lock is needed. The index is
        // captured by value because the loop goes on changing t while the threads run.
        threads.emplace_back([&, t] { together[t] = runFixed(denoisers[t].get(), inputs[t], 1, 256); });
    }
    // The threads hold references to the vectors of this test, so they must have ended before the
    // results are read and before those vectors go out of scope.
    for (std::thread& th : threads) th.join();
    for (unsigned t = 0; t < 4; ++t) EXPECT_EQ(together[t], alone[t]) << t;
}

TEST(Stream, AttenuationLimitOfZeroLeavesThePassThroughChain) {
    ModelPtr denoising = defaultModel(), unity = passThrough();
    const std::vector<float> x = signal(24000, 48000, 1, 9);
    DenoiserPtr limited = make(denoising.get(), 48000, 1);
    // The limit is in dB: allowing 0 dB of attenuation leaves no gain room to fall below 1, which
    // makes the denoising model act like the pass-through one.
    ASSERT_EQ(adn_set_attenuation_limit(limited.get(), 0.0f), ADN_OK);
    DenoiserPtr reference = make(unity.get(), 48000, 1);
    const std::vector<float> y = runFixed(limited.get(), x, 1, 333), r = runFixed(reference.get(), x, 1, 333);
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], r[i], 1e-6f) << i;
    // A finite limit bounds the attenuation: noise alone loses at most about that much.
    std::vector<float> noiseOnly(16000);
    std::mt19937 rng(4);
    std::normal_distribution<float> n(0.0f, 0.05f);
    for (float& v : noiseOnly) v = n(rng);
    // A new denoiser for each limit keeps the runs independent. The energy is summed over the
    // second half of the second only, after the noise estimate and the network have had 8000
    // samples to settle.
    auto energyOut = [&](float limit) {
        DenoiserPtr d = make(denoising.get(), 16000, 1);
        EXPECT_EQ(adn_set_attenuation_limit(d.get(), limit), ADN_OK);
        const std::vector<float> out = runFixed(d.get(), noiseOnly, 1, 160);
        double e = 0.0;
        for (size_t i = 8000; i < out.size(); ++i) e += out[i] * out[i];
        return e;
    };
    double eIn = 0.0;
    // The input window starts 640 samples earlier than the output window, for the delay at 16 kHz:
    // inputs 7360 to 15359 come out at 8000 to 15999. Both sums then cover the same stretch of
    // noise.
    for (size_t i = 8000 - 640; i < noiseOnly.size() - 640; ++i) eIn += noiseOnly[i] * noiseOnly[i];
    const double unlimited = energyOut(INFINITY), sixDb = energyOut(6.0f);
    // More than 6 dB without a limit is needed for the next check to mean anything: otherwise the
    // 6 dB limit would never come into play.
    EXPECT_GT(10.0 * std::log10(eIn / unlimited), 6.0) << "the model should remove more than 6 dB of white noise";
    // Half a dB of slack: the limit bounds the gains, while the measured energy also depends on
    // how the frames overlap and where the windows end.
    EXPECT_LT(10.0 * std::log10(eIn / sixDb), 6.5);
}

// The bin refinement (on by default) takes more of the noise between the bursts than the
// band gains alone; options of the layout before refine_bins still create a denoiser,
// with the default. How much more depends on how far the network's own gains go: here v11
// took 0.9 dB more with it, v12 (whose bin head and deepened gains already go further) 0.3,
// v13 (whose bin head is trained on the output it makes) 0.14; a refinement that did nothing
// would take 0.
TEST(Stream, BinRefinementIsTheDefaultAndTakesMoreNoise) {
    ModelPtr model = defaultModel();
    const uint32_t rate = 16000;
    const std::vector<float> x = signal(3 * rate, rate, 1, 2);
    auto run = [&](const adn_options& o) {
        adn_denoiser* d = nullptr;
        EXPECT_EQ(adn_denoiser_create(model.get(), rate, 1, &o, &d), ADN_OK) << adn_last_error();
        // The handle gets its owner before anything else can return, so it is released on both
        // paths. A failed creation gives an empty vector instead of a run on a null denoiser.
        DenoiserPtr owned(d);
        return d == nullptr ? std::vector<float>() : runFixed(d, x, 1, 160);
    };
    adn_options o;
    adn_options_init(&o);
    EXPECT_EQ(o.refine_bins, 1);
    const std::vector<float> refined = run(o);
    o.refine_bins = 0;
    const std::vector<float> bands = run(o);
    // The size now ends just before refine_bins, while the field itself still holds the 0 set
    // above. Matching the refined output therefore shows that the library does not read past
    // struct_size and uses the default of 1.
    o.struct_size = offsetof(adn_options, refine_bins);  // an older caller's options
    EXPECT_EQ(run(o), refined);
    // Energy where the bursts are off (sin(2 pi 1.5 t) <= 0), past the first second.
    const size_t delay = adn_latency(make(model.get(), rate, 1).get());
    auto gapEnergy = [&](const std::vector<float>& y) {
        double e = 0.0;
        for (size_t i = rate; i + delay < y.size(); ++i) {
            // Asking for less than -0.2, not just below 0, drops about 21 ms at each end of a gap,
            // so the tails of the bursts do not count as noise. The index i is the time in the
            // input; the output for it lies delay samples later.
            if (std::sin(2.0 * M_PI * 1.5 * static_cast<double>(i) / rate) < -0.2) e += y[i + delay] * y[i + delay];
        }
        return e;
    };
    // The energy with bands alone is on top, so a positive result means the refinement took more.
    // The bound is half of the smallest gain listed above, 0.14 dB.
    EXPECT_GT(10.0 * std::log10(gapEnergy(bands) / gapEnergy(refined)), 0.07);
}

TEST(Stream, BypassCrossFadesToTheDelayedInput) {
    ModelPtr model = defaultModel();
    const uint32_t rate = 44100;
    const std::vector<float> x = signal(rate, rate, 2, 11);
    DenoiserPtr d = make(model.get(), rate, 2);
    const size_t L = adn_latency(d.get());
    std::vector<float> y(x.size());
    const size_t half = rate / 2;
    ASSERT_EQ(adn_process_f32(d.get(), x.data(), y.data(), half), ADN_OK);
    // The switch falls between two calls on a running stream, so the fade has to begin at frame
    // half, with the history from the first call still in place.
    ASSERT_EQ(adn_set_bypass(d.get(), 1), ADN_OK);
    ASSERT_EQ(adn_process_f32(d.get(), x.data() + 2 * half, y.data() + 2 * half, rate - half), ADN_OK);
    // From 5 ms after the switch on, the output is the input, delayed.
    const size_t settled = half + rate / 200 + 1;
    for (size_t i = settled; i < rate; ++i) {
        // Exact equality: once the fade is over, the bypass path hands back the input samples
        // untouched, not merely close to them.
        for (size_t c = 0; c < 2; ++c) ASSERT_EQ(y[2 * i + c], x[2 * (i - L) + c]) << i;
    }
    // No step larger than the signal's own during the fade.
    double maxStep = 0.0, signalStep = 0.0;
    // Looks at the left channel from 200 frames before the switch to 200 after the fade, so a
    // click at either end of the fade is caught as well as one inside it.
    for (size_t i = half - 200; i < settled + 200; ++i)
        maxStep = std::max(maxStep, double(std::fabs(y[2 * i] - y[2 * i - 2])));
    // The largest step of the input over nearly the whole second is the yardstick. A fade between
    // two versions of one signal should add little to it, hence the 5 percent allowed below.
    for (size_t i = L + 1; i < rate; ++i) signalStep = std::max(signalStep, double(std::fabs(x[2 * i] - x[2 * i - 2])));
    EXPECT_LE(maxStep, signalStep * 1.05);
}

// Samples the signal path cannot take (not numbers, or past the bound) are taken as 0 and
// reported; the rest of the block is denoised as if they had been 0.
TEST(Stream, NonFiniteAndOutOfRangeSamplesAreTakenAsZero) {
    ModelPtr model = defaultModel();
    // The smallest float above the bound. The bound itself is still accepted, as the next test
    // checks, so this pins the limit to one float step.
    const float past = std::nextafter(ADN_MAX_SAMPLE_MAGNITUDE, INFINITY);
    struct Case {
        const char* what;
        std::vector<float> values;  // at three places in the block
    };
    const Case cases[] = {
        {"NaN and infinities", {NAN, INFINITY, -INFINITY}},
        {"the float maximum", {FLT_MAX, -FLT_MAX, FLT_MAX}},
        {"1e30 and 1e38", {1e30f, -1e30f, 1e38f}},
        {"just past the bound", {past, -past, past}},
    };
    for (const Case& c : cases) {
        DenoiserPtr d = make(model.get(), 48000, 1);
        std::vector<float> x = signal(9600, 48000, 1, 13), y(x.size());
        std::vector<float> clean = x;
        const size_t at[] = {100, 2000, 3000};
        // clean is the same signal with plain zeros at the three places, so it gives the output
        // that the damaged block has to reproduce.
        for (size_t k = 0; k < 3; ++k) {
            x[at[k]] = c.values[k];
            clean[at[k]] = 0.0f;
        }
        // The status here is a report, not a refusal: the whole block is still processed and y is
        // filled, which the comparison with z relies on.
        EXPECT_EQ(adn_process_f32(d.get(), x.data(), y.data(), 9600), ADN_NONFINITE_INPUT) << c.what;
        DenoiserPtr e = make(model.get(), 48000, 1);
        std::vector<float> z(x.size());
        EXPECT_EQ(adn_process_f32(e.get(), clean.data(), z.data(), 9600), ADN_OK) << c.what;
        // Equal to the last bit over the whole block, so the bad samples leave no trace in the
        // state that later frames are made from.
        EXPECT_EQ(y, z) << c.what;
    }
    // A whole block alternating between the float extremes is a block of silence.
    DenoiserPtr d = make(model.get(), 48000, 2);
    std::vector<float> x(2 * 4800), y(x.size()), silence(x.size(), 0.0f), z(x.size());
    // i / 2 is the frame, so both channels of a frame share a sign and the sign flips with each
    // frame: values 0 and 1 are -FLT_MAX, 2 and 3 are FLT_MAX.
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 2) % 2 ? FLT_MAX : -FLT_MAX;
    EXPECT_EQ(adn_process_f32(d.get(), x.data(), y.data(), 4800), ADN_NONFINITE_INPUT);
    DenoiserPtr e = make(model.get(), 48000, 2);
    EXPECT_EQ(adn_process_f32(e.get(), silence.data(), z.data(), 4800), ADN_OK);
    EXPECT_EQ(y, z);
}

// Every sample the API takes gives finite output, at every kind of rate and with every
// option that changes the path: the largest ones at full tilt, and denormals.
TEST(Stream, EverySampleWithinTheBoundGivesFiniteOutput) {
    ModelPtr model = defaultModel();
    const float m = ADN_MAX_SAMPLE_MAGNITUDE;
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Input {
        // Gives the value at index i of the interleaved stereo buffer, so i / 2 is the frame.
        const char* what;
        std::function<float(size_t)> at;
    };
    // The values stay within the bound by construction: the noise maps a remainder of 0 to 65535
    // onto -1 up to just under 1 before scaling. The denormal input reaches at most 999 times the
    // smallest denormal, far below the smallest normal float, which is 2^23 times it.
    const Input inputs[] = {
        {"alternating +-bound", [m](size_t i) { return (i / 2) % 2 ? m : -m; }},
        {"noise at the bound",
         [m](size_t i) { return (static_cast<float>((i * 2654435761u) % 65536) / 32768.0f - 1.0f) * m; }},
        {"one sample at the bound",
         [m](size_t i) { return i == 4801 ? -m : 0.01f * std::sin(0.03f * static_cast<float>(i)); }},
        {"denormals", [tiny](size_t i) { return (i / 2) % 3 ? tiny * static_cast<float>(i % 1000) : -tiny; }},
    };
    for (const uint32_t rate : {8000u, 16000u, 44100u, 192000u}) {
        for (const int refine : {0, 1}) {
            for (const Input& in : inputs) {
                adn_options o;
                adn_options_init(&o);
                o.refine_bins = refine;
                adn_denoiser* raw = nullptr;
                ASSERT_EQ(adn_denoiser_create(model.get(), rate, 2, &o, &raw), ADN_OK);
                DenoiserPtr d(raw);
                const size_t frames = rate / 5;  // 200 ms
                std::vector<float> x(2 * frames), y(x.size());
                for (size_t i = 0; i < x.size(); ++i) x[i] = in.at(i);
                ASSERT_EQ(adn_process_f32(d.get(), x.data(), y.data(), frames), ADN_OK) << in.what << " at " << rate;
                // And what follows it, while the state still holds the extremes.
                std::vector<float> quiet = signal(frames, rate, 2, 3), after(quiet.size());
                // The same denoiser goes on without a reset, so an overflow that stayed hidden in
                // filters or overlap buffers would surface in this ordinary signal.
                ASSERT_EQ(adn_process_f32(d.get(), quiet.data(), after.data(), frames), ADN_OK);
                y.insert(y.end(), after.begin(), after.end());
                // Counts over both blocks, since after has just been appended to y. A count in the
                // failure message tells one stray sample from a stream that went bad for good.
                const size_t bad =
                    static_cast<size_t>(std::count_if(y.begin(), y.end(), [](float v) { return !std::isfinite(v); }));
                EXPECT_EQ(bad, 0u) << in.what << " at " << rate << " Hz, refine " << refine;
            }
        }
    }
}

TEST(Stream, BadArgumentsGiveAStatusAndAMessageAndWriteNothing) {
    ModelPtr model = defaultModel();
    DenoiserPtr d = make(model.get(), 48000, 2);
    // The 7.0 is a marker: no case below may write to out, so any other value in it shows that a
    // refused call touched the buffer.
    std::vector<float> in(64, 0.1f), out(64 + 16, 7.0f);  // 32 frames and a guard zone
    adn_options wrongSize;
    adn_options_init(&wrongSize);
    wrongSize.struct_size = 8;
    adn_options badMode;
    adn_options_init(&badMode);
    badMode.channel_mode = 5;
    // Shared by the cases that try to create a denoiser; it has to be null still after each
    // refusal.
    adn_denoiser* none = nullptr;
    struct Case {
        const char* what;
        int expected;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"null denoiser", ADN_ERR_INVALID_ARGUMENT,
         [&] { return adn_process_f32(nullptr, in.data(), out.data(), 32); }},
        {"null input", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_process_f32(d.get(), nullptr, out.data(), 32); }},
        {"null output", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_process_f32(d.get(), in.data(), nullptr, 32); }},
        {"huge length", ADN_ERR_INVALID_ARGUMENT,
         [&] { return adn_process_f32(d.get(), in.data(), out.data(), ADN_MAX_FRAMES_PER_CALL + 1); }},
        {"huge 16-bit length", ADN_ERR_INVALID_ARGUMENT,
         [&] {
             // The casts only supply pointers that are not null. The length is refused before a
             // sample is read, and a count of SIZE_MAX frames also has to be turned down before it
             // is multiplied by the channels, where it would wrap.
             return adn_process_s16(d.get(), reinterpret_cast<int16_t*>(in.data()),
                                    reinterpret_cast<int16_t*>(out.data()), SIZE_MAX);
         }},
        {"rate 0", ADN_ERR_UNSUPPORTED, [&] { return adn_denoiser_create(model.get(), 0, 1, nullptr, &none); }},
        {"rate 7999", ADN_ERR_UNSUPPORTED, [&] { return adn_denoiser_create(model.get(), 7999, 1, nullptr, &none); }},
        {"rate 192001", ADN_ERR_UNSUPPORTED,
         [&] { return adn_denoiser_create(model.get(), 192001, 1, nullptr, &none); }},
        {"0 channels", ADN_ERR_UNSUPPORTED, [&] { return adn_denoiser_create(model.get(), 48000, 0, nullptr, &none); }},
        {"9 channels", ADN_ERR_UNSUPPORTED, [&] { return adn_denoiser_create(model.get(), 48000, 9, nullptr, &none); }},
        {"no model", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_denoiser_create(nullptr, 48000, 1, nullptr, &none); }},
        {"options of another size", ADN_ERR_INVALID_ARGUMENT,
         [&] { return adn_denoiser_create(model.get(), 48000, 1, &wrongSize, &none); }},
        {"unknown channel mode", ADN_ERR_INVALID_ARGUMENT,
         [&] { return adn_denoiser_create(model.get(), 48000, 1, &badMode, &none); }},
        {"NaN floor", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_set_low_band_floor(d.get(), NAN); }},
        {"negative limit", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_set_attenuation_limit(d.get(), -3.0f); }},
        {"NaN limit", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_set_attenuation_limit(d.get(), NAN); }},
        {"reset of null", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_reset(nullptr); }},
        {"bypass of null", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_set_bypass(nullptr, 1); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_STRNE(adn_last_error(), "") << c.what;
        EXPECT_EQ(none, nullptr) << c.what;
        for (float v : out) ASSERT_EQ(v, 7.0f) << c.what;
    }
    // With zero frames the null buffers are allowed, though the same pointers with 32 frames were
    // refused above.
    EXPECT_EQ(adn_process_f32(d.get(), nullptr, nullptr, 0), ADN_OK);  // nothing to do
    EXPECT_EQ(adn_latency(nullptr), 0u);
    EXPECT_STREQ(adn_status_text(ADN_ERR_UNSUPPORTED), "unsupported sample rate or channel count");
    // Messages carry the numbers, on every C runtime.
    adn_process_f32(d.get(), in.data(), out.data(), ADN_MAX_FRAMES_PER_CALL + 1);
    // The limit is 2^28 frames, so one more is 268435457. The text is compared whole, to catch a
    // number formatted wrongly.
    EXPECT_STREQ(adn_last_error(), "268435457 frames in one call; at most 268435456");
    adn_denoiser_create(model.get(), 48000, 1, &wrongSize, &none);
    // Position 0 means the message begins with this text. The expected size that follows is left
    // out of the check because it changes when adn_options grows.
    EXPECT_EQ(std::string(adn_last_error()).find("options.struct_size is 8, expected "), 0u) << adn_last_error();
    // The guard zone past a real call's frames stays as it was.
    EXPECT_EQ(adn_process_f32(d.get(), in.data(), out.data(), 32), ADN_OK);
    // 32 stereo frames fill values 0 to 63, so the 16 values from 64 on must still hold the
    // marker.
    for (size_t i = 64; i < out.size(); ++i) EXPECT_EQ(out[i], 7.0f);
}

TEST(Stream, ModelsThatCannotBeLoadedSayWhy) {
    const std::filesystem::path folder =
        std::filesystem::path(testing::TempDir()) / ("adn_stream_models_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string dirPath = folder.string();
    // Points into dirPath, which therefore has to stay alive and unchanged while the cases run.
    const char* dir = dirPath.c_str();
    const std::string junkPath = (folder / "junk.tdnm").string();
    FILE* f = std::fopen(junkPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a model", f);
    // Closing writes the buffered text out, so the load below finds a file with contents and fails
    // on what it says, not on its being empty.
    std::fclose(f);
    const char junk[] = "this is not a model either";
    // Any value that is not null will do, and it is never followed. It makes the first failing
    // load prove that the library itself sets the handle to null.
    adn_model* m = reinterpret_cast<adn_model*>(&m);
    struct Case {
        const char* what;
        int expected;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"missing file", ADN_ERR_IO, [&] { return adn_model_load_file((std::string(dir) + "/none").c_str(), &m); }},
        {"a folder", ADN_ERR_IO, [&] { return adn_model_load_file(dir, &m); }},
        {"not a model", ADN_ERR_BAD_MODEL, [&] { return adn_model_load_file(junkPath.c_str(), &m); }},
        {"bytes that are not a model", ADN_ERR_BAD_MODEL, [&] { return adn_model_load_memory(junk, sizeof junk, &m); }},
        {"no bytes", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_model_load_memory(nullptr, 0, &m); }},
        {"null path", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_model_load_file(nullptr, &m); }},
        {"empty path", ADN_ERR_INVALID_ARGUMENT, [&] { return adn_model_load_file("", &m); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(m, nullptr) << c.what;
        EXPECT_STRNE(adn_last_error(), "") << c.what;
    }
    std::filesystem::remove_all(folder);
}

TEST(Stream, ResetReplaysTheStreamAndVersionIsTheProjects) {
    ModelPtr model = defaultModel();
    DenoiserPtr d = make(model.get(), 22050, 3);
    const std::vector<float> x = signal(11025, 22050, 3, 17);
    const std::vector<float> first = runFixed(d.get(), x, 3, 300);
    ASSERT_EQ(adn_reset(d.get()), ADN_OK);
    // The second pass starts from a reset instead of a new denoiser and has to match exactly, with
    // three channels and a rate that needs conversion, so leftover converter state in any channel
    // would show.
    EXPECT_EQ(runFixed(d.get(), x, 3, 300), first);
    EXPECT_STREQ(adn_version(), AUDIODENOISE_VERSION);
}

// SPDX-License-Identifier: BSD-3-Clause
// The engine's pipeline against a network library whose gains the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fake_tr.h"
#include "log_capture.h"
#include "tarvo.h"

namespace {

// The fixed seed gives the same samples on each run, so a failure can be repeated, and different
// seeds give channels that differ. The default amplitude leaves headroom below the 16-bit limit.
std::vector<int16_t> noiseSignal(size_t n, unsigned seed, int amplitude = 12000) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-amplitude, amplitude);
    std::vector<int16_t> x(n);
    for (int16_t& v : x) v = static_cast<int16_t>(dist(rng));
    return x;
}

// Interleaves channel 0 and a different channel 1.
std::vector<int16_t> stereo(const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
    // The length follows left; right is indexed without a check and must hold at least as many
    // samples.
    std::vector<int16_t> out(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    return out;
}

// Gives each test a new engine on the fake network library. The fake is driven through free
// functions, so its settings would outlast an engine; SetUp therefore resets it before the engine
// is built and initialised. A failed initNet is fatal there, and the test body is then skipped.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        fakeTr_reset();
        engine.reset(new NetObject());
        ASSERT_EQ(engine->initNet("model.bin"), 0);
    }
    void TearDown() override { engine.reset(); }

    // Runs signal through the engine in blocks of blockSamples per channel.
    std::vector<int16_t> run(const std::vector<int16_t>& signal, int32_t rate, int32_t channels, int32_t blockSamples) {
        std::vector<int16_t> out(signal.size(), 0);
        // A step counts samples over all channels, as applyDenoise expects its length: 441 per
        // channel in stereo is 882. A remainder shorter than a step is not processed and stays 0
        // in the result, so callers pass whole blocks.
        const size_t step = static_cast<size_t>(blockSamples) * channels;
        for (size_t at = 0; at + step <= signal.size(); at += step) {
            EXPECT_EQ(
                engine->applyDenoise(signal.data() + at, static_cast<int64_t>(step), out.data() + at, rate, channels),
                0);
        }
        return out;
    }

    std::unique_ptr<NetObject> engine;
};

}  // namespace

TEST_F(Engine, UnitGainsDelayTheInputByThreeHops) {
    const std::vector<int16_t> x = noiseSignal(160 * 30, 1);
    const std::vector<int16_t> y = run(x, 16000, 1, 160);
    EXPECT_EQ(engine->getInResampler(), nullptr);
    for (size_t t = 0; t < 480; ++t) ASSERT_EQ(y[t], 0) << t;  // start-up of the zero history
    int worst = 0;
    for (size_t t = 480; t < y.size(); ++t) {
        // Full scale is 32768 on the way in and 32767 on the way out, and the cast truncates:
        // 12000 becomes 11999.63 and then 11999. The tolerance of 1 covers float rounding that
        // carries a value across an integer.
        int expected = static_cast<int>(x[t - 480] * 32767.0 / 32768.0);
        worst = std::max(worst, std::abs(y[t] - expected));
    }
    EXPECT_LE(worst, 1);
}

TEST_F(Engine, FeaturesArePowerSumsOfTheNewestFrame) {
    const std::vector<int16_t> x = noiseSignal(160 * 8, 2);
    // Eight hops are one more than the seven frames the features hold, so the start of the stream
    // has moved out of the window.
    run(x, 16000, 1, 160);
    float features[TR_INPUT_COUNT];
    fakeTr_lastFeatures(features);
    // 7 frames of 48, oldest first; a full-band noise puts energy in every band.
    for (int b = 0; b < 48; ++b) {
        // Rows 6 and 5 are the two newest frames, starting at index 288 and 240.
        EXPECT_GT(features[6 * 48 + b], 0.0f) << b;
        EXPECT_GT(features[5 * 48 + b], 0.0f) << b;
    }
}

TEST_F(Engine, StereoAt44kDenoisesTheLeftChannelOntoBoth) {
    const std::vector<int16_t> left = noiseSignal(441 * 12, 3);
    const std::vector<int16_t> a = stereo(left, noiseSignal(441 * 12, 4));
    // a and b share the left channel and differ only in the right, so equal outputs below mean
    // that the right one has no influence.
    const std::vector<int16_t> b = stereo(left, std::vector<int16_t>(441 * 12, 0));

    EXPECT_EQ(engine->getInResampler(), nullptr);
    std::vector<int16_t> first(882);
    // At 44.1 kHz the first block makes both converters; they are null until then.
    ASSERT_EQ(engine->applyDenoise(a.data(), 882, first.data(), 44100, 2), 0);
    EXPECT_NE(engine->getInResampler(), nullptr);
    EXPECT_NE(engine->getOutResampler(), nullptr);
    // The probe block above left history behind. Without this reset, run a would start from a
    // different state than run b.
    engine->resetDataBuffer();

    std::vector<int16_t> ya = run(a, 44100, 2, 441);
    engine->resetDataBuffer();
    std::vector<int16_t> yb = run(b, 44100, 2, 441);
    EXPECT_EQ(ya, yb);
    // Two all-zero outputs would also be equal, so at least one sample must differ from zero.
    bool nonzero = false;
    for (size_t i = 0; i < ya.size(); i += 2) {
        ASSERT_EQ(ya[i], ya[i + 1]) << i;
        nonzero = nonzero || ya[i] != 0;
    }
    EXPECT_TRUE(nonzero);
}

TEST_F(Engine, InPlaceEqualsSeparateBuffers) {
    const std::vector<int16_t> x = stereo(noiseSignal(480 * 10, 5), noiseSignal(480 * 10, 6));
    const std::vector<int16_t> separate = run(x, 48000, 2, 480);
    engine->resetDataBuffer();
    std::vector<int16_t> buffer = x;
    for (size_t at = 0; at < buffer.size(); at += 960) {
        // Input and output are the same memory, so a sample written before the engine has finished
        // reading the block would change the result. 960 is one 10 ms hop of 480 samples in two
        // channels.
        ASSERT_EQ(engine->applyDenoise(buffer.data() + at, 960, buffer.data() + at, 48000, 2), 0);
    }
    EXPECT_EQ(buffer, separate);
}

TEST_F(Engine, SilenceStaysExactlySilent) {
    // A gain other than 1 at a rate that needs converters takes the zeros through scaling and
    // resampling, and neither may add so much as one step of rounding noise.
    fakeTr_setUniformGain(0.3f);
    const std::vector<int16_t> y = run(std::vector<int16_t>(441 * 20, 0), 44100, 1, 441);
    for (int16_t v : y) ASSERT_EQ(v, 0);
}

TEST_F(Engine, ResetReplaysBitIdentically) {
    fakeTr_setUniformGain(0.5f);
    const std::vector<int16_t> x = noiseSignal(320 * 15, 7);
    const std::vector<int16_t> first = run(x, 32000, 1, 320);
    // Whatever history survived the reset, in the converters, the overlap or the network's input
    // frames, would show up as a difference in the second run.
    engine->resetDataBuffer();
    EXPECT_EQ(run(x, 32000, 1, 320), first);
}

TEST_F(Engine, LongerBlocksAreProcessedAsConsecutiveHops) {
    const std::vector<int16_t> x = stereo(noiseSignal(441 * 16, 8), noiseSignal(441 * 16, 9));
    const std::vector<int16_t> tenMs = run(x, 44100, 2, 441);
    // Both sizes divide the 16 hops of the signal, so run() leaves no remainder that would differ
    // from the 10 ms result.
    for (int32_t hops : {2, 4}) {
        engine->resetDataBuffer();
        EXPECT_EQ(run(x, 44100, 2, 441 * hops), tenMs) << hops;
    }
}

TEST_F(Engine, NetworkFailureLeavesTheBufferAsPassed) {
    LogCapture capture;
    // Four good hops first: with a delay of three, the engine now has non-zero output pending, and
    // a write before the failure is noticed would be visible in the buffer.
    run(noiseSignal(160 * 4, 10), 16000, 1, 160);
    fakeTr_setApplyResult(5);
    // 640 samples are four hops in one call, so the whole block must be kept, not just the hop
    // that failed.
    for (int32_t samples : {160, 640}) {
        std::vector<int16_t> buffer = noiseSignal(static_cast<size_t>(samples), 11);
        const std::vector<int16_t> before = buffer;
        EXPECT_EQ(engine->applyDenoise(buffer.data(), samples, buffer.data(), 16000, 1), 3);
        EXPECT_EQ(buffer, before);
    }
    EXPECT_EQ(capture.bodies().back(), "apply tarvo net failure.");
}

TEST_F(Engine, RefusedBlocksLeaveTheOutputUntouched) {
    struct Case {
        int64_t length;
        int32_t rate;
        int32_t channels;
    };
    // Lengths count samples over all channels. 44125 Hz has 441.25 samples in 10 ms, so a length
    // of 441 fits only if the division is truncated, and the rate itself must be refused. In
    // stereo, 441 at 44.1 kHz is half a hop and 480 at 16 kHz is one and a half, though both would
    // be whole hops in mono.
    const Case cases[] = {
        {160, 16000, 0},      {160, 16000, 3},   {160, 16000, -1}, {160, 0, 1},     {160, -16000, 1},
        {441, 44100 + 25, 1}, {441, 1000000, 1}, {-160, 16000, 1}, {0, 16000, 1},   {159, 16000, 1},
        {161, 16000, 1},      {881, 44100, 2},   {441, 44100, 2},  {480, 16000, 2},
    };
    LogCapture capture;
    std::vector<int16_t> in = noiseSignal(2000, 12), out(2000, 77);
    for (const Case& c : cases) {
        // Cleared for each case, so that exactly one message per refusal can be required.
        capture.clear();
        EXPECT_EQ(engine->applyDenoise(in.data(), c.length, out.data(), c.rate, c.channels), 3)
            << c.length << " " << c.rate << " " << c.channels;
        ASSERT_EQ(capture.bodies().size(), 1u);
        EXPECT_EQ(capture.bodies()[0].rfind("block refused: ", 0), 0u) << capture.bodies()[0];
    }
    for (int16_t v : out) ASSERT_EQ(v, 77);
    // The refusal has to come before the network runs, or its state would advance on a block that
    // was never accepted.
    EXPECT_EQ(fakeTr_calls().apply, 0);
}

TEST_F(Engine, RefusedLengthIsPrintedAsSixtyFourBits) {
    LogCapture capture;
    std::vector<int16_t> in(10), out(10);
    // 2^40 + 1 is 1099511627777, whose low 32 bits are just 1, so a narrowed value would print as
    // 1. It is odd and hence no multiple of 160. The buffers hold ten samples, so the length must
    // be refused before any are touched.
    engine->applyDenoise(in.data(), (int64_t(1) << 40) + 1, out.data(), 16000, 1);
    EXPECT_NE(capture.bodies().at(0).find("data len:1099511627777,"), std::string::npos) << capture.bodies()[0];
}

TEST(EngineConversion, SamplesAreLimitedAndTruncated) {
    struct Case {
        float x;
        int16_t pcm;
    };
    // Values beyond ±1 are limited to just inside the range and give ±32766, while exactly ±1
    // passes through to ±32767. Scaling is by 32767 and truncates towards zero: 0.5 gives 16383.5
    // and then 16383, and -0.5 gives -16383. NaN needs a case of its own, as converting it to an
    // integer is undefined.
    const Case cases[] = {{1.5f, 32766},   {1.0f, 32767},   {0.999999f, 32766},
                          {-1.0f, -32767}, {-1.5f, -32766}, {0.5f, 16383},
                          {-0.5f, -16383}, {0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case& c : cases) EXPECT_EQ(pipeline::toPcm16(c.x), c.pcm) << c.x;
}

TEST_F(Engine, GainsAboveOneSaturateAtTheLimit) {
    fakeTr_setUniformGain(8.0f);
    std::vector<int16_t> x(160 * 10);
    // A square wave of 200 Hz; eight times 30000 lies far outside 16 bits, so both limits are
    // reached. An unlimited cast could wrap to the opposite sign.
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 40) % 2 ? 30000 : -30000;
    const std::vector<int16_t> y = run(x, 16000, 1, 160);
    EXPECT_EQ(*std::max_element(y.begin(), y.end()), 32766);
    EXPECT_EQ(*std::min_element(y.begin(), y.end()), -32766);
}

TEST_F(Engine, MaskCurveFallsToZeroAt3kHz) {
    struct Case {
        float maskValue;
        float at0, at96, at192;
    };
    // The curve starts at 1 - maskValue, clamped to 0..1, and falls in a straight line to 0 at
    // entry 192, which is 3000 Hz at 15.625 Hz per bin. For 0.95 that is 0.05 at entry 0 and half
    // of it, 0.025, at entry 96; -0.2 would start at 1.2 and is clamped to 1.
    const Case cases[] = {{0.95f, 0.05f, 0.025f, 0.0f}, {1.5f, 0.0f, 0.0f, 0.0f}, {-0.2f, 1.0f, 0.5f, 0.0f}};
    for (const Case& c : cases) {
        engine->set_mask_ratio(c.maskValue);
        const std::vector<float>& curve = engine->getMaskRatioCurve();
        // Three entries more than the 513 bins; the loop below requires the extra ones to be 0 as
        // well.
        ASSERT_EQ(curve.size(), 516u);
        EXPECT_NEAR(curve[0], c.at0, 1e-6f) << c.maskValue;
        EXPECT_NEAR(curve[96], c.at96, 1e-6f) << c.maskValue;
        EXPECT_EQ(curve[192], c.at192) << c.maskValue;
        for (size_t k = 193; k < curve.size(); ++k) ASSERT_EQ(curve[k], 0.0f) << k;
    }
    EXPECT_FLOAT_EQ(engine->getMaskValue(), 0.0f);  // the last value, clamped
}

TEST_F(Engine, MaskRatioIsLoggedOnlyWhenItChanges) {
    LogCapture capture;
    EXPECT_FLOAT_EQ(engine->getMaskValue(), 0.95f);
    // 1 - 0.95 in single precision is not bit-equal to the initial 0.05.
    engine->set_mask_ratio(0.95f);
    // The same argument yields the same bits as the stored ratio, so no second message appears.
    engine->set_mask_ratio(0.95f);
    // NaN compares unequal to everything, itself included, so a plain test for change would accept
    // and log it; it must leave both log and curve alone.
    engine->set_mask_ratio(std::numeric_limits<float>::quiet_NaN());
    const std::vector<std::string> bodies = capture.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], "set_mask_ratio, 0.050000");
    EXPECT_NEAR(engine->getMaskRatioCurve()[0], 0.05f, 1e-6f);
}

TEST_F(Engine, MaskFloorPassesLowBinsWhateverTheNetworkSays) {
    // Mask value 0: bin 0 keeps gain 1 even when the network answers 0, so a 100 Hz
    // tone survives while a 5 kHz tone is removed.
    fakeTr_setUniformGain(0.0f);
    engine->set_mask_ratio(0.0f);
    auto energyAfter = [&](double hz) {
        // Clears the tail of the previous tone, which would otherwise count towards this one's
        // energy.
        engine->resetDataBuffer();
        std::vector<int16_t> x(160 * 20);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
        std::vector<int16_t> y = run(x, 16000, 1, 160);
        double e = 0;
        // The first ten hops are left out, so neither the three-hop delay nor the onset of the
        // tone enters the mean.
        for (size_t i = 1600; i < y.size(); ++i) e += double(y[i]) * y[i];
        return e / static_cast<double>(y.size() - 1600);
    };
    // 31.25 Hz is bin 2, where the floor is 1 - 2/192, about 0.99. The sine's mean square is 5e7
    // at the input, so the bound leaves ample room. 5 kHz is bin 320, beyond the end of the curve,
    // and only the network's gain of 0 applies.
    EXPECT_GT(energyAfter(31.25), 1e6);
    EXPECT_LT(energyAfter(5000.0), 1.0);
}

TEST_F(Engine, SwitchingRatesKeepsTheSameConverters) {
    const std::vector<int16_t> x44 = noiseSignal(441 * 2, 13), x16 = noiseSignal(160 * 2, 14);
    run(x44, 44100, 1, 441);
    const SpeexResamplerState* in = engine->getInResampler();
    const SpeexResamplerState* out = engine->getOutResampler();
    // 16 kHz needs no conversion, yet the converters must outlast these blocks, or each change of
    // rate would allocate again.
    run(x16, 16000, 1, 160);
    run(x44, 44100, 1, 441);
    EXPECT_EQ(engine->getInResampler(), in);
    EXPECT_EQ(engine->getOutResampler(), out);
    // A reset clears them but keeps them, so the next block allocates nothing.
    engine->resetDataBuffer();
    EXPECT_EQ(engine->getInResampler(), in);
    EXPECT_EQ(engine->getOutResampler(), out);
}

TEST_F(Engine, SwitchStoresTheValueAndResetsTheStream) {
    LogCapture capture;
    // Taken as a baseline, so that only the resets made by the two switches are counted.
    const int32_t resetsBefore = fakeTr_calls().reset;
    EXPECT_EQ(engine->audioDenoiseSwitch(2), 0);
    // The value is stored as given, not reduced to 0 or 1.
    EXPECT_EQ(engine->getDenoiseSwitch(), 2);
    EXPECT_EQ(engine->audioDenoiseSwitch(1), 0);
    EXPECT_EQ(engine->getDenoiseSwitch(), 1);
    EXPECT_EQ(fakeTr_calls().reset, resetsBefore + 2);
    const std::vector<std::string> expected = {
        "audioDenoiseSwitch start,denoiseSwitch :1, on_off:2",
        "reset data buffer",
        "release lstm state start",
        " lstm state reset done",
        "audioDenoiseSwitch end,denoiseSwitch :2, on_off:2",
    };
    std::vector<std::string> bodies = capture.bodies();
    // Five messages for each of the two switches. The first line expected above also pins the
    // initial value, 1.
    ASSERT_EQ(bodies.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(bodies.begin(), bodies.begin() + 5), expected);
}

TEST(EngineLifecycle, InitLogsPathAsTextAndHandleAsInteger) {
    fakeTr_reset();
    LogCapture capture;
    {
        NetObject engine;
        // With %s and %n in the path, using it as a format string would read or write through
        // arguments that don't exist; the log must show it character for character.
        EXPECT_EQ(engine.initNet("/models/%s%n.bin"), 0);
        EXPECT_TRUE(engine.hasNetwork());
    }
    std::vector<std::string> bodies = capture.bodies();
    // The engine's destructor has logged as well by now, so only a minimum is required; it must be
    // fatal because the lines below index the messages.
    ASSERT_GE(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], "/models/%s%n.bin");
    EXPECT_EQ(bodies[1].rfind("audioDenoiseHandle:", 0), 0u);
    // 19 is the length of the prefix "audioDenoiseHandle:". stoll throws if no number follows.
    EXPECT_GT(std::stoll(bodies[1].substr(19)), 0);
    EXPECT_EQ(bodies[2], "init net successfully");
}

TEST(EngineLifecycle, WithoutNetworkBlocksFailAndTheLibraryNeverSeesANullHandle) {
    fakeTr_reset();
    fakeTr_setCreateResult(2);
    LogCapture capture;
    {
        NetObject engine;
        // A failed initNet leaves an object that can still be called and destroyed, and the steps
        // below use it in that state.
        EXPECT_EQ(engine.initNet("missing.bin"), 1);
        EXPECT_FALSE(engine.hasNetwork());
        std::vector<int16_t> buffer = noiseSignal(160, 15);
        const std::vector<int16_t> before = buffer;
        EXPECT_EQ(engine.applyDenoise(buffer.data(), 160, buffer.data(), 16000, 1), 3);
        EXPECT_EQ(buffer, before);
        // Without a network this still logs its two messages, but the reset count below stays 0.
        engine.resetLstmState();
    }
    EXPECT_EQ(fakeTr_calls().apply, 0);
    EXPECT_EQ(fakeTr_calls().reset, 0);
    // Destruction still calls the library's destroy once, and the fake counts that call as one
    // with a null handle.
    EXPECT_EQ(fakeTr_calls().destroy, 1);
    EXPECT_EQ(fakeTr_calls().destroyOfNullHandle, 1);
    // The complete log in order: the failed start, the refused block, the state reset, then the
    // destructor releasing converters before the network. The converter messages appear although
    // no block ever made one.
    const std::vector<std::string> expected = {
        "missing.bin",
        "init net failure",
        "apply tarvo net failure.",
        "release lstm state start",
        " lstm state reset done",
        "release the resample start",
        "release the resample end",
        "release the tarvo start",
        "release the tarvo end",
        "release net object done",
    };
    EXPECT_EQ(capture.bodies(), expected);
}

TEST(EngineLifecycle, AddressTableNeedsAllFiveEntries) {
    LogCapture capture;
    int a, b, c, d, e;
    void* full[5] = {&a, &b, &c, &d, &e};
    // The gap is in the middle, so checking only the first or last entry would miss it. The
    // addresses of the local ints merely serve as non-null values.
    void* holed[5] = {&a, &b, nullptr, &d, &e};
    EXPECT_EQ(installTarvoAddresses(nullptr), 1);
    EXPECT_EQ(installTarvoAddresses(holed), 1);
    EXPECT_EQ(installTarvoAddresses(full), 0);
    const std::vector<std::string> expected = {"set function pointer is null", "set function pointer is null",
                                               "set function pointer ok"};
    EXPECT_EQ(capture.bodies(), expected);
}

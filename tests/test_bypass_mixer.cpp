// SPDX-License-Identifier: BSD-3-Clause
// BypassMixer: the input delayed by exactly the latency, the cross-fade's length and shape,
// and the band above 8 kHz completed from the delayed input.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bypass_mixer.h"

namespace {

using engine::BypassMixer;
using engine::MixSources;
constexpr size_t kChunk = engine::stream::kChunk;

// channels x kChunk planar buffers with the mixer's sources pointing into them.
struct Step {
    // The pointers in src refer to this object's own vectors, so a copied Step would still point
    // into the original's buffers. Without upper, the gain pointers stay null and the tests expect
    // no upper band added.
    Step(uint32_t channels, bool upper) : input(channels * kChunk), wet(channels * kChunk), gain(channels * kChunk) {
        src.input = input.data();
        src.inputStride = kChunk;
        for (uint32_t c = 0; c < channels; ++c) {
            src.wet[c] = wet.data() + c * kChunk;
            src.upperGain[c] = upper ? gain.data() + c * kChunk : nullptr;
        }
    }
    std::vector<float> input, wet, gain;
    MixSources src;
};

// Quarter steps keep channels apart and are exact in float at these sizes, so the delay test can
// compare with ASSERT_EQ: frame 40 of channel 2 is 40.5.
float inputAt(size_t frame, uint32_t c) { return static_cast<float>(frame) + 0.25f * static_cast<float>(c); }

TEST(BypassMixer, BypassedOutputIsTheInputDelayedByTheLatency) {
    const uint32_t C = 3;
    const size_t L = 37;  // the line wraps inside most steps below
    BypassMixer mixer(48000, C, L);
    mixer.setBypass(true);
    // Follows setBypass because the loop expects dry output from the very first frame, with no
    // fade out of the -1000 wet signal.
    mixer.clear();
    Step step(C, false);
    size_t at = 0;
    for (size_t n : {1, 36, 2, 255, 256, 40, 7}) {
        for (size_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < C; ++c) {
                step.input[c * kChunk + i] = inputAt(at + i, c);
                step.wet[c * kChunk + i] = -1000.0f;  // never shown while bypassed
            }
        std::vector<float> out(n * C);
        mixer.write(step.src, out.data(), n);
        for (size_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < C; ++c) {
                const size_t frame = at + i;
                // The first 37 frames are the silence of an empty delay line; frame 37 then shows
                // input frame 0, which is 0.25 on channel 1.
                ASSERT_EQ(out[i * C + c], frame < L ? 0.0f : inputAt(frame - L, c)) << "frame " << frame;
            }
        at += n;
    }
}

TEST(BypassMixer, CrossFadeTakesFiveMillisecondsEachWay) {
    const uint32_t rate = 16000;  // 80 frames of fade
    BypassMixer mixer(rate, 1, 10);
    mixer.clear();
    Step step(1, false);
    // The input stays zero, so each output sample equals the weight given to the wet signal.
    std::fill(step.wet.begin(), step.wet.end(), 1.0f);  // denoised 1, dry 0
    std::vector<float> out(200);
    mixer.setBypass(true);
    mixer.write(step.src, out.data(), 200);
    for (size_t i = 0; i < 200; ++i) {
        // The fade moves on before the first sample: frame 0 is 79/80, frame 78 is 1/80 and frame
        // 79 reaches 0.
        const float expected = i < 79 ? 1.0f - static_cast<float>(i + 1) / 80.0f : 0.0f;
        ASSERT_NEAR(out[i], expected, 1e-5f) << "frame " << i;
    }
    mixer.setBypass(false);
    // The earlier fade has ended, so this one climbs from 0: frame 39 has taken 40 of 80 steps,
    // and frame 99 is past the end, hence exactly 1.
    mixer.write(step.src, out.data(), 100);
    EXPECT_NEAR(out[0], 1.0f / 80.0f, 1e-5f);
    EXPECT_NEAR(out[39], 0.5f, 1e-5f);
    EXPECT_EQ(out[99], 1.0f);
}

TEST(BypassMixer, UpperBandIsTheGainTimesTheDelayedInput) {
    const uint32_t C = 2;
    const size_t L = 5;
    for (bool fromFirst : {false, true}) {
        BypassMixer mixer(48000, C, L);
        mixer.clear();
        Step step(C, true);
        step.src.fromFirst = fromFirst;
        const size_t n = 20;
        for (size_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < C; ++c) {
                step.input[c * kChunk + i] = inputAt(i, c);
                step.wet[c * kChunk + i] = 0.5f;
                step.gain[c * kChunk + i] = 0.125f * static_cast<float>(c + 1);
            }
        std::vector<float> out(n * C);
        mixer.write(step.src, out.data(), n);
        for (size_t i = L; i < n; ++i)
            for (uint32_t c = 0; c < C; ++c) {
                // For frame 7 of channel 1, dry is 2.25, or 2 from the first channel, giving
                // 1.0625 or 1.0.
                const float dry = inputAt(i - L, fromFirst ? 0 : c);
                EXPECT_FLOAT_EQ(out[i * C + c], 0.5f + 0.125f * static_cast<float>(c + 1) * dry)
                    << "frame " << i << " channel " << c << (fromFirst ? ", first channel's input" : "");
            }
    }
}

TEST(BypassMixer, SixteenBitOutputRoundsAndSaturates) {
    BypassMixer mixer(16000, 1, 1);
    mixer.clear();
    Step step(1, false);
    const std::vector<float> wet = {1.5f, -2.0f, 0.5f / 32768.0f, -1.5f / 32768.0f, 0.25f, -1.0f};
    // Halves go to the even neighbour: 0.5 becomes 0 and -1.5 becomes -2. Only 1.5 and -2.0
    // saturate, as -1.0 fits exactly.
    const std::vector<int16_t> expected = {32767, -32768, 0, -2, 8192, -32768};
    std::copy(wet.begin(), wet.end(), step.wet.begin());
    std::vector<int16_t> out(wet.size());
    mixer.write(step.src, out.data(), out.size());
    EXPECT_EQ(out, expected);
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ExtractSTFT.h"
#include "dsp_constants.h"

namespace {

// Checks a short-time Fourier transform in both directions at the engine's sizes: its window and
// normalisation tables, frame counts, refusal of missing arrays, spectra of known signals and
// reconstruction. Every test builds its own ExtractSTFT, so no state passes between tests. In the
// round trips, analyze fills interleaved real and imaginary floats together with a SpecDims, and
// synthesize takes both back and reports the number of samples. The last test joins the pieces
// into a streaming overlap-add. A frame here is 513 bins of two floats, 1026 in all.
constexpr int32_t kFrameFloats = dsp::kFftSize + 2;

ExtractSTFT makeEngineStft() { return ExtractSTFT(dsp::kFftSize, dsp::kWindowLength, dsp::kHopSize, dsp::kSampleRate); }

std::vector<float> randomSignal(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

}  // namespace

TEST(ExtractSTFT, EngineSizesWindowAndNormalisation) {
    ExtractSTFT stft = makeEngineStft();
    EXPECT_EQ(stft.getBinCount(), 513);
    EXPECT_EQ(stft.getHopSize(), 160);
    EXPECT_EQ(stft.getSampleRate(), 16000);
    // The 640-sample window sits in the middle of the 1024-point transform: (1024 - 640) / 2 =
    // 192.
    EXPECT_EQ(stft.getPadOffset(), 192);
    EXPECT_EQ(stft.getWorkAreaSize(), 35);
    const float* w = stft.getWindow();
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[160], 0.5f);
    EXPECT_FLOAT_EQ(w[320], 1.0f);
    // The window is periodic, so the mirror of w[i] is w[640 - i]; starting at 1 keeps the index
    // inside the table.
    for (int i = 1; i < 320; ++i) EXPECT_FLOAT_EQ(w[i], w[640 - i]) << i;
    // At hop 160 four squared windows overlap on each sample. For i = 0 they are 0, 0.5, 1 and 0.5
    // squared, which add up to 1.5.
    for (int i = 0; i < 640; ++i) EXPECT_NEAR(stft.getWindowNorm()[i], 1.5f, 2e-7f) << i;
}

TEST(ExtractSTFT, OverlapTwoNormalisationFollowsSquaredCosine) {
    ExtractSTFT stft(1024, 640, 320, 16000);
    for (int i = 0; i < 640; i += 37) {
        double c = std::cos(2.0 * M_PI * i / 640);
        // With hop 320 two windows overlap, (1 - c) / 2 and (1 + c) / 2, whose squares add up to
        // (1 + c * c) / 2. The sum now depends on i, so a constant normalisation would fail here.
        EXPECT_NEAR(stft.getWindowNorm()[i], 0.5 * (1.0 + c * c), 1e-6) << i;
    }
}

TEST(ExtractSTFT, FrameCountDropsTrailingPartialFrames) {
    struct Case {
        int64_t samples;
        int32_t frames;
    };
    // From 640 samples on, the count is 1 + (samples - 640) / 160, rounded down: 997 gives 1 + 357
    // / 160 = 3.
    const Case cases[] = {{0, 0}, {639, 0}, {640, 1}, {799, 1}, {800, 2}, {997, 3}};
    ExtractSTFT stft = makeEngineStft();
    std::vector<float> x(1000, 0.25f);
    std::vector<float> spectra(4 * kFrameFloats, -7.0f);
    for (const Case& c : cases) {
        // Starting from -1 shows that both fields are written even when there are no frames.
        SpecDims dims{-1, -1};
        ASSERT_EQ(stft.analyze(x.data(), c.samples, spectra.data(), &dims, 0), 0);
        EXPECT_EQ(dims.frameCount, c.frames) << c.samples;
        EXPECT_EQ(dims.frameSize, kFrameFloats) << c.samples;
    }
}

TEST(ExtractSTFT, MissingArraysAreRefusedWithoutWriting) {
    ExtractSTFT stft = makeEngineStft();
    std::vector<float> x(640, 1.0f), spectra(kFrameFloats), out(640);
    SpecDims dims{5, 6};
    int64_t length = -1;
    EXPECT_EQ(stft.analyze(nullptr, 640, spectra.data(), &dims, 0), 1);
    EXPECT_EQ(stft.analyze(x.data(), 640, nullptr, &dims, 0), 1);
    EXPECT_EQ(dims.frameCount, 5);
    EXPECT_EQ(dims.frameSize, 6);
    SpecDims one{1, kFrameFloats};
    EXPECT_EQ(stft.synthesize(nullptr, &one, out.data(), &length), 1);
    EXPECT_EQ(stft.synthesize(spectra.data(), &one, nullptr, &length), 1);
    EXPECT_EQ(stft.synthesize(spectra.data(), &one, out.data(), nullptr), 1);
    EXPECT_EQ(length, -1);
}

TEST(ExtractSTFT, AllOnesFrameIsEvenAboutTheTransformCentre) {
    ExtractSTFT stft = makeEngineStft();
    std::vector<float> x(640, 1.0f), f(kFrameFloats, -1.0f);
    SpecDims dims{};
    ASSERT_EQ(stft.analyze(x.data(), 640, f.data(), &dims, 0), 0);
    // Bin 0 is the plain sum of the window, 640 * 0.5 = 320.
    EXPECT_NEAR(f[0], 320.0f, 1e-3f);
    EXPECT_NEAR(f[1], 0.0f, 1e-3f);
    EXPECT_EQ(f[1024], 0.0f);
    EXPECT_EQ(f[1025], 0.0f);
    EXPECT_NEAR(f[2], -247.09f, 0.01f);
    // The window's centre lands on 192 + 320 = 512, half the transform, and a real signal even
    // about that point has no imaginary part.
    for (int k = 1; k < 512; ++k) EXPECT_NEAR(f[2 * k + 1], 0.0f, 2e-3f) << k;
    // The frame's centre sits at N/2, so the window's main lobe alternates in sign.
    EXPECT_GT(f[4], 0.0f);
    // Half a transform of delay multiplies bin k by (-1)^k. The main lobe reaches 2 * 1024 / 640 =
    // 3.2 bins, so bins 1, 2 and 3 come out negative, positive, negative.
    EXPECT_LT(f[6], 0.0f);
}

TEST(ExtractSTFT, PreEmphasisFiltersBeforeTheWindow) {
    ExtractSTFT stft = makeEngineStft();
    std::vector<float> x = randomSignal(640, 3);
    std::vector<float> filtered(640);
    // The reference filter takes the sample before the first as zero.
    for (int i = 0; i < 640; ++i) filtered[i] = x[i] - 0.97f * (i > 0 ? x[i - 1] : 0.0f);
    std::vector<float> a(kFrameFloats), b(kFrameFloats);
    SpecDims dims{};
    stft.analyze(x.data(), 640, a.data(), &dims, 1);
    stft.analyze(filtered.data(), 640, b.data(), &dims, 0);
    for (int i = 0; i < kFrameFloats; ++i) EXPECT_NEAR(a[i], b[i], 1e-4f) << i;
}

TEST(ExtractSTFT, SynthesisOfNoFramesGivesTheTailLengthOfZeros) {
    ExtractSTFT stft = makeEngineStft();
    std::vector<float> spectra(kFrameFloats), out(640, 9.0f);
    SpecDims dims{0, kFrameFloats};
    int64_t length = 0;
    ASSERT_EQ(stft.synthesize(spectra.data(), &dims, out.data(), &length), 0);
    // The length is frames * 160 + 480, so no frames still leave the 480 samples by which a window
    // outlasts its hop.
    EXPECT_EQ(length, 480);
    for (int i = 0; i < 480; ++i) EXPECT_EQ(out[i], 0.0f);
    EXPECT_EQ(out[480], 9.0f);
}

TEST(ExtractSTFT, OneFrameComesBackWindowedTwiceAndNormalised) {
    ExtractSTFT stft = makeEngineStft();
    std::vector<float> x = randomSignal(640, 7);
    std::vector<float> f(kFrameFloats), y(640);
    SpecDims dims{};
    ASSERT_EQ(stft.analyze(x.data(), 640, f.data(), &dims, 0), 0);
    int64_t length = 0;
    ASSERT_EQ(stft.synthesize(f.data(), &dims, y.data(), &length), 0);
    ASSERT_EQ(length, 640);
    const float* w = stft.getWindow();
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_NEAR(y[320], x[320] / 1.5f, 1e-6f);
    // The window is applied once in each direction, and the division by 1.5 stays even though a
    // lone frame has no neighbours to complete the sum.
    for (int i = 0; i < 640; ++i) EXPECT_NEAR(y[i], x[i] * w[i] * w[i] / 1.5f, 2e-6f) << i;
}

// The engine's loop: analyse the last four hops, synthesise, overlap-add with the carried
// tail; after the start-up the output is the input delayed by three hops.
TEST(ExtractSTFT, HopByHopOverlapAddRestoresTheInput) {
    ExtractSTFT stft = makeEngineStft();
    const int hops = 40;
    std::vector<float> x = randomSignal(static_cast<size_t>(hops) * 160, 11);
    std::vector<float> history(640, 0.0f), tail(480, 0.0f), frame(kFrameFloats), synth(640);
    double worst = 0.0;
    for (int h = 0; h < hops; ++h) {
        // The oldest hop drops out at the front, which makes room for the new one at 480.
        std::copy(history.begin() + 160, history.end(), history.begin());
        std::copy(x.begin() + h * 160, x.begin() + (h + 1) * 160, history.begin() + 480);
        SpecDims dims{};
        stft.analyze(history.data(), 640, frame.data(), &dims, 0);
        int64_t length = 0;
        stft.synthesize(frame.data(), &dims, synth.data(), &length);
        // The tail must be added before the next line saves the new one, because it carries the
        // partial sums of earlier frames forward.
        for (int i = 0; i < 480; ++i) synth[i] += tail[i];
        std::copy(synth.begin() + 160, synth.end(), tail.begin());
        // The first 160 samples are now complete. At hop 3 the history starts with input hop 0,
        // which has been through all four window positions.
        if (h >= 3) {
            for (int i = 0; i < 160; ++i) worst = std::max(worst, double(std::fabs(synth[i] - x[(h - 3) * 160 + i])));
        }
    }
    EXPECT_LT(worst, 2e-6);
}

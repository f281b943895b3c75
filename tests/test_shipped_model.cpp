// SPDX-License-Identifier: BSD-3-Clause
// The shipped model (models/default.tdnm) through the shipped library, on a synthetic
// recording: a second and a half of steady noise alone, then a speech-like signal in the same
// noise. A trained model must take the noise down by a clear margin and leave most of the
// speech-like signal standing; a damaged file, a pass-through or an untrained network must not
// pass. AUDIODENOISE_SHIPPED_MODEL names the file (the test's argument --model=FILE overrides
// it, for trying a candidate).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio_denoise.h"

#ifndef AUDIODENOISE_SHIPPED_MODEL
#error "AUDIODENOISE_SHIPPED_MODEL must be defined"
#endif

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = kRate / 100;     // 10 ms
constexpr int kLatency = 480;           // the engine's delay at 16 kHz
constexpr int kLeadIn = kRate * 3 / 2;  // noise alone
constexpr int kSpeech = kRate * 3;      // speech-like signal in the noise
constexpr int kTotal = kLeadIn + kSpeech + kLatency + kBlock;
constexpr double kPi = 3.14159265358979323846;

// What the test holds the model to. Today's default model (v12) takes the steady noise down by
// about 23 dB (v11 26 dB), keeps the speech-like part within about 1 dB and lifts its SNR from
// 5 to about 12 dB; the thresholds leave room for a retrained model and still fail an untrained
// network (about 5 dB, with 6 dB of the speech-like part lost) and a pass-through (0 dB on the
// first and the last).
constexpr double kMinNoiseReductionDb = 10.0;
constexpr double kMaxSpeechLossDb = 3.0;
constexpr double kMinSpeechToResidualGainDb = 4.0;

std::string g_model = AUDIODENOISE_SHIPPED_MODEL;

// Voiced syllables about four a second: harmonics of a gliding 110-190 Hz pitch shaped by
// three moving formants, with short pauses, at about -26 dBFS while voiced.
std::vector<double> speechLike(int n) {
    std::vector<double> x(n, 0.0);
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double f0 = 150.0 + 30.0 * std::sin(2 * kPi * 0.7 * t) + 10.0 * std::sin(2 * kPi * 3.1 * t);
        phase += 2 * kPi * f0 / kRate;
        const double formants[3] = {650.0 + 250.0 * std::sin(2 * kPi * 1.3 * t),
                                    1500.0 + 400.0 * std::sin(2 * kPi * 0.9 * t + 1.0), 2600.0};
        double v = 0.0;
        for (int k = 1; k * f0 < 7000.0; ++k) {
            double a = 0.0;
            for (double f : formants) a += 1.0 / (1.0 + std::pow((k * f0 - f) / 150.0, 2));
            v += a / std::sqrt(static_cast<double>(k)) * std::sin(k * phase);
        }
        const double syllable = std::pow(std::max(0.0, std::sin(2 * kPi * 4.0 * t + 0.3)), 1.5);
        const double pause = std::sin(2 * kPi * 0.45 * t) > -0.85 ? 1.0 : 0.0;
        x[i] = 0.05 * v * syllable * pause;
    }
    return x;
}

// Steady pink-ish noise (white through a one-pole low-pass mixed with a little white),
// scaled to rms.
std::vector<double> steadyNoise(int n, double rms, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> x(n);
    double lp = 0.0, sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double w = white(rng);
        lp = 0.95 * lp + 0.05 * w;
        x[i] = 4.0 * lp + 0.3 * w;
        sum += x[i] * x[i];
    }
    const double scale = rms / std::sqrt(sum / n);
    for (double& v : x) v *= scale;
    return x;
}

double energy(const std::vector<double>& x, int from, int to) {
    double e = 1e-12;
    for (int i = from; i < to; ++i) e += x[i] * x[i];
    return e;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

void AUDIO_DENOISE_CALL quiet(const char*) {}

// The signal (full scale 1.0) through the simple interface at 16 kHz mono, 10 ms blocks,
// mask 0.95; the output moved back by the engine's latency. False when a call fails.
bool denoise(const std::vector<double>& in, std::vector<double>& out) {
    if (RegisterAudioDenoiseLogCallback(&quiet) != 0 || SetDenoiseThr(0.95f) != 0 ||
        AudioDenoiseStart(g_model.c_str()) != 0) {
        AudioDenoiseRelease();  // a failed start may leave an engine without a network
        return false;
    }
    std::vector<int16_t> pcm(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(in[i] * 32768.0, -32768.0, 32767.0)));
    }
    bool ok = true;
    for (size_t b = 0; ok && b + kBlock <= pcm.size(); b += kBlock) {
        ok = AudioDenoiseApply(pcm.data() + b, kRate, 1, 16, int64_t{kBlock} * 2) == 0;
    }
    ok = AudioDenoiseRelease() == 0 && ok;
    out.assign(in.size(), 0.0);
    for (size_t i = 0; i + kLatency < pcm.size(); ++i) out[i] = pcm[i + kLatency] / 32768.0;
    return ok;
}

TEST(ShippedModel, LowersSteadyNoiseAndKeepsSpeechLikeSignal) {
    std::vector<double> speech(kTotal, 0.0);
    const std::vector<double> talk = speechLike(kSpeech);
    std::copy(talk.begin(), talk.end(), speech.begin() + kLeadIn);
    // Noise 5 dB below the speech-like signal's level while it sounds.
    const double talkRms = std::sqrt(energy(talk, 0, kSpeech) / kSpeech);
    const std::vector<double> noise = steadyNoise(kTotal, talkRms * std::pow(10.0, -5.0 / 20), 7);
    std::vector<double> noisy(kTotal);
    for (int i = 0; i < kTotal; ++i) noisy[i] = speech[i] + noise[i];

    std::vector<double> fromNoisy, fromSpeech;
    ASSERT_TRUE(denoise(noisy, fromNoisy)) << "the library refused " << g_model;
    ASSERT_TRUE(denoise(speech, fromSpeech));

    // Noise alone, after half a second for the recurrent state to settle.
    const int settle = kRate / 2;
    const double noiseReduction = db(energy(noisy, settle, kLeadIn) / energy(fromNoisy, settle, kLeadIn));
    // The speech-like part in the noise: what is left of it, by projection of the output on
    // the clean signal, and how far above the rest of the output it stands.
    const int from = kLeadIn, to = kLeadIn + kSpeech;
    double cross = 0.0;
    for (int i = from; i < to; ++i) cross += fromNoisy[i] * speech[i];
    const double kept = cross / energy(speech, from, to);
    double residual = 1e-12;
    for (int i = from; i < to; ++i) residual += std::pow(fromNoisy[i] - kept * speech[i], 2);
    const double speechLoss = -db(kept * kept);
    const double inputSnr = db(energy(speech, from, to) / energy(noise, from, to));
    const double outputSnr = db(kept * kept * energy(speech, from, to) / residual);
    // The clean speech-like signal alone loses little.
    const double cleanLoss = db(energy(speech, from, to) / energy(fromSpeech, from, to));

    std::printf(
        "model %s: noise reduction %.1f dB; speech-like part kept at %.2f dB (clean alone %.2f dB), "
        "SNR %.1f -> %.1f dB\n",
        g_model.c_str(), noiseReduction, -speechLoss, -cleanLoss, inputSnr, outputSnr);
    EXPECT_GE(noiseReduction, kMinNoiseReductionDb);
    EXPECT_LE(speechLoss, kMaxSpeechLossDb);
    EXPECT_LE(cleanLoss, kMaxSpeechLossDb);
    EXPECT_GE(outputSnr - inputSnr, kMinSpeechToResidualGainDb);
}

TEST(ShippedModel, LoadsThroughTheNetworkInterface) {
    ASSERT_EQ(NET_RegisterAudioDenoiseLogCallback(&quiet), 0);
    NET_UnInit();  // no engine left by an earlier test: NET_Init would answer 0 for it
    ASSERT_EQ(NET_Init(g_model.c_str()), 0) << g_model;
    EXPECT_EQ(NET_UnInit(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--model=", 8) == 0) g_model = argv[i] + 8;
    }
    return RUN_ALL_TESTS();
}

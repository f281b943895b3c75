// SPDX-License-Identifier: BSD-3-Clause
// Cost of one 10 ms block through AudioDenoiseApply (the shipped library, the real
// network library and a real model) by what the block holds: silence, full-scale noise,
// a 1 kHz tone at -90 dBFS and speech. The four must cost about the same; a condition
// far above the others points at denormal arithmetic somewhere on the path.
//
// AUDIODENOISE_BENCH_MODEL overrides the model (default: the pass-through model, or
// models/default.tdnm when it exists).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_denoise.h"
#include "host_signals.h"

namespace {

void AUDIO_DENOISE_CALL quiet(const char*) {}

std::string modelPath() {
    if (const char* m = std::getenv("AUDIODENOISE_BENCH_MODEL")) return m;
    struct stat st {};
    const std::string trained = std::string(AUDIODENOISE_MODELS_DIR) + "/default.tdnm";
    if (stat(trained.c_str(), &st) == 0) return trained;
    return std::string(AUDIODENOISE_MODELS_DIR) + "/passthrough.tdnm";
}

enum Condition { kSilence, kFullScaleNoise, kFaintTone, kSpeech };

std::vector<int16_t> programme(Condition c, int rate, int channels) {
    using namespace hostsig;
    switch (c) {
    case kSilence: return std::vector<int16_t>(static_cast<size_t>(rate * 10 * channels), 0);
    case kFullScaleNoise: return toPcm(whiteNoise(rate, 10.0, 9), channels, 0.0);
    case kFaintTone: return toPcm(tone(1000.0, rate, 10.0), channels, -90.0);
    case kSpeech: break;
    }
    std::vector<float> talk = speech(AUDIODENOISE_DATA_DIR, speechFiles(), rate);
    if (talk.empty()) talk = tone(220.0, rate, 10.0);
    return toPcm(talk, channels, -3.0);
}

void BM_ApplyByCondition(benchmark::State& state) {
    const Condition condition = static_cast<Condition>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const int channels = static_cast<int>(state.range(2));
    const std::string model = modelPath();
    NET_RegisterAudioDenoiseLogCallback(&quiet);
    if (AudioDenoiseStart(model.c_str()) != 0) {
        state.SkipWithError("AudioDenoiseStart failed");
        return;
    }
    NET_RegisterAudioDenoiseLogCallback(&quiet);
    const std::vector<int16_t> source = programme(condition, rate, channels);
    const size_t blockSamples = static_cast<size_t>(rate / 100 * channels);
    const size_t blocks = source.size() / blockSamples;
    std::vector<int16_t> block(blockSamples);
    // Two seconds first, so that the histories hold the condition and not the start.
    size_t at = 0;
    for (int warm = 0; warm < 200; ++warm, at = (at + 1) % blocks) {
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at * blockSamples), blockSamples, block.begin());
        AudioDenoiseApply(block.data(), rate, channels, 16, static_cast<int64_t>(blockSamples * 2));
    }
    for (auto _ : state) {
        // The copy costs well under a microsecond, the same in every condition.
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at * blockSamples), blockSamples, block.begin());
        at = (at + 1) % blocks;
        if (AudioDenoiseApply(block.data(), rate, channels, 16, static_cast<int64_t>(blockSamples * 2)) != 0) {
            state.SkipWithError("AudioDenoiseApply failed");
            break;
        }
        benchmark::DoNotOptimize(block.data());
    }
    AudioDenoiseRelease();
    static const char* const kNames[] = {"silence", "full-scale noise", "1 kHz at -90 dBFS", "speech"};
    state.SetLabel(std::string(kNames[condition]) + ", " + model.substr(model.find_last_of('/') + 1));
}
BENCHMARK(BM_ApplyByCondition)
    ->ArgNames({"condition", "rate", "channels"})
    ->ArgsProduct({{kSilence, kFullScaleNoise, kFaintTone, kSpeech}, {44100}, {2}})
    ->ArgsProduct({{kSilence, kFullScaleNoise, kFaintTone, kSpeech}, {16000}, {1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

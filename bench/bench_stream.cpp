// SPDX-License-Identifier: BSD-3-Clause
// The streaming API against the simple interface in the same run, both with the default
// model (and full band against band-limited output): CPU seconds per audio second (counter "cpu_per_audio_s"), and the resident memory
// each extra denoiser of one shared model adds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "audio_denoise.h"
#include "audiodenoise_stream.h"

namespace {

std::vector<int16_t> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 4000.0);
    std::vector<int16_t> x(n);
    for (int16_t& v : x) v = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, dist(rng))));
    return x;
}

void perAudioSecond(benchmark::State& state, double framesPerIteration, double rate) {
    state.counters["cpu_per_audio_s"] = benchmark::Counter(
        framesPerIteration / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// AudioDenoiseApply on 10 ms blocks (channel 0 denoised onto both).
void BM_SimpleInterface(benchmark::State& state) {
    const int32_t rate = static_cast<int32_t>(state.range(0)), channels = static_cast<int32_t>(state.range(1));
    if (AudioDenoiseStart(AUDIODENOISE_DEFAULT_MODEL) != 0) {
        state.SkipWithError("the default model did not load");
        return;
    }
    std::vector<int16_t> x = noise(static_cast<size_t>(rate / 100 * channels), 1);
    for (auto _ : state) {
        AudioDenoiseApply(x.data(), rate, channels, 16, static_cast<int64_t>(x.size() * 2));
        benchmark::DoNotOptimize(x.data());
    }
    perAudioSecond(state, rate / 100, rate);
    AudioDenoiseRelease();
}
BENCHMARK(BM_SimpleInterface)->ArgsProduct({{16000, 48000, 44100}, {1, 2}});

// adn_process_s16 with blocks of `frames`; mode 1: the first channel onto both, as above.
void BM_Stream(benchmark::State& state) {
    const uint32_t rate = static_cast<uint32_t>(state.range(0)), channels = static_cast<uint32_t>(state.range(1));
    const size_t frames = state.range(2) == 0 ? rate / 100 : static_cast<size_t>(state.range(2));
    adn_model* model = nullptr;
    adn_denoiser* d = nullptr;
    adn_options o;
    adn_options_init(&o);
    o.channel_mode = static_cast<int32_t>(state.range(3));
    o.band_limited = static_cast<int32_t>(state.range(4));
    if (adn_model_load_default(&model) != ADN_OK || adn_denoiser_create(model, rate, channels, &o, &d) != ADN_OK) {
        state.SkipWithError(adn_last_error());
        return;
    }
    std::vector<int16_t> x = noise(frames * channels, 1);
    for (auto _ : state) {
        adn_process_s16(d, x.data(), x.data(), frames);
        benchmark::DoNotOptimize(x.data());
    }
    perAudioSecond(state, static_cast<double>(frames), rate);
    state.SetLabel(std::string(state.range(3) == 1 ? "first channel" : "each channel") + (state.range(4) == 1
                                                                                              ? ", band-limited"
                                                                                          : rate > 16000 ? ", full band"
                                                                                                         : ""));
    adn_denoiser_free(d);
    adn_model_free(model);
}
BENCHMARK(BM_Stream)
    ->ArgsProduct({{16000, 48000, 44100}, {1, 2}, {0, 512}, {1}, {0, 1}})
    ->Args({48000, 2, 0, 0, 0})
    ->Args({44100, 2, 0, 0, 0});

long residentKiB() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory per extra 48 kHz mono denoiser of one model, each used once.
void BM_ResidentPerDenoiser(benchmark::State& state) {
    const int count = 64;
    adn_model* model = nullptr;
    adn_model_load_default(&model);
    std::vector<int16_t> x = noise(480, 2);
    for (auto _ : state) {
        std::vector<adn_denoiser*> ds(count, nullptr);
        adn_denoiser_create(model, 48000, 1, nullptr, &ds[0]);
        adn_process_s16(ds[0], x.data(), x.data(), 480);
        const long before = residentKiB();
        for (int i = 1; i < count; ++i) {
            adn_denoiser_create(model, 48000, 1, nullptr, &ds[i]);
            adn_process_s16(ds[i], x.data(), x.data(), 480);
        }
        const long after = residentKiB();
        state.counters["KiB_per_denoiser"] = static_cast<double>(after - before) / (count - 1);
        for (adn_denoiser* d : ds) adn_denoiser_free(d);
    }
    adn_model_free(model);
}
BENCHMARK(BM_ResidentPerDenoiser)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

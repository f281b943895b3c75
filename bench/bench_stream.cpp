// SPDX-License-Identifier: BSD-3-Clause
// The streaming API against the simple and NET_ interfaces in the same run, all with the
// default model (and full band against band-limited output): CPU seconds per audio second
// (counter "cpu_per_audio_s"), and the resident memory each extra denoiser of one shared
// model adds. Also the rate converters alone: the streaming API's own against the
// general-purpose one at quality 4 that the fixed interfaces keep, 10 ms per call.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <speex/speex_resampler.h>

#include "audio_denoise.h"
#include "audiodenoise_stream.h"
#include "rate_converter.h"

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

// NET_Run on 10 ms blocks, in place (channel 0 denoised onto both).
void BM_NetInterface(benchmark::State& state) {
    const int32_t rate = static_cast<int32_t>(state.range(0)), channels = static_cast<int32_t>(state.range(1));
    if (NET_Init(AUDIODENOISE_DEFAULT_MODEL) != 0) {
        state.SkipWithError("the default model did not load");
        return;
    }
    std::vector<int16_t> x = noise(static_cast<size_t>(rate / 100 * channels), 1);
    for (auto _ : state) {
        NET_Run(x.data(), rate, channels, 16, static_cast<int64_t>(x.size()), x.data());
        benchmark::DoNotOptimize(x.data());
    }
    perAudioSecond(state, rate / 100, rate);
    NET_UnInit();
}
BENCHMARK(BM_NetInterface)->ArgsProduct({{16000, 48000, 44100}, {1, 2}});

// One channel from the host rate to 16 kHz and back, 10 ms per call: own 1 the streaming
// API's converter (its best kernel), 0 the general-purpose one at quality 4.
void BM_ConverterRoundTrip(benchmark::State& state) {
    const uint32_t rate = static_cast<uint32_t>(state.range(0));
    const bool own = state.range(1) != 0;
    const size_t host = rate / 100, core = 160;
    std::vector<float> x(host * 100), mid(core + 8), back(host + 8);
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 0.1f);
    for (float& v : x) v = d(rng);
    engine::RateConverter down(rate, 16000, host), up(16000, rate, core);
    SpeexResamplerState* sd = speex_resampler_init(1, rate, 16000, 4, nullptr);
    SpeexResamplerState* su = speex_resampler_init(1, 16000, rate, 4, nullptr);
    size_t at = 0;
    for (auto _ : state) {
        const float* in = x.data() + at;
        if (own) {
            const size_t n = down.process(in, host, mid.data(), mid.size());
            up.process(mid.data(), n, back.data(), back.size());
        } else {
            spx_uint32_t i = static_cast<spx_uint32_t>(host), o = static_cast<spx_uint32_t>(mid.size());
            speex_resampler_process_float(sd, 0, in, &i, mid.data(), &o);
            spx_uint32_t i2 = o, o2 = static_cast<spx_uint32_t>(back.size());
            speex_resampler_process_float(su, 0, mid.data(), &i2, back.data(), &o2);
        }
        benchmark::DoNotOptimize(back.data());
        at = (at + host) % x.size();
    }
    perAudioSecond(state, static_cast<double>(host), rate);
    state.SetLabel(own ? "own" : "quality 4");
    speex_resampler_destroy(sd);
    speex_resampler_destroy(su);
}
BENCHMARK(BM_ConverterRoundTrip)->ArgNames({"rate", "own"})->ArgsProduct({{44100, 48000}, {0, 1}});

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
    ->Args({44100, 2, 0, 0, 0})
    ->Args({8000, 1, 0, 1, 0});

// The 16 kHz mono block (160 frames) with the default model (model 0) and with the model
// file $AUDIODENOISE_BENCH_MODEL names (model 1, skipped without it), in the same run: the
// block cost of a candidate model, its heads included, against the shipped one.
void BM_StreamModel(benchmark::State& state) {
    const char* path = std::getenv("AUDIODENOISE_BENCH_MODEL");
    const bool candidate = state.range(0) != 0;
    if (candidate && (path == nullptr || *path == '\0')) {
        state.SkipWithError("AUDIODENOISE_BENCH_MODEL names no model file");
        return;
    }
    adn_model* model = nullptr;
    adn_denoiser* d = nullptr;
    const int loaded = candidate ? adn_model_load_file(path, &model) : adn_model_load_default(&model);
    if (loaded != ADN_OK || adn_denoiser_create(model, 16000, 1, nullptr, &d) != ADN_OK) {
        state.SkipWithError(adn_last_error());
        adn_model_free(model);
        return;
    }
    std::vector<int16_t> x = noise(160, 1);
    for (auto _ : state) {
        adn_process_s16(d, x.data(), x.data(), 160);
        benchmark::DoNotOptimize(x.data());
    }
    perAudioSecond(state, 160.0, 16000);
    float p = 0.0f;
    state.SetLabel(std::string(candidate ? path : "default model") +
                   (adn_speech_probability(d, &p) == ADN_OK ? ", speech probability" : ""));
    adn_denoiser_free(d);
    adn_model_free(model);
}
BENCHMARK(BM_StreamModel)->ArgName("candidate")->DenseRange(0, 1);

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

// SPDX-License-Identifier: BSD-3-Clause
// Cost of one 10 ms block through the engine (network answered by the test library,
// so this is the signal path alone), beside the cost of the FFT pair it contains.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "fake_tr.h"
#include "real_fft.h"
#include "tarvo.h"

namespace {

std::vector<int16_t> block(int32_t rate, int32_t channels, unsigned seed, double amplitude) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, amplitude);
    std::vector<int16_t> x(static_cast<size_t>(rate / 100 * channels));
    for (int16_t& v : x) v = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, dist(rng))));
    return x;
}

void BM_FftPair1024(benchmark::State& state) {
    std::vector<float> data(1024), table(513);
    std::vector<int32_t> work(35, 0);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : data) v = dist(rng);
    for (auto _ : state) {
        realFft(1024, 1, data.data(), work.data(), table.data());
        realFft(1024, -1, data.data(), work.data(), table.data());
        for (float& v : data) v *= 1.0f / 512.0f;
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_FftPair1024);

void BM_ApplyDenoise(benchmark::State& state) {
    const int32_t rate = static_cast<int32_t>(state.range(0));
    const int32_t channels = static_cast<int32_t>(state.range(1));
    fakeTr_reset();
    fakeTr_setUniformGain(0.5f);
    NetObject engine;
    engine.initNet("model");
    std::vector<int16_t> in = block(rate, channels, 2, 6000.0), out(in.size());
    const int64_t length = static_cast<int64_t>(in.size());
    for (auto _ : state) {
        engine.applyDenoise(in.data(), length, out.data(), rate, channels);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ApplyDenoise)->ArgsProduct({{16000, 44100, 48000}, {1, 2}});

// Silence, a faint tone and a tail fading into silence must cost what noise costs:
// no denormal arithmetic anywhere on the path.
void BM_ApplyDenoiseSignal(benchmark::State& state) {
    fakeTr_reset();
    fakeTr_setUniformGain(0.2f);
    NetObject engine;
    engine.initNet("model");
    std::vector<int16_t> loud = block(16000, 1, 3, 8000.0), quiet(160, 0), out(160);
    const int kind = static_cast<int>(state.range(0));
    if (kind == 2) {
        for (int i = 0; i < 160; ++i)
            quiet[i] = static_cast<int16_t>(std::lround(std::sin(2 * M_PI * 1000 * i / 16000.0)));
    }
    if (kind == 1 || kind == 2) {
        for (int i = 0; i < 50; ++i)
            engine.applyDenoise(loud.data(), 160, out.data(), 16000, 1);  // then the tail fades
    }
    const std::vector<int16_t>& in = kind == 0 ? loud : quiet;
    for (auto _ : state) {
        engine.applyDenoise(in.data(), 160, out.data(), 16000, 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(kind == 0 ? "noise" : kind == 1 ? "silence after noise" : "-90 dBFS 1 kHz tone");
}
BENCHMARK(BM_ApplyDenoiseSignal)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();

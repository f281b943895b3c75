// SPDX-License-Identifier: BSD-3-Clause
// realFft against FFTW (single precision, measured plans) on the engine's transform:
// 1024 points, one forward and one inverse per iteration, as in one 10 ms hop.
#include "real_fft.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int32_t kN = 1024;

// Both benchmarks bring the data back to its size with this same loop, so it costs them alike.
void rescale(float* data, float scale) {
    for (int32_t i = 0; i < kN; ++i) data[i] *= scale;
}

std::vector<float> testSignal() {
    std::vector<float> x(kN);
    for (int32_t i = 0; i < kN; ++i)
        x[static_cast<size_t>(i)] =
            std::sin(0.05f * static_cast<float>(i)) + 0.25f * std::cos(1.3f * static_cast<float>(i));
    return x;
}

void BM_RealFft1024ForwardInverse(benchmark::State& state) {
    std::vector<int32_t> workArea(35, 0);
    std::vector<float> table(kN / 2 + 1);
    std::vector<float> data = testSignal();
    realFft(kN, 1, data.data(), workArea.data(), table.data());  // builds the tables
    data = testSignal();
    const float scale = 2.0f / kN;
    for (auto _ : state) {
        realFft(kN, 1, data.data(), workArea.data(), table.data());
        realFft(kN, -1, data.data(), workArea.data(), table.data());
        rescale(data.data(), scale);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RealFft1024ForwardInverse);

void BM_Fftw1024ForwardInverse(benchmark::State& state) {
    float* data = fftwf_alloc_real(kN);
    fftwf_complex* spectrum = fftwf_alloc_complex(kN / 2 + 1);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(kN, data, spectrum, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(kN, spectrum, data, FFTW_MEASURE);
    const std::vector<float> x = testSignal();
    for (int32_t i = 0; i < kN; ++i) data[i] = x[static_cast<size_t>(i)];
    const float scale = 1.0f / kN;
    for (auto _ : state) {
        fftwf_execute(forward);
        fftwf_execute(inverse);
        rescale(data, scale);
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(spectrum);
    fftwf_free(data);
}
BENCHMARK(BM_Fftw1024ForwardInverse);

// The rescale loop alone, to take out of both figures above.
void BM_Rescale1024(benchmark::State& state) {
    std::vector<float> data = testSignal();
    float one = 1.0f;
    benchmark::DoNotOptimize(one);  // a real multiplication, not one folded away
    for (auto _ : state) {
        rescale(data.data(), one);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Rescale1024);

}  // namespace

BENCHMARK_MAIN();

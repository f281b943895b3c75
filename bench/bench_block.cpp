// SPDX-License-Identifier: BSD-3-Clause
// Whole 10 ms blocks at 16 kHz mono through the streaming API (the static library, so the
// library's level is the one this program reports): the default model's weights stored as
// f32, f16 and int8 (run with AUDIODENOISE_SIMD=sse2 and so on for the other levels);
// the pass-through model for the signal path without the network's cost. Also the resident
// memory each extra network instance costs, over one shared model and with a model each.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audiodenoise_stream.h"
#include "kernels.h"
#include "model_builders.h"
#include "model_file.h"
#include "model_format.h"
#include "network.h"
#include "simd_level.h"

namespace {

const char* const kDefault = AUDIODENOISE_MODELS_DIR "/default.tdnm";
const char* const kPassthrough = AUDIODENOISE_MODELS_DIR "/passthrough.tdnm";

// The default model's decoded weights, its matrices stored in `encoding`.
std::vector<uint8_t> defaultImage(tr::Encoding encoding) {
    tr::ModelDesc m;
    std::string error;
    if (tr::loadModelFile(kDefault, m, error) != tr::kOk) return {};
    for (tr::LayerDesc& layer : m.layers) {
        for (tr::WeightRecord& rec : layer.records) {
            rec.encoding = 0;  // the decoded values, as f32
            rec.half.clear();
            rec.quant.clear();
            rec.scales.clear();
        }
    }
    return tr::serializeModel(encoding == tr::Encoding::F32 ? m : trtest::reduced(m, encoding));
}

std::vector<float> noise(size_t n) {
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

void runBlocks(benchmark::State& state, adn_model* model, bool refineBins = true) {
    adn_options options;
    adn_options_init(&options);
    options.refine_bins = refineBins ? 1 : 0;
    adn_denoiser* d = nullptr;
    if (adn_denoiser_create(model, 16000, 1, &options, &d) != ADN_OK) {
        state.SkipWithError(adn_last_error());
        return;
    }
    std::vector<float> x = noise(160 * 100), y(160);
    size_t at = 0;
    for (auto _ : state) {
        adn_process_f32(d, x.data() + at, y.data(), 160);
        at = (at + 160) % x.size();
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["CPU_s_per_s"] =
        benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    adn_denoiser_free(d);
}

// weights: 0 f32, 1 f16, 2 int8 (as shipped), at the level the library chose
// (simd::activeLevel(): the CPU's best, or AUDIODENOISE_SIMD's; the label names it).
void BM_Block16k(benchmark::State& state) {
    const tr::Encoding enc = static_cast<tr::Encoding>(state.range(0));
    const std::vector<uint8_t> image = defaultImage(enc);
    adn_model* model = nullptr;
    if (adn_model_load_memory(image.data(), image.size(), &model) != ADN_OK) {
        state.SkipWithError(adn_last_error());
        return;
    }
    runBlocks(state, model);
    state.SetLabel(std::string(simd::levelName(simd::activeLevel())) + ", " +
                   tr::encodingName(static_cast<uint32_t>(enc)));
    adn_model_free(model);
}
BENCHMARK(BM_Block16k)->ArgNames({"weights"})->DenseRange(0, 2);

// A model file's blocks; refine 0 without the per-bin refinement of the gains, 1 with it
// (the default).
void runModelFile(benchmark::State& state, const char* path) {
    adn_model* model = nullptr;
    if (adn_model_load_file(path, &model) != ADN_OK) {
        state.SkipWithError(adn_last_error());
        return;
    }
    runBlocks(state, model, state.range(0) != 0);
    adn_model_free(model);
}

// The same block with the pass-through model: the signal path and a network of 48 weights.
void BM_Block16kPassthrough(benchmark::State& state) { runModelFile(state, kPassthrough); }
BENCHMARK(BM_Block16kPassthrough)->ArgNames({"refine"})->Arg(0)->Arg(1);

// The shipped model as shipped (int8, the best kernels here).
void BM_Block16kRefinement(benchmark::State& state) { runModelFile(state, kDefault); }
BENCHMARK(BM_Block16kRefinement)->ArgNames({"refine"})->Arg(0)->Arg(1);

long residentKiB() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory per extra network instance of the default model, each run once:
// shared 1 over one loaded model, shared 0 with a model of its own (what each
// TR_Create_AudioDenoise_Cpu builds). Run it alone (--benchmark_filter=Resident): memory
// freed by earlier benchmarks stays resident and would hide new allocations.
void BM_NetworkResident(benchmark::State& state) {
    const bool shared = state.range(0) != 0;
    const int count = 256;
    std::shared_ptr<const tr::SharedModel> model;
    std::string error;
    if (tr::loadSharedModelFile(kDefault, model, error) != tr::kOk) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<float> e(336, 1e-3f);
    float gains[48];
    for (auto _ : state) {
        std::vector<std::unique_ptr<tr::Network>> nets(count);
        const long before = residentKiB();
        for (auto& net : nets) {
            std::shared_ptr<const tr::SharedModel> own = model;
            if (!shared) tr::loadSharedModelFile(kDefault, own, error);
            tr::Network::create(own, net, error);
            net->apply(e.data(), gains);
        }
        const long after = residentKiB();
        state.counters["KiB_per_instance"] = static_cast<double>(after - before) / count;
        state.counters["state_bytes"] = static_cast<double>(nets[0]->stateBytes());
        state.counters["model_bytes"] = static_cast<double>(model->memoryBytes());
    }
}
BENCHMARK(BM_NetworkResident)->ArgNames({"shared"})->Arg(1)->Arg(0)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

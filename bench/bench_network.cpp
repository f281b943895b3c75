// SPDX-License-Identifier: BSD-3-Clause
// One network frame (TR_Apply_AudioDenoise_Cpu) of a randomly initialised model of the
// production shape (dense 48->136 tanh, GRU 136, GRU 136, dense over both GRUs and the
// features 320->48 sigmoid, 245 656 weights; also without the features, the earlier 128 and
// a small 64), against the same network written with Eigen 3 in the same run.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kernels.h"
#include "model_builders.h"
#include "model_format.h"
#include "network.h"
#include "peak_dot.h"
#include "simd_level.h"
#include "tr_audiodenoise.h"

namespace {

constexpr uint32_t kProductionWidth = 136;
constexpr bool kProductionSkip = true;  // the last dense reads the features too

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXf;

std::vector<float> energies() {
    trtest::Lcg rng(11);
    std::vector<float> e(TR_INPUT_COUNT);
    for (float& v : e) v = std::pow(10.0f, 4.0f * rng.next(1.0f) - 3.0f);
    return e;
}

const tr::WeightRecord& record(const tr::LayerDesc& l, const char* name) {
    for (const tr::WeightRecord& r : l.records) {
        if (r.name == name) return r;
    }
    return l.records.front();
}

RowMatrix matrix(const tr::WeightRecord& r) { return Eigen::Map<const RowMatrix>(r.values.data(), r.rows, r.cols); }

Vector vec(const tr::WeightRecord& r) { return Eigen::Map<const Vector>(r.values.data(), r.rows); }

// The comparator: the same network in Eigen, state per instance, no allocation per frame.
class EigenNetwork {
public:
    explicit EigenNetwork(const tr::ModelDesc& m)
        : eps_(m.input.eps),
          mean_(Eigen::Map<const Vector>(m.input.mean.data(), 48)),
          std_(Eigen::Map<const Vector>(m.input.stddev.data(), 48)),
          w1_(matrix(record(m.layers[0], "weight"))),
          b1_(vec(record(m.layers[0], "bias"))),
          w4_(matrix(record(m.layers[3], "weight"))),
          b4_(vec(record(m.layers[3], "bias"))) {
        for (int g = 0; g < 2; ++g) {
            const tr::LayerDesc& l = m.layers[1 + static_cast<size_t>(g)];
            gru_[g] = {matrix(record(l, "weight_ih")),
                       matrix(record(l, "weight_hh")),
                       vec(record(l, "bias_ih")),
                       vec(record(l, "bias_hh")),
                       Vector::Zero(l.units),
                       Vector(3 * l.units),
                       Vector(3 * l.units)};
        }
        x_.resize(48);
        a_.resize(w1_.rows());
        cat_.resize(w4_.cols());  // both GRU states, and the features when the model reads them
        out_.resize(48);
    }

    void apply(const float* e, float* gains) {
        for (int i = 0; i < 48; ++i) x_[i] = std::log10(std::fmax(e[6 * 48 + i], 0.0f) + eps_);
        x_ = (x_ - mean_).cwiseQuotient(std_);
        a_.noalias() = w1_ * x_;
        a_ = (a_ + b1_).array().tanh().matrix();
        step(gru_[0], a_);
        step(gru_[1], gru_[0].h);
        const Eigen::Index u = gru_[0].h.size();
        cat_.head(u) = gru_[0].h;
        cat_.segment(u, u) = gru_[1].h;
        if (cat_.size() > 2 * u) cat_.tail(48) = x_;
        out_.noalias() = w4_ * cat_;
        out_ = (out_ + b4_).array().logistic().matrix();
        Eigen::Map<Vector>(gains, 48) = out_;
    }

private:
    struct Gru {
        RowMatrix wih, whh;
        Vector bih, bhh, h, gi, gh;
    };

    static void step(Gru& g, const Vector& x) {
        const Eigen::Index u = g.h.size();
        g.gi.noalias() = g.wih * x;
        g.gi += g.bih;
        g.gh.noalias() = g.whh * g.h;
        g.gh += g.bhh;
        const auto r = (g.gi.head(u) + g.gh.head(u)).array().logistic();
        const auto z = (g.gi.segment(u, u) + g.gh.segment(u, u)).array().logistic().eval();
        const auto n = (g.gi.tail(u).array() + r * g.gh.tail(u).array()).tanh().eval();
        g.h = ((1.0f - z) * n + z * g.h.array()).matrix();
    }

    float eps_;
    Vector mean_, std_;
    RowMatrix w1_;
    Vector b1_;
    Gru gru_[2];
    RowMatrix w4_;
    Vector b4_;
    Vector x_, a_, cat_, out_;
};

// The production shape, the same width with or without the features read by the last
// dense, the earlier 128 and a small 64.
void shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"width", "skip"})
        ->Args({kProductionWidth, kProductionSkip})
        ->Args({kProductionWidth, !kProductionSkip})
        ->Args({128, 0})
        ->Args({64, 0});
}

void setCounters(benchmark::State& state, size_t weights) {
    state.counters["weights"] = static_cast<double>(weights);
    state.counters["MAC/s"] =
        benchmark::Counter(static_cast<double>(weights), benchmark::Counter::kIsIterationInvariantRate);
}

// Our network for model at a level, labelled with it; null (the benchmark skipped) where
// this build or CPU lacks the level or the model does not build.
std::unique_ptr<tr::Network> buildAt(benchmark::State& state, const tr::ModelDesc& model, simd::Level level) {
    if (!simd::available(level)) {
        state.SkipWithError("this build or CPU has not that level");
        return nullptr;
    }
    std::shared_ptr<const tr::SharedModel> shared;
    std::unique_ptr<tr::Network> net;
    std::string error;
    tr::Status built = tr::SharedModel::build(model, level, shared, error);
    if (built == tr::kOk) built = tr::Network::create(shared, net, error);
    if (built != tr::kOk) {
        state.SkipWithError(error.c_str());
        return nullptr;
    }
    state.SetLabel(simd::levelName(level));
    return net;
}

// setCounters, and what the network keeps: its model's memory and its own state.
void setNetworkCounters(benchmark::State& state, const tr::Network& net) {
    setCounters(state, net.weightCount());
    state.counters["model_bytes"] = static_cast<double>(net.model().memoryBytes());
    state.counters["state_bytes"] = static_cast<double>(net.stateBytes());
}

// Ours at each vector level (simd_level.h; levels this CPU lacks are skipped), and the
// production shape with its weight matrices stored as f16 (precision 1) or int8 with a
// scale per row (precision 2); levels without an f16 kernel widen those to f32 at load.
void kernelShapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"width", "skip", "level", "precision"});
    for (int level = 0; level < simd::kLevelCount; ++level) {
        b->Args({kProductionWidth, kProductionSkip, level, 0})
            ->Args({kProductionWidth, !kProductionSkip, level, 0})
            ->Args({128, 0, level, 0})
            ->Args({64, 0, level, 0});
        for (int precision = 1; precision <= 2; ++precision)
            b->Args({kProductionWidth, kProductionSkip, level, precision});
    }
}

void BM_TrApply(benchmark::State& state) {
    tr::ModelDesc model = trtest::denoiseArchitecture(static_cast<uint32_t>(state.range(0)), 7, state.range(1) != 0);
    if (state.range(3) != 0)
        model = trtest::reduced(model, state.range(3) == 1 ? tr::Encoding::F16 : tr::Encoding::I8Rows);
    const std::unique_ptr<tr::Network> net = buildAt(state, model, static_cast<simd::Level>(state.range(2)));
    if (!net) return;
    const std::vector<float> e = energies();
    float gains[TR_OUTPUT_COUNT];
    for (auto _ : state) {
        net->apply(e.data(), gains);
        benchmark::DoNotOptimize(gains);
        benchmark::ClobberMemory();
    }
    setNetworkCounters(state, *net);
}
BENCHMARK(BM_TrApply)->Apply(kernelShapes);

// The second generation's shape (model_builders.h secondGeneration: the production trunk,
// a speech probability and a bin head over the 192 bins below 3 kHz, 414 313 weights),
// randomly initialised: one frame with every head (heads 1), or through the fixed
// interface's call, which computes the band trunk alone (heads 0); f32 or int8 weights
// (precision 0, 2). Beside BM_TrApply of the production shape in the same run.
void BM_TrApplyHeads(benchmark::State& state) {
    tr::ModelDesc model = trtest::secondGeneration();
    if (state.range(2) != 0) model = trtest::reduced(model, tr::Encoding::I8Rows);
    const std::unique_ptr<tr::Network> net = buildAt(state, model, static_cast<simd::Level>(state.range(1)));
    if (!net) return;
    const std::vector<float> e = energies();
    std::vector<float> power(net->model().binCount()), binGains(power.size());
    for (size_t k = 0; k < power.size(); ++k) power[k] = 1e-4f * static_cast<float>(1 + k % 17);
    float gains[TR_OUTPUT_COUNT], speech = 0.0f;
    const bool heads = state.range(0) != 0;
    for (auto _ : state) {
        if (heads)
            net->applyHeads(e.data(), power.data(), gains, binGains.data(), &speech);
        else
            net->apply(e.data(), gains);
        benchmark::DoNotOptimize(gains);
        benchmark::DoNotOptimize(binGains.data());
        benchmark::ClobberMemory();
    }
    setNetworkCounters(state, *net);
}
BENCHMARK(BM_TrApplyHeads)->Apply([](benchmark::internal::Benchmark* b) {
    b->ArgNames({"heads", "level", "precision"});
    for (int level = 0; level < simd::kLevelCount; ++level) {
        for (int precision : {0, 2}) b->Args({1, level, precision})->Args({0, level, precision});
    }
});

// The peak of each level's int8 instruction (level 2: pmaddwd + paddd, 3: vpdpwssd on 256
// bits, 4: on 512 bits), in int8 x int16 products per second: on registers (from 0), and
// (from 1) fed as the int8 kernels feed it, each weight loaded and widened once per pass over
// a buffer of the production network's 245 656 weights: the ceilings that BM_TrApply's
// MAC/s at precision 2 is held against.
void BM_PeakInt8Dot(benchmark::State& state) {
    const simd::Level level = static_cast<simd::Level>(state.range(0));
    const bool fed = state.range(1) != 0;
    uint64_t (*run)(uint64_t, int32_t*) = nullptr;
    uint64_t (*stream)(const int8_t*, size_t, uint64_t, int32_t*) = nullptr;
#if defined(AUDIODENOISE_SIMD_HAS_AVX2)
    if (level == simd::Level::Avx2) run = peak::maddAvx2, stream = peak::maddAvx2Stream;
#endif
#if defined(AUDIODENOISE_SIMD_HAS_AVX_VNNI)
    if (level == simd::Level::AvxVnni) run = peak::dotAvxVnni, stream = peak::dotAvxVnniStream;
#endif
#if defined(AUDIODENOISE_SIMD_HAS_AVX512_VNNI)
    if (level == simd::Level::Avx512Vnni) run = peak::dotAvx512Vnni, stream = peak::dotAvx512VnniStream;
#endif
    if (run == nullptr || !simd::available(level)) {
        state.SkipWithError("this build or CPU has not that level");
        return;
    }
    const std::vector<int8_t> weights(245656 / 256 * 256, 1);
    uint64_t products = 0;
    int32_t sink = 0;
    for (auto _ : state) {
        products += fed ? stream(weights.data(), weights.size(), 4, &sink) : run(4096, &sink);
        benchmark::DoNotOptimize(sink);
    }
    state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(products), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(simd::levelName(level)) + (fed ? ", weights loaded" : ", registers"));
}
BENCHMARK(BM_PeakInt8Dot)->ArgNames({"level", "fed"})->ArgsProduct({{2, 3, 4}, {0, 1}});

void BM_EigenApply(benchmark::State& state) {
    const tr::ModelDesc model =
        trtest::denoiseArchitecture(static_cast<uint32_t>(state.range(0)), 7, state.range(1) != 0);
    EigenNetwork net(model);
    const std::vector<float> e = energies();
    float gains[TR_OUTPUT_COUNT];
    // The comparator must compute the same network: its first frame against ours.
    {
        std::unique_ptr<tr::Network> ours;
        std::string error;
        float expected[TR_OUTPUT_COUNT];
        EigenNetwork fresh(model);
        fresh.apply(e.data(), gains);
        if (tr::Network::build(model, ours, error) != tr::kOk) {
            state.SkipWithError(error.c_str());
            return;
        }
        ours->apply(e.data(), expected);
        for (int i = 0; i < TR_OUTPUT_COUNT; ++i) {
            if (std::fabs(gains[i] - expected[i]) > 1e-4f) {
                state.SkipWithError("the Eigen network disagrees with ours");
                return;
            }
        }
    }
    size_t weights = 0;
    for (const tr::LayerDesc& l : model.layers) {
        for (const tr::WeightRecord& r : l.records) weights += r.values.size();
    }
    for (auto _ : state) {
        net.apply(e.data(), gains);
        benchmark::DoNotOptimize(gains);
        benchmark::ClobberMemory();
    }
    setCounters(state, weights);
}
BENCHMARK(BM_EigenApply)->Apply(shapes);

// The exported path as the engine calls it, with a model file exported to disk.
void BM_TrExportedApply(benchmark::State& state) {
    const std::vector<uint8_t> bytes =
        tr::serializeModel(trtest::denoiseArchitecture(kProductionWidth, 7, kProductionSkip));
    const std::string path = "bench_network_model.tdnm";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        state.SkipWithError("cannot write the model file");
        if (f) std::fclose(f);
        return;
    }
    std::fclose(f);
    const char* paths[] = {path.c_str()};
    TR_AudioDenoiseHandle h = nullptr;
    if (TR_Create_AudioDenoise_Cpu(&h, 1, paths) != 0) {
        state.SkipWithError("create failed");
        return;
    }
    const std::vector<float> e = energies();
    float gains[TR_OUTPUT_COUNT];
    for (auto _ : state) {
        benchmark::DoNotOptimize(TR_Apply_AudioDenoise_Cpu(h, e.data(), gains));
        benchmark::ClobberMemory();
    }
    TR_Destory_AudioDenoise_Cpu(&h);
    std::remove(path.c_str());
}
BENCHMARK(BM_TrExportedApply);

// Parsing, validating and laying out the production-size model (once per engine start).
void BM_TrLoadModel(benchmark::State& state) {
    const std::vector<uint8_t> bytes =
        tr::serializeModel(trtest::denoiseArchitecture(kProductionWidth, 7, kProductionSkip));
    for (auto _ : state) {
        tr::ModelDesc model;
        std::string error;
        std::unique_ptr<tr::Network> net;
        tr::parseModel(bytes.data(), bytes.size(), model, error);
        tr::Network::build(model, net, error);
        benchmark::DoNotOptimize(net.get());
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_TrLoadModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

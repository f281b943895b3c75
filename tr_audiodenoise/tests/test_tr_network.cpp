// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "fixture_reader.h"
#include "gru_layer.h"
#include "instance.h"
#include "kernels.h"
#include "kernels_levels.h"
#include "model_builders.h"
#include "model_file.h"
#include "network.h"
#include "tr_audiodenoise.h"
#include "weight_matrix.h"

namespace {

// Runs the denoiser's networks, their loaders and their arithmetic kernels through GoogleTest.
// Small helpers turn a model file or a model description into a network, and seeded energy vectors
// are fed to it a frame at a time. A network carries recurrent state between frames, so the tests
// compare whole sequences or call reset before comparing. Shared-model tests then put several
// networks on one set of weights, and the kernel tests check each level the CPU offers against
// double arithmetic and against the other level. Models pick their kernels when they are built, so
// a level cap has to be in force before the build.
std::unique_ptr<tr::Network> load(const std::string& path) {
    tr::ModelDesc model;
    std::string error;
    std::unique_ptr<tr::Network> net;
    EXPECT_EQ(tr::loadModelFile(path.c_str(), model, error), tr::kOk) << error;
    EXPECT_EQ(tr::Network::build(model, net, error), tr::kOk) << error;
    return net;
}

std::unique_ptr<tr::Network> build(const tr::ModelDesc& model) {
    std::unique_ptr<tr::Network> net;
    std::string error;
    EXPECT_EQ(tr::Network::build(model, net, error), tr::kOk) << error;
    return net;
}

// A stream over a model built with the kernels of `level`.
std::unique_ptr<tr::Network> buildAt(const tr::ModelDesc& model, simd::Level level) {
    std::shared_ptr<const tr::SharedModel> shared;
    std::unique_ptr<tr::Network> net;
    std::string error;
    EXPECT_EQ(tr::SharedModel::build(model, level, shared, error), tr::kOk) << error;
    if (shared != nullptr) {
        EXPECT_EQ(tr::Network::create(shared, net, error), tr::kOk) << error;
    }
    return net;
}

// The vector depends on the seed alone, so two networks given the same seed get identical input
// and their gains can be compared exactly. Values are spread over decades, not evenly: a draw of 0
// gives 10^-3 and a draw of 1 gives 10^1. They are above zero whatever the draw.
std::vector<float> energies(uint32_t seed) {
    trtest::Lcg rng(seed);
    std::vector<float> e(TR_INPUT_COUNT);
    for (float& v : e) v = std::pow(10.0f, 4.0f * rng.next(1.0f) - 3.0f);
    return e;
}

std::vector<float> binPowers(uint32_t seed, size_t count) {
    trtest::Lcg rng(seed);
    std::vector<float> p(count);
    for (float& v : p) v = std::pow(10.0f, 5.0f * rng.next(1.0f) - 4.0f);
    return p;
}

TEST(Network, PassthroughGivesExactlyOneForAnyInput) {
    const char* paths[] = {TR_MODELS_DIR "/passthrough.tdnm"};
    TR_AudioDenoiseHandle h = nullptr;
    ASSERT_EQ(TR_Create_AudioDenoise_Cpu(&h, 1, paths), 0);
    ASSERT_NE(h, nullptr);
    // Nine values, indexed by (i + frame) % 9 below, so that each input position meets each of
    // them at least twice in the first twenty frames, and neighbouring inputs hold different ones
    // within a frame.
    const float specials[] = {0.0f,
                              -0.0f,
                              -1.0f,
                              1e-30f,
                              FLT_MIN / 4,
                              1e30f,
                              FLT_MAX,
                              std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> in(TR_INPUT_COUNT);
    float gains[TR_OUTPUT_COUNT];
    for (int frame = 0; frame < 40; ++frame) {
        for (int i = 0; i < TR_INPUT_COUNT; ++i) in[i] = specials[(i + frame) % 9];
        // From frame 20 on ordinary energies replace the specials. A NaN or infinity that had
        // lodged in the state would still show here, since a NaN gain never compares equal to 1.
        if (frame >= 20) in = energies(static_cast<uint32_t>(frame));
        ASSERT_EQ(TR_Apply_AudioDenoise_Cpu(h, in.data(), gains), 0);
        for (float g : gains) ASSERT_EQ(g, 1.0f) << "frame " << frame;
    }
    // Destroying takes the handle's address because it also sets the handle to null, which the
    // next check relies on.
    EXPECT_EQ(TR_Destory_AudioDenoise_Cpu(&h), 0);
    EXPECT_EQ(h, nullptr);
}

// The committed fixtures: the hand-built model against scalar float64 loops, the mixed
// one (every layer kind, concatenated inputs, three input frames) against the reference.
TEST(Network, MatchesFloat64SequencesOfTheFixtures) {
    for (const char* name : {"tiny_gru", "small_mixed"}) {
        const std::vector<trtest::FrameCase> frames =
            trtest::readExpected(std::string(TR_FIXTURE_DIR) + "/" + name + ".expected");
        // An empty or shortened fixture would let the loop below pass without testing anything.
        ASSERT_GE(frames.size(), 8u) << name;
        std::unique_ptr<tr::Network> net = load(std::string(TR_FIXTURE_DIR) + "/" + name + ".tdnm");
        ASSERT_TRUE(net) << name;
        float gains[TR_OUTPUT_COUNT];
        // The frames form one sequence on one network: each expected output depends on the state
        // left by the frames before it, so they cannot be reordered, skipped or run on a fresh
        // network.
        for (size_t t = 0; t < frames.size(); ++t) {
            // apply gets bare pointers with no lengths, so the sizes are checked before the data
            // is handed over.
            ASSERT_EQ(frames[t].in.size(), static_cast<size_t>(TR_INPUT_COUNT));
            ASSERT_EQ(frames[t].out.size(), static_cast<size_t>(TR_OUTPUT_COUNT));
            net->apply(frames[t].in.data(), gains);
            for (int b = 0; b < TR_OUTPUT_COUNT; ++b) {
                ASSERT_NEAR(gains[b], frames[t].out[b], 1e-6) << name << " frame " << t << " band " << b;
            }
        }
    }
}

TEST(Network, ResetRestoresTheFirstOutput) {
    // The noise floor's windows are state too: past their first boundary.
    for (const tr::ModelDesc& model : {trtest::denoiseArchitecture(32), trtest::floorModel()}) {
        std::unique_ptr<tr::Network> net = build(model);
        const std::vector<float> a = energies(1), b = energies(2);
        float first[TR_OUTPUT_COUNT], later[TR_OUTPUT_COUNT], again[TR_OUTPUT_COUNT];
        net->apply(a.data(), first);
        // Thirty frames of a different input move the state well away from where it began, so that
        // repeating the first input has something to reveal.
        for (int i = 0; i < 30; ++i) net->apply(b.data(), later);
        net->apply(a.data(), later);
        // The state carries over: the same input no longer gives the same output...
        EXPECT_NE(std::vector<float>(first, first + 48), std::vector<float>(later, later + 48));
        net->reset();
        net->apply(a.data(), again);
        // ...until it is cleared.
        for (int i = 0; i < TR_OUTPUT_COUNT; ++i) EXPECT_EQ(first[i], again[i]) << i;
    }
}

// The order of the calls makes the test work. x runs two frames before y runs its first; if the
// two shared state, y would start from what x left behind, and its output would differ from what x
// gives after a reset.
TEST(Network, InstancesKeepTheirOwnState) {
    const tr::ModelDesc model = trtest::denoiseArchitecture(16);
    std::unique_ptr<tr::Network> x = build(model), y = build(model);
    const std::vector<float> a = energies(5), b = energies(6);
    float gx[TR_OUTPUT_COUNT], gy[TR_OUTPUT_COUNT];
    x->apply(b.data(), gx);  // only x sees an extra frame
    x->apply(a.data(), gx);
    y->apply(a.data(), gy);
    x->reset();
    x->apply(a.data(), gx);
    for (int i = 0; i < TR_OUTPUT_COUNT; ++i) EXPECT_EQ(gx[i], gy[i]) << i;
}

TEST(Network, ApplyAndResetAllocateNothing) {
    std::unique_ptr<tr::Network> net = build(trtest::denoiseArchitecture());
    EXPECT_EQ(net->weightCount(), 216752u);
    const std::vector<float> a = energies(3);
    float gains[TR_OUTPUT_COUNT];
    std::unique_ptr<tr::Network> floor = build(trtest::floorModel());
    std::unique_ptr<tr::Network> heads = build(trtest::secondGeneration());
    EXPECT_EQ(heads->weightCount(), 414313u);
    const std::vector<float> p = binPowers(4, heads->model().binCount());
    std::vector<float> binGains(heads->model().binCount());
    float speech = 0.0f;
    trtest::startCountingAllocations();
    for (int i = 0; i < 50; ++i) net->apply(a.data(), gains);
    for (int i = 0; i < 200; ++i) floor->apply(a.data(), gains);  // across the floor's windows
    for (int i = 0; i < 20; ++i) heads->applyHeads(a.data(), p.data(), gains, binGains.data(), &speech);
    heads->apply(a.data(), gains);
    net->reset();
    floor->reset();
    heads->reset();
    net->apply(a.data(), gains);
    floor->apply(a.data(), gains);
    heads->applyHeads(a.data(), p.data(), gains, binGains.data(), &speech);
    EXPECT_EQ(trtest::stopCountingAllocations(), 0);
}

// A model with heads: the fixed interface's call computes the band trunk alone (a head's
// recurrent state does not move), its band gains are those of the trunk without the heads
// bit for bit, the heads follow their own inputs, and a head that is not asked for, or
// that the model lacks, is not written.
TEST(Network, HeadsAreComputedOnlyWhenAskedAndLeaveTheBandGains) {
    std::unique_ptr<tr::Network> bandOnly = build(trtest::headsModel());
    std::unique_ptr<tr::Network> full = build(trtest::headsModel());
    std::unique_ptr<tr::Network> trunk = build(trtest::smallModel());
    const size_t K = trtest::kSmallBins;
    ASSERT_EQ(full->model().binCount(), K);
    ASSERT_TRUE(full->model().hasSpeech());
    EXPECT_EQ(trunk->model().binCount(), 0u);
    EXPECT_FALSE(trunk->model().hasSpeech());
    float a[TR_OUTPUT_COUNT], b[TR_OUTPUT_COUNT], c[TR_OUTPUT_COUNT], speech = -1.0f;
    std::vector<float> binGains(K, -1.0f);
    for (uint32_t t = 0; t < 30; ++t) {
        const std::vector<float> e = energies(40 + t), p = binPowers(70 + t, K);
        bandOnly->apply(e.data(), a);
        full->applyHeads(e.data(), p.data(), b, binGains.data(), &speech);
        trunk->apply(e.data(), c);
        for (int i = 0; i < TR_OUTPUT_COUNT; ++i) {
            ASSERT_EQ(a[i], b[i]) << t << " " << i;
            ASSERT_EQ(a[i], c[i]) << t << " " << i;
        }
        ASSERT_GT(speech, 0.0f);
        ASSERT_LT(speech, 1.0f);
    }
    const std::vector<float> e = energies(99), p = binPowers(98, K);
    float lateSpeech = -1.0f, fullSpeech = -1.0f;
    std::vector<float> lateBins(K), fullBins(K);
    bandOnly->applyHeads(e.data(), p.data(), a, lateBins.data(), &lateSpeech);
    full->applyHeads(e.data(), p.data(), b, fullBins.data(), &fullSpeech);
    EXPECT_NE(lateSpeech, fullSpeech);  // the speech GRU's state never moved in bandOnly

    // Another bin power moves the bin gains only.
    std::unique_ptr<tr::Network> x = build(trtest::headsModel()), y = build(trtest::headsModel());
    std::vector<float> p2 = p;
    for (size_t k = 0; k < K; k += 3) p2[k] *= 100.0f;
    std::vector<float> bx(K), by(K);
    float sx = 0.0f, sy = 0.0f;
    x->applyHeads(e.data(), p.data(), a, bx.data(), &sx);
    y->applyHeads(e.data(), p2.data(), b, by.data(), &sy);
    EXPECT_EQ(sx, sy);
    EXPECT_EQ(std::vector<float>(a, a + TR_OUTPUT_COUNT), std::vector<float>(b, b + TR_OUTPUT_COUNT));
    EXPECT_NE(bx, by);

    // Bin gains without bin powers, or from a model without the head, are not written.
    std::vector<float> untouched(K, -2.0f);
    float noSpeech = -2.0f;
    x->applyHeads(e.data(), nullptr, a, untouched.data(), nullptr);
    EXPECT_EQ(untouched, std::vector<float>(K, -2.0f));
    trunk->applyHeads(e.data(), p.data(), a, untouched.data(), &noSpeech);
    EXPECT_EQ(untouched, std::vector<float>(K, -2.0f));
    EXPECT_EQ(noSpeech, -2.0f);

    // With the bins' own noise floor: tracked across its windows, cleared by reset (the
    // same gains again), and allocating nothing.
    {
        std::unique_ptr<tr::Network> f = build(trtest::headsFloorModel());
        constexpr uint32_t kFrames = 40;
        std::vector<std::vector<float>> in, powers, got(2 * kFrames, std::vector<float>(K));
        for (uint32_t t = 0; t < kFrames; ++t) {
            in.push_back(energies(200 + t));
            powers.push_back(binPowers(300 + t % 7, K));
        }
        trtest::startCountingAllocations();
        for (uint32_t pass = 0; pass < 2; ++pass) {
            for (uint32_t t = 0; t < kFrames; ++t) {
                f->applyHeads(in[t].data(), powers[t].data(), a, got[pass * kFrames + t].data(), &sx);
            }
            f->reset();
        }
        EXPECT_EQ(trtest::stopCountingAllocations(), 0);
        for (uint32_t t = 0; t < kFrames; ++t) ASSERT_EQ(got[t], got[kFrames + t]) << t;
        EXPECT_NE(got[0], got[kFrames - 1]);
        const std::vector<std::vector<float>> first(got.begin(), got.begin() + kFrames);
        // The floor inputs count: the same frames without them (the plain bin input) answer otherwise.
        std::unique_ptr<tr::Network> plainBins = build(trtest::headsModel());
        plainBins->applyHeads(energies(200).data(), binPowers(300, K).data(), a, by.data(), &sy);
        EXPECT_NE(first[0], by);
    }

    // Bin powers that are negative, NaN or infinite count as 0 and FLT_MAX: finite gains.
    std::vector<float> odd(K, -1.0f);
    odd[1] = std::numeric_limits<float>::quiet_NaN();
    odd[2] = std::numeric_limits<float>::infinity();
    odd[3] = FLT_MAX;
    odd[4] = 0.0f;
    x->applyHeads(e.data(), odd.data(), a, bx.data(), &sx);
    for (float g : bx) EXPECT_TRUE(g >= 0.0f && g <= 1.0f) << g;
}

// Starts from whatever state the network holds and does not reset it, so callers that compare two
// runs must bring both networks to the same state first. Frame t uses seed + t, and the gains are
// appended frame by frame: element i belongs to frame i / TR_OUTPUT_COUNT.
std::vector<float> run(tr::Network& net, uint32_t seed, int frames) {
    std::vector<float> out;
    float gains[TR_OUTPUT_COUNT];
    for (int t = 0; t < frames; ++t) {
        const std::vector<float> e = energies(seed + static_cast<uint32_t>(t));
        net.apply(e.data(), gains);
        out.insert(out.end(), gains, gains + TR_OUTPUT_COUNT);
    }
    return out;
}

// A failed load is recorded with EXPECT and not ASSERT, since the ASSERT macros return without a
// value and cannot be used in a function that returns one. The caller has to check the pointer
// before using it.
std::shared_ptr<const tr::SharedModel> loadShared(const char* path) {
    std::shared_ptr<const tr::SharedModel> model;
    std::string error;
    EXPECT_EQ(tr::loadSharedModelFile(path, model, error), tr::kOk) << error;
    return model;
}

// The network takes its own reference to the model, so the caller's pointer may be dropped while
// the network lives on. State starts fresh for each network created.
std::unique_ptr<tr::Network> create(const std::shared_ptr<const tr::SharedModel>& model) {
    std::unique_ptr<tr::Network> net;
    std::string error;
    EXPECT_EQ(tr::Network::create(model, net, error), tr::kOk) << error;
    return net;
}

// Two streams over one loaded default model, frames interleaved, against two networks
// each with a model of its own: the same gains bit for bit, one copy of the weights.
TEST(SharedModel, InstancesOfOneModelMatchSeparateNetworksAndHoldNoWeights) {
    const char* path = TR_MODELS_DIR "/default.tdnm";
    std::shared_ptr<const tr::SharedModel> model = loadShared(path);
    ASSERT_TRUE(model);
    std::unique_ptr<tr::Network> a = create(model), b = create(model);
    std::unique_ptr<tr::Network> x = load(path), y = load(path);
    ASSERT_TRUE(a && b && x && y);
    float ga[TR_OUTPUT_COUNT], gb[TR_OUTPUT_COUNT], gx[TR_OUTPUT_COUNT], gy[TR_OUTPUT_COUNT];
    for (uint32_t t = 0; t < 60; ++t) {
        const std::vector<float> e1 = energies(100 + t), e2 = energies(900 + 3 * t);
        a->apply(e1.data(), ga);
        b->apply(e2.data(), gb);
        x->apply(e1.data(), gx);
        y->apply(e2.data(), gy);
        for (int i = 0; i < TR_OUTPUT_COUNT; ++i) {
            ASSERT_EQ(ga[i], gx[i]) << "frame " << t << " band " << i;
            ASSERT_EQ(gb[i], gy[i]) << "frame " << t << " band " << i;
        }
    }
    EXPECT_EQ(&a->model(), &b->model());
    EXPECT_EQ(model.use_count(), 3);
    // The model holds the weights (a byte each at least: int8); an instance only its state
    // and work buffers, which grow with the layers' widths where the weights grow with their
    // products: an eighth of the weights' bytes is far above the one and far below the other.
    const size_t weightBytes = model->weightCount() * sizeof(int8_t);
    EXPECT_GE(model->memoryBytes(), weightBytes);
    EXPECT_EQ(a->stateBytes(), model->stateBytes());
    EXPECT_LT(a->stateBytes(), weightBytes / 8) << "weights " << weightBytes;
    // An instance keeps its model alive after the caller lets go.
    model.reset();
    a->reset();
    x->reset();
    EXPECT_EQ(run(*a, 7, 5), run(*x, 7, 5));
}

TEST(SharedModel, MemoryLoaderMatchesTheFileAndRefusesBadImages) {
    const char* path = TR_MODELS_DIR "/default.tdnm";
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_EQ(tr::readModelFile(path, bytes, error), tr::kOk) << error;
    std::shared_ptr<const tr::SharedModel> fromMemory;
    ASSERT_EQ(tr::loadSharedModelMemory(bytes.data(), bytes.size(), fromMemory, error), tr::kOk) << error;
    std::unique_ptr<tr::Network> m = create(fromMemory), f = load(path);
    EXPECT_EQ(run(*m, 3, 20), run(*f, 3, 20));

    std::vector<uint8_t> flipped = bytes;
    // Only one bit in the middle changes and the size stays the same, so the length check passes
    // and the checksum has to catch it.
    flipped[flipped.size() / 2] ^= 0x40;
    struct Case {
        const char* label;
        const void* data;
        size_t size;
        tr::Status code;
    } cases[] = {
        {"null data", nullptr, 100, tr::kErrArgument},
        {"empty", bytes.data(), 0, tr::kErrTruncated},
        {"cut short", bytes.data(), bytes.size() - 1, tr::kErrLength},
        {"one bit flipped", flipped.data(), flipped.size(), tr::kErrChecksum},
    };
    for (const Case& c : cases) {
        // The output pointer starts out holding a good model, so the check that it is null
        // afterwards proves that a failed load clears it and does not leave the old model in
        // place.
        std::shared_ptr<const tr::SharedModel> model = fromMemory;
        error.clear();
        EXPECT_EQ(tr::loadSharedModelMemory(c.data, c.size, model, error), c.code) << c.label << ": " << error;
        EXPECT_FALSE(model) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
    }
    std::unique_ptr<tr::Network> none;
    EXPECT_EQ(tr::Network::create(nullptr, none, error), tr::kErrArgument);
}

// Streams over one model in several threads at once (ThreadSanitizer runs this too):
// each gives what it gives alone.
TEST(SharedModel, StreamsInManyThreadsMatchTheirSoloRuns) {
    std::shared_ptr<const tr::SharedModel> model = loadShared(TR_MODELS_DIR "/default.tdnm");
    ASSERT_TRUE(model);
    constexpr int kThreads = 4, kFrames = 150;
    std::vector<std::vector<float>> solo(kThreads), threaded(kThreads);
    // Each stream starts 50 seeds after the one before: 0, 50, 100 and 150. The temporary network
    // lives until the whole statement ends, which is long enough for run to use it.
    for (int i = 0; i < kThreads; ++i) solo[i] = run(*create(model), 50u * static_cast<uint32_t>(i), kFrames);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing its own copy while
        // threads start. The result vectors were sized beforehand and each thread assigns only its
        // own element, so no lock is needed.
        threads.emplace_back([&, i] {
            std::unique_ptr<tr::Network> net;
            std::string error;
            // A failure here leaves this thread's result empty, and the comparison with the solo
            // run reports it after the join.
            if (tr::Network::create(model, net, error) == tr::kOk) {
                threaded[i] = run(*net, 50u * static_cast<uint32_t>(i), kFrames);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(threaded[i], solo[i]) << "thread " << i;
}

// A GRU whose state halves every frame after one impulse: without the flush the state
// would pass through the subnormal range (from frame ~125 on).
TEST(Network, DecayingStateNeverBecomesSubnormal) {
    const size_t units = 4, inputs = 1;
    std::vector<float> wih(3 * units * inputs, 0.0f), whh(3 * units * units, 0.0f);
    std::vector<float> bih(3 * units, 0.0f), bhh(3 * units, 0.0f);
    for (size_t u = 0; u < units; ++u) wih[2 * units + u] = 0.5f;  // n = tanh(0.5 x), z = r = 0.5
    const tr::MatVecKernels& k = tr::kernelsFor(simd::activeLevel());
    tr::GruLayer gru(inputs, units, tr::WeightMatrix(wih.data(), 3 * units, inputs, k),
                     tr::WeightMatrix(whh.data(), 3 * units, units, k), bih.data(), bhh.data());
    std::vector<float> x(gru.inputStride(), 0.0f), h(gru.stateStride(), 0.0f), gi(3 * units), gh(3 * units);
    x[0] = 1.0f;
    gru.compute(x.data(), h.data(), gi.data(), gh.data());
    EXPECT_GT(h[0], 0.1f);
    x[0] = 0.0f;
    for (int frame = 0; frame < 400; ++frame) {
        gru.compute(x.data(), h.data(), gi.data(), gh.data());
        for (size_t u = 0; u < units; ++u) {
            ASSERT_NE(std::fpclassify(h[u]), FP_SUBNORMAL) << "frame " << frame;
        }
    }
    EXPECT_EQ(h[0], 0.0f);
}

TEST(Network, ExtremeInputsGiveFiniteGains) {
    const float specials[] = {
        0.0f,       -5.0f, FLT_MAX, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
        FLT_MIN / 8};
    for (const tr::ModelDesc& model : {trtest::denoiseArchitecture(32), trtest::floorModel()}) {
        std::unique_ptr<tr::Network> net = build(model);
        std::vector<float> in(TR_INPUT_COUNT);
        float gains[TR_OUTPUT_COUNT];
        for (int round = 0; round < 10; ++round) {  // the floor sees every special, then their mixtures
            // The network is not reset between values, so each extreme acts on the state left by
            // the previous ones. A NaN kept in the state would spoil the ordinary frames that
            // follow, not just its own.
            for (float s : specials) {
                for (float& v : in) v = s;
                net->apply(in.data(), gains);
                for (float g : gains) {
                    ASSERT_TRUE(std::isfinite(g)) << s;
                    ASSERT_GE(g, 0.0f);
                    ASSERT_LE(g, 1.0f);
                }
            }
        }
    }
}

}  // namespace

namespace {

// The same decoded weights, every record stored as f32.
tr::ModelDesc asF32(tr::ModelDesc m) {
    // Works on a copy, so the caller's model keeps its encoding. The decoded values stay as they
    // are and become the stored weights; the half, quant and scales arrays are emptied because
    // they belong to the other encodings.
    for (tr::LayerDesc& layer : m.layers) {
        for (tr::WeightRecord& rec : layer.records) {
            rec.encoding = static_cast<uint32_t>(tr::Encoding::F32);
            rec.half.clear();
            rec.quant.clear();
            rec.scales.clear();
        }
    }
    return m;
}

// Every level this machine runs, lowest (portable) first.
simd::LevelList levelsOfThisCpu() { return simd::availableLevels(); }

TEST(Kernels, ActivationsAreWithinAFewUlpsAndSaturateExactlyAtEveryLevel) {
    for (simd::Level level : levelsOfThisCpu()) {
        const tr::MatVecKernels& k = tr::kernelsFor(level);
        std::vector<float> xs;
        for (float x = -30.0f; x <= 30.0f; x += 0.00137f) xs.push_back(x);
        for (float x : {1e-11f, -1e-11f, 1e-6f, 0.2999f, 0.3001f, -0.3f, 9.5f}) xs.push_back(x);
        std::vector<float> t = xs, s = xs;
        k.tanh(t.data(), t.size());
        k.sigmoid(s.data(), s.size());
        double worstT = 0, worstS = 0;
        for (size_t i = 0; i < xs.size(); ++i) {
            const double x = xs[i];
            const double et = std::tanh(x), es = 1.0 / (1.0 + std::exp(-x));
            // Relative to the value, but values flushed below 1e-12 only need to be 0.
            if (std::fabs(et) >= 1e-12) worstT = std::max(worstT, std::fabs(t[i] - et) / std::max(std::fabs(et), 0.3));
            if (es >= 1e-12) worstS = std::max(worstS, std::fabs(s[i] - es) / es);
        }
        EXPECT_LT(worstT, 4e-7) << k.name;
        EXPECT_LT(worstS, 4e-7) << k.name;

        float big[] = {45.0f, 1e30f, -45.0f, std::numeric_limits<float>::infinity(), std::nanf("")};
        float sig[5], th[5];
        std::copy(big, big + 5, sig);
        std::copy(big, big + 5, th);
        k.sigmoid(sig, 5);
        k.tanh(th, 5);
        EXPECT_EQ(sig[0], 1.0f);
        EXPECT_EQ(sig[1], 1.0f);
        EXPECT_EQ(sig[2], 0.0f);  // 2.9e-20, flushed
        EXPECT_EQ(sig[3], 1.0f);
        EXPECT_EQ(sig[4], 0.0f);
        EXPECT_EQ(th[0], 1.0f);
        EXPECT_EQ(th[2], -1.0f);
        EXPECT_EQ(th[4], -1.0f);
    }
}

TEST(Kernels, MatVecMatchesDoubleForEveryRowRemainderAtEveryLevel) {
    for (simd::Level level : levelsOfThisCpu()) {
        const tr::MatVecKernels& k = tr::kernelsFor(level);
        ASSERT_EQ(k.level, level);
        trtest::Lcg rng(9);
        for (size_t rows : {1, 3, 4, 5, 7, 384}) {
            for (size_t cols : {1, 8, 13, 16, 24, 128}) {
                const size_t stride = tr::padded(cols);
                std::vector<float> w(rows * stride, 0.0f), x(stride, 0.0f), b(rows), y(rows);
                for (size_t r = 0; r < rows; ++r) {
                    for (size_t c = 0; c < cols; ++c) w[r * stride + c] = rng.next(1.0f);
                }
                for (size_t c = 0; c < cols; ++c) x[c] = rng.next(2.0f);
                for (float& v : b) v = rng.next(1.0f);
                k.f32(w.data(), rows, stride, x.data(), b.data(), y.data());
                for (size_t r = 0; r < rows; ++r) {
                    double want = b[r];
                    for (size_t c = 0; c < cols; ++c) want += static_cast<double>(w[r * stride + c]) * x[c];
                    ASSERT_NEAR(y[r], want, 1e-5) << k.name << " " << rows << "x" << cols << " row " << r;
                }
            }
        }
    }
}

// Every stored encoding at every level against float64 sums of the decoded weights: the
// reduced kernels where the level has them, weights widened to f32 at load where not. The
// int8 kernels quantise x to int16 (a scale per 512 columns), so their bound adds half a
// step of max|x| / 32767 per column, times the row's |w|; the widest case takes three
// chunks, the first of them all zeros.
TEST(Kernels, WeightMatricesOfEveryEncodingMatchTheirDecodedValues) {
    trtest::Lcg rng(21);
    for (simd::Level level : levelsOfThisCpu()) {
        const tr::MatVecKernels& k = tr::kernelsFor(level);
        for (tr::Encoding enc : {tr::Encoding::F32, tr::Encoding::F16, tr::Encoding::I8Rows}) {
            for (uint32_t rows : {1u, 6u, 12u, 408u}) {
                for (uint32_t cols : {3u, 16u, 136u, 320u, 1100u}) {
                    tr::ModelDesc m;
                    m.layers.push_back(tr::LayerDesc());
                    m.layers[0].records.push_back(trtest::randomRecord("weight", rows, cols, rng));
                    m = trtest::reduced(m, enc);
                    const tr::WeightRecord& rec = m.layers[0].records[0];
                    const tr::WeightMatrix w(rec, k);
                    const bool native =
                        enc == tr::Encoding::F32 || (enc == tr::Encoding::F16 ? k.f16 != nullptr : k.i8 != nullptr);
                    EXPECT_EQ(w.storage(), native ? enc : tr::Encoding::F32) << k.name;
                    std::vector<float> x(w.stride(), 0.0f), b(rows), y(rows);
                    for (uint32_t c = cols > 1024 ? 512 : 0; c < cols; ++c) x[c] = rng.next(2.0f);
                    for (float& v : b) v = rng.next(1.0f);
                    w.multiply(x.data(), b.data(), y.data());
                    double top = 0;
                    for (float v : x) top = std::max(top, static_cast<double>(std::fabs(v)));
                    const double step = w.storage() == tr::Encoding::I8Rows ? top / 32767 : 0.0;
                    for (uint32_t r = 0; r < rows; ++r) {
                        double want = b[r], mass = 0;
                        for (uint32_t c = 0; c < cols; ++c) {
                            want += static_cast<double>(rec.values[r * cols + c]) * x[c];
                            mass += std::fabs(rec.values[r * cols + c]);
                        }
                        ASSERT_NEAR(y[r], want, 2e-5 + 0.5 * step * mass)
                            << k.name << " " << tr::encodingName(static_cast<uint32_t>(enc)) << " " << rows << "x"
                            << cols << " row " << r;
                    }
                }
            }
        }
    }
}

// The int8 kernels of every level that has one against the plain C++ reference, bit for bit
// (the portable level widens int8 weights at load and has none): rows that leave
// every remainder of the 4-row passes and of the 8- and 16-row blocks, and passes of every
// group size (1 to 8 blocks of 8 rows, 1 to 12 of 16); columns of every 8-, 16- and
// 32-column tail, chunks of 512 columns, a zero chunk and a row of zero scale.
TEST(Kernels, Int8KernelsOfEveryLevelGiveTheReferenceResultsBitForBit) {
    trtest::Lcg rng(33);
    for (uint32_t rows : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 48u, 56u, 100u, 130u, 150u, 170u, 200u, 408u}) {
        for (uint32_t cols : {8u, 16u, 24u, 40u, 56u, 136u, 512u, 520u, 1100u}) {
            const size_t stride = tr::padded(cols);
            std::vector<int8_t> w(rows * stride, 0);
            std::vector<float> scale(rows), x(stride, 0.0f), b(rows), want(rows), got(rows);
            for (uint32_t r = 0; r < rows; ++r) {
                scale[r] = r == 2 ? 0.0f : std::fabs(rng.next(0.01f));
                for (uint32_t c = 0; c < cols; ++c) w[r * stride + c] = static_cast<int8_t>(rng.next(127.5f));
            }
            for (uint32_t c = cols == 1100 ? 512 : 0; c < cols; ++c) x[c] = rng.next(3.0f);
            for (float& v : b) v = rng.next(1.0f);
            tr::int8Reference(w.data(), scale.data(), rows, stride, x.data(), b.data(), want.data());
            for (simd::Level level : levelsOfThisCpu()) {
                const tr::MatVecKernels& k = tr::kernelsFor(level);
                if (k.i8 == nullptr) continue;
                std::fill(got.begin(), got.end(), -7.0f);
                std::vector<int8_t> packed = w;  // in the level's own layout where it has one
                if (k.packI8 != nullptr) {
                    packed.assign(k.i8PackedBytes(rows, stride), 99);
                    k.packI8(w.data(), rows, stride, packed.data());
                }
                k.i8(packed.data(), scale.data(), rows, stride, x.data(), b.data(), got.data());
                ASSERT_EQ(got, want) << k.name << " " << rows << "x" << cols;
            }
        }
    }
}

// The largest integer sums the int8 kernels can meet: every weight -128 against x at its
// largest magnitude over whole 512-column chunks, one chunk positive and one negative,
// with rows at other scales beside them (an overflow or a lost chunk shows at once).
TEST(Kernels, Int8KernelsSumFullChunksOfExtremeValuesExactly) {
    const uint32_t rows = 9, cols = 1024;
    tr::WeightRecord rec;
    rec.name = "weight";
    rec.rows = rows;
    rec.cols = cols;
    rec.encoding = static_cast<uint32_t>(tr::Encoding::I8Rows);
    rec.quant.assign(rows * cols, -128);
    rec.scales.resize(rows);
    for (uint32_t r = 0; r < rows; ++r) rec.scales[r] = std::ldexp(1.0f, -static_cast<int>(r));
    for (uint32_t c = 0; c < cols; ++c) rec.quant[5 * cols + c] = 127;  // and one row of +127
    tr::decodeRecordValues(rec);
    std::vector<float> x(cols), b(rows, 0.5f), y(rows);
    for (uint32_t c = 0; c < cols; ++c) x[c] = c < 512 ? 3.0f : -1.5f;
    for (simd::Level level : levelsOfThisCpu()) {
        const tr::WeightMatrix w(rec, tr::kernelsFor(level));
        if (w.storage() != tr::Encoding::I8Rows) continue;
        w.multiply(x.data(), b.data(), y.data());
        for (uint32_t r = 0; r < rows; ++r) {
            const double q = r == 5 ? 127.0 : -128.0;
            const double want = 0.5 + rec.scales[r] * q * 512 * (3.0 - 1.5);
            EXPECT_NEAR(y[r], want, std::fabs(want) * 1e-6) << tr::kernelsFor(level).name << " row " << r;
        }
    }
}

// The lowest level of this machine with an int8 kernel (Portable where none has one).
simd::Level firstInt8Level() {
    for (simd::Level level : levelsOfThisCpu()) {
        if (tr::kernelsFor(level).i8 != nullptr) return level;
    }
    return simd::Level::Portable;
}

// Largest difference between two gain sequences.
double largest(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
    return worst;
}

// The default model as shipped and its weights stored as f32 and f16: a model built with
// each kernel level gives gains that agree with the portable level's to 1e-5 over a long
// sequence, the recurrent state carrying any difference along; with int8 weights every
// level with an int8 kernel sums the same integers and rounds alike, and they agree exactly
// (the portable level, which widens the weights at load, to within the quantisation).
TEST(Kernels, DefaultModelGivesTheSameGainsWithEveryKernel) {
    tr::ModelDesc stored;
    std::string error;
    ASSERT_EQ(tr::loadModelFile(TR_MODELS_DIR "/default.tdnm", stored, error), tr::kOk) << error;
    const tr::ModelDesc f32 = asF32(stored);
    for (const tr::ModelDesc& m : {stored, f32, trtest::reduced(f32, tr::Encoding::F16)}) {
        const bool int8 = m.layers[0].records[0].encoding == static_cast<uint32_t>(tr::Encoding::I8Rows);
        const char* name = tr::encodingName(m.layers[0].records[0].encoding);
        const simd::Level reference = int8 ? firstInt8Level() : simd::Level::Portable;
        std::unique_ptr<tr::Network> base = buildAt(m, reference);
        ASSERT_TRUE(base);
        ASSERT_EQ(base->model().kernels().level, reference);
        const std::vector<float> a = run(*base, 17, 400);
        for (simd::Level level : levelsOfThisCpu()) {
            if (level == reference) continue;
            std::unique_ptr<tr::Network> other = buildAt(m, level);
            ASSERT_TRUE(other);
            ASSERT_EQ(other->model().kernels().level, level);
            const std::vector<float> b = run(*other, 17, 400);
            const double worst = largest(a, b);
            const char* at = simd::levelName(level);
            if (int8 && other->model().kernels().i8 != nullptr) {
                EXPECT_EQ(a, b) << name << " at " << at << ": largest difference " << worst;
            } else if (int8) {
                EXPECT_LE(worst, 0.01) << name << " at " << at;
            } else {
                EXPECT_LE(worst, 1e-5) << name << " at " << at;
                if (level >= simd::Level::Avx2) {
                    EXPECT_NE(a, b) << name << " at " << at << ": the same kernel ran";
                }
            }
            std::printf("%s weights at %s: largest gain difference from %s over 400 frames %.3g\n", name, at,
                        simd::levelName(reference), worst);
        }
    }
}

// The default model's weights re-encoded in each reduced precision, run with every kernel
// level: the levels agree to 1e-5 over a long sequence (int8 exactly where the level has an
// int8 kernel, within the quantisation where it widens the weights), and the gains stay
// near those of the decoded weights run in f32 (int8 quantises the activations too) and of
// the original f32 model. The reduced models hold less memory where the level keeps them.
TEST(Kernels, ReducedModelsGiveTheSameGainsWithEveryKernel) {
    tr::ModelDesc stored;
    std::string error;
    ASSERT_EQ(tr::loadModelFile(TR_MODELS_DIR "/default.tdnm", stored, error), tr::kOk) << error;
    const tr::ModelDesc f32 = asF32(stored);
    std::unique_ptr<tr::Network> full = build(f32);
    const std::vector<float> reference = run(*full, 17, 400);
    for (tr::Encoding enc : {tr::Encoding::F16, tr::Encoding::I8Rows}) {
        const char* name = tr::encodingName(static_cast<uint32_t>(enc));
        const tr::ModelDesc m = trtest::reduced(f32, enc);
        const bool int8 = enc == tr::Encoding::I8Rows;
        std::unique_ptr<tr::Network> base = buildAt(m, int8 ? firstInt8Level() : simd::Level::Portable);
        ASSERT_TRUE(base);
        const std::vector<float> a = run(*base, 17, 400);
        for (simd::Level level : levelsOfThisCpu()) {
            const char* at = simd::levelName(level);
            std::unique_ptr<tr::Network> native = buildAt(m, level), decoded = buildAt(asF32(m), level);
            ASSERT_TRUE(native && decoded);
            const bool kept = int8 ? native->model().kernels().i8 != nullptr : native->model().kernels().f16 != nullptr;
            if (kept) {
                EXPECT_LT(native->model().memoryBytes(), decoded->model().memoryBytes()) << name << " at " << at;
            }
            const std::vector<float> b = run(*native, 17, 400), d = run(*decoded, 17, 400);
            double levels = 0, kernel = 0, drift = 0;
            for (size_t i = 0; i < a.size(); ++i) {
                levels = std::max(levels, static_cast<double>(std::fabs(a[i] - b[i])));
                kernel = std::max(kernel, static_cast<double>(std::fabs(b[i] - d[i])));
                drift = std::max(drift, static_cast<double>(std::fabs(b[i] - reference[i])));
            }
            if (int8 && kept) {
                EXPECT_EQ(a, b) << name << " at " << at << ": largest difference " << levels;
            } else if (int8) {
                EXPECT_LE(levels, 0.01) << name << " at " << at;
            } else {
                EXPECT_LE(levels, 1e-5) << name << " at " << at;
            }
            EXPECT_LE(kernel, enc == tr::Encoding::F16 ? 1e-5 : 0.01) << name << " at " << at;
            EXPECT_LE(drift, enc == tr::Encoding::F16 ? 0.01 : 0.1) << name << " at " << at;
            std::printf(
                "%s at %s: %.3g from the lowest level, %.3g from the decoded weights in f32, "
                "%.3g from the f32 model\n",
                name, at, levels, kernel, drift);
        }
    }
}

}  // namespace

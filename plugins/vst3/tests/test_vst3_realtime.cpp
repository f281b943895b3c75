// SPDX-License-Identifier: BSD-3-Clause
// process() makes no heap allocation and takes no lock: on the first block after an
// activation, on blocks of changing length, with parameter changes inside every block (a
// non-number among them, the speech gate switched), after a restored state, on non-finite
// input and while it reports the voice activity (with a model that has a speech probability). Counted by
// replacing the allocator and pthread_mutex_lock in this process, which the loaded module
// then calls. (Linux, not in sanitizer builds.)
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "heap_counter.h"
#include "lock_counter.h"
#include "vst3_host.h"

namespace {

using namespace vst3_host;

constexpr Uid kClassId{{ADN_VST3_CLASS_ID}};

class Vst3Realtime : public testing::TestWithParam<unsigned> {};

TEST_P(Vst3Realtime, ProcessNeitherAllocatesNorLocks) {
    const unsigned channels = GetParam();
    Module module(AUDIODENOISE_VST3_MODULE);
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    setenv("AUDIODENOISE_MODEL", AUDIODENOISE_HEADS_MODEL, 1);
    ASSERT_TRUE(p.prepare(44100, channels));
    unsetenv("AUDIODENOISE_MODEL");
    const int32 total = 44100;
    std::vector<float> in[2], out[2];
    for (unsigned c = 0; c < channels; ++c) {
        in[c].resize(static_cast<size_t>(total));
        out[c].resize(static_cast<size_t>(total));
        for (int32 i = 0; i < total; ++i)
            in[c][static_cast<size_t>(i)] = 0.3f * std::sin(0.01f * static_cast<float>(i) * static_cast<float>(c + 1));
    }
    in[0][5000] = NAN;
    // Made beforehand, as a host prepares its lists before the audio thread runs.
    ParamChanges changes, outputs;
    int reports = 0;
    MemoryStream restored;
    ASSERT_EQ(p.component->getState(&restored), kResultOk);
    const int32 blocks[] = {1, 0, 64, 441, 480, 1024, 7, 8192, 128};
    long allocations = 0;
    lockcount::locks = 0;
    int32 at = 0;
    for (int round = 0; round < 3 && at < total; ++round) {
        for (size_t i = 0; i < sizeof blocks / sizeof blocks[0]; ++i) {
            const int32 n = std::min(blocks[i], total - at);
            changes.clear();
            changes.add(0, 0, 0.1 * static_cast<double>(i % 10));
            changes.add(1, n / 2, i % 3 == 0 ? std::nan("") : 0.2);
            changes.add(2, n, i % 4 == 3 ? 1.0 : 0.0);
            changes.add(4, 0, i % 3 == 1 ? 1.0 : 0.0);  // the speech gate, its threshold and hold
            changes.add(5, n / 3, 0.1 * static_cast<double>(i % 10));
            changes.add(6, n / 4, 0.05 * static_cast<double>(i));
            if (i == 4) {
                restored.pos = 0;
                ASSERT_EQ(p.component->setState(&restored), kResultOk);
            }
            float* ip[2] = {};
            float* op[2] = {};
            for (unsigned c = 0; c < channels; ++c) {
                ip[c] = in[c].data() + at;
                op[c] = out[c].data() + at;
            }
            heapcount::Scope scope;
            outputs.clear();
            EXPECT_EQ(p.run(ip, op, channels, n, &changes, &outputs), kResultOk);
            allocations += scope.count();
            reports += outputs.last(3) >= 0.0 ? 1 : 0;
            at += n;
        }
        if (round == 1) {  // a new stream
            p.processor->setProcessing(0);
            p.component->setActive(0);
            p.component->setActive(1);
            p.processor->setProcessing(1);
        }
    }
    EXPECT_GT(reports, 0) << "the voice activity was never reported";
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(lockcount::locks.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, Vst3Realtime, testing::Values(1u, 2u));

}  // namespace

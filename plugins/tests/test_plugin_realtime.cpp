// SPDX-License-Identifier: BSD-3-Clause
// run() of every plugin variant makes no heap allocation and takes no lock: on the first
// block, on blocks of changing length, after a control change, after reactivation and on
// non-finite input. Counted by replacing the allocator and pthread_mutex_lock in this
// process, which the dlopened plugin then calls. (Not in sanitizer builds.)
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "heap_counter.h"
#include "lock_counter.h"
#include "plugin_instance.h"

namespace {

using namespace plugin_test;

struct Case {
    bool lv2;
    unsigned channels;
    double rate;
};

class PluginRealtime : public testing::TestWithParam<Case> {};

TEST_P(PluginRealtime, RunNeitherAllocatesNorLocks) {
    // The default model, and one whose speech probability follows the input's level, so that
    // its gate opens and closes.
    for (const char* model : {static_cast<const char*>(nullptr), AUDIODENOISE_HEADS_MODEL}) {
        SCOPED_TRACE(model != nullptr ? model : "default model");
        const Case k = GetParam();
        if (model != nullptr) {
            ASSERT_EQ(setenv("AUDIODENOISE_MODEL", model, 1), 0);
        }
        Instance plugin(k.lv2, k.channels, k.rate);
        unsetenv("AUDIODENOISE_MODEL");
        ASSERT_TRUE(plugin.ok());
        const size_t total = 48000;
        Planar in(k.channels, std::vector<float>(total)), out = in;
        for (unsigned c = 0; c < k.channels; ++c)
            for (size_t i = 0; i < total; ++i) in[c][i] = 0.3f * std::sin(0.01f * static_cast<float>(i * (c + 1)));
        plugin.activate();
        const size_t blocks[] = {1, 0, 64, 441, 480, 1024, 7, 8192, 128};
        long allocations = 0;
        lockcount::locks = 0;
        {
            heapcount::Scope scope;
            size_t at = 0;
            for (int round = 0; round < 3; ++round) {
                for (size_t i = 0; i < sizeof blocks / sizeof blocks[0]; ++i) {
                    const size_t n = std::min(blocks[i], total - at);
                    plugin.set({static_cast<float>(i * 12), 0.02f * static_cast<float>(i % 5), i % 4 == 3 ? 1.0f : 0.0f,
                                i % 3 == 1 ? 1.0f : 0.0f, 0.1f * static_cast<float>(i), 40.0f * static_cast<float>(i)});
                    if (i == 5) in[0][at] = NAN;
                    plugin.run(in, out, at, n);
                    at += n;
                }
                plugin.deactivate();
                plugin.activate();
            }
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(lockcount::locks.load(), 0);
    }
}

std::string case_name(const testing::TestParamInfo<Case>& param) {
    return std::string(param.param.lv2 ? "Lv2" : "Ladspa") + (param.param.channels == 1 ? "Mono" : "Stereo") +
           std::to_string(static_cast<int>(param.param.rate));
}

INSTANTIATE_TEST_SUITE_P(Variants, PluginRealtime,
                         testing::Values(Case{false, 1, 48000}, Case{false, 2, 44100}, Case{true, 1, 16000},
                                         Case{true, 2, 96000}),
                         case_name);

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// Steady processing must not touch the heap: every allocation of the process (ours,
// the C++ runtime's and the resampler's) is counted while blocks of one size stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "fake_tr.h"
#include "heap_counter.h"
#include "tarvo.h"

TEST(EngineAllocation, SteadyStreamsAllocateNothing) {
    struct Case {
        int32_t rate;
        int32_t channels;
        int32_t hops;
    };
    const Case cases[] = {{16000, 1, 1}, {44100, 2, 1}, {48000, 1, 2}, {8000, 2, 4}};
    fakeTr_reset();
    fakeTr_setUniformGain(0.5f);
    for (const Case& c : cases) {
        NetObject engine;
        ASSERT_EQ(engine.initNet("model"), 0);
        const int64_t length = static_cast<int64_t>(c.rate / 100) * c.channels * c.hops;
        std::vector<int16_t> in(static_cast<size_t>(length)), out(static_cast<size_t>(length));
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
        long first = 0, steady = 0;
        {
            heapcount::Scope scope;
            ASSERT_EQ(engine.applyDenoise(in.data(), length, out.data(), c.rate, c.channels), 0);
            first = scope.count();
        }
        // The first block at another rate creates the converters: the counter sees them.
        if (c.rate != 16000) {
            EXPECT_GT(first, 0);
        }
        {
            heapcount::Scope scope;
            for (int block = 0; block < 200; ++block)
                engine.applyDenoise(in.data(), length, out.data(), c.rate, c.channels);
            steady = scope.count();
        }
        EXPECT_EQ(steady, 0) << c.rate << " Hz, " << c.channels << " ch, " << c.hops << " hops";
    }
}

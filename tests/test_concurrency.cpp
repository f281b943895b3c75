// SPDX-License-Identifier: BSD-3-Clause
// The simple interface from several host threads at once, from the very first call
// (the lock does not exist yet) through starts, blocks, stops and releases in any
// order. Meant for the ThreadSanitizer build, where a data race is a failure; in the
// others it checks that every answer is one the header promises.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "audio_denoise.h"

#ifndef AUDIODENOISE_TEST_MODEL
#error "AUDIODENOISE_TEST_MODEL must name the pass-through model"
#endif

namespace {

std::atomic<long> g_messages{0};
void AUDIO_DENOISE_CALL countMessage(const char*) { g_messages.fetch_add(1, std::memory_order_relaxed); }

struct Tally {
    long unexpected = 0;
    long processed = 0;
};

void host(unsigned seed, std::atomic<int>& ready, Tally& tally) {
    std::mt19937 rng(seed);
    std::vector<int16_t> block(882);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>((i * 7919 + seed) % 4000) - 2000;
    ready.fetch_add(1);
    while (ready.load() < 4) {}
    for (int step = 0; step < 1500; ++step) {
        int32_t r = 0;
        switch (rng() % 10) {
        case 0: r = AudioDenoiseStart(AUDIODENOISE_TEST_MODEL); break;
        case 1:
        case 2:
        case 3:
            r = AudioDenoiseApply(block.data(), 44100, 2, 16, 882 * 2);
            if (r == 0) ++tally.processed;
            if (r == 3) ++tally.unexpected;  // a valid block with the model loaded, or no engine (1)
            break;
        case 4: r = AudioDenoiseStop(); break;
        case 5: r = AudioDenoiseRelease(); break;
        case 6: r = SetDenoiseThr(static_cast<float>(rng() % 100) / 100.0f); break;
        case 7: {
            const float v = GetDenoiseThr();
            if (!(v >= 0.0f && v <= 1.0f)) ++tally.unexpected;
            break;
        }
        case 8: r = RegisterAudioDenoiseLogCallback((rng() & 1) != 0 ? &countMessage : nullptr); break;
        default: r = AudioDenoiseApply(block.data(), 16000, 1, 24, 320); break;  // refused: 3 or 1
        }
        if (r != 0 && r != 1 && r != 3) ++tally.unexpected;
    }
}

}  // namespace

TEST(Concurrency, SimpleInterfaceFromFourThreadsFromTheFirstCall) {
    AudioDenoiseRelease();  // no lock, no engine: the threads' first calls race to create them
    NET_RegisterAudioDenoiseLogCallback(&countMessage);
    testing::internal::CaptureStdout();  // messages while no callback is registered
    std::atomic<int> ready{0};
    Tally tallies[4];
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back(host, 100 + t, std::ref(ready), std::ref(tallies[t]));
    for (std::thread& t : threads) t.join();
    AudioDenoiseRelease();
    testing::internal::GetCapturedStdout();
    long processed = 0;
    for (const Tally& t : tallies) {
        EXPECT_EQ(t.unexpected, 0);
        processed += t.processed;
    }
    EXPECT_GT(processed, 0) << "no block ran while an engine existed";
}

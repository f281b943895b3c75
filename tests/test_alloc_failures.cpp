// SPDX-License-Identifier: BSD-3-Clause
// A host session in which the n-th allocation of the library fails, for every n the
// session reaches: every call must still answer a documented result, nothing may leak
// (the AddressSanitizer build checks), and the next session must work as if nothing had
// happened.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio_denoise.h"

#ifndef AUDIODENOISE_TEST_MODEL
#error "AUDIODENOISE_TEST_MODEL must name the pass-through model"
#endif

namespace {
std::atomic<long> g_failAt{0};  // 0: never fail
std::atomic<long> g_count{0};
}  // namespace

void* operator new(std::size_t size) {
    const long at = g_failAt.load(std::memory_order_relaxed);
    if (at != 0 && g_count.fetch_add(1, std::memory_order_relaxed) + 1 == at) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // these replace the pair above
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

void AUDIO_DENOISE_CALL quiet(const char*) {}

struct Block {
    int32_t rate;
    int32_t channels;
    int32_t hops;
};

// Start, blocks at several rates and sizes (each new size grows buffers, each new rate
// makes converters), switch, threshold, stop, more blocks, release. Answers how many
// results were outside the documented ones.
const Block kBlocks[] = {{16000, 1, 1}, {44100, 2, 1}, {48000, 1, 2}, {8000, 2, 4}, {44100, 2, 3}};

// Made before the failures are armed: the test's own allocations must not be the ones
// that fail.
std::vector<std::vector<int16_t>> makeBuffers() {
    std::vector<std::vector<int16_t>> buffers;
    for (const Block& b : kBlocks) buffers.emplace_back(static_cast<size_t>(b.rate / 100 * b.channels * b.hops), 300);
    return buffers;
}

int session(const char* model, std::vector<std::vector<int16_t>>& buffers) {
    int bad = 0;
    const auto check = [&bad](int32_t r, std::initializer_list<int32_t> allowed) {
        bool ok = false;
        for (int32_t a : allowed) ok = ok || r == a;
        if (!ok) ++bad;
    };
    check(AudioDenoiseStart(model), {0, 1});
    NET_RegisterAudioDenoiseLogCallback(&quiet);
    for (int round = 0; round < 2; ++round) {
        for (size_t k = 0; k < buffers.size(); ++k) {
            const Block& b = kBlocks[k];
            std::vector<int16_t>& pcm = buffers[k];
            const int64_t bytes = static_cast<int64_t>(pcm.size() * 2);
            check(AudioDenoiseApply(pcm.data(), b.rate, b.channels, 16, bytes), {0, 1, 3});
            check(NET_Run(pcm.data(), b.rate, b.channels, 16, static_cast<int64_t>(pcm.size()), pcm.data()), {0, 1, 3});
        }
        check(NET_AudioDenoiseSwitch(round), {0, 1});
        check(NET_AudioDenoiseSwitch(1), {0, 1});
        check(SetDenoiseThr(0.5f), {0});
        check(NET_Reset_Lstm_State(), {0, 1});
        check(AudioDenoiseStop(), {0, 1});
    }
    check(AudioDenoiseRelease(), {0});
    return bad;
}

}  // namespace

TEST(AllocationFailures, EveryAllocationOfASessionMayFail) {
    AudioDenoiseRelease();
    NET_RegisterAudioDenoiseLogCallback(&quiet);
    long reached = 0;
    std::vector<std::vector<int16_t>> buffers = makeBuffers();
    for (long n = 1; n < 10000; ++n) {
        g_count = 0;
        g_failAt = n;
        const int bad = session(AUDIODENOISE_TEST_MODEL, buffers);
        const long made = g_count.load();
        g_failAt = 0;
        EXPECT_EQ(bad, 0) << "allocation " << n << " failed";

        // The library recovers completely.
        NET_RegisterAudioDenoiseLogCallback(&quiet);
        ASSERT_EQ(AudioDenoiseStart(AUDIODENOISE_TEST_MODEL), 0) << "after allocation " << n << " failed";
        NET_RegisterAudioDenoiseLogCallback(&quiet);
        std::vector<int16_t> pcm(882, 300);
        EXPECT_EQ(AudioDenoiseApply(pcm.data(), 44100, 2, 16, 882 * 2), 0) << "after allocation " << n << " failed";
        EXPECT_EQ(AudioDenoiseRelease(), 0);
        NET_RegisterAudioDenoiseLogCallback(&quiet);
        if (made < n) break;  // the session now runs without reaching the n-th allocation
        reached = n;
    }
    EXPECT_GT(reached, 10) << "the session made too few allocations to test anything";
    RecordProperty("allocations_in_session", static_cast<int>(reached));
}

// SPDX-License-Identifier: BSD-3-Clause
// The streaming denoiser's limits and the sizes of its buffers, derived from the host rate.
// A step is at most kChunk host frames; every buffer is sized once, at creation, so that
// no step can overrun it whatever the caller's block length.
#ifndef AUDIODENOISE_STREAM_BOUNDS_H
#define AUDIODENOISE_STREAM_BOUNDS_H

#include <cstddef>
#include <cstdint>

#include "dsp_constants.h"

namespace engine {
namespace stream {

constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 192000;
constexpr uint32_t kMaxChannels = 8;
// Host frames handled per inner step.
constexpr size_t kChunk = 256;

constexpr uint32_t kCoreRate = static_cast<uint32_t>(dsp::kSampleRate);
constexpr size_t kHop = static_cast<size_t>(dsp::kHopSize);

constexpr size_t ceilDiv(uint64_t a, uint64_t b) { return static_cast<size_t>((a + b - 1) / b); }

// Host frames one hop becomes, at most: the converter hands out a frame more or less than
// the exact share per call, with slack for its rounding.
constexpr size_t hostFramesPerHop(uint32_t rate) { return ceilDiv(uint64_t{rate} * kHop, kCoreRate) + 4; }

// Silent frames the output queue starts with: a step's frames are finished at most one hop
// (plus a converter frame each way) after they arrive, so a whole step can always be handed out.
constexpr size_t prefillFrames(uint32_t rate) {
    return rate == kCoreRate ? kHop : ceilDiv(uint64_t{rate} * kHop, kCoreRate) + 2;
}

// 16 kHz samples waiting for a full hop: less than a hop (a lead-in or a remainder) plus one
// step brought down to 16 kHz.
constexpr size_t pendingCapacity(uint32_t rate) { return kHop + ceilDiv(uint64_t{kChunk} * kCoreRate, rate) + 8; }

// Hops one step can complete.
constexpr size_t hopsPerStep(uint32_t rate) { return pendingCapacity(rate) / kHop + 1; }

// The output queue: the prefill, a step's hops, and a step's worth that is not yet taken.
constexpr size_t queueCapacity(uint32_t rate) {
    return prefillFrames(rate) + hopsPerStep(rate) * hostFramesPerHop(rate) + kChunk + 16;
}

// Hops whose frames can sit in the output queue at once (each hop of at least half its
// share of frames), plus the prefill's run: the length of the upper band's ramp queue.
constexpr size_t queuedHops(uint32_t rate) {
    return 2 + queueCapacity(rate) / static_cast<size_t>(uint64_t{rate} * kHop / (2 * kCoreRate));
}
constexpr size_t kMaxQueuedHops = 32;

// The ratio of queue to hop is highest just above the core rate (a step completes the most
// hops there) and falls with the rate; every rate in steps of 1 kHz is checked besides.
constexpr bool rampQueueFits() {
    if (queuedHops(kCoreRate + 1) > kMaxQueuedHops) return false;
    for (uint32_t r = kCoreRate + 1000; r <= kMaxRate; r += 1000) {
        if (queuedHops(r) > kMaxQueuedHops) return false;
    }
    return true;
}
static_assert(rampQueueFits(), "the upper band's ramp queue can overflow");
static_assert(kChunk * kMaxChannels * sizeof(float) <= 16384, "a step's planar input should stay small");
static_assert(pendingCapacity(kMinRate) >= kHop - 1 + 2 * kChunk, "a step at 8 kHz doubles at 16 kHz");
static_assert(queueCapacity(kMaxRate) < (size_t{1} << 31), "ramp frame counts are 32-bit");

}  // namespace stream
}  // namespace engine

#endif

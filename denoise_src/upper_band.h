// SPDX-License-Identifier: BSD-3-Clause
// The full-band path's gain for the band above 8 kHz, which the 16 kHz core cannot see:
// one value per hop from the core's state, averaged over the hops the overlap-add mixes,
// then ramped frame by frame in step with the lane's output queue (a hop's host frames move
// from the last hop's gain to its own).
#ifndef AUDIODENOISE_UPPER_BAND_H
#define AUDIODENOISE_UPPER_BAND_H

#include <cstddef>
#include <cstdint>

#include "dsp_constants.h"
#include "hop_core.h"
#include "stream_bounds.h"

namespace engine {

class UpperBand {
public:
    // Forgets the gains; the queue starts with silentFrames frames at gain 0 (the lane's prefill).
    void clear(size_t silentFrames);

    // The gain for the hop the core has just finished.
    float hopGain(const HopCore& core);

    // The frames host frames of the hop just finished ramp from the last hop's gain to gain.
    void queue(float gain, size_t frames);

    // The gains of the next frames queued frames into gains; 0 for frames past the queue.
    void take(float* gains, size_t frames);

private:
    struct Ramp {
        uint32_t frames;
        uint32_t taken;
        float from;
        float step;
    };
    Ramp ramps_[stream::kMaxQueuedHops] = {};
    size_t head_ = 0, count_ = 0;
    float recent_[dsp::kFrameHops] = {};  // the last hops' raw gains, newest first
    float last_ = 0.0f;
};

}  // namespace engine

#endif

// SPDX-License-Identifier: BSD-3-Clause
// One lane of the streaming denoiser: one channel's host frames -> converter to 16 kHz ->
// pending samples -> 10 ms hops through the hop core -> converter back -> output queue.
// In the full-band path the lane also carries the gain for the band above 8 kHz
// (UpperBand) beside its frames; the band itself is added back from the host-rate input.
#ifndef AUDIODENOISE_LANE_H
#define AUDIODENOISE_LANE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gain_network.h"
#include "hop_core.h"
#include "stream_bounds.h"
#include "upper_band.h"

namespace engine {

class LaneConverter;

class Lane {
public:
    // network: this lane's own; fullBand: carry the band above 8 kHz (rates above 16 kHz).
    // Throws std::bad_alloc.
    Lane(std::unique_ptr<GainNetwork> network, uint32_t rate, bool fullBand);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Delay from input to output in host frames, the output queue's silence included; the
    // same for every lane at a rate, full band or not.
    size_t latency() const { return latency_; }

    HopCore& core() { return core_; }

    // As for a new stream: converters, core and network cleared, the queue back to its silence.
    void clear();

    // frames (at most kChunk) host samples in; every hop they complete joins the queue.
    void run(const float* input, size_t frames);

    // The next frames (at most kChunk) of the queue into wet() and, full band, the gains of
    // the band above 8 kHz into upperGain(); silence (gain 0) were the queue ever short.
    void take(size_t frames);
    const float* wet() const { return wet_.data(); }
    const float* upperGain() const { return fullBand_ ? upperGain_.data() : nullptr; }

    // Whether the lane's network gives a speech probability.
    bool hasSpeechProbability() const { return network_->hasSpeechProbability(); }
    // Whether the lane's network gives gains of its own to some bins (a bin head).
    bool hasBinHead() const { return network_->binCount() > 0; }
    // The speech probability (HopCore::outputSpeechProbability) of the hop whose frames most
    // recently left the queue (take), 0 while its silence does: aligned with the output
    // through the latency.
    float speechProbability() const { return speech_; }

private:
    void queueHop(const float* hop16);
    void takeSpeech(size_t frames);

    HopCore core_;
    std::unique_ptr<GainNetwork> network_;
    std::unique_ptr<LaneConverter> down_;  // host rate -> 16 kHz
    std::unique_ptr<LaneConverter> up_;    // 16 kHz -> host rate
    bool fullBand_;
    size_t prefill_;
    // 16 kHz samples of silence ahead of the input: they make the whole chain's delay a
    // whole number of host frames, so the input delayed by the latency lines up with what
    // the converters pass and the band above 8 kHz can be taken as the difference.
    size_t leadIn16_ = 0;
    size_t latency_ = 0;
    std::vector<float> pending_;  // 16 kHz samples waiting for a full hop
    size_t pendingCount_ = 0;
    std::vector<float> hopOut_;
    std::vector<float> combined_;  // full band: a finished hop less the upper gain times its input
    std::vector<float> queue_;     // finished host frames
    size_t queueCount_ = 0;
    std::unique_ptr<UpperBand> upper_;  // full band only
    std::vector<float> wet_;            // this step's frames for the host
    std::vector<float> upperGain_;      // this step's upper gains, beside wet_
    // The queue's hops in order, each with its host frames and its speech probability.
    struct QueuedSpeech {
        size_t frames;
        float probability;
    };
    QueuedSpeech speechQueue_[stream::kMaxQueuedHops] = {};
    size_t speechHead_ = 0, speechCount_ = 0;
    float speech_ = 0.0f;
};

}  // namespace engine

#endif

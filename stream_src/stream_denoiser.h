// SPDX-License-Identifier: BSD-3-Clause
// A denoiser for one interleaved stream at any rate and channel count, taking any number
// of frames per call, in steps of at most kChunk frames: host frames -> planar input ->
// one Lane per channel (converter, 10 ms hops through the hop core, output queue) ->
// BypassMixer (the delayed input, the cross-fade, the band above 8 kHz) -> host frames,
// a fixed latency later. A lane is one channel denoised on its own (or the first channel,
// for every channel).
#ifndef AUDIODENOISE_STREAM_DENOISER_H
#define AUDIODENOISE_STREAM_DENOISER_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audiodenoise_stream.h"
#include "bypass_mixer.h"
#include "internal_network.h"
#include "lane.h"
#include "stream_bounds.h"

namespace engine {

// A denoiser's settings; the defaults are the streaming API's (adn_options_init).
struct StreamSettings {
    uint32_t rate = 16000;
    uint32_t channels = 1;
    bool firstChannelOnly = false;
    float maskRatio = ADN_DEFAULT_LOW_BAND_FLOOR;                 // the low-band floor
    float attenuationLimitDb = ADN_DEFAULT_ATTENUATION_LIMIT_DB;  // infinite: no limit
    bool bandLimited = false;
    bool bypass = false;
    bool refineBins = true;  // HopCore::setBinRefinement
    // The speech gate (HopCore::setGate); it needs a model with a speech probability.
    bool gate = false;
    float gateThreshold = ADN_DEFAULT_GATE_THRESHOLD;
    float gateHoldMs = ADN_DEFAULT_GATE_HOLD_MS;
    // Measurement switches, not in the public options: the network's bin head in use
    // (HopCore::setBinHead) and the refinement over its bins too (setRefineHeadBins).
    bool binHead = true;
    bool refineHeadBins = true;
    // HopCore::setDeepenGains for a model with a bin head: the second-generation models were
    // chosen with their gains applied deepened (PESQ +0.08 wideband on the held-out set).
    bool deepenGains = true;
};

class StreamDenoiser {
public:
    static constexpr uint32_t kMinRate = stream::kMinRate;
    static constexpr uint32_t kMaxRate = stream::kMaxRate;
    static constexpr uint32_t kMaxChannels = stream::kMaxChannels;
    static constexpr size_t kChunk = stream::kChunk;
    // The largest float sample magnitude taken, 2^40 (240 dB above full scale): its square,
    // summed over a frame and the converters' gain, stays far inside a float. Anything
    // larger, like NaN and the infinities, is taken as 0.
    static constexpr float kMaxSampleMagnitude = 1099511627776.0f;

    // Throws std::bad_alloc; settings must be in range (the C layer checks them).
    StreamDenoiser(std::shared_ptr<const SharedModel> model, const StreamSettings& settings);
    ~StreamDenoiser();
    StreamDenoiser(const StreamDenoiser&) = delete;
    StreamDenoiser& operator=(const StreamDenoiser&) = delete;

    // frames interleaved frames; input and output may alias. false when some input sample
    // was not finite or past kMaxSampleMagnitude (taken as 0); the block is processed
    // either way.
    bool process(const float* input, float* output, size_t frames) noexcept;
    bool process(const int16_t* input, int16_t* output, size_t frames) noexcept;

    size_t latency() const { return latency_; }
    uint32_t rate() const { return settings_.rate; }
    uint32_t channels() const { return settings_.channels; }

    void reset() noexcept;
    void setMaskRatio(float ratio) noexcept;
    void setAttenuationLimit(float db) noexcept;
    void setBypass(bool on) noexcept;
    // threshold 0..1, holdMs >= 0 (rounded up to whole hops).
    void setGate(bool on, float threshold, float holdMs) noexcept;

    // Whether the model gives a speech probability; the gate needs it.
    bool hasSpeechProbability() const { return lanes_[0]->hasSpeechProbability(); }
    // The speech probability aligned with the output (Lane::speechProbability), the
    // highest over the lanes; 0 for a model without it.
    float speechProbability() const;

private:
    template <typename Sample>
    bool processAny(const Sample* input, Sample* output, size_t frames) noexcept;
    template <typename Sample>
    bool readChunk(const Sample* input, size_t frames);
    void clearState();

    std::shared_ptr<const SharedModel> model_;
    StreamSettings settings_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<float> planar_;  // this step's input, channel after channel (kChunk each)
    size_t latency_ = 0;
    std::unique_ptr<BypassMixer> mixer_;
    MixSources sources_;  // the lanes' outputs, per channel
};

}  // namespace engine

#endif

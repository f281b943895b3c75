// SPDX-License-Identifier: BSD-3-Clause
// A denoiser for one interleaved stream at any rate and channel count, taking any number
// of frames per call: host frames -> per-lane converter to 16 kHz -> 10 ms hops through
// the hop core -> converter back -> output FIFO -> host frames, a fixed latency later.
// A lane is one channel denoised on its own (or the first channel, for every channel).
#ifndef AUDIODENOISE_STREAM_DENOISER_H
#define AUDIODENOISE_STREAM_DENOISER_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gain_network.h"
#include "hop_core.h"
#include "internal_network.h"

namespace engine {

class LaneConverter;

// A denoiser's settings; the defaults are the streaming API's (adn_options_init).
struct StreamSettings {
    uint32_t rate = 16000;
    uint32_t channels = 1;
    bool firstChannelOnly = false;
    float maskRatio = 0.0f;
    float attenuationLimitDb = INFINITY;  // infinite: no limit
    bool bandLimited = false;
    bool bypass = false;
    bool refineBins = true;  // HopCore::setBinRefinement
};

class StreamDenoiser {
public:
    static constexpr uint32_t kMinRate = 8000;
    static constexpr uint32_t kMaxRate = 192000;
    static constexpr uint32_t kMaxChannels = 8;
    // Frames handled per inner step; bounds every buffer whatever the caller's length.
    static constexpr size_t kChunk = 256;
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

private:
    struct Lane {
        Lane();
        ~Lane();
        HopCore core;
        std::unique_ptr<GainNetwork> network;
        std::unique_ptr<LaneConverter> down;  // host rate -> 16 kHz
        std::unique_ptr<LaneConverter> up;    // 16 kHz -> host rate
        std::vector<float> pending;           // 16 kHz samples waiting for a full hop
        size_t pendingCount = 0;
        std::vector<float> hopOut;
        std::vector<float> fifo;  // finished host frames
        size_t fifoCount = 0;
        std::vector<float> wet;  // this step's frames for the host
        // Full band: the gain of the band above 8 kHz for the FIFO's frames, one ramp per
        // hop in FIFO order (a hop's frames move from the last hop's gain to its own), and
        // the last hops' raw gains, averaged as the overlap-add averages the frames' gains.
        struct GainRamp {
            uint32_t frames;
            uint32_t taken;
            float from;
            float step;
        };
        static constexpr size_t kRamps = 32;  // a FIFO holds far fewer hops than this
        GainRamp ramps[kRamps] = {};
        size_t rampHead = 0, rampCount = 0;
        std::vector<float> wetGain;  // this step's gains, beside wet
        float recentGains[dsp::kFrameHops] = {};
        float lastGain = 0.0f;
    };

    template <typename Sample>
    bool processAny(const Sample* input, Sample* output, size_t frames) noexcept;
    template <typename Sample>
    bool readChunk(const Sample* input, size_t frames);
    template <typename Sample>
    void writeChunk(Sample* output, size_t frames);
    void runLane(Lane& lane, const float* source, size_t frames);
    void appendHost(Lane& lane, const float* hop16, float upperGain);
    float upperBandGain(Lane& lane);
    void takeWet(Lane& lane, size_t frames);
    void clearState();

    std::shared_ptr<const SharedModel> model_;
    StreamSettings settings_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<float> planar_;  // this step's input, channel after channel (kChunk each)
    std::vector<float> dry_;     // delay line of the input for bypass, interleaved
    size_t dryPos_ = 0;
    size_t prefill_ = 0;  // silent frames the FIFO starts with
    // 16 kHz samples of silence ahead of the input: they make the whole chain's delay a
    // whole number of host frames, so the input delayed by the latency lines up with what
    // the converters pass and the band above 8 kHz can be taken as the difference.
    size_t leadIn16_ = 0;
    bool fullBand_ = false;
    std::vector<float> combined_;  // a finished hop less the upper gain times its input
    size_t latency_ = 0;
    float bypassMix_ = 0.0f;  // 0 denoised .. 1 dry
    float bypassTarget_ = 0.0f;
    float bypassStep_ = 0.0f;
};

}  // namespace engine

#endif

// SPDX-License-Identifier: BSD-3-Clause
// The denoiser behind the LADSPA and LV2 plugins: one streaming denoiser per channel over
// the default model, controls read from the host's ports, everything prepared before the
// first block so that run() is real-time safe.
#ifndef AUDIODENOISE_LIVE_DENOISER_H
#define AUDIODENOISE_LIVE_DENOISER_H

#include <cstdint>

#include "audiodenoise_stream.h"

namespace adn_live {

// Port ranges and defaults, shared by the plugin formats (the LV2 description is generated
// from the same numbers by CMake). The defaults are the streaming API's; the top of the
// attenuation range stands for no limit, which is how a port with a range shows it.
constexpr float kAttenuationMinDb = 0.0f;
constexpr float kAttenuationMaxDb = ADN_LIVE_ATTENUATION_MAX_DB;
constexpr float kAttenuationDefaultDb =
    ADN_DEFAULT_ATTENUATION_LIMIT_DB < kAttenuationMaxDb ? ADN_DEFAULT_ATTENUATION_LIMIT_DB : kAttenuationMaxDb;
constexpr float kFloorMin = 0.0f;
// Above 0.2 (-14 dB) the band below 3 kHz, where most noise lies, is hardly touched; the
// attenuation limit is the knob for gentler suppression.
constexpr float kFloorMax = ADN_LIVE_FLOOR_MAX;
constexpr float kFloorDefault = ADN_DEFAULT_LOW_BAND_FLOOR;
static_assert(kFloorDefault >= kFloorMin && kFloorDefault <= kFloorMax,
              "the low-band floor's default is off its range");
// The limit handed to the streaming API for a port value: the top of the range is no limit.
constexpr float streamAttenuationLimit(float port_db) { return port_db >= kAttenuationMaxDb ? INFINITY : port_db; }
constexpr unsigned kMaxChannels = 2;
// The speech gate's ports: off by default; threshold 0..1, hold 0..1200 ms, their defaults
// the streaming API's.
constexpr float kGateThresholdDefault = ADN_DEFAULT_GATE_THRESHOLD;
constexpr float kGateHoldMaxMs = 1200.0f;
constexpr float kGateHoldDefaultMs = ADN_DEFAULT_GATE_HOLD_MS;
static_assert(kGateHoldDefaultMs >= 0.0f && kGateHoldDefaultMs <= kGateHoldMaxMs,
              "the gate hold's default is off its range");
// The speech probability port's value for a model without a speech probability.
constexpr float kNoSpeechProbability = -1.0f;

// The values of the control input ports as the host left them (any float, NaN included).
struct Controls {
    float attenuation_limit_db = kAttenuationDefaultDb;
    float low_band_floor = kFloorDefault;
    float bypass = 0.0f;
    float gate = 0.0f;
    float gate_threshold = kGateThresholdDefault;
    float gate_hold_ms = kGateHoldDefaultMs;
};

class LiveDenoiser {
public:
    // A denoiser for channels (1 or 2) independent channels at the host's rate, over the
    // default model, or the model file $AUDIODENOISE_MODEL names; null when the rate is not
    // one the streaming API takes, the model cannot be loaded or memory runs out.
    static LiveDenoiser* create(double sample_rate, unsigned channels) noexcept;
    ~LiveDenoiser();
    LiveDenoiser(const LiveDenoiser&) = delete;
    LiveDenoiser& operator=(const LiveDenoiser&) = delete;

    // A new stream: clears the state, keeps the controls.
    void activate() noexcept;
    // Denoises frames frames of each channel from in[c] to out[c] (which may be the same
    // buffer). Real-time safe.
    void run(const float* const* in, float* const* out, uint32_t frames, const Controls& controls) noexcept;
    // Delay from input to output in frames, fixed for the life of the denoiser.
    uint32_t latency() const noexcept { return latency_; }
    // The speech probability of the frames the last run() put out (0..1, the highest over
    // the channels); kNoSpeechProbability for a model without one, whose gate stays open.
    float speech_probability() const noexcept;

private:
    LiveDenoiser() = default;
    void apply(const Controls& controls) noexcept;
    void process(unsigned channel, const float* in, float* out, uint32_t frames) noexcept;

    static constexpr uint32_t kScratchFrames = 512;

    adn_denoiser* channel_[kMaxChannels] = {};
    unsigned channels_ = 0;
    uint32_t latency_ = 0;
    // The values last handed to the denoisers; NaN until the first block.
    Controls applied_{};
    bool have_applied_ = false;
    float scratch_[kScratchFrames] = {};  // one channel's input, when the host crosses them
};

}  // namespace adn_live

#endif

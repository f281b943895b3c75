// SPDX-License-Identifier: BSD-3-Clause
#include "live_denoiser.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace adn_live {
namespace {

// A control value clamped to its port's range; NaN keeps the previous value, since a host
// that writes garbage once should not knock the denoiser off its settings.
float sanitize(float value, float previous, float lo, float hi) noexcept {
    if (std::isnan(value)) return previous;
    return value < lo ? lo : value > hi ? hi : value;
}

}  // namespace

LiveDenoiser* LiveDenoiser::create(double sample_rate, unsigned channels) noexcept {
    if (channels < 1 || channels > kMaxChannels || !(sample_rate >= 1.0 && sample_rate <= 1e7)) return nullptr;
    const auto rate = static_cast<uint32_t>(std::lround(sample_rate));
    auto* self = new (std::nothrow) LiveDenoiser;
    if (!self) return nullptr;
    // The streaming API owns the default model: every instance in the process (a filter chain
    // runs a mono one per channel) shares its one copy of the weights while any denoiser
    // holds it. The handle is only needed to create the denoisers.
    adn_model* model = nullptr;
    const char* path = std::getenv("AUDIODENOISE_MODEL");
    const int loaded =
        path != nullptr && *path != '\0' ? adn_model_load_file(path, &model) : adn_model_load_default(&model);
    if (loaded != ADN_OK) {
        delete self;
        return nullptr;
    }
    adn_options options;
    adn_options_init(&options);
    options.channel_mode = ADN_CHANNELS_EACH;
    for (unsigned c = 0; c < channels; ++c) {
        if (adn_denoiser_create(model, rate, 1, &options, &self->channel_[c]) != ADN_OK) {
            adn_model_free(model);
            delete self;
            return nullptr;
        }
        ++self->channels_;
    }
    adn_model_free(model);
    self->latency_ = static_cast<uint32_t>(adn_latency(self->channel_[0]));
    return self;
}

LiveDenoiser::~LiveDenoiser() {
    for (adn_denoiser* d : channel_) adn_denoiser_free(d);
}

void LiveDenoiser::activate() noexcept {
    for (unsigned c = 0; c < channels_; ++c) adn_reset(channel_[c]);
}

void LiveDenoiser::apply(const Controls& controls) noexcept {
    const Controls previous = have_applied_ ? applied_ : Controls{};
    const Controls next{
        sanitize(controls.attenuation_limit_db, previous.attenuation_limit_db, kAttenuationMinDb, kAttenuationMaxDb),
        sanitize(controls.low_band_floor, previous.low_band_floor, kFloorMin, kFloorMax),
        sanitize(controls.bypass, previous.bypass, 0.0f, 1.0f) > 0.5f ? 1.0f : 0.0f,
        sanitize(controls.gate, previous.gate, 0.0f, 1.0f) > 0.5f ? 1.0f : 0.0f,
        sanitize(controls.gate_threshold, previous.gate_threshold, 0.0f, 1.0f),
        sanitize(controls.gate_hold_ms, previous.gate_hold_ms, 0.0f, kGateHoldMaxMs)};
    const bool gateChanged = !have_applied_ || next.gate != applied_.gate ||
                             next.gate_threshold != applied_.gate_threshold ||
                             next.gate_hold_ms != applied_.gate_hold_ms;
    for (unsigned c = 0; c < channels_; ++c) {
        if (!have_applied_ || next.attenuation_limit_db != applied_.attenuation_limit_db)
            adn_set_attenuation_limit(channel_[c], streamAttenuationLimit(next.attenuation_limit_db));
        if (!have_applied_ || next.low_band_floor != applied_.low_band_floor)
            adn_set_low_band_floor(channel_[c], next.low_band_floor);
        if (!have_applied_ || next.bypass != applied_.bypass) adn_set_bypass(channel_[c], next.bypass > 0.5f);
        // A model without a speech probability refuses the gate: it stays open.
        if (gateChanged) adn_set_gate(channel_[c], next.gate > 0.5f, next.gate_threshold, next.gate_hold_ms);
    }
    applied_ = next;
    have_applied_ = true;
}

float LiveDenoiser::speech_probability() const noexcept {
    float highest = kNoSpeechProbability;
    for (unsigned c = 0; c < channels_; ++c) {
        float p = 0.0f;
        if (adn_speech_probability(channel_[c], &p) == ADN_OK && p > highest) highest = p;
    }
    return highest;
}

void LiveDenoiser::process(unsigned c, const float* in, float* out, uint32_t frames) noexcept {
    const int status = adn_process_f32(channel_[c], in, out, frames);
    // Non-finite input is silenced by the denoiser and its state carries on; any other
    // failure leaves the output untouched, which would pass the host's stale buffer on.
    if (status != ADN_OK && status != ADN_NONFINITE_INPUT) std::memset(out, 0, sizeof(float) * frames);
}

void LiveDenoiser::run(const float* const* in, float* const* out, uint32_t frames, const Controls& controls) noexcept {
    apply(controls);
    if (frames == 0) return;
    for (unsigned c = 0; c < channels_; ++c)
        if (!in[c] || !out[c]) return;
    if (channels_ == 1) {
        process(0, in[0], out[0], frames);
        return;
    }
    // A host may run a stereo plugin in place with the channels crossed (the left output in
    // the right input's buffer): the channel whose input another one overwrites goes first,
    // and when both are crossed the right input is saved first, a chunk at a time.
    const bool left_clobbers_right = out[0] == in[1], right_clobbers_left = out[1] == in[0];
    if (left_clobbers_right && right_clobbers_left) {
        for (uint32_t at = 0; at < frames; at += kScratchFrames) {
            const uint32_t n = frames - at < kScratchFrames ? frames - at : kScratchFrames;
            std::memcpy(scratch_, in[1] + at, sizeof(float) * n);
            process(0, in[0] + at, out[0] + at, n);
            process(1, scratch_, out[1] + at, n);
        }
    } else if (left_clobbers_right) {
        process(1, in[1], out[1], frames);
        process(0, in[0], out[0], frames);
    } else {
        process(0, in[0], out[0], frames);
        process(1, in[1], out[1], frames);
    }
}

}  // namespace adn_live

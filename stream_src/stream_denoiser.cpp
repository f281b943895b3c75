// SPDX-License-Identifier: BSD-3-Clause
#include "stream_denoiser.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

namespace engine {
namespace {

// Runs interleaved audio through per-channel denoising lanes and mixes the result back into
// interleaved form. The constructor builds lanes, mixer and a table of buffer pointers that the
// mixer reads on every step, then applies the settings through the same setters callers use later.
// Each setter records its value in the settings and forwards it, in converted form where needed,
// to the lanes or the mixer. Both process overloads share one template, which splits a call of any
// length into bounded steps.
inline float fromSample(float x) { return x; }
// Maps -32768 to -1.0 and 32767 to just under 1.0; the scale is a power of two, so no precision is
// lost.
inline float fromSample(int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }

// A float sample the signal path takes (NaN fails the comparison too).
inline bool usable(float x) { return std::fabs(x) <= StreamDenoiser::kMaxSampleMagnitude; }
// Every 16-bit value is in range, so the int16_t process() returns true for any input.
inline bool usable(int16_t) { return true; }

}  // namespace

StreamDenoiser::StreamDenoiser(std::shared_ptr<const SharedModel> model, const StreamSettings& settings)
    : model_(std::move(model)), settings_(settings) {
    const uint32_t R = settings_.rate;
    const size_t laneCount = settings_.firstChannelOnly ? 1 : settings_.channels;
    // The band above the core's rate is handled only where the host rate has one: false at 16000
    // Hz, true at 48000 Hz unless band-limited.
    const bool fullBand = !settings_.bandLimited && R > stream::kCoreRate;

    std::string error;
    for (size_t l = 0; l < laneCount; ++l) {
        std::unique_ptr<GainNetwork> network = makeNetwork(model_, error);
        if (network == nullptr) throw std::bad_alloc();
        lanes_.emplace_back(new Lane(std::move(network), R, fullBand));
    }
    // All lanes share one rate and mode, so the first one's latency serves for the mixer's delay
    // too.
    latency_ = lanes_[0]->latency();

    planar_.assign(static_cast<size_t>(settings_.channels) * kChunk, 0.0f);
    mixer_.reset(new BypassMixer(R, settings_.channels, latency_));
    sources_.fromFirst = settings_.firstChannelOnly;
    // The mixer gets raw pointers, so planar_ must not be reallocated after this.
    sources_.input = planar_.data();
    sources_.inputStride = kChunk;
    for (size_t c = 0; c < settings_.channels; ++c) {
        const Lane& lane = *lanes_[settings_.firstChannelOnly ? 0 : c];
        sources_.wet[c] = lane.wet();
        sources_.upperGain[c] = lane.upperGain();
    }

    setMaskRatio(settings_.maskRatio);
    setAttenuationLimit(settings_.attenuationLimitDb);
    for (std::unique_ptr<Lane>& lane : lanes_) {
        lane->core().setBinRefinement(settings_.refineBins);
        lane->core().setBinHead(settings_.binHead);
        lane->core().setRefineHeadBins(settings_.refineHeadBins);
        lane->core().setDeepenGains(settings_.deepenGains && lane->hasBinHead());
    }
    setGate(settings_.gate, settings_.gateThreshold, settings_.gateHoldMs);
    mixer_->setBypass(settings_.bypass);
    clearState();
}

StreamDenoiser::~StreamDenoiser() = default;

void StreamDenoiser::clearState() {
    for (std::unique_ptr<Lane>& lane : lanes_) lane->clear();
    mixer_->clear();
}

void StreamDenoiser::reset() noexcept { clearState(); }

void StreamDenoiser::setMaskRatio(float ratio) noexcept {
    settings_.maskRatio = ratio;
    for (std::unique_ptr<Lane>& lane : lanes_) lane->core().setMaskRatio(ratio);
}

void StreamDenoiser::setAttenuationLimit(float db) noexcept {
    settings_.attenuationLimitDb = db;
    const float floor =
        std::isfinite(db) ? static_cast<float>(std::pow(10.0, -db / 20.0)) : 0.0f;  // in double: see Network
    for (std::unique_ptr<Lane>& lane : lanes_) lane->core().setGainFloor(floor);
}

void StreamDenoiser::setBypass(bool on) noexcept {
    settings_.bypass = on;
    mixer_->setBypass(on);
}

void StreamDenoiser::setGate(bool on, float threshold, float holdMs) noexcept {
    settings_.gate = on;
    settings_.gateThreshold = threshold;
    settings_.gateHoldMs = holdMs;
    // Subtracting 1e-9 keeps rounding error from adding a hop to an exact multiple: with 10 ms
    // hops, 30 ms gives 3 and 25 ms gives 3.
    const double hops = std::ceil(static_cast<double>(holdMs) * stream::kCoreRate / (1000.0 * stream::kHop) - 1e-9);
    // The clamp keeps the cast within int32_t, even for an infinite hold.
    const int32_t hold = static_cast<int32_t>(std::min(std::max(hops, 0.0), 1e6));
    for (std::unique_ptr<Lane>& lane : lanes_) lane->core().setGate(on, threshold, hold);
}

float StreamDenoiser::speechProbability() const {
    float p = 0.0f;
    for (const std::unique_ptr<Lane>& lane : lanes_) p = std::max(p, lane->speechProbability());
    return p;
}

bool StreamDenoiser::process(const float* input, float* output, size_t frames) noexcept {
    return processAny(input, output, frames);
}

bool StreamDenoiser::process(const int16_t* input, int16_t* output, size_t frames) noexcept {
    return processAny(input, output, frames);
}

template <typename Sample>
bool StreamDenoiser::processAny(const Sample* input, Sample* output, size_t frames) noexcept {
    const size_t C = settings_.channels;
    // Combined with &= rather than &&, so later steps are still read after a bad sample.
    bool allFinite = true;
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(kChunk, frames - done);
        // The whole step is read before any of it is written, so input and output may alias.
        allFinite &= readChunk(input + done * C, n);
        for (size_t l = 0; l < lanes_.size(); ++l) {
            lanes_[l]->run(planar_.data() + l * kChunk, n);
            lanes_[l]->take(n);
        }
        // Runs after every lane's take(), since sources_ points at the buffers the lanes expose.
        mixer_->write(sources_, output + done * C, n);
        done += n;
    }
    return allFinite;
}

// Deinterleaves into planar_: with two channels, frame 3 of channel 1 comes from input[7] and
// lands at planar_[kChunk + 3]. All channels are copied even when only the first is denoised, as
// the mixer reads them too.
template <typename Sample>
bool StreamDenoiser::readChunk(const Sample* input, size_t frames) {
    const size_t C = settings_.channels;
    bool allFinite = true;
    for (size_t c = 0; c < C; ++c) {
        float* dst = planar_.data() + c * kChunk;
        for (size_t i = 0; i < frames; ++i) {
            const Sample s = input[i * C + c];
            if (!usable(s)) {
                allFinite = false;
                dst[i] = 0.0f;
            } else {
                dst[i] = fromSample(s);
            }
        }
    }
    return allFinite;
}

}  // namespace engine

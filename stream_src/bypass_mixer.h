// SPDX-License-Identifier: BSD-3-Clause
// The streaming denoiser's last step: the input's delay line (as long as the latency, so
// the dry signal lines up with the denoised one), the bypass cross-fade between the two,
// and the conversion to the host's samples. In the full-band path the delayed input also
// completes the denoised frames with the band above 8 kHz: wet + upper gain x delayed input.
#ifndef AUDIODENOISE_BYPASS_MIXER_H
#define AUDIODENOISE_BYPASS_MIXER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream_bounds.h"

namespace engine {

// One step's frames for the mixer, per output channel.
struct MixSources {
    const float* wet[stream::kMaxChannels] = {};        // denoised frames
    const float* upperGain[stream::kMaxChannels] = {};  // per frame; all null when band-limited
    // The upper gains multiply channel 0's delayed input (every channel carries the first's result).
    bool fromFirst = false;
    // The step's input, channel c's frames at input + c * inputStride.
    const float* input = nullptr;
    size_t inputStride = 0;
};

class BypassMixer {
public:
    // delayFrames >= 1. Throws std::bad_alloc.
    BypassMixer(uint32_t rate, uint32_t channels, size_t delayFrames);

    // Silence in the delay line; the cross-fade stands at its target.
    void clear();
    // Fades to the dry input (true) or the denoised one over 5 ms, from the next frame written.
    void setBypass(bool on) { target_ = on ? 1.0f : 0.0f; }

    // frames interleaved frames out (at most kChunk); each frame's input joins the delay line.
    template <typename Sample>
    void write(const MixSources& sources, Sample* output, size_t frames);

private:
    uint32_t channels_;
    size_t delay_;
    std::vector<float> line_;  // interleaved
    size_t pos_ = 0;
    float mix_ = 0.0f;  // 0 denoised .. 1 dry
    float target_ = 0.0f;
    float step_;
};

extern template void BypassMixer::write<float>(const MixSources&, float*, size_t);
extern template void BypassMixer::write<int16_t>(const MixSources&, int16_t*, size_t);

}  // namespace engine

#endif

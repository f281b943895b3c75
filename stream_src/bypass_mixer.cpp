// SPDX-License-Identifier: BSD-3-Clause
#include "bypass_mixer.h"

#include <algorithm>
#include <cmath>

#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
#include <emmintrin.h>
#endif

namespace engine {
namespace {

constexpr double kFadeSeconds = 0.005;

inline void toSample(float y, float& out) { out = y; }
inline void toSample(float y, int16_t& out) {
    float v = y * 32768.0f;
    if (!(v > -32768.0f)) v = -32768.0f;  // also NaN, which cannot arise but must not reach the cast
    if (v > 32767.0f) v = 32767.0f;
#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
    out = static_cast<int16_t>(_mm_cvtss_si32(_mm_set_ss(v)));  // to nearest, as lrint: one instruction
#else
    out = static_cast<int16_t>(std::lrint(v));
#endif
}

// One channel's run of frames while no cross-fade moves: the wet signal (Dry: the delayed
// input) out, the input into the delay line. dry0 is channel 0's delay line, which is read
// before channel 0 overwrites it (the channels go last to first).
template <bool Full, bool Dry, typename Sample>
void steadyRun(Sample* out, size_t stride, const float* wet, const float* upperGain, float* dry, const float* dry0,
               const float* in, size_t run) {
    for (size_t i = 0; i < run; ++i) {
        const float d = dry[i * stride];
        float w = wet[i];
        if (Full) w += upperGain[i] * dry0[i * stride];
        dry[i * stride] = in[i];
        toSample(Dry ? d : w, out[i * stride]);
    }
}

}  // namespace

BypassMixer::BypassMixer(uint32_t rate, uint32_t channels, size_t delayFrames)
    : channels_(channels), delay_(delayFrames), step_(static_cast<float>(1.0 / (kFadeSeconds * rate))) {
    line_.assign(delay_ * channels_, 0.0f);
}

void BypassMixer::clear() {
    std::fill(line_.begin(), line_.end(), 0.0f);
    pos_ = 0;
    mix_ = target_;
}

template <typename Sample>
void BypassMixer::write(const MixSources& sources, Sample* output, size_t frames) {
    const size_t C = channels_;
    const size_t L = delay_;
    const bool first = sources.fromFirst;
    const bool full = sources.upperGain[0] != nullptr;
    // Everything the loop reads, in locals: the output's stores may alias any float array.
    const float* wet[stream::kMaxChannels];
    const float* upperGain[stream::kMaxChannels];
    for (size_t c = 0; c < C; ++c) {
        wet[c] = sources.wet[c];
        upperGain[c] = sources.upperGain[c];
    }
    const float* input = sources.input;
    const size_t inputStride = sources.inputStride;
    float* dryLine = line_.data();
    size_t pos = pos_;
    float mix = mix_;
    const float target = target_, step = step_;
    if (mix == target && (mix == 0.0f || mix == 1.0f)) {
        const bool dry = mix == 1.0f;
        for (size_t done = 0; done < frames;) {
            const size_t run = std::min(frames - done, L - pos);
            for (size_t c = C; c-- > 0;) {
                float* line = dryLine + pos * C + c;
                const float* line0 = first ? dryLine + pos * C : line;
                Sample* out = output + done * C + c;
                const float* w = wet[c] + done;
                const float* g = full ? upperGain[c] + done : nullptr;
                const float* in = input + c * inputStride + done;
                if (dry)
                    steadyRun<false, true>(out, C, w, g, line, line0, in, run);
                else if (full)
                    steadyRun<true, false>(out, C, w, g, line, line0, in, run);
                else
                    steadyRun<false, false>(out, C, w, g, line, line0, in, run);
            }
            done += run;
            pos += run;
            if (pos == L) pos = 0;
        }
        pos_ = pos;
        return;
    }
    for (size_t i = 0; i < frames; ++i) {
        // Move the cross-fade one frame toward its target.
        if (mix < target)
            mix = std::min(target, mix + step);
        else if (mix > target)
            mix = std::max(target, mix - step);
        float* dryFrame = dryLine + pos * C;
        const float dry0 = dryFrame[0];
        for (size_t c = 0; c < C; ++c) {
            const float dry = dryFrame[c];
            const float w = full ? wet[c][i] + upperGain[c][i] * (first ? dry0 : dry) : wet[c][i];
            dryFrame[c] = input[c * inputStride + i];
            toSample(mix == 0.0f ? w : mix == 1.0f ? dry : w + mix * (dry - w), output[i * C + c]);
        }
        if (++pos == L) pos = 0;
    }
    pos_ = pos;
    mix_ = mix;
}

template void BypassMixer::write<float>(const MixSources&, float*, size_t);
template void BypassMixer::write<int16_t>(const MixSources&, int16_t*, size_t);

}  // namespace engine

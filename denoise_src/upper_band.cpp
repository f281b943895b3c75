// SPDX-License-Identifier: BSD-3-Clause
#include "upper_band.h"

#include <algorithm>
#include <iterator>

namespace engine {
namespace {

// The band gains whose mean drives the band above 8 kHz: the four below the top one (5.9 to
// 7.4 kHz). The top band sits in the converters' transition, where little energy is left
// to judge by, and its gain stays higher than its neighbours' in noise.
constexpr int32_t kSourceBands = 4;
constexpr int32_t kFirstBand = dsp::kBandCount - 1 - kSourceBands;

}  // namespace

void UpperBand::clear(size_t silentFrames) {
    head_ = 0;
    count_ = 1;
    ramps_[0] = Ramp{static_cast<uint32_t>(silentFrames), 0, 0.0f, 0.0f};
    std::fill(std::begin(recent_), std::end(recent_), 0.0f);
    last_ = 0.0f;
}

// The mean of the top bands' gains, times what the bin refinement kept of them, never above
// the highest of them nor below the attenuation limit, averaged over the hops the
// overlap-add mixes (the frame the core finished is made of that many hops' spectra).
float UpperBand::hopGain(const HopCore& core) {
    const float* bands = core.bandGains();
    float sum = 0.0f, highest = 0.0f;
    for (int32_t b = kFirstBand; b < kFirstBand + kSourceBands; ++b) {
        const float g = bands[b] >= 0.0f ? std::min(bands[b], 1.0f) : 0.0f;  // also NaN
        sum += g;
        highest = std::max(highest, g);
    }
    const float kept = core.refinedShare(kFirstBand, kFirstBand + kSourceBands);
    const float raw = std::max(std::min(sum / kSourceBands, highest) * kept, core.gainFloor());
    float mean = raw;
    for (int32_t h = dsp::kFrameHops - 1; h > 0; --h) {
        recent_[h] = recent_[h - 1];
        mean += recent_[h];
    }
    recent_[0] = raw;
    return mean / dsp::kFrameHops;
}

void UpperBand::queue(float gain, size_t frames) {
    const float from = last_, step = (gain - from) / static_cast<float>(frames > 0 ? frames : 1);
    last_ = gain;
    if (frames > 0 && count_ < stream::kMaxQueuedHops) {
        ramps_[(head_ + count_) % stream::kMaxQueuedHops] = Ramp{static_cast<uint32_t>(frames), 0, from, step};
        ++count_;
    }
}

void UpperBand::take(float* gains, size_t frames) {
    size_t i = 0;
    while (i < frames && count_ > 0) {
        Ramp& r = ramps_[head_];
        const size_t run = std::min(frames - i, static_cast<size_t>(r.frames - r.taken));
        for (size_t k = 1; k <= run; ++k) gains[i + k - 1] = r.from + r.step * static_cast<float>(r.taken + k);
        r.taken += static_cast<uint32_t>(run);
        i += run;
        if (r.taken == r.frames) {
            head_ = (head_ + 1) % stream::kMaxQueuedHops;
            --count_;
        }
    }
    std::fill(gains + i, gains + frames, 0.0f);
}

}  // namespace engine

// SPDX-License-Identifier: BSD-3-Clause
#include "stream_denoiser.h"

#include "rate_converter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine {
namespace {

// Where the library's own converter does not serve (rates below 16 kHz, and ratios it has no
// design for), the general-purpose one runs at quality 6 both ways: flatter near the host's
// Nyquist frequency than quality 4, so clean speech keeps more of its top band. The network
// was trained on narrow-band copies brought up at quality 4 and takes the flatter input as
// well (at 8 kHz its noisy STOI is level or ahead); each direction costs 2 ms more latency at
// 8 kHz than quality 4.
constexpr int kGeneralQuality = 6;
constexpr uint32_t kCoreRate = static_cast<uint32_t>(dsp::kSampleRate);
constexpr size_t kHop = static_cast<size_t>(dsp::kHopSize);
constexpr double kBypassFadeSeconds = 0.005;
// The band gains whose mean drives the band above 8 kHz: the four below the top one (5.9 to
// 7.4 kHz). The top band sits in the converters' transition, where little energy is left
// to judge by, and its gain stays higher than its neighbours' in noise.
constexpr int32_t kUpperSourceBands = 4;
constexpr int32_t kUpperFirstBand = dsp::kBandCount - 1 - kUpperSourceBands;

size_t ceilDiv(uint64_t a, uint64_t b) { return static_cast<size_t>((a + b - 1) / b); }

}  // namespace

// One lane's converter in one direction: above 16 kHz, where the rates allow it, the
// library's own polyphase converter; otherwise the general-purpose one at kGeneralQuality.
class LaneConverter {
public:
    LaneConverter(uint32_t from, uint32_t to, size_t maxInput) {
        if (std::max(from, to) > kCoreRate && RateConverter::supports(from, to)) {
            own_.reset(new RateConverter(from, to, maxInput));
            return;
        }
        int err = 0;
        general_ = speex_resampler_init(1, from, to, kGeneralQuality, &err);
        if (general_ == nullptr) throw std::bad_alloc();
    }
    ~LaneConverter() {
        if (general_ != nullptr) speex_resampler_destroy(general_);
    }
    LaneConverter(const LaneConverter&) = delete;
    LaneConverter& operator=(const LaneConverter&) = delete;

    // All of count is taken; returns the samples written, at most capacity.
    size_t process(const float* input, size_t count, float* output, size_t capacity) {
        if (own_ != nullptr) return own_->process(input, count, output, capacity);
        spx_uint32_t consumed = static_cast<spx_uint32_t>(count);
        spx_uint32_t produced = static_cast<spx_uint32_t>(capacity);
        speex_resampler_process_float(general_, 0, input, &consumed, output, &produced);
        return produced;
    }
    void reset() {
        if (own_ != nullptr)
            own_->reset();
        else
            speex_resampler_reset_mem(general_);
    }
    // Delay from input to output, in input samples.
    double inputLatency() const {
        return own_ != nullptr ? own_->delay() : speex_resampler_get_input_latency(general_);
    }

private:
    std::unique_ptr<RateConverter> own_;
    SpeexResamplerState* general_ = nullptr;
};

namespace {

inline float fromSample(float x) { return x; }
inline float fromSample(int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }

inline void toSample(float y, float& out) { out = y; }
inline void toSample(float y, int16_t& out) {
    float v = y * 32768.0f;
    if (!(v > -32768.0f)) v = -32768.0f;  // also NaN, which cannot arise but must not reach the cast
    if (v > 32767.0f) v = 32767.0f;
#if defined(__SSE2__)
    out = static_cast<int16_t>(_mm_cvtss_si32(_mm_set_ss(v)));  // to nearest, as lrint: one instruction
#else
    out = static_cast<int16_t>(std::lrint(v));
#endif
}

// One channel's run of frames while no cross-fade moves: the wet signal (Dry: the delayed
// input) out, the input into the delay line. dry0 is channel 0's delay line, which is read
// before channel 0 overwrites it (the channels go last to first).
template <bool Full, bool Dry, typename Sample>
void steadyRun(Sample* out, size_t stride, const float* wet, const float* wetGain, float* dry, const float* dry0,
               const float* in, size_t run) {
    for (size_t i = 0; i < run; ++i) {
        const float d = dry[i * stride];
        float w = wet[i];
        if (Full) w += wetGain[i] * dry0[i * stride];
        dry[i * stride] = in[i];
        toSample(Dry ? d : w, out[i * stride]);
    }
}

// A float sample the signal path takes (NaN fails the comparison too).
inline bool usable(float x) { return std::fabs(x) <= StreamDenoiser::kMaxSampleMagnitude; }
inline bool usable(int16_t) { return true; }

}  // namespace

StreamDenoiser::StreamDenoiser(std::shared_ptr<const SharedModel> model, const StreamSettings& settings)
    : model_(std::move(model)), settings_(settings) {
    const uint32_t R = settings_.rate;
    const bool converting = R != kCoreRate;
    const size_t laneCount = settings_.firstChannelOnly ? 1 : settings_.channels;

    // The FIFO starts with enough silence that a whole step can always be handed out:
    // a step's frames are finished at most one hop (plus a converter frame each way) late.
    prefill_ = converting ? ceilDiv(static_cast<uint64_t>(R) * kHop, kCoreRate) + 2 : kHop;
    const size_t pendingCapacity = kHop + ceilDiv(static_cast<uint64_t>(kChunk) * kCoreRate, R) + 8;
    const size_t hostPerHop = ceilDiv(static_cast<uint64_t>(R) * kHop, kCoreRate) + 4;
    const size_t hopsPerStep = pendingCapacity / kHop + 1;
    const size_t fifoCapacity = prefill_ + hopsPerStep * hostPerHop + kChunk + 16;

    std::string error;
    for (size_t l = 0; l < laneCount; ++l) {
        std::unique_ptr<Lane> lane(new Lane());
        lane->network = makeNetwork(model_, error);
        if (lane->network == nullptr) throw std::bad_alloc();
        if (converting) {
            lane->down.reset(new LaneConverter(R, kCoreRate, kChunk));
            lane->up.reset(new LaneConverter(kCoreRate, R, kHop));
        }
        lane->pending.assign(pendingCapacity, 0.0f);
        lane->hopOut.assign(kHop, 0.0f);
        lane->fifo.assign(fifoCapacity, 0.0f);
        lane->wet.assign(kChunk, 0.0f);
        lanes_.push_back(std::move(lane));
    }

    // Delay from input to output: the FIFO's silence, the core's three hops and the
    // converters' filter delays (each half a filter, at its input rate). Above 16 kHz a
    // short lead-in at 16 kHz makes it whole (to a hundredth of a frame where it can),
    // band-limited or not, so that both outputs have the same latency.
    double chain = static_cast<double>(dsp::kDelaySamples) * R / kCoreRate;
    if (converting) {
        const double down = lanes_[0]->down->inputLatency();
        const double up16 = lanes_[0]->up->inputLatency();
        if (R > kCoreRate) {
            double bestError = 1.0;
            for (size_t k = 0; k < kHop; ++k) {
                const double x = (dsp::kDelaySamples + up16 + static_cast<double>(k)) * R / kCoreRate;
                const double offset = std::fabs(x - std::round(x));
                if (offset < bestError - 1e-9) {
                    bestError = offset;
                    leadIn16_ = k;
                }
                if (offset < 0.01) break;
            }
        }
        chain = down + (dsp::kDelaySamples + up16 + static_cast<double>(leadIn16_)) * R / kCoreRate;
    }
    latency_ = prefill_ + static_cast<size_t>(std::lround(chain));
    fullBand_ = !settings_.bandLimited && R > kCoreRate;
    combined_.assign(kHop, 0.0f);
    for (std::unique_ptr<Lane>& lane : lanes_) {
        lane->wetGain.assign(fullBand_ ? kChunk : 0, 0.0f);
    }

    planar_.assign(static_cast<size_t>(settings_.channels) * kChunk, 0.0f);
    dry_.assign(latency_ * settings_.channels, 0.0f);
    bypassStep_ = static_cast<float>(1.0 / (kBypassFadeSeconds * R));
    setMaskRatio(settings_.maskRatio);
    setAttenuationLimit(settings_.attenuationLimitDb);
    for (std::unique_ptr<Lane>& lane : lanes_) lane->core.setBinRefinement(settings_.refineBins);
    bypassTarget_ = bypassMix_ = settings_.bypass ? 1.0f : 0.0f;
    clearState();
}

StreamDenoiser::~StreamDenoiser() = default;
StreamDenoiser::Lane::Lane() = default;
StreamDenoiser::Lane::~Lane() = default;

void StreamDenoiser::clearState() {
    for (std::unique_ptr<Lane>& lane : lanes_) {
        lane->core.clear();
        lane->network->reset();
        if (lane->down != nullptr) lane->down->reset();
        if (lane->up != nullptr) lane->up->reset();
        std::fill(lane->pending.begin(), lane->pending.end(), 0.0f);
        lane->pendingCount = leadIn16_;
        std::fill(lane->fifo.begin(), lane->fifo.end(), 0.0f);
        lane->fifoCount = prefill_;
        lane->rampHead = 0;
        lane->rampCount = 1;  // the FIFO's silence, at gain 0
        lane->ramps[0] = Lane::GainRamp{static_cast<uint32_t>(prefill_), 0, 0.0f, 0.0f};
        std::fill(std::begin(lane->recentGains), std::end(lane->recentGains), 0.0f);
        lane->lastGain = 0.0f;
    }
    std::fill(dry_.begin(), dry_.end(), 0.0f);
    dryPos_ = 0;
    bypassMix_ = bypassTarget_;
}

void StreamDenoiser::reset() noexcept { clearState(); }

void StreamDenoiser::setMaskRatio(float ratio) noexcept {
    settings_.maskRatio = ratio;
    for (std::unique_ptr<Lane>& lane : lanes_) lane->core.setMaskRatio(ratio);
}

void StreamDenoiser::setAttenuationLimit(float db) noexcept {
    settings_.attenuationLimitDb = db;
    const float floor = std::isfinite(db) ? std::pow(10.0f, -db / 20.0f) : 0.0f;
    for (std::unique_ptr<Lane>& lane : lanes_) lane->core.setGainFloor(floor);
}

void StreamDenoiser::setBypass(bool on) noexcept {
    settings_.bypass = on;
    bypassTarget_ = on ? 1.0f : 0.0f;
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
    bool allFinite = true;
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(kChunk, frames - done);
        // The whole step is read before any of it is written, so input and output may alias.
        allFinite &= readChunk(input + done * C, n);
        for (size_t l = 0; l < lanes_.size(); ++l) {
            runLane(*lanes_[l], planar_.data() + l * kChunk, n);
            takeWet(*lanes_[l], n);
        }
        writeChunk(output + done * C, n);
        done += n;
    }
    return allFinite;
}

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

void StreamDenoiser::runLane(Lane& lane, const float* source, size_t frames) {
    float* pending = lane.pending.data();
    if (lane.down == nullptr) {
        std::memcpy(pending + lane.pendingCount, source, frames * sizeof(float));
        lane.pendingCount += frames;
    } else {
        lane.pendingCount +=
            lane.down->process(source, frames, pending + lane.pendingCount, lane.pending.size() - lane.pendingCount);
    }
    size_t at = 0;
    for (; lane.pendingCount - at >= kHop; at += kHop) {
        // The library's own networks cannot fail; a failure would leave the hop silent.
        if (!lane.core.process(pending + at, lane.hopOut.data(), *lane.network)) {
            std::fill(lane.hopOut.begin(), lane.hopOut.end(), 0.0f);
        }
        if (!fullBand_) {
            appendHost(lane, lane.hopOut.data(), 0.0f);
            continue;
        }
        // Output = converted(hop - g x) + g x_host: with g = 1 and unit gains the hop is its
        // own input and the output is exactly the delayed input, every band included.
        const float g = upperBandGain(lane);
        const float* x = lane.core.delayedInput();
        for (size_t i = 0; i < kHop; ++i) combined_[i] = lane.hopOut[i] - g * x[i];
        appendHost(lane, combined_.data(), g);
    }
    if (at > 0) {
        std::memmove(pending, pending + at, (lane.pendingCount - at) * sizeof(float));
        lane.pendingCount -= at;
    }
}

// The mean of the top bands' gains, times what the bin refinement kept of them, never above
// the highest of them nor below the attenuation limit, averaged over the hops the
// overlap-add mixes.
float StreamDenoiser::upperBandGain(Lane& lane) {
    const float* bands = lane.core.bandGains();
    float sum = 0.0f, highest = 0.0f;
    for (int32_t b = kUpperFirstBand; b < kUpperFirstBand + kUpperSourceBands; ++b) {
        const float g = bands[b] >= 0.0f ? std::min(bands[b], 1.0f) : 0.0f;  // also NaN
        sum += g;
        highest = std::max(highest, g);
    }
    const float kept = lane.core.refinedShare(kUpperFirstBand, kUpperFirstBand + kUpperSourceBands);
    const float raw = std::max(std::min(sum / kUpperSourceBands, highest) * kept, lane.core.gainFloor());
    float mean = raw;
    for (int32_t h = dsp::kFrameHops - 1; h > 0; --h) {
        lane.recentGains[h] = lane.recentGains[h - 1];
        mean += lane.recentGains[h];
    }
    lane.recentGains[0] = raw;
    return mean / dsp::kFrameHops;
}

void StreamDenoiser::appendHost(Lane& lane, const float* hop16, float upperGain) {
    float* dst = lane.fifo.data() + lane.fifoCount;
    size_t produced = kHop;
    if (lane.up == nullptr) {
        std::memcpy(dst, hop16, kHop * sizeof(float));
    } else {
        produced = lane.up->process(hop16, kHop, dst, lane.fifo.size() - lane.fifoCount);
    }
    if (fullBand_) {
        // The upper gain moves from the last hop's value to this one's across the frames.
        const float from = lane.lastGain, step = (upperGain - from) / static_cast<float>(produced > 0 ? produced : 1);
        lane.lastGain = upperGain;
        if (produced > 0 && lane.rampCount < Lane::kRamps) {
            lane.ramps[(lane.rampHead + lane.rampCount) % Lane::kRamps] =
                Lane::GainRamp{static_cast<uint32_t>(produced), 0, from, step};
            ++lane.rampCount;
        }
    }
    lane.fifoCount += produced;
}

void StreamDenoiser::takeWet(Lane& lane, size_t frames) {
    const size_t available = std::min(frames, lane.fifoCount);
    std::memcpy(lane.wet.data(), lane.fifo.data(), available * sizeof(float));
    // The prefill makes a shortfall impossible; were it to happen, silence, never stale data.
    std::fill(lane.wet.begin() + static_cast<std::ptrdiff_t>(available),
              lane.wet.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
    std::memmove(lane.fifo.data(), lane.fifo.data() + available, (lane.fifoCount - available) * sizeof(float));
    if (fullBand_) {
        // A run of frames per ramp, the rest (a shortfall, which cannot happen) at 0.
        float* gains = lane.wetGain.data();
        size_t i = 0;
        while (i < available && lane.rampCount > 0) {
            Lane::GainRamp& r = lane.ramps[lane.rampHead];
            const size_t run = std::min(available - i, static_cast<size_t>(r.frames - r.taken));
            for (size_t k = 1; k <= run; ++k) gains[i + k - 1] = r.from + r.step * static_cast<float>(r.taken + k);
            r.taken += static_cast<uint32_t>(run);
            i += run;
            if (r.taken == r.frames) {
                lane.rampHead = (lane.rampHead + 1) % Lane::kRamps;
                --lane.rampCount;
            }
        }
        std::fill(gains + i, gains + frames, 0.0f);
    }
    lane.fifoCount -= available;
}

template <typename Sample>
void StreamDenoiser::writeChunk(Sample* output, size_t frames) {
    const size_t C = settings_.channels;
    const size_t L = latency_;
    const bool first = settings_.firstChannelOnly;
    const bool full = fullBand_;
    // Everything the loop reads, in locals: the output's stores may alias any float array.
    const float* wet[kMaxChannels];
    const float* wetGain[kMaxChannels];
    for (size_t c = 0; c < C; ++c) {
        const Lane& lane = *lanes_[first ? 0 : c];
        wet[c] = lane.wet.data();
        wetGain[c] = lane.wetGain.data();
    }
    const float* planar = planar_.data();
    float* dryLine = dry_.data();
    size_t pos = dryPos_;
    float mix = bypassMix_;
    const float target = bypassTarget_, step = bypassStep_;
    if (mix == target && (mix == 0.0f || mix == 1.0f)) {
        const bool dry = mix == 1.0f;
        for (size_t done = 0; done < frames;) {
            const size_t run = std::min(frames - done, L - pos);
            for (size_t c = C; c-- > 0;) {
                float* line = dryLine + pos * C + c;
                const float* line0 = first ? dryLine + pos * C : line;
                Sample* out = output + done * C + c;
                const float* w = wet[c] + done;
                const float* g = full ? wetGain[c] + done : nullptr;
                const float* in = planar + c * kChunk + done;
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
        dryPos_ = pos;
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
            // Full band: the lane's delayed input times the upper gain completes the wet part.
            const float w = full ? wet[c][i] + wetGain[c][i] * (first ? dry0 : dry) : wet[c][i];
            dryFrame[c] = planar[c * kChunk + i];
            toSample(mix == 0.0f ? w : mix == 1.0f ? dry : w + mix * (dry - w), output[i * C + c]);
        }
        if (++pos == L) pos = 0;
    }
    dryPos_ = pos;
    bypassMix_ = mix;
}

}  // namespace engine

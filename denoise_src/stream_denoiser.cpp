#include "stream_denoiser.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace engine {
namespace {

constexpr int kResamplerQuality = 4;
constexpr uint32_t kCoreRate = static_cast<uint32_t>(dsp::kSampleRate);
constexpr size_t kHop = static_cast<size_t>(dsp::kHopSize);
constexpr double kBypassFadeSeconds = 0.005;

size_t ceilDiv(uint64_t a, uint64_t b) { return static_cast<size_t>((a + b - 1) / b); }

SpeexResamplerState* makeConverter(uint32_t from, uint32_t to) {
    int err = 0;
    SpeexResamplerState* st = speex_resampler_init(1, from, to, kResamplerQuality, &err);
    if (st == nullptr) throw std::bad_alloc();
    return st;
}

inline float fromSample(float x) { return x; }
inline float fromSample(int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }

inline void toSample(float y, float& out) { out = y; }
inline void toSample(float y, int16_t& out) {
    float v = y * 32768.0f;
    if (!(v > -32768.0f)) v = -32768.0f;  // also NaN, which cannot arise but must not reach the cast
    if (v > 32767.0f) v = 32767.0f;
    out = static_cast<int16_t>(std::lrint(v));
}

inline bool finite(float x) { return std::isfinite(x); }
inline bool finite(int16_t) { return true; }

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
            lane->down = makeConverter(R, kCoreRate);
            lane->up = makeConverter(kCoreRate, R);
        }
        lane->pending.assign(pendingCapacity, 0.0f);
        lane->hopOut.assign(kHop, 0.0f);
        lane->fifo.assign(fifoCapacity, 0.0f);
        lane->wet.assign(kChunk, 0.0f);
        lanes_.push_back(std::move(lane));
    }

    // Delay from input to output: the FIFO's silence, the core's three hops and the
    // converters' filter delays (each half a filter, at its input rate).
    double chain = static_cast<double>(dsp::kDelaySamples) * R / kCoreRate;
    if (converting) {
        chain += speex_resampler_get_input_latency(lanes_[0]->down);
        chain += static_cast<double>(speex_resampler_get_input_latency(lanes_[0]->up)) * R / kCoreRate;
    }
    latency_ = prefill_ + static_cast<size_t>(std::lround(chain));

    planar_.assign(static_cast<size_t>(settings_.channels) * kChunk, 0.0f);
    dry_.assign(latency_ * settings_.channels, 0.0f);
    bypassStep_ = static_cast<float>(1.0 / (kBypassFadeSeconds * R));
    setMaskRatio(settings_.maskRatio);
    setAttenuationLimit(settings_.attenuationLimitDb);
    bypassTarget_ = bypassMix_ = settings_.bypass ? 1.0f : 0.0f;
    clearState();
}

StreamDenoiser::~StreamDenoiser() {
    for (std::unique_ptr<Lane>& lane : lanes_) {
        if (lane->down != nullptr) speex_resampler_destroy(lane->down);
        if (lane->up != nullptr) speex_resampler_destroy(lane->up);
    }
}

void StreamDenoiser::clearState() {
    for (std::unique_ptr<Lane>& lane : lanes_) {
        lane->core.clear();
        lane->network->reset();
        if (lane->down != nullptr) speex_resampler_reset_mem(lane->down);
        if (lane->up != nullptr) speex_resampler_reset_mem(lane->up);
        lane->pendingCount = 0;
        std::fill(lane->fifo.begin(), lane->fifo.end(), 0.0f);
        lane->fifoCount = prefill_;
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
            if (!finite(s)) {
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
        spx_uint32_t consumed = static_cast<spx_uint32_t>(frames);
        spx_uint32_t produced = static_cast<spx_uint32_t>(lane.pending.size() - lane.pendingCount);
        speex_resampler_process_float(lane.down, 0, source, &consumed, pending + lane.pendingCount, &produced);
        lane.pendingCount += produced;
    }
    size_t at = 0;
    for (; lane.pendingCount - at >= kHop; at += kHop) {
        // The library's own networks cannot fail; a failure would leave the hop silent.
        if (!lane.core.process(pending + at, lane.hopOut.data(), *lane.network)) {
            std::fill(lane.hopOut.begin(), lane.hopOut.end(), 0.0f);
        }
        appendHost(lane, lane.hopOut.data());
    }
    if (at > 0) {
        std::memmove(pending, pending + at, (lane.pendingCount - at) * sizeof(float));
        lane.pendingCount -= at;
    }
}

void StreamDenoiser::appendHost(Lane& lane, const float* hop16) {
    float* dst = lane.fifo.data() + lane.fifoCount;
    if (lane.up == nullptr) {
        std::memcpy(dst, hop16, kHop * sizeof(float));
        lane.fifoCount += kHop;
        return;
    }
    spx_uint32_t consumed = static_cast<spx_uint32_t>(kHop);
    spx_uint32_t produced = static_cast<spx_uint32_t>(lane.fifo.size() - lane.fifoCount);
    speex_resampler_process_float(lane.up, 0, hop16, &consumed, dst, &produced);
    lane.fifoCount += produced;
}

void StreamDenoiser::takeWet(Lane& lane, size_t frames) {
    const size_t available = std::min(frames, lane.fifoCount);
    std::memcpy(lane.wet.data(), lane.fifo.data(), available * sizeof(float));
    // The prefill makes a shortfall impossible; were it to happen, silence, never stale data.
    std::fill(lane.wet.begin() + static_cast<std::ptrdiff_t>(available),
              lane.wet.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
    std::memmove(lane.fifo.data(), lane.fifo.data() + available, (lane.fifoCount - available) * sizeof(float));
    lane.fifoCount -= available;
}

template <typename Sample>
void StreamDenoiser::writeChunk(Sample* output, size_t frames) {
    const size_t C = settings_.channels;
    const size_t L = latency_;
    const bool first = settings_.firstChannelOnly;
    for (size_t i = 0; i < frames; ++i) {
        // Move the cross-fade one frame toward its target.
        if (bypassMix_ < bypassTarget_) bypassMix_ = std::min(bypassTarget_, bypassMix_ + bypassStep_);
        else if (bypassMix_ > bypassTarget_) bypassMix_ = std::max(bypassTarget_, bypassMix_ - bypassStep_);
        const float mix = bypassMix_;
        float* dryFrame = dry_.data() + dryPos_ * C;
        for (size_t c = 0; c < C; ++c) {
            const float wet = lanes_[first ? 0 : c]->wet[i];
            const float dry = dryFrame[c];
            dryFrame[c] = planar_[c * kChunk + i];
            toSample(mix == 0.0f ? wet : mix == 1.0f ? dry : wet + mix * (dry - wet), output[i * C + c]);
        }
        if (++dryPos_ == L) dryPos_ = 0;
    }
}

}  // namespace engine

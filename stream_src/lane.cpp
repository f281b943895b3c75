// SPDX-License-Identifier: BSD-3-Clause
#include "lane.h"

#include "rate_converter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace engine {
namespace {

// Where the library's own converter does not serve (rates below 16 kHz, and ratios it has no
// design for), the general-purpose one runs at quality 6 both ways: flatter near the host's
// Nyquist frequency than quality 4, so clean speech keeps more of its top band. The network
// was trained on narrow-band copies brought up at quality 4 and takes the flatter input as
// well (at 8 kHz its noisy STOI is level or ahead); each direction costs 2 ms more latency at
// 8 kHz than quality 4.
constexpr int kGeneralQuality = 6;
using stream::kCoreRate;
using stream::kHop;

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

Lane::Lane(std::unique_ptr<GainNetwork> network, uint32_t rate, bool fullBand)
    : network_(std::move(network)), fullBand_(fullBand), prefill_(stream::prefillFrames(rate)) {
    const bool converting = rate != kCoreRate;
    if (converting) {
        down_.reset(new LaneConverter(rate, kCoreRate, stream::kChunk));
        up_.reset(new LaneConverter(kCoreRate, rate, kHop));
    }
    // Delay from input to output: the queue's silence, the core's three hops and the
    // converters' filter delays (each half a filter, at its input rate). Above 16 kHz a
    // short lead-in at 16 kHz makes it whole (to a hundredth of a frame where it can),
    // band-limited or not, so that both outputs have the same latency.
    double chain = static_cast<double>(dsp::kDelaySamples) * rate / kCoreRate;
    if (converting) {
        const double down = down_->inputLatency();
        const double up16 = up_->inputLatency();
        if (rate > kCoreRate) {
            double bestError = 1.0;
            for (size_t k = 0; k < kHop; ++k) {
                const double x = (dsp::kDelaySamples + up16 + static_cast<double>(k)) * rate / kCoreRate;
                const double offset = std::fabs(x - std::round(x));
                if (offset < bestError - 1e-9) {
                    bestError = offset;
                    leadIn16_ = k;
                }
                if (offset < 0.01) break;
            }
        }
        chain = down + (dsp::kDelaySamples + up16 + static_cast<double>(leadIn16_)) * rate / kCoreRate;
    }
    latency_ = prefill_ + static_cast<size_t>(std::lround(chain));

    pending_.assign(stream::pendingCapacity(rate), 0.0f);
    hopOut_.assign(kHop, 0.0f);
    combined_.assign(fullBand_ ? kHop : 0, 0.0f);
    queue_.assign(stream::queueCapacity(rate), 0.0f);
    wet_.assign(stream::kChunk, 0.0f);
    upperGain_.assign(fullBand_ ? stream::kChunk : 0, 0.0f);
    if (fullBand_) upper_.reset(new UpperBand(rate, latency_));
    clear();
}

Lane::~Lane() = default;

void Lane::clear() {
    core_.clear();
    network_->reset();
    if (down_ != nullptr) down_->reset();
    if (up_ != nullptr) up_->reset();
    std::fill(pending_.begin(), pending_.end(), 0.0f);
    pendingCount_ = leadIn16_;
    std::fill(queue_.begin(), queue_.end(), 0.0f);
    queueCount_ = prefill_;
    if (upper_ != nullptr) upper_->clear(prefill_);
    speechHead_ = 0;
    speechCount_ = 1;
    speechQueue_[0] = QueuedSpeech{prefill_, 0.0f};
    speech_ = 0.0f;
}

void Lane::run(const float* input, size_t frames) {
    if (upper_ != nullptr) upper_->push(input, frames);
    float* pending = pending_.data();
    if (down_ == nullptr) {
        std::memcpy(pending + pendingCount_, input, frames * sizeof(float));
        pendingCount_ += frames;
    } else {
        pendingCount_ += down_->process(input, frames, pending + pendingCount_, pending_.size() - pendingCount_);
    }
    size_t at = 0;
    for (; pendingCount_ - at >= kHop; at += kHop) {
        // The library's own networks cannot fail; a failure would leave the hop silent.
        if (!core_.process(pending + at, hopOut_.data(), *network_)) {
            std::fill(hopOut_.begin(), hopOut_.end(), 0.0f);
        }
        if (!fullBand_) {
            queueHop(hopOut_.data());
            continue;
        }
        // Output = converted(hop - g x) + g x_host: with g = 1 and unit gains the hop is its
        // own input and the output is exactly the delayed input, every band included.
        const float g = upper_->hopGain(core_, queueCount_);
        const float* x = core_.delayedInput();
        for (size_t i = 0; i < kHop; ++i) combined_[i] = hopOut_[i] - g * x[i];
        queueHop(combined_.data());
    }
    if (at > 0) {
        std::memmove(pending, pending + at, (pendingCount_ - at) * sizeof(float));
        pendingCount_ -= at;
    }
}

void Lane::queueHop(const float* hop16) {
    float* dst = queue_.data() + queueCount_;
    size_t produced = kHop;
    if (up_ == nullptr) {
        std::memcpy(dst, hop16, kHop * sizeof(float));
    } else {
        produced = up_->process(hop16, kHop, dst, queue_.size() - queueCount_);
    }
    if (upper_ != nullptr) upper_->queue(produced);
    if (produced > 0 && speechCount_ < stream::kMaxQueuedHops) {
        speechQueue_[(speechHead_ + speechCount_) % stream::kMaxQueuedHops] =
            QueuedSpeech{produced, core_.outputSpeechProbability()};
        ++speechCount_;
    }
    queueCount_ += produced;
}

void Lane::takeSpeech(size_t frames) {
    while (frames > 0 && speechCount_ > 0) {
        QueuedSpeech& q = speechQueue_[speechHead_];
        const size_t run = std::min(frames, q.frames);
        speech_ = q.probability;
        q.frames -= run;
        frames -= run;
        if (q.frames == 0) {
            speechHead_ = (speechHead_ + 1) % stream::kMaxQueuedHops;
            --speechCount_;
        }
    }
}

void Lane::take(size_t frames) {
    const size_t available = std::min(frames, queueCount_);
    std::memcpy(wet_.data(), queue_.data(), available * sizeof(float));
    // The prefill makes a shortfall impossible; were it to happen, silence, never stale data.
    std::fill(wet_.begin() + static_cast<std::ptrdiff_t>(available), wet_.begin() + static_cast<std::ptrdiff_t>(frames),
              0.0f);
    std::memmove(queue_.data(), queue_.data() + available, (queueCount_ - available) * sizeof(float));
    takeSpeech(available);
    if (fullBand_) {
        upper_->take(upperGain_.data(), wet_.data(), available);
        std::fill(upperGain_.begin() + static_cast<std::ptrdiff_t>(available),
                  upperGain_.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
    }
    queueCount_ -= available;
}

}  // namespace engine

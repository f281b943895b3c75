// SPDX-License-Identifier: BSD-3-Clause
#include "upper_band.h"

#include "real_fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace engine {
namespace {

// The band gains whose mean is the network's gain for the band above 8 kHz: the four below
// the top one (5.9 to 7.4 kHz). The top band sits in the converters' transition, where
// little energy is left to judge by, and its gain stays higher than its neighbours' in noise.
constexpr int32_t kSourceBands = 4;
constexpr int32_t kFirstSource = dsp::kBandCount - 1 - kSourceBands;
constexpr float kNoFloorDb = 1000.0f;  // a minimum not yet seen
constexpr double kPi = 3.14159265358979323846;

size_t nextPowerOfTwo(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

float clamp01(float x) { return x >= 0.0f ? std::min(x, 1.0f) : 0.0f; }  // NaN too

}  // namespace

UpperBand::UpperBand(uint32_t rate, size_t latency)
    : latency_(latency), hopFrames_(static_cast<size_t>(uint64_t{rate} * stream::kHop / stream::kCoreRate)) {
    const float nyquist = 0.5f * static_cast<float>(rate);
    edges_[0] = kLowest;
    bands_ = 1;
    for (float e : kEdges) {
        if (e < nyquist - kEdgeMargin && bands_ < kMaxBands) edges_[bands_++] = e;
    }
    if (bands_ == 1 && nyquist - kLowest >= kMinSplit) edges_[bands_++] = 0.5f * (kLowest + nyquist);
    edges_[bands_] = nyquist;

    // Half of a window of about 10 ms, a power of two.
    fftSize_ = static_cast<int32_t>(std::max<size_t>(128, nextPowerOfTwo(rate / 100) / 2));
    const float binHz = static_cast<float>(rate) / static_cast<float>(fftSize_);
    for (int32_t b = 0; b < bands_; ++b) {
        const float lo = b == 0 ? kMeasureFrom : edges_[b];
        // Every band keeps at least one bin below the Nyquist pair, also at rates just above
        // 16 kHz, where the measurement's lower edge lies beyond the Nyquist frequency.
        firstBin_[b] = std::min(fftSize_ / 2 - 1, static_cast<int32_t>(std::ceil(lo / binHz)));
        endBin_[b] = std::min(fftSize_ / 2, static_cast<int32_t>(std::ceil(edges_[b + 1] / binHz)));  // below Nyquist's
        endBin_[b] = std::max(endBin_[b], firstBin_[b] + 1);
    }
    window_.resize(static_cast<size_t>(fftSize_));
    for (int32_t i = 0; i < fftSize_; ++i) {
        window_[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * i / fftSize_));
    }
    fft_.assign(static_cast<size_t>(fftSize_), 0.0f);
    fftTable_.assign(static_cast<size_t>(fftSize_ / 2), 0.0f);
    fftWork_.assign(static_cast<size_t>(std::sqrt(static_cast<double>(fftSize_))) + 8, 0);

    // Linear-phase high-passes (windowed sinc, Hann), odd length, never longer than the
    // delay lets them look ahead.
    taps_ = std::min<int32_t>(kMaxTaps, 2 * static_cast<int32_t>(rate / 1600) + 1);
    taps_ = std::min<int32_t>(taps_, 2 * static_cast<int32_t>(latency / 2) + 1);
    highPass_.assign(static_cast<size_t>(kMaxBands * taps_), 0.0f);
    const int32_t centre = (taps_ - 1) / 2;
    for (int32_t b = 1; b < bands_; ++b) {
        float* h = highPass_.data() + b * taps_;
        const double fc = static_cast<double>(edges_[b]) / rate;
        double sum = 0.0;
        for (int32_t i = 0; i < taps_; ++i) {
            const double n = i - centre;
            const double lp = n == 0 ? 2.0 * fc : std::sin(2.0 * kPi * fc * n) / (kPi * n);
            const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (i + 1) / (taps_ + 1));
            h[i] = static_cast<float>(lp * w);
            sum += lp * w;
        }
        // Low-pass of unit gain at 0 Hz, then its complement.
        for (int32_t i = 0; i < taps_; ++i) h[i] = static_cast<float>(-h[i] / sum);
        h[centre] += 1.0f;
    }

    const size_t span = latency + static_cast<size_t>(std::max(2 * fftSize_, taps_)) + stream::kChunk + 64;
    const size_t size = nextPowerOfTwo(span);
    ring_.assign(2 * size, 0.0f);
    ringMask_ = size - 1;
    scratch_.assign(stream::kChunk, 0.0f);
    frameGains_.assign(static_cast<size_t>(kMaxBands) * stream::kChunk, 0.0f);
    clear(0);
}

void UpperBand::clear(size_t silentFrames) {
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    pushed_ = taken_ = 0;
    for (int32_t b = 0; b < kMaxBands; ++b) {
        level_[b] = -kNoFloorDb;
        power_[b] = 0.0f;
        currentMin_[b] = kNoFloorDb;
        std::fill(std::begin(windowMin_[b]), std::end(windowMin_[b]), kNoFloorDb);
        gain_[b] = smooth_[b] = last_[b] = 0.0f;
        std::fill(std::begin(standings_[b]), std::end(standings_[b]), 0.0f);
        std::fill(std::begin(halfStandings_[b]), std::end(halfStandings_[b]), 0.0f);
    }
    floorHop_ = floorWindow_ = 0;
    // Until the network has gone down, nothing says how far the pauses go.
    std::fill(std::begin(pauseMin_), std::end(pauseMin_), 1.0f);
    pauseCurrent_ = 1.0f;
    pauseWindow_ = pauseHops_ = 0;
    speech_ = 0.0f;
    warmUp_ = dsp::kFrameHops - 1;
    std::fill(std::begin(networkRecent_), std::end(networkRecent_), 0.0f);
    head_ = 0;
    count_ = 1;
    ramps_[0] = Ramp{static_cast<uint32_t>(silentFrames), 0, {}, {}};
}

void UpperBand::push(const float* input, size_t frames) {
    const size_t size = ringMask_ + 1;
    for (size_t i = 0; i < frames; ++i) {
        const size_t at = static_cast<size_t>(pushed_ + i) & ringMask_;
        ring_[at] = ring_[at + size] = input[i];
    }
    pushed_ += frames;
}

// Each band's energy in a window of the input centred kLookAheadHops hops past the middle
// of the frames the hop will fill (they leave latency frames after their input came), or
// the newest window if that one has not all arrived; and the band's floor.
void UpperBand::measure(size_t queued) {
    const size_t ahead = hopFrames_ / 2 + static_cast<size_t>(kLookAheadHops) * hopFrames_;
    const int64_t centre = static_cast<int64_t>(taken_ + queued + ahead) - static_cast<int64_t>(latency_);
    const int64_t start = std::min(centre - fftSize_, static_cast<int64_t>(pushed_) - 2 * fftSize_);
    double e[2][kMaxBands] = {};
    for (int32_t half = 0; half < 2; ++half) {
        const float* x = ring_.data() + (static_cast<uint64_t>(start + half * fftSize_) & ringMask_);
        for (int32_t i = 0; i < fftSize_; ++i) fft_[static_cast<size_t>(i)] = x[i] * window_[static_cast<size_t>(i)];
        realFft(fftSize_, 1, fft_.data(), fftWork_.data(), fftTable_.data());
        for (int32_t b = 0; b < bands_; ++b) {
            for (int32_t k = firstBin_[b]; k < endBin_[b]; ++k) {
                const double re = fft_[static_cast<size_t>(2 * k)];
                const double im = fft_[static_cast<size_t>(2 * k + 1)];
                e[half][b] += re * re + im * im;
            }
        }
    }
    for (int32_t b = 0; b < bands_; ++b) {
        const double both = e[0][b] + e[1][b];
        power_[b] = kSmoothing * power_[b] + (1.0f - kSmoothing) * static_cast<float>(both);
        level_[b] = 10.0f * std::log10(power_[b] + 1e-20f);
        rawLevel_[b] = static_cast<float>(10.0 * std::log10(both + 1e-20));
        for (int32_t half = 0; half < 2; ++half)
            halfLevel_[b][half] = static_cast<float>(10.0 * std::log10(2.0 * e[half][b] + 1e-20));
    }
    // The silence before the stream began is no floor.
    if (start < 0) return;
    const bool rotate = ++floorHop_ == kFloorHops;
    for (int32_t b = 0; b < bands_; ++b) {
        currentMin_[b] = std::min(currentMin_[b], level_[b]);
        if (rotate) {
            windowMin_[b][floorWindow_] = currentMin_[b];
            currentMin_[b] = kNoFloorDb;
        }
    }
    if (rotate) {
        floorHop_ = 0;
        floorWindow_ = (floorWindow_ + 1) % kFloorWindows;
    }
}

float UpperBand::hopGain(const HopCore& core, size_t queued) {
    const float* bands = core.bandGains();
    float sum = 0.0f, highest = 0.0f;
    for (int32_t b = kFirstSource; b < kFirstSource + kSourceBands; ++b) {
        const float g = clamp01(bands[b]);
        sum += g;
        highest = std::max(highest, g);
    }
    const float kept = core.refinedShare(kFirstSource, kFirstSource + kSourceBands);
    // The network's speech probability where it has one, else how far it passes the speech band.
    const float presence = core.hasSpeechProbability() ? core.outputSpeechProbability() : core.speechPresence();
    hopGain(presence, std::min(sum / kSourceBands, highest) * kept, core.gainFloor(), queued);
    // The gate (when on) takes every band toward the floor with the rest of the output.
    for (float& g : gain_) g = core.gated(g);
    return gain_[0];
}

float UpperBand::hopGain(float presence, float networkGain, float floor, size_t queued) {
    measure(queued);
    // The network's own gain for the band, averaged over the hops a frame mixes.
    float network = clamp01(networkGain);
    for (int32_t h = dsp::kFrameHops - 1; h > 0; --h) {
        networkRecent_[h] = networkRecent_[h - 1];
        network += networkRecent_[h];
    }
    networkRecent_[0] = clamp01(networkGain);
    network /= dsp::kFrameHops;

    // A fricative's band below 3 kHz is weak, its top bands are not: either counts, and the
    // presence is held a little after a voice.
    const float heard = std::max(presence, clamp01(networkGain));

    // The pauses' gain: the lowest the network's has been over its last kFloorWindows
    // windows, each closed after kFloorHops hops in which it heard no speech, so that a long
    // utterance does not wash out how far the pauses went. (Not before the mean holds as
    // many hops: its first values are the stream's silence; until then the newest gain
    // stands in for it.)
    const bool warm = warmUp_ == 0;
    if (warm)
        pauseCurrent_ = std::min(pauseCurrent_, network);
    else
        --warmUp_;
    if (heard < kPresenceFrom && ++pauseHops_ == kFloorHops) {
        pauseMin_[pauseWindow_] = pauseCurrent_;
        pauseWindow_ = (pauseWindow_ + 1) % kFloorWindows;
        pauseCurrent_ = 1.0f;
        pauseHops_ = 0;
    }
    float pause = warm ? pauseCurrent_ : std::min(pauseCurrent_, clamp01(networkGain));
    for (float m : pauseMin_) pause = std::min(pause, m);
    speech_ = std::max(clamp01((heard - kPresenceFrom) / (kPresenceTo - kPresenceFrom)), kPresenceHold * speech_);
    const float speech = speech_;
    for (int32_t b = 0; b < bands_; ++b) {
        float lowest = currentMin_[b];
        for (float m : windowMin_[b]) lowest = std::min(lowest, m);
        float standing = rawLevel_[b] - (lowest + kFloorBiasDb);
        for (int32_t h = kPersistHops - 1; h > 0; --h) {
            standings_[b][h] = standings_[b][h - 1];
            standing = std::min(standing, standings_[b][h]);
        }
        standings_[b][0] = rawLevel_[b] - (lowest + kFloorBiasDb);
        // and only while it holds its level from half window to half window: a click's energy
        // falls away within a few milliseconds.
        float* halves = halfStandings_[b];
        std::memmove(halves + 2, halves, (2 * kPersistHops - 2) * sizeof(float));
        halves[0] = halfLevel_[b][1] - lowest;  // the newer half first
        halves[1] = halfLevel_[b][0] - lowest;
        float top = halves[0], bottom = halves[0];
        for (int32_t h = 1; h < 2 * kPersistHops; ++h) {
            top = std::max(top, halves[h]);
            bottom = std::min(bottom, halves[h]);
        }
        const float steady = clamp01((kSteadyToDb - (top - bottom)) / (kSteadyToDb - kSteadyFromDb));
        const float open = clamp01((standing - kOpenFromDb) / (kOpenToDb - kOpenFromDb)) * steady;
        // Closed, speech or not: the pauses' gain. Open: the network's gain where it hears
        // no speech, 1 where it does.
        const float target = (1.0f - speech) * network + speech;
        const float raw = std::max(std::min(pause + (target - pause) * open, 1.0f), floor);
        smooth_[b] = raw >= smooth_[b] ? raw : smooth_[b] + kRelease * (raw - smooth_[b]);
        gain_[b] = smooth_[b];
    }
    for (int32_t b = bands_; b < kMaxBands; ++b) gain_[b] = gain_[bands_ - 1];
    return gain_[0];
}

void UpperBand::queue(size_t frames) {
    Ramp r{static_cast<uint32_t>(frames), 0, {}, {}};
    for (int32_t b = 0; b < kMaxBands; ++b) {
        r.from[b] = last_[b];
        r.step[b] = (gain_[b] - last_[b]) / static_cast<float>(frames > 0 ? frames : 1);
        last_[b] = gain_[b];
    }
    if (frames > 0 && count_ < stream::kMaxQueuedHops) {
        ramps_[(head_ + count_) % stream::kMaxQueuedHops] = r;
        ++count_;
    }
}

// Filter band's high-pass of the input lined up with output frames firstOutput onward.
void UpperBand::highPass(int32_t band, size_t firstOutput, size_t frames, float* out) const {
    const int32_t centre = (taps_ - 1) / 2;
    const int64_t oldest = static_cast<int64_t>(firstOutput) - static_cast<int64_t>(latency_) - centre;
    const float* x = ring_.data() + (static_cast<uint64_t>(oldest) & ringMask_);
    const float* h = highPass_.data() + band * taps_;
    std::fill(out, out + frames, 0.0f);
    // Tap by tap over the frames, so the inner loop runs in vector lanes.
    for (int32_t j = 0; j < taps_; ++j) {
        const float c = h[taps_ - 1 - j];
        const float* xj = x + j;
        for (size_t i = 0; i < frames; ++i) out[i] += c * xj[i];
    }
}

void UpperBand::take(float* gains, float* wet, size_t frames) {
    float* perBand = frameGains_.data();
    size_t i = 0;
    while (i < frames && count_ > 0) {
        Ramp& r = ramps_[head_];
        const size_t run = std::min(frames - i, static_cast<size_t>(r.frames - r.taken));
        for (int32_t b = 0; b < bands_; ++b) {
            float* g = perBand + static_cast<size_t>(b) * stream::kChunk + i;
            for (size_t k = 1; k <= run; ++k) g[k - 1] = r.from[b] + r.step[b] * static_cast<float>(r.taken + k);
        }
        r.taken += static_cast<uint32_t>(run);
        i += run;
        if (r.taken == r.frames) {
            head_ = (head_ + 1) % stream::kMaxQueuedHops;
            --count_;
        }
    }
    for (int32_t b = 0; b < bands_; ++b) {
        std::fill(perBand + static_cast<size_t>(b) * stream::kChunk + i,
                  perBand + static_cast<size_t>(b + 1) * stream::kChunk, 0.0f);
    }
    std::memcpy(gains, perBand, frames * sizeof(float));
    // Each band above the lowest: (its gain - the one below) x its high-pass, where they differ.
    for (int32_t b = 1; b < bands_; ++b) {
        const float* upper = perBand + static_cast<size_t>(b) * stream::kChunk;
        const float* lower = upper - stream::kChunk;
        bool differ = false;
        for (size_t k = 0; k < frames; ++k) differ |= upper[k] != lower[k];
        if (!differ) continue;
        highPass(b, static_cast<size_t>(taken_), frames, scratch_.data());
        for (size_t k = 0; k < frames; ++k) wet[k] += (upper[k] - lower[k]) * scratch_[k];
    }
    taken_ += frames;
}

}  // namespace engine

// SPDX-License-Identifier: BSD-3-Clause
#include "hop_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "band_table.h"

#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
#include <emmintrin.h>
#define HOP_CORE_SSE2 1
#endif

namespace pipeline {

// Turns one hop of samples into one finished hop by scaling a spectrum bin by bin. The free
// helpers convert (re, im) pairs to power, gather power into band energies, spread band gains back
// over bins and apply them. HopCore::process ties them together: the hop joins the analysis
// history, analysis fills the spectrum, bin powers and newest feature frame, the network answers
// with gains, the gate takes its step, and synthesis scales the spectrum and overlap-adds it. The
// steps communicate through member buffers, so they must run in that order. Signal history runs
// oldest first, while speech probabilities run newest first.
void pairPower(const float* pairs, int32_t pairCount, float* power) {
    int32_t k = 0;
#if defined(HOP_CORE_SSE2)
    for (; k + 4 <= pairCount; k += 4) {
        const __m128 a = _mm_loadu_ps(pairs + 2 * k);      // re0 im0 re1 im1
        const __m128 b = _mm_loadu_ps(pairs + 2 * k + 4);  // re2 im2 re3 im3
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(power + k, _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
    }
#endif
    // Takes what the four-wide loop leaves, or everything without SSE2. For 513 bins the vector
    // loop ends at 512 and one bin is done here.
    for (; k < pairCount; ++k) {
        const float re = pairs[2 * k], im = pairs[2 * k + 1];
        power[k] = re * re + im * im;
    }
}

void scalePairs(float* pairs, const float* scale, int32_t pairCount) {
    int32_t k = 0;
#if defined(HOP_CORE_SSE2)
    for (; k + 4 <= pairCount; k += 4) {
        const __m128 s = _mm_loadu_ps(scale + k);
        float* p = pairs + 2 * k;
        // Unpacking s with itself gives s0 s0 s1 s1, so the real and imaginary part of a pair get
        // the same scale; the high half serves pairs 2 and 3.
        _mm_storeu_ps(p, _mm_mul_ps(_mm_loadu_ps(p), _mm_unpacklo_ps(s, s)));
        _mm_storeu_ps(p + 4, _mm_mul_ps(_mm_loadu_ps(p + 4), _mm_unpackhi_ps(s, s)));
    }
#endif
    for (; k < pairCount; ++k) {
        pairs[2 * k] *= scale[k];
        pairs[2 * k + 1] *= scale[k];
    }
}

// One forward pass is enough only because binBandLo does not decrease with the bin. A band that is
// no bin's lower band gets the same start as the next one, an empty run that the loops below skip.
BandRuns::BandRuns() {
    int32_t k = 0;
    for (int32_t b = 0; b < dsp::kBandCount; ++b) {
        first[b] = k;
        while (k < dsp::kBinCount && binBandLo[k] == b) ++k;
    }
}

// Each bin splits its power between its lower band b and band b + 1, so the loop ends one band
// early and an inner band collects from two runs. The sums are added to energies, which the caller
// must have zeroed.
void accumulateEnergies(const BandRuns& runs, const float* power, float* energies) {
    for (int32_t b = 0; b + 1 < dsp::kBandCount; ++b) {
        const int32_t end = runs.first[b + 1];
        int32_t k = runs.first[b];
        float lower = 0.0f, upper = 0.0f;
#if defined(HOP_CORE_SSE2)
        if (end - k >= 4) {
            __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
            for (; k + 4 <= end; k += 4) {
                const __m128 p = _mm_loadu_ps(power + k);
                lo = _mm_add_ps(lo, _mm_mul_ps(p, _mm_loadu_ps(binWeightLo + k)));
                hi = _mm_add_ps(hi, _mm_mul_ps(p, _mm_loadu_ps(binWeightHi + k)));
            }
            float l[4], h[4];
            _mm_storeu_ps(l, lo);
            _mm_storeu_ps(h, hi);
            // The four lane sums are folded in pairs, then the run's last bins are added below. A
            // run of 10 bins takes two vector steps and two scalar ones.
            lower = (l[0] + l[1]) + (l[2] + l[3]);
            upper = (h[0] + h[1]) + (h[2] + h[3]);
        }
#endif
        for (; k < end; ++k) {
            lower += power[k] * binWeightLo[k];
            upper += power[k] * binWeightHi[k];
        }
        energies[b] += lower;
        energies[b + 1] += upper;
    }
}

// Overwrites binGain instead of adding to it, since each bin belongs to exactly one run. Both
// paths multiply and add in the same order, which keeps their results equal; merging or reordering
// the terms could change the last bits.
void interpolateGains(const BandRuns& runs, const float* bandGain, float* binGain) {
    for (int32_t b = 0; b + 1 < dsp::kBandCount; ++b) {
        const int32_t end = runs.first[b + 1];
        int32_t k = runs.first[b];
#if defined(HOP_CORE_SSE2)
        const __m128 g0 = _mm_set1_ps(bandGain[b]), g1 = _mm_set1_ps(bandGain[b + 1]);
        for (; k + 4 <= end; k += 4) {
            const __m128 lower = _mm_mul_ps(g0, _mm_loadu_ps(binWeightLo + k));
            _mm_storeu_ps(binGain + k, _mm_add_ps(lower, _mm_mul_ps(g1, _mm_loadu_ps(binWeightHi + k))));
        }
#endif
        for (; k < end; ++k) {
            const float lower = bandGain[b] * binWeightLo[k];
            binGain[k] = lower + bandGain[b + 1] * binWeightHi[k];
        }
    }
}

}  // namespace pipeline

namespace engine {
namespace {

// Gains this small change no output sample; dropping them keeps the synthesis and the
// overlap tail out of denormal range on fading input.
constexpr float kGainFloor = 1e-12f;
// The mask reaches 0 at this frequency: bins * 6000 / 16000 of the 513 bins (3 kHz).
constexpr int32_t kMaskRampFreq = 6000;

// Each bin's scale: its gain (tiny, negative or NaN gains made 0), pulled toward 1 by the
// mask curve, (1 - c) g + c, and kept at or above the floor.
void maskedScales(float* gains, const float* maskCurve, float lowest, int32_t count) {
    int32_t k = 0;
#if defined(HOP_CORE_SSE2)
    const __m128 tiny = _mm_set1_ps(kGainFloor), one = _mm_set1_ps(1.0f), floor = _mm_set1_ps(lowest);
    for (; k + 4 <= count; k += 4) {
        __m128 g = _mm_loadu_ps(gains + k);
        g = _mm_and_ps(g, _mm_cmpge_ps(g, tiny));  // false for NaN too
        const __m128 c = _mm_loadu_ps(maskCurve + k);
        const __m128 s = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, c), g), c);
        _mm_storeu_ps(gains + k, _mm_max_ps(s, floor));
    }
#endif
    for (; k < count; ++k) {
        float g = gains[k];
        // Written as a negated >= so that NaN, which fails every comparison, also becomes 0. With
        // g = 0.2 and c = 0.05 the next lines give 0.95 * 0.2 + 0.05 = 0.24.
        if (!(g >= kGainFloor)) g = 0.0f;
        const float c = maskCurve[k];
        gains[k] = std::max((1.0f - c) * g + c, lowest);
    }
}

}  // namespace

HopCore::HopCore() : stft_(new ExtractSTFT(dsp::kFftSize, dsp::kWindowLength, dsp::kHopSize, dsp::kSampleRate)) {
    const size_t B = static_cast<size_t>(dsp::kBinCount);
    const size_t H = static_cast<size_t>(dsp::kHopSize);
    const size_t F = static_cast<size_t>(dsp::kFrameHops);
    analysisBuffer_.assign(F * H, 0.0f);
    // 513 bins are rounded up to 516, a whole number of four-lane vectors: 1032 floats here, and B
    // + 3 for the per-bin buffers.
    spectrum_.assign(2 * B + 6, 0.0f);
    featureHistory_.assign(static_cast<size_t>(dsp::kFeatureCount), 0.0f);
    power_.assign(B + 3, 0.0f);
    binGain_.assign(B + 3, 0.0f);
    headGain_.assign(B, 0.0f);
    bandGain_.assign(static_cast<size_t>(dsp::kBandCount), 0.0f);
    overlap_.assign(F * H, 0.0f);
    maskCurve_.assign(B + 3, 0.0f);
    // Has to follow the allocation of maskCurve_, which it writes into.
    setMaskRatio(maskRatio_);
}

void HopCore::setMaskRatio(float ratio) {
    maskRatio_ = ratio;
    // 513 * 6000 / 16000 truncates to 192, and bins are 15.625 Hz apart, so the ramp ends at 3000
    // Hz. With ratio 0.05, bin 96 gets 0.025. Bins above L keep the 0 from the constructor.
    const int32_t L = (dsp::kBinCount * kMaskRampFreq) / dsp::kSampleRate;
    for (int32_t k = 0; k <= L; ++k) {
        maskCurve_[k] = (1.0f - static_cast<float>(k) / static_cast<float>(L)) * maskRatio_;
    }
}

void HopCore::clear() {
    // maskCurve_ is left out on purpose: it holds a setting, and zeroing it would switch the mask
    // off until the next setMaskRatio. The gate's and floor's settings stay too.
    for (std::vector<float>* v : {&analysisBuffer_, &spectrum_, &featureHistory_, &power_, &bandGain_, &overlap_}) {
        std::fill(v->begin(), v->end(), 0.0f);
    }
    std::fill(std::begin(speech_), std::end(speech_), 0.0f);
    headBins_ = 0;
    quietHops_ = 0;
    closeSteps_ = 0;
    closure_ = 0.0f;
    refiner_.clear();
    speechPresence_ = 0.0f;
}

bool HopCore::process(const float* hop, float* out, GainNetwork& network) {
    pushHop(hop);
    analyse();
    // Capped at kBinCount because headGain_ has room for no more. With 0 bins the head's pointer
    // is passed as null, so nothing is written there.
    const int32_t bins = binHead_ ? std::min(network.binCount(), dsp::kBinCount) : 0;
    const bool speech = network.hasSpeechProbability();
    float p = 0.0f;
    const bool ran = bins > 0 || speech
                         ? network.applyHeads(featureHistory_.data(), power_.data(), bandGain_.data(),
                                              bins > 0 ? headGain_.data() : nullptr, speech ? &p : nullptr)
                         : network.apply(featureHistory_.data(), bandGain_.data());
    // At this point the hop is already in the sample and feature histories, while out, the
    // overlap, the speech history and the gate are as before.
    if (!ran) return false;
    headBins_ = bins;
    speechHead_ = speech;
    std::memmove(speech_ + 1, speech_, (dsp::kFrameHops - 1) * sizeof(float));
    speech_[0] = p >= 0.0f ? std::min(p, 1.0f) : 0.0f;  // NaN too
    // Without a speech head p stays 0, which the gate would take for silence.
    if (speech) advanceGate(speech_[0]);
    synthesise(out);
    return true;
}

void HopCore::setGate(bool on, float threshold, int32_t holdHops) {
    gate_ = on;
    gateThreshold_ = threshold;
    gateHold_ = std::max(holdHops, 0);
    // Switching off resets the counters as well, so a later switch-on starts with a full hold
    // time.
    if (!on) {
        quietHops_ = 0;
        closeSteps_ = 0;
        closure_ = 0.0f;
    }
}

// Counts quiet hops up to the hold time, then closes by one step per hop. With a hold of 2, two
// quiet hops leave closure_ at 0, the third gives 0.2 and the seventh 1, where the cap keeps it. A
// single hop at the threshold starts everything over.
void HopCore::advanceGate(float speech) {
    if (!gate_ || speech >= gateThreshold_) {
        quietHops_ = 0;
        closeSteps_ = 0;
        closure_ = 0.0f;
        return;
    }
    if (quietHops_ < gateHold_) {
        ++quietHops_;
        return;
    }
    closeSteps_ = std::min(closeSteps_ + 1, kGateCloseHops);
    closure_ = static_cast<float>(closeSteps_) / static_cast<float>(kGateCloseHops);
}

void HopCore::pushHop(const float* hop) {
    const size_t H = static_cast<size_t>(dsp::kHopSize);
    // The ranges overlap, hence memmove. The oldest hop drops off the front, and delayedInput()
    // reads what is then first.
    std::memmove(analysisBuffer_.data(), analysisBuffer_.data() + H, (analysisBuffer_.size() - H) * sizeof(float));
    std::memcpy(analysisBuffer_.data() + analysisBuffer_.size() - H, hop, H * sizeof(float));
}

// The frame's power per bin: pair 0 holds the DC and Nyquist terms and counts as bin 0;
// the last bin's pair is the frame's zero padding.
void HopCore::analyse() {
    stft_->analyzeFrame(analysisBuffer_.data(), spectrum_.data());
    const size_t N = static_cast<size_t>(dsp::kBandCount);
    float* newest = featureHistory_.data() + featureHistory_.size() - N;
    std::memmove(featureHistory_.data(), featureHistory_.data() + N, (featureHistory_.size() - N) * sizeof(float));
    // accumulateEnergies adds to what it finds, and after the shift this slot still holds the
    // previous frame's energies.
    std::fill(newest, newest + N, 0.0f);
    pipeline::pairPower(spectrum_.data(), dsp::kBinCount, power_.data());
    pipeline::accumulateEnergies(runs_, power_.data(), newest);
}

// The band gains spread over the bins (linear on the Bark axis), refined, masked and
// floored, scale the analysed spectrum in place.
void HopCore::spreadGainsAndMask() {
    float* scale = binGain_.data();
    pipeline::interpolateGains(runs_, bandGain_.data(), scale);
    // Measured before the bin head's gains or the refinement touch scale, so it reflects the band
    // gains alone.
    float presence = 0.0f;
    for (int32_t k = BinRefiner::kPresenceFirstBin; k < BinRefiner::kPresenceEndBin; ++k) {
        presence += scale[k] >= 0.0f ? std::min(scale[k], 1.0f) : 0.0f;  // also NaN
    }
    speechPresence_ = presence / static_cast<float>(BinRefiner::kPresenceEndBin - BinRefiner::kPresenceFirstBin);
    // The bin head's gains replace the spread ones on its bins: before the refinement when
    // it is to work on them too, after it otherwise (it still runs over every bin, so that
    // its noise estimates stay whole).
    const size_t head = static_cast<size_t>(headBins_) * sizeof(float);
    if (head != 0 && refineHeadBins_) std::memcpy(scale, headGain_.data(), head);
    if (refine_) {
        const float* energies = featureHistory_.data() + featureHistory_.size() - dsp::kBandCount;  // this frame's
        refiner_.refine(runs_, power_.data(), energies, scale);
    }
    if (head != 0 && !refineHeadBins_) std::memcpy(scale, headGain_.data(), head);
    if (deepen_) {
        for (int32_t k = 0; k < dsp::kBinCount; ++k) {
            // Negative and NaN gains must go before the square root. A gain of 0.25 becomes 0.125,
            // while 0.9 only falls to about 0.85.
            const float g = scale[k] > 0.0f ? scale[k] : 0.0f;  // also NaN
            scale[k] = g * std::sqrt(g);
        }
    }
    maskedScales(scale, maskCurve_.data(), gainFloor_, dsp::kBinCount);
    // Runs after the floor, so scales move down toward it. With scale 0.8, floor 0.1 and closure
    // 0.4 the result is 0.8 - 0.4 * 0.7 = 0.52.
    if (closure_ > 0.0f) {
        for (int32_t k = 0; k < dsp::kBinCount; ++k) scale[k] = gated(scale[k]);
    }
    // Works in place, so each synthesis needs a fresh analyse(); a second one would scale the same
    // spectrum twice.
    pipeline::scalePairs(spectrum_.data(), scale, dsp::kBinCount);
}

void HopCore::synthesise(float* out) {
    spreadGainsAndMask();
    float* ola = overlap_.data();
    stft_->synthesizeFrameAdd(spectrum_.data(), ola);
    const size_t H = static_cast<size_t>(dsp::kHopSize);
    // The first hop of the overlap has now received all four frames that cover it, so it is
    // finished and can leave.
    std::memcpy(out, ola, H * sizeof(float));
    std::memmove(ola, ola + H, (overlap_.size() - H) * sizeof(float));
    // The next frame is added onto this buffer, so the freed hop at the end must start from
    // silence.
    std::fill(overlap_.end() - static_cast<std::ptrdiff_t>(H), overlap_.end(), 0.0f);
}

}  // namespace engine

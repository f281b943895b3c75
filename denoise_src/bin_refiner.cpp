// SPDX-License-Identifier: BSD-3-Clause
#include "bin_refiner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "band_table.h"
#include "bin_refiner_steps.h"
#include "hop_core.h"

namespace engine {

// Four lanes: the portable and SSE2 levels (the compiler's vectors are SSE2 there already).
const RefinerSteps kRefinerSteps4 = refiner::stepsOf<simd::F4>();

namespace {

using refiner::kHuge;
using refiner::kNoiseEps;
using refiner::kTiny;

const RefinerSteps& stepsFor(simd::Level level) {
#if defined(AUDIODENOISE_SIMD_HAS_AVX512_VNNI)
    if (simd::clampLevel(level) == simd::Level::Avx512Vnni) return kRefinerSteps16;
#endif
#if defined(AUDIODENOISE_SIMD_HAS_AVX2)
    if (simd::clampLevel(level) >= simd::Level::Avx2) return kRefinerSteps8;
#endif
    (void)level;
    return kRefinerSteps4;
}

// log2 of a positive normal float (the vector code's polynomial, in one lane).
inline float fastLog2(float x) { return simd::log2Fast(simd::splat<simd::F4>(x))[0]; }

// The network's gain made 0..1.
inline float networkGain(float g) { return (g >= 0.0f) ? std::min(g, 1.0f) : 0.0f; }  // NaN becomes 0

inline float estimate(float x) {
    if (!(x >= kTiny)) return 0.0f;  // NaN too
    return std::min(x, kHuge);
}

// How far a bin opens (0..1) by its power over its noise estimate: from fromDb, fully at toDb.
inline float opening(float power, float noise, float fromDb, float toDb) {
    float ratio = power / (noise + kNoiseEps);
    if (!(ratio >= kTiny)) ratio = kTiny;  // NaN too
    const float db = 3.0103f * fastLog2(std::min(ratio, kHuge));
    return std::min(1.0f, std::max(0.0f, (db - fromDb) * (1.0f / (toDb - fromDb))));
}

// The noise estimate follows the share of the power around the bin that the network's gain
// says is noise.
inline float updatedNoise(float noise, float local, float presence) {
    const float s = BinRefiner::kNoiseSmoothing;
    return estimate(s * noise + (1.0f - s) * local * (1.0f - presence));
}

}  // namespace

BinRefiner::BinRefiner(simd::Level level) : steps_(&stepsFor(level)) {
    // Each band's weight is the energy the band table gives a bin power of 1 everywhere.
    float ones[dsp::kBinCount];
    std::fill(ones, ones + dsp::kBinCount, 1.0f);
    std::fill(bandWeight_, bandWeight_ + dsp::kBandCount, 0.0f);
    bands::accumulateEnergies(ones, bandWeight_);
    clear();
}

void BinRefiner::clear() {
    std::fill(noise_, noise_ + dsp::kBinCount, 0.0f);
    std::fill(clean_, clean_ + dsp::kBinCount, 0.0f);
    std::fill(network_, network_ + dsp::kBinCount, 0.0f);
    std::fill(refined_, refined_ + dsp::kBinCount, 0.0f);
    std::fill(openNow_, openNow_ + dsp::kBinCount, 0.0f);
    std::fill(openLast_, openLast_ + dsp::kBinCount, 0.0f);
}

float BinRefiner::share(int32_t from, int32_t to) const {
    float network = 0.0f, refined = 0.0f;
    for (int32_t k = from; k < to; ++k) {
        network += network_[k];
        refined += refined_[k];
    }
    return network > 0.0f ? refined / network : 1.0f;
}

void BinRefiner::refine(const pipeline::BandRuns& runs, const float* power, const float* bandEnergy, float* gains) {
    const int32_t B = dsp::kBinCount;
    // The power around each bin: its bands' mean power per bin, spread as the gains are.
    float mean[dsp::kBandCount];
    for (int32_t b = 0; b < dsp::kBandCount; ++b) mean[b] = bandEnergy[b] / bandWeight_[b];
    float* local = local_;
    pipeline::interpolateGains(runs, mean, local);
    int32_t k = 0;
    // The lowest bins keep their gain (the voice's may open at the end); their noise
    // estimate is still kept.
    for (; k < kFirstBin; ++k) {
        const float g = networkGain(gains[k]);
        network_[k] = refined_[k] = g;
        noise_[k] = updatedNoise(noise_[k], local[k], g * g);
    }
    static_assert((dsp::kBinCount - kFirstBin) % 4 == 0, "the vector steps end on the last bin");
    steps_->bins(k, B, gains, power, local, noise_, clean_, network_, refined_);

    // Each run of bins between two band centres gets back part of the energy taken from
    // it: its gains are scaled by (network energy / refined energy)^(kept / 2), never
    // above the network's.
    constexpr int32_t kRuns = dsp::kBandCount - 1;
    float* nb = local_;  // the bins' energies before and after (local is used up)
    float* rb = after_;
    steps_->energies(B, network_, refined_, power, nb, rb);
    alignas(16) float before[kRuns + 1] = {}, after[kRuns + 1] = {}, scale[kRuns + 1];
    for (int32_t b = 0; b < kRuns; ++b) {
        for (int32_t j = runs.first[b]; j < runs.first[b + 1]; ++j) {
            before[b] += nb[j];
            after[b] += rb[j];
        }
    }
    // A run keeps a scale of 1 where nothing was taken from it or its energies give none.
    static_assert((kRuns + 1) % 4 == 0, "the runs fill whole vectors");
    steps_->scales(kRuns + 1, before, after, scale);
    for (int32_t b = 0; b < kRuns; ++b) std::fill(gains + runs.first[b], gains + runs.first[b + 1], scale[b]);
    constexpr int32_t kVectorBins = B / 4 * 4;
    steps_->finish(kVectorBins, network_, refined_, gains, power, clean_);
    for (k = kVectorBins; k < B; ++k) {
        const float g = std::min(network_[k], refined_[k] * gains[k]);
        gains[k] = refined_[k] = g;
        clean_[k] = estimate(g * g * power[k]);
    }

    // Each bin's standing over its noise estimate, every hop; where the network passes the
    // speech band, the bins that stood out in this hop and the last open toward 1.
    float presence = 0.0f;
    for (k = kPresenceFirstBin; k < kPresenceEndBin; ++k) presence += network_[k];
    const bool speech = presence >= kSpeechPresence * static_cast<float>(kPresenceEndBin - kPresenceFirstBin);
    for (k = kVoiceFirstBin; k < kFirstBin; ++k) {
        openLast_[k] = openNow_[k];
        openNow_[k] = opening(power[k], noise_[k], kVoiceFromDb, kVoiceToDb);
        if (speech) openBin(k, power[k], gains);
    }
    steps_->open(kFirstBin, B, speech, power, noise_, openNow_, openLast_, network_, gains, refined_, clean_);
}

void BinRefiner::openBin(int32_t k, float power, float* gains) {
    const float t = std::min(openNow_[k], openLast_[k]);
    if (!(t > 0.0f)) return;
    const float g = std::max(gains[k], network_[k] + (1.0f - network_[k]) * t);
    gains[k] = refined_[k] = g;
    clean_[k] = estimate(g * g * power);
}

}  // namespace engine

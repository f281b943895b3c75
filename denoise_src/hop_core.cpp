// SPDX-License-Identifier: BSD-3-Clause
#include "hop_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "band_table.h"

namespace pipeline {

void splitMagnitudePhase(const float* pairs, int32_t pairCount, float* magnitude, float* cosPhase, float* sinPhase) {
    for (int32_t k = 0; k < pairCount; ++k) {
        float re = pairs[2 * k];
        float im = pairs[2 * k + 1];
        const float m = std::sqrt(re * re + im * im);
        const float inverse = m > 0.0f ? 1.0f / m : 0.0f;  // a zero pair has no phase
        magnitude[k] = m;
        cosPhase[k] = re * inverse;
        sinPhase[k] = im * inverse;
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

}  // namespace

HopCore::HopCore() : stft_(new ExtractSTFT(dsp::kFftSize, dsp::kWindowLength, dsp::kHopSize, dsp::kSampleRate)) {
    const size_t B = static_cast<size_t>(dsp::kBinCount);
    const size_t H = static_cast<size_t>(dsp::kHopSize);
    const size_t F = static_cast<size_t>(dsp::kFrameHops);
    analysisBuffer_.assign(F * H, 0.0f);
    spectrumPadded_.assign(2 * B + 6, 0.0f);
    featureHistory_.assign(static_cast<size_t>(dsp::kFeatureCount), 0.0f);
    magnitude_.assign(B + 3, 0.0f);
    cosPhase_.assign(B + 3, 0.0f);
    sinPhase_.assign(B + 3, 0.0f);
    bandGain_.assign(static_cast<size_t>(dsp::kBandCount), 0.0f);
    synthFrame_.assign(F * H, 0.0f);
    overlapTail_.assign((F - 1) * H, 0.0f);
    maskCurve_.assign(B + 3, 0.0f);
    setMaskRatio(maskRatio_);
}

void HopCore::setMaskRatio(float ratio) {
    maskRatio_ = ratio;
    const int32_t L = (dsp::kBinCount * kMaskRampFreq) / dsp::kSampleRate;
    for (int32_t k = 0; k <= L; ++k) {
        maskCurve_[k] = (1.0f - static_cast<float>(k) / static_cast<float>(L)) * maskRatio_;
    }
}

void HopCore::clear() {
    for (std::vector<float>* v : {&analysisBuffer_, &spectrumPadded_, &featureHistory_, &magnitude_, &cosPhase_,
                                  &sinPhase_, &bandGain_, &synthFrame_, &overlapTail_}) {
        std::fill(v->begin(), v->end(), 0.0f);
    }
}

bool HopCore::process(const float* hop, float* out, GainNetwork& network) {
    pushHop(hop);
    analyse();
    if (!network.apply(featureHistory_.data(), bandGain_.data())) return false;
    synthesise(out);
    return true;
}

void HopCore::pushHop(const float* hop) {
    const size_t H = static_cast<size_t>(dsp::kHopSize);
    std::memmove(analysisBuffer_.data(), analysisBuffer_.data() + H, (analysisBuffer_.size() - H) * sizeof(float));
    std::memcpy(analysisBuffer_.data() + analysisBuffer_.size() - H, hop, H * sizeof(float));
}

void HopCore::analyse() {
    // The frame's 2 * bins floats land in front of the padded spectrum, whose last six
    // floats stay zero.
    stft_->analyze(analysisBuffer_.data(), static_cast<int64_t>(analysisBuffer_.size()), spectrumPadded_.data(),
                   &specDims_, 0);
    const size_t N = static_cast<size_t>(dsp::kBandCount);
    float* newest = featureHistory_.data() + featureHistory_.size() - N;
    std::memmove(featureHistory_.data(), featureHistory_.data() + N, (featureHistory_.size() - N) * sizeof(float));
    std::fill(newest, newest + N, 0.0f);

    specDims_ = SpecDims{1, 2 * dsp::kBinCount + 6};
    pipeline::splitMagnitudePhase(spectrumPadded_.data(), specDims_.frameCount * specDims_.frameSize / 2,
                                  magnitude_.data(), cosPhase_.data(), sinPhase_.data());
    bands::accumulateEnergies(magnitude_.data(), newest);
}

// The band gains spread over the bins (linear on the Bark axis), the mask curve pulling
// each toward 1 below 3 kHz, (1 - c) * g + c, and the floor. The masked spectrum takes the
// place of the analysed one, which magnitude and phase have replaced.
void HopCore::spreadGainsAndMask() {
    const int32_t pairs = specDims_.frameSize / 2;
    const float lowest = gainFloor_;
    const float* bandGain = bandGain_.data();
    float* masked = spectrumPadded_.data();
    for (int32_t k = 0; k < pairs; ++k) {
        float g = 0.0f;  // the padding pairs past the last bin have no gain and no magnitude
        if (k < dsp::kBinCount) {
            const float lower = bandGain[binBandLo[k]] * binWeightLo[k];
            g = lower + bandGain[binBandHi[k]] * binWeightHi[k];
        }
        if (!(g >= kGainFloor)) g = 0.0f;  // negative, tiny or not a number
        const float c = maskCurve_[k];
        const float a = std::max((1.0f - c) * g + c, lowest) * magnitude_[k];
        masked[2 * k] = a * cosPhase_[k];
        masked[2 * k + 1] = a * sinPhase_[k];
    }
}

void HopCore::synthesise(float* out) {
    spreadGainsAndMask();
    specDims_ = SpecDims{1, 2 * dsp::kBinCount};  // the padding is left out
    int64_t synthLength = 0;
    stft_->synthesize(spectrumPadded_.data(), &specDims_, synthFrame_.data(), &synthLength);
    for (size_t i = 0; i < overlapTail_.size(); ++i) synthFrame_[i] += overlapTail_[i];
    std::copy(synthFrame_.begin() + dsp::kHopSize, synthFrame_.end(), overlapTail_.begin());
    std::memcpy(out, synthFrame_.data(), static_cast<size_t>(dsp::kHopSize) * sizeof(float));
}

}  // namespace engine

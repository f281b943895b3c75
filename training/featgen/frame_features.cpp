#include "frame_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "band_table.h"

namespace featgen {

FrameAnalyser::FrameAnalyser()
    : stft_(dsp::kFftSize, dsp::kWindowLength, dsp::kHopSize, dsp::kSampleRate),
      history_(dsp::kWindowLength, 0.0f),
      spectrum_(dsp::kSpectrumFloats, 0.0f),
      magnitude_(dsp::kBinCount, 0.0f) {}

void FrameAnalyser::bandEnergies(const float* x, size_t n, std::vector<float>& energies) {
    const size_t hops = n / dsp::kHopSize;
    const size_t keep = dsp::kWindowLength - dsp::kHopSize;
    energies.assign(hops * dsp::kBandCount, 0.0f);
    std::fill(history_.begin(), history_.end(), 0.0f);
    for (size_t t = 0; t < hops; ++t) {
        std::memmove(history_.data(), history_.data() + dsp::kHopSize, keep * sizeof(float));
        std::memcpy(history_.data() + keep, x + t * dsp::kHopSize, dsp::kHopSize * sizeof(float));
        SpecDims dims{};
        stft_.analyze(history_.data(), dsp::kWindowLength, spectrum_.data(), &dims, 0);
        // Pair 0 is (DC, Nyquist) and is taken as one complex value, as the engine does.
        for (int32_t k = 0; k < dsp::kBinCount; ++k) {
            const float re = spectrum_[2 * static_cast<size_t>(k)];
            const float im = spectrum_[2 * static_cast<size_t>(k) + 1];
            magnitude_[static_cast<size_t>(k)] = std::sqrt(re * re + im * im);
        }
        bands::accumulateEnergies(magnitude_.data(), energies.data() + t * dsp::kBandCount);
    }
}

std::vector<float> toEngineScale(const std::vector<int16_t>& pcm) {
    std::vector<float> x(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) x[i] = static_cast<float>(pcm[i]) / 32768.0f;
    return x;
}

}  // namespace featgen

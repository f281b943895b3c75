// SPDX-License-Identifier: BSD-3-Clause
#include "frame_features.h"

#include <algorithm>

namespace featgen {

// The engine's own hop steps: a change to the signal path reaches the features by
// construction.
void FrameAnalyser::bandEnergies(const float* x, size_t n, std::vector<float>& energies) {
    // With bins at 0 the power vector is sized to nothing and the per-hop power copy moves no
    // values.
    std::vector<float> none;
    bandEnergies(x, n, energies, 0, none);
}

void FrameAnalyser::bandEnergies(const float* x, size_t n, std::vector<float>& energies, size_t bins,
                                 std::vector<float>& power) {
    // Samples after the last whole hop are dropped: 400 samples at 160 per hop give 2 hops.
    const size_t hops = n / dsp::kHopSize;
    const size_t B = static_cast<size_t>(dsp::kBandCount);
    energies.assign(hops * B, 0.0f);
    power.assign(hops * bins, 0.0f);
    // Without this, a reused analyser would carry the previous clip's history into this one.
    core_.clear();
    // Taken once, so features() must keep its address across hops; the newest frame's bands are
    // its last kBandCount values.
    const float* newest = core_.features() + (dsp::kFeatureCount - dsp::kBandCount);
    for (size_t t = 0; t < hops; ++t) {
        core_.pushHop(x + t * dsp::kHopSize);
        core_.analyse();
        std::copy(newest, newest + B, energies.data() + t * B);
        std::copy(core_.binPower(), core_.binPower() + bins, power.data() + t * bins);
    }
}

std::vector<float> toEngineScale(const std::vector<int16_t>& pcm) {
    std::vector<float> x(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) x[i] = static_cast<float>(pcm[i]) / 32768.0f;
    return x;
}

}  // namespace featgen

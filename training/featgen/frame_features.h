// SPDX-License-Identifier: BSD-3-Clause
// The engine's per-hop analysis (its hop unit's history, STFT frame, magnitudes and band
// energies), run over a whole clip.
#ifndef FEATGEN_FRAME_FEATURES_H
#define FEATGEN_FRAME_FEATURES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp_constants.h"
#include "hop_core.h"

namespace featgen {

class FrameAnalyser {
public:
    // Band energies of every whole hop of x (hops = n / 160), hop after hop, 48 each.
    // The history starts at zero, as in a freshly built engine.
    void bandEnergies(const float* x, size_t n, std::vector<float>& energies);
    // The same, and besides the powers of bins 0 .. bins - 1 of every hop (bins each).
    void bandEnergies(const float* x, size_t n, std::vector<float>& energies, size_t bins, std::vector<float>& power);

private:
    engine::HopCore core_;
};

// Samples as the engine scales them: value / 32768.
std::vector<float> toEngineScale(const std::vector<int16_t>& pcm);

}  // namespace featgen

#endif

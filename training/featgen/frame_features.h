// The engine's per-hop analysis, run over a whole clip: 640-sample history advanced by
// one 160-sample hop at a time, one STFT frame of it, magnitudes of the 513 packed
// pairs, and the 48 band energies of the library's band table.
#ifndef FEATGEN_FRAME_FEATURES_H
#define FEATGEN_FRAME_FEATURES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ExtractSTFT.h"
#include "dsp_constants.h"

namespace featgen {

class FrameAnalyser {
public:
    FrameAnalyser();

    // Band energies of every whole hop of x (hops = n / 160), hop after hop, 48 each.
    // The history starts at zero, as in a freshly built engine.
    void bandEnergies(const float* x, size_t n, std::vector<float>& energies);

private:
    ExtractSTFT stft_;
    std::vector<float> history_;
    std::vector<float> spectrum_;
    std::vector<float> magnitude_;
};

// Samples as the engine scales them: value / 32768.
std::vector<float> toEngineScale(const std::vector<int16_t>& pcm);

}  // namespace featgen

#endif

// SPDX-License-Identifier: BSD-3-Clause
// The 16 kHz band table: ties the 513 FFT bins to the 48 Bark-spaced bands. Each bin
// lies between two neighbouring band centres, with weights that add up to 1.
#ifndef AUDIODENOISE_BAND_TABLE_H
#define AUDIODENOISE_BAND_TABLE_H

#include <cstdint>

#include "dsp_constants.h"

extern const int32_t binBandLo[dsp::kBinCount];  // band at or below the bin, 0 .. 46
extern const int32_t binBandHi[dsp::kBinCount];  // binBandLo + 1
extern const float binWeightLo[dsp::kBinCount];  // share of the bin for the lower band
extern const float binWeightHi[dsp::kBinCount];  // 1 - binWeightLo

namespace bands {

// Adds the bins' power (magnitude squared) into the 48 band energies, each band a
// triangular window on the Bark axis. energies must start at the values to add to.
inline void accumulateEnergies(const float* power, float* energies) {
    for (int32_t k = 0; k < dsp::kBinCount; ++k) {
        energies[binBandLo[k]] += power[k] * binWeightLo[k];
        energies[binBandHi[k]] += power[k] * binWeightHi[k];
    }
}

// Spreads 48 band gains over the 513 bins by linear interpolation on the Bark axis.
inline void interpolateGains(const float* bandGain, float* binGain) {
    for (int32_t k = 0; k < dsp::kBinCount; ++k) {
        float lower = bandGain[binBandLo[k]] * binWeightLo[k];
        binGain[k] = lower + bandGain[binBandHi[k]] * binWeightHi[k];
    }
}

}  // namespace bands

#endif

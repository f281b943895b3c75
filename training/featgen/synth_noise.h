// SPDX-License-Identifier: BSD-3-Clause
// Stationary noises made from scratch: coloured (1/f^a), hum with harmonics, fan-like
// band noise and low-frequency rumble. Each comes back at unit RMS.
#ifndef FEATGEN_SYNTH_NOISE_H
#define FEATGEN_SYNTH_NOISE_H

#include <cstddef>
#include <string>
#include <vector>

#include "rng.h"

namespace featgen {

class NoiseSynth {
public:
    NoiseSynth();

    // One random kind of synthetic noise of n samples at 16 kHz; kind names what was made.
    std::vector<float> random(Rng& rng, size_t n, std::string& kind);

    std::vector<float> coloured(Rng& rng, size_t n, double slope);
    std::vector<float> hum(Rng& rng, size_t n);
    std::vector<float> fan(Rng& rng, size_t n);
    std::vector<float> rumble(Rng& rng, size_t n);

private:
    // Random-phase Gaussian noise whose amplitude spectrum is shape(f) (f in Hz), made in
    // the frequency domain with the library's own FFT; periodic in the transform length.
    template <typename Shape>
    std::vector<float> shaped(Rng& rng, size_t n, Shape shape);

    std::vector<float> buffer_;
    std::vector<float> table_;
    std::vector<int32_t> workArea_;
};

void normaliseRms(std::vector<float>& x);

}  // namespace featgen

#endif

// SPDX-License-Identifier: BSD-3-Clause
// Noises made from scratch: the stationary ones (coloured 1/f^a, hum with harmonics,
// fan-like band noise, low-frequency rumble) and trains of impacts (knocks, thumps,
// clicks). Each comes back at unit RMS.
#ifndef FEATGEN_SYNTH_NOISE_H
#define FEATGEN_SYNTH_NOISE_H

#include <cstddef>
#include <cstdint>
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
    // Impacts at random or roughly regular times over a quiet bed: struck objects (a few
    // damped modes after a short noise attack: knocks, hammer blows, dishes), thumps
    // (low-passed noise bursts: footsteps, doors, rail joints), crunches (rough broad-band
    // bursts of tens to hundreds of ms: steps on gravel or snow, rustling) and clicks (a few
    // ms of high-passed noise: keys, switches). One clip strikes one or two sources; a
    // source is a crunch with probability crunchShare (0 draws as before crunches existed).
    std::vector<float> impacts(Rng& rng, size_t n, double crunchShare = 0.0);

    // x at unit RMS over a coloured bed (spectral slope 0 to maxSlope) loDb to hiDb below it,
    // the sum at unit RMS.
    std::vector<float> overBed(Rng& rng, const std::vector<double>& x, double loDb, double hiDb, double maxSlope);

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

// The time of the next impact after t, for a source struck every period seconds on
// average: at a steady pace (within 25 %) or at random (exponential gaps).
double nextImpactTime(Rng& rng, double t, double period, bool regular);

}  // namespace featgen

#endif

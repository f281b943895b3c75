// SPDX-License-Identifier: BSD-3-Clause
// Per-bin refinement of the network's band gains. A band gain has to treat every bin of
// its band alike, so the noise between a voice's harmonics, and in the open bands of a
// pause, goes through with the speech. Each bin keeps a noise estimate, the one the
// network implies (the mean power per bin of the bin's bands times 1 - g^2, smoothed over
// time), and from it a Wiener gain W of the bin's own a priori SNR (decision-directed):
// a harmonic stands above its band's mean, the noise between harmonics does not. The bin's gain g becomes
// g * W^(p (1 - g^2)): a bin the network passes whole (g = 1) is left as it is, and the
// lower g, the more the bin's own SNR counts. W is floored, each run of bins between two
// band centres gets back part of the energy the refinement took from it (so the band's
// level stays close to what the network chose), and the bins below 200 Hz, where rumble
// hides speech, are not refined.
// Last, in hops where the network passes the speech band (300 Hz to 3 kHz), a bin that stands
// well above its noise estimate in this hop and the last is opened toward 1, above the
// network's band gain: where speech is weak in its band, its own bins still carry it. Between
// 60 and 200 Hz, where a voice's fundamental and first harmonics lie under rumble and the band
// gains cut them with it, the bar is lower. A harmonic stands out of the noise for a while,
// the noise's own bins do not, and a lone peak lasts one hop.
#ifndef AUDIODENOISE_BIN_REFINER_H
#define AUDIODENOISE_BIN_REFINER_H

#include <cstdint>

#include "dsp_constants.h"
#include "simd_level.h"

namespace pipeline {
struct BandRuns;
}

namespace engine {

struct RefinerSteps;

class BinRefiner {
public:
    // Smoothing of the noise estimate per hop.
    static constexpr float kNoiseSmoothing = 0.9f;
    // Weight of the last hop's clean estimate in the a priori SNR.
    static constexpr float kDecisionDirected = 0.98f;
    // The exponent p of W at g = 0.
    static constexpr float kStrength = 0.6f;
    // W is never below this (-20 dB), so no bin loses more than 12 dB to it.
    static constexpr float kWienerFloor = 0.1f;
    // Share of the energy taken from a run that is given back to it (0: none, 1: all).
    static constexpr float kRunEnergyKept = 0.75f;
    // Bins below this one (200 Hz) are not refined (but may open, below).
    static constexpr int32_t kFirstBin = (200 * dsp::kFftSize + dsp::kSampleRate - 1) / dsp::kSampleRate;
    // Bins below this one (60 Hz) keep the network's gain.
    static constexpr int32_t kVoiceFirstBin = (60 * dsp::kFftSize + dsp::kSampleRate - 1) / dsp::kSampleRate;
    // A bin opens from kOpenFromDb above its noise estimate, fully at kOpenToDb, by the lower
    // of this hop's and the last's standing; the voice's bins (kVoiceFirstBin to kFirstBin - 1)
    // from kVoiceFromDb to kVoiceToDb.
    static constexpr float kOpenFromDb = 8.0f;
    static constexpr float kOpenToDb = 14.0f;
    static constexpr float kVoiceFromDb = 4.5f;
    static constexpr float kVoiceToDb = 10.5f;
    // Bins open only in hops whose network gains over 300 Hz to 3 kHz average at least this.
    static constexpr float kSpeechPresence = 0.5f;
    static constexpr int32_t kPresenceFirstBin = 300 * dsp::kFftSize / dsp::kSampleRate;
    static constexpr int32_t kPresenceEndBin = 3000 * dsp::kFftSize / dsp::kSampleRate;

    // The per-bin steps run at `level` (the best available at or below it); every level
    // gives the same gains bit for bit.
    explicit BinRefiner(simd::Level level = simd::activeLevel());

    // Forgets the noise and clean estimates, as for a new stream.
    void clear();

    // power: the frame's power per bin (dsp::kBinCount); bandEnergy: the frame's band
    // energies, those power summed under the band table (dsp::kBandCount); gains: the
    // network's gains spread over the bins (dsp::kBinCount; outside 0..1 clamped, NaN
    // taken as 0), refined in place.
    void refine(const pipeline::BandRuns& runs, const float* power, const float* bandEnergy, float* gains);

    // The last hop's refined gains summed over bins from .. to - 1, over the network's
    // (1 where the network's are all 0).
    float share(int32_t from, int32_t to) const;

private:
    // Opens bin k as its last two standings say (the scalar form of the vector step).
    void openBin(int32_t k, float power, float* gains);

    const RefinerSteps* steps_;
    float noise_[dsp::kBinCount];
    float clean_[dsp::kBinCount];    // the last hop's output power per bin
    float network_[dsp::kBinCount];  // the last hop's gains as the network gave them
    float refined_[dsp::kBinCount];
    float local_[dsp::kBinCount];        // the power around each bin, then each bin's energy before
    float after_[dsp::kBinCount];        // and after the refinement
    float bandWeight_[dsp::kBandCount];  // each band's bins, weighted as in its energy
    float openNow_[dsp::kBinCount];      // how far each bin opens by this hop's standing, 0..1
    float openLast_[dsp::kBinCount];     // and by the last hop's
};

}  // namespace engine

#endif

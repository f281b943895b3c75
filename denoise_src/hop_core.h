// SPDX-License-Identifier: BSD-3-Clause
// One 10 ms hop of the 16 kHz signal path: analysis history -> STFT -> band energies ->
// network -> bin gains with the low-band mask -> synthesis -> overlap-add. The hop that
// comes out is the input of three hops earlier (480 samples), denoised.
#ifndef AUDIODENOISE_HOP_CORE_H
#define AUDIODENOISE_HOP_CORE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "ExtractSTFT.h"
#include "dsp_constants.h"
#include "gain_network.h"

// Per-hop helpers, shared with the training feature tool so features cannot drift.
namespace pipeline {

// magnitude, cos and sin of the phase for pairCount (re, im) pairs; a zero pair gets
// zero phase terms.
void splitMagnitudePhase(const float* pairs, int32_t pairCount, float* magnitude, float* cosPhase, float* sinPhase);

// Limits a synthesised sample to just inside [-1, 1] when it lies beyond.
inline float clampSample(float x) {
    if (x > 1.0f) return 0.99999f;
    if (x < -1.0f) return -0.99999f;
    if (x != x) return 0.0f;  // keeps the int16 conversion defined
    return x;
}

// A synthesised sample as 16-bit PCM: limited, scaled by 32767, truncated toward zero.
inline int16_t toPcm16(float x) { return static_cast<int16_t>(clampSample(x) * 32767.0f); }

}  // namespace pipeline

namespace engine {

class HopCore {
public:
    HopCore();
    HopCore(const HopCore&) = delete;
    HopCore& operator=(const HopCore&) = delete;

    // The low-band mask: each bin's gain g becomes (1 - c) g + c, c falling linearly
    // from ratio at 0 Hz to 0 at 3 kHz. ratio is 1 - the interfaces' mask value.
    void setMaskRatio(float ratio);
    float maskRatio() const { return maskRatio_; }
    const std::vector<float>& maskCurve() const { return maskCurve_; }

    // No bin gain below floor (after the mask); 0 for none.
    void setGainFloor(float floor) { gainFloor_ = floor; }

    // Forgets the signal history (not the network's state).
    void clear();

    // One hop: kHopSize samples in (full scale +-1), kHopSize finished samples out.
    // false when the network fails; out is then untouched.
    bool process(const float* hop, float* out, GainNetwork& network);

    // The same in steps, for tools that need the features on their own.
    void pushHop(const float* hop);  // the newest hop joins the analysis history
    void analyse();                  // spectrum, magnitude and phase, newest band energies
    const float* features() const { return featureHistory_.data(); }
    float* bandGains() { return bandGain_.data(); }
    void synthesise(float* out);  // gains -> bins -> samples, overlap-added
    // The input hop that the latest finished hop is made from (three hops back).
    const float* delayedInput() const { return analysisBuffer_.data(); }
    // The gain floor in force (0: none).
    float gainFloor() const { return gainFloor_; }

private:
    void spreadGainsAndMask();

    std::unique_ptr<ExtractSTFT> stft_;
    SpecDims specDims_{};
    std::vector<float> analysisBuffer_;
    std::vector<float> spectrumPadded_;  // the analysed frame, then the masked one
    std::vector<float> featureHistory_;
    std::vector<float> magnitude_;
    std::vector<float> cosPhase_;
    std::vector<float> sinPhase_;
    std::vector<float> bandGain_;
    std::vector<float> synthFrame_;
    std::vector<float> overlapTail_;
    std::vector<float> maskCurve_;
    float maskRatio_ = 0.05f;
    float gainFloor_ = 0.0f;
};

}  // namespace engine

#endif

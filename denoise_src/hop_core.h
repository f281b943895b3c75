// SPDX-License-Identifier: BSD-3-Clause
// One 10 ms hop of the 16 kHz signal path: analysis history -> STFT -> band energies ->
// network -> bin gains (the band gains spread over the bins, the network's own bin gains on
// the lowest bins where it has a bin head, refined per bin when asked) with the low-band
// mask -> synthesis -> overlap-add. The hop that comes out is the input of three hops
// earlier (480 samples), denoised.
#ifndef AUDIODENOISE_HOP_CORE_H
#define AUDIODENOISE_HOP_CORE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "ExtractSTFT.h"
#include "bin_refiner.h"
#include "dsp_constants.h"
#include "gain_network.h"

// Per-hop helpers, shared with the training feature tool so features cannot drift.
namespace pipeline {

// re^2 + im^2 of pairCount (re, im) pairs.
void pairPower(const float* pairs, int32_t pairCount, float* power);

// Multiplies each (re, im) pair by its own scale.
void scalePairs(float* pairs, const float* scale, int32_t pairCount);

// The band table walked run by run: the bins whose lower band is b are first[b] ..
// first[b + 1] - 1, so each run's band gains and sums stay in registers.
struct BandRuns {
    BandRuns();
    int32_t first[dsp::kBandCount];  // first[47] = kBinCount: band 47 is never a lower band
};
// bands::accumulateEnergies and bands::interpolateGains, vectorised: the same gains bit for
// bit, the energies summed in another order.
void accumulateEnergies(const BandRuns& runs, const float* power, float* energies);
void interpolateGains(const BandRuns& runs, const float* bandGain, float* binGain);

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

    // Refines the band gains bin by bin (BinRefiner) before the mask; off by default.
    void setBinRefinement(bool on) { refine_ = on; }
    bool binRefinement() const { return refine_; }
    // What the refinement kept of the network's gain over the bins whose lower band is
    // firstBand .. endBand - 1 in the last hop (BinRefiner::share); 1 with it off.
    float refinedShare(int32_t firstBand, int32_t endBand) const {
        return refine_ ? refiner_.share(runs_.first[firstBand], runs_.first[endBand]) : 1.0f;
    }

    // How far the network passes the speech band in the last hop: the mean of its gains
    // spread over the bins from 300 Hz to 3 kHz (each taken as 0..1), before any refinement
    // or mask. The refinement opens bins where this is at least BinRefiner::kSpeechPresence.
    float speechPresence() const { return speechPresence_; }
    // Whether the network gave a speech probability in the last hop (it has a speech head).
    bool hasSpeechProbability() const { return speechHead_; }

    // No bin gain below floor (after the mask); 0 for none.
    void setGainFloor(float floor) { gainFloor_ = floor; }

    // Whether process() takes a network's own gains for the bins its bin head covers (on by
    // default; off: the spread band gains everywhere, as the fixed interfaces have them).
    void setBinHead(bool on) { binHead_ = on; }
    bool binHead() const { return binHead_; }
    // With the bin head in use, whether the refinement also works on the bins the head
    // covers (off by default: the refinement is for the bins the band gains drive).
    void setRefineHeadBins(bool on) { refineHeadBins_ = on; }
    // Deepens every bin's gain g to g^1.5 after the refinement and before the mask (off by
    // default): the noise-dominated bins go down further, the speech-dominated ones (g near
    // 1) stay near where they were.
    void setDeepenGains(bool on) { deepen_ = on; }
    bool deepenGains() const { return deepen_; }
    // The bins whose gains came from the bin head in the last hop (0: none).
    int32_t headBins() const { return headBins_; }

    // The gate, for a network with a speech head: once the newest frame's speech probability
    // has stayed below threshold for more than holdHops hops, every bin's scale moves to the
    // gain floor over kGateCloseHops hops (the overlap-add smooths each step); a frame at or
    // above the threshold opens it at once. A frame that first holds speech is one whose
    // samples are the newest of its window, so the gate opens three hops before they reach
    // the output. Off by default; switching it off opens it.
    static constexpr int32_t kGateCloseHops = 5;
    void setGate(bool on, float threshold, int32_t holdHops);
    bool gate() const { return gate_; }
    // How far the gate is closed in the last hop: 0 open .. 1 at the floor.
    float gateClosure() const { return closure_; }
    // A gain moved toward the floor as far as the gate is closed.
    float gated(float gain) const { return gain + closure_ * (gainFloor_ - gain); }

    // The speech probability of the newest frame (0 before the first, and where the
    // network has no speech head), and the one aligned with the hop the last process()
    // finished: of the frame whose window is centred where that hop begins, two hops older
    // (the hop is made of the four frames since the one whose window ends with it). A causal
    // network firms its answer up over the frames after a change: on speech with pauses its
    // speech probability matches each hop's own activity best one or two frames later.
    float speechProbability() const { return speech_[0]; }
    float outputSpeechProbability() const { return speech_[kOutputSpeechFrame]; }

    // Forgets the signal history and the refiner's estimates (not the network's state).
    void clear();

    // One hop: kHopSize samples in (full scale +-1), kHopSize finished samples out, with
    // the network's heads where it has them. false when the network fails; out is then
    // untouched.
    bool process(const float* hop, float* out, GainNetwork& network);

    // The same in steps, for tools that need the features on their own.
    void pushHop(const float* hop);  // the newest hop joins the analysis history
    void analyse();                  // spectrum, bin power, newest band energies
    const float* features() const { return featureHistory_.data(); }
    // The newest frame's bin powers (re^2 + im^2 of each packed pair; pair 0 holds DC and
    // Nyquist), as analyse() left them.
    const float* binPower() const { return power_.data(); }
    float* bandGains() { return bandGain_.data(); }
    const float* bandGains() const { return bandGain_.data(); }
    void synthesise(float* out);  // gains -> bins -> samples, overlap-added
    // The scale each bin got in the last synthesis: its gain, refined, masked and floored.
    const float* binScales() const { return binGain_.data(); }
    // The input hop that the latest finished hop is made from (three hops back).
    const float* delayedInput() const { return analysisBuffer_.data(); }
    // The gain floor in force (0: none).
    float gainFloor() const { return gainFloor_; }

private:
    void spreadGainsAndMask();
    void advanceGate(float speech);

    std::unique_ptr<ExtractSTFT> stft_;
    pipeline::BandRuns runs_;
    std::vector<float> analysisBuffer_;
    std::vector<float> spectrum_;  // the analysed frame, masked in place, then inverse transformed
    std::vector<float> featureHistory_;
    std::vector<float> power_;  // per bin
    std::vector<float> binGain_;
    std::vector<float> headGain_;                                       // the bin head's gains of this hop
    static constexpr int32_t kOutputSpeechFrame = dsp::kFrameHops / 2;  // frames back
    float speech_[dsp::kFrameHops] = {};                                // newest frame first
    int32_t headBins_ = 0;
    bool gate_ = false;
    float gateThreshold_ = 0.5f;
    int32_t gateHold_ = 0;
    int32_t quietHops_ = 0;  // hops in a row below the threshold
    int32_t closeSteps_ = 0;
    float closure_ = 0.0f;
    bool binHead_ = true;
    bool refineHeadBins_ = false;
    BinRefiner refiner_;
    std::vector<float> bandGain_;
    std::vector<float> overlap_;  // the overlap-add of the last frames, oldest sample first
    std::vector<float> maskCurve_;
    float maskRatio_ = 0.05f;
    float gainFloor_ = 0.0f;
    float speechPresence_ = 0.0f;
    bool speechHead_ = false;
    bool refine_ = false;
    bool deepen_ = false;
};

}  // namespace engine

#endif

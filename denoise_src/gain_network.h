// SPDX-License-Identifier: BSD-3-Clause
// What the signal path asks of a network: band gains for one frame of band energies, and
// where the network has them, its heads: gains for the lowest bins and a speech probability.
#ifndef AUDIODENOISE_GAIN_NETWORK_H
#define AUDIODENOISE_GAIN_NETWORK_H

#include <cstdint>

namespace engine {

class GainNetwork {
public:
    virtual ~GainNetwork() = default;
    // features: 7 frames of 48 band energies, oldest first; gains: 48 values.
    // false when the network could not run (gains untouched).
    virtual bool apply(const float* features, float* gains) noexcept = 0;
    // Clears the recurrent state, as for a new stream.
    virtual void reset() noexcept = 0;

    // Bins 0 .. binCount() - 1 get gains of their own from applyHeads (0: no bin head).
    virtual int32_t binCount() const noexcept { return 0; }
    // Whether applyHeads gives a speech probability.
    virtual bool hasSpeechProbability() const noexcept { return false; }
    // apply, and besides the heads asked for: binPower holds the newest frame's power per
    // bin (at least binCount() values), binGains receives binCount() gains, speech the
    // frame's speech probability (0..1). A head that is null or that the network lacks is
    // not written; the band gains are the ones apply gives.
    virtual bool applyHeads(const float* features, const float* binPower, float* gains, float* binGains,
                            float* speech) noexcept {
        (void)binPower;
        (void)binGains;
        (void)speech;
        return apply(features, gains);
    }
};

}  // namespace engine

#endif

// SPDX-License-Identifier: BSD-3-Clause
// What the signal path asks of a network: band gains for one frame of band energies.
#ifndef AUDIODENOISE_GAIN_NETWORK_H
#define AUDIODENOISE_GAIN_NETWORK_H

namespace engine {

class GainNetwork {
public:
    virtual ~GainNetwork() = default;
    // features: 7 frames of 48 band energies, oldest first; gains: 48 values.
    // false when the network could not run (gains untouched).
    virtual bool apply(const float* features, float* gains) noexcept = 0;
    // Clears the recurrent state, as for a new stream.
    virtual void reset() noexcept = 0;
};

}  // namespace engine

#endif

// SPDX-License-Identifier: BSD-3-Clause
// Gated recurrent unit with the gate equations and weight layout of PyTorch's nn.GRU:
//   r = sigmoid(W_ir x + b_ir + W_hr h + b_hr)
//   z = sigmoid(W_iz x + b_iz + W_hz h + b_hz)
//   n = tanh(W_in x + b_in + r * (W_hn h + b_hn))
//   h = (1 - z) * n + z * h
// weight_ih is (3 units) x inputs and weight_hh (3 units) x units, gate blocks r, z, n.
// The layer holds only weights; the state and scratch belong to the caller, so one layer
// serves many streams in many threads.
#ifndef TR_AUDIODENOISE_GRU_LAYER_H
#define TR_AUDIODENOISE_GRU_LAYER_H

#include <cstddef>
#include <vector>

#include "kernels.h"
#include "weight_matrix.h"

namespace tr {

class GruLayer {
public:
    // weightIh is 3 units x padded(inputs), weightHh 3 units x padded(units).
    GruLayer(size_t inputs, size_t units, WeightMatrix weightIh, WeightMatrix weightHh, const float* biasIh,
             const float* biasHh);

    size_t inputs() const { return inputs_; }
    size_t units() const { return units_; }
    size_t inputStride() const { return inputStride_; }
    // Length of the state buffer (units() rounded up); the padding must stay 0.
    size_t stateStride() const { return stateStride_; }
    size_t memoryBytes() const {
        return weightIh_.memoryBytes() + weightHh_.memoryBytes() + (biasIh_.size() + biasHh_.size()) * sizeof(float);
    }

    // Advances h (stateStride() values) by one frame; in holds inputStride() values, zero
    // past inputs(); gi and gh are scratch of 3 units each.
    void compute(const float* in, float* h, float* gi, float* gh) const;

private:
    size_t inputs_;
    size_t units_;
    size_t inputStride_;
    size_t stateStride_;
    WeightMatrix weightIh_;
    WeightMatrix weightHh_;
    std::vector<float> biasIh_;
    std::vector<float> biasHh_;
};

}  // namespace tr

#endif

// SPDX-License-Identifier: BSD-3-Clause
// Fully connected layer y = act(W x + b), weights stored as padded row-major rows.
// Holds only weights: compute() is const and may run in many threads at once.
#ifndef TR_AUDIODENOISE_DENSE_LAYER_H
#define TR_AUDIODENOISE_DENSE_LAYER_H

#include <cstddef>
#include <vector>

#include "kernels.h"
#include "model_format.h"
#include "weight_matrix.h"

namespace tr {

class DenseLayer {
public:
    // weight is outputs x padded(inputs), bias has outputs values (as in the file).
    DenseLayer(size_t inputs, Activation activation, WeightMatrix weight, const float* bias);

    size_t inputs() const { return inputs_; }
    size_t outputs() const { return outputs_; }
    // Length of the input buffer compute() reads; entries past inputs() must be 0.
    size_t inputStride() const { return stride_; }
    size_t memoryBytes() const { return weight_.memoryBytes() + bias_.size() * sizeof(float); }

    void compute(const float* in, float* out) const;

private:
    size_t inputs_;
    size_t outputs_;
    size_t stride_;
    Activation activation_;
    WeightMatrix weight_;
    std::vector<float> bias_;
};

}  // namespace tr

#endif

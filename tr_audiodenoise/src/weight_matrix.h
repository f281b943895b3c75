// SPDX-License-Identifier: BSD-3-Clause
// One weight matrix of a layer, laid out at load for the kernels of the model's level:
// zero-padded rows of `stride` entries, kept as f32, or in the file's reduced precision
// (f16, or int8 with a scale per row) where the level has a kernel for it. Immutable once
// built, so one matrix serves any number of streams in any threads.
#ifndef TR_AUDIODENOISE_WEIGHT_MATRIX_H
#define TR_AUDIODENOISE_WEIGHT_MATRIX_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels.h"
#include "model_format.h"

namespace tr {

class WeightMatrix {
public:
    // A row-major rows x cols f32 matrix.
    WeightMatrix(const float* values, size_t rows, size_t cols, const MatVecKernels& kernels);
    // A validated record, in its stored encoding where the kernels allow it.
    WeightMatrix(const WeightRecord& rec, const MatVecKernels& kernels);

    size_t rows() const { return rows_; }
    size_t stride() const { return stride_; }
    Encoding storage() const { return storage_; }
    const MatVecKernels& kernels() const { return *kernels_; }
    size_t memoryBytes() const {
        return f32_.size() * sizeof(float) + f16_.size() * sizeof(uint16_t) + i8_.size() +
               scales_.size() * sizeof(float);
    }

    // y = bias + W x; x holds stride() values, zero past the real columns.
    void multiply(const float* x, const float* bias, float* y) const {
        switch (storage_) {
        case Encoding::F16: kernels_->f16(f16_.data(), rows_, stride_, x, bias, y); break;
        case Encoding::I8Rows: kernels_->i8(i8_.data(), scales_.data(), rows_, stride_, x, bias, y); break;
        default: kernels_->f32(f32_.data(), rows_, stride_, x, bias, y); break;
        }
    }

private:
    void setFloats(const float* values, size_t cols);

    size_t rows_;
    size_t stride_;
    const MatVecKernels* kernels_;
    Encoding storage_ = Encoding::F32;
    std::vector<float> f32_;
    std::vector<uint16_t> f16_;
    std::vector<int8_t> i8_;
    std::vector<float> scales_;
};

}  // namespace tr

#endif

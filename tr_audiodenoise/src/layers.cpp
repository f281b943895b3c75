// SPDX-License-Identifier: BSD-3-Clause
#include "dense_layer.h"
#include "gru_layer.h"
#include "kernels.h"
#include "weight_matrix.h"

namespace tr {
namespace {

// The result is an own copy, so the caller's array may go away afterwards, and flushing the copy
// leaves the source values as they were.
std::vector<float> copyFlushed(const float* v, size_t n) {
    std::vector<float> out(v, v + n);
    flushTiny(out.data(), out.size());
    return out;
}

}  // namespace

WeightMatrix::WeightMatrix(const float* values, size_t rows, size_t cols, const MatVecKernels& kernels)
    : rows_(rows), stride_(padded(cols)), kernels_(&kernels) {
    // Rows start every stride_ entries rather than every cols, so setFloats needs cols separately
    // to walk the tightly packed source.
    setFloats(values, cols);
}

WeightMatrix::WeightMatrix(const WeightRecord& rec, const MatVecKernels& kernels)
    : rows_(rec.rows), stride_(padded(rec.cols)), kernels_(&kernels) {
    const size_t cols = rec.cols;
    // An encoding is kept only when the level has a kernel for it. Otherwise the last branch takes
    // rec.values, which decodeRecordValues must have filled.
    if (rec.encoding == static_cast<uint32_t>(Encoding::F16) && kernels.f16 != nullptr) {
        // Halves are exact in f32 and the smallest nonzero one (6e-8) is far above kTiny.
        storage_ = Encoding::F16;
        f16_.assign(rows_ * stride_, 0);
        for (size_t r = 0; r < rows_; ++r) {
            for (size_t c = 0; c < cols; ++c) f16_[r * stride_ + c] = rec.half[r * cols + c];
        }
    } else if (rec.encoding == static_cast<uint32_t>(Encoding::I8Rows) && kernels.i8 != nullptr) {
        // A row whose scale is below kTiny holds only values the f32 path flushes: zero it.
        storage_ = Encoding::I8Rows;
        i8_.assign(rows_ * stride_, 0);
        scales_.assign(rows_, 0.0f);
        for (size_t r = 0; r < rows_; ++r) {
            const float s = rec.scales[r];
            // The negated test also skips a NaN scale. The skipped row keeps the zero weights and
            // zero scale assigned above, so it adds nothing to the product.
            if (!(s >= kTiny)) continue;
            scales_[r] = s;
            for (size_t c = 0; c < cols; ++c) i8_[r * stride_ + c] = rec.quant[r * cols + c];
        }
        if (kernels.packI8 != nullptr) {
            // After the swap i8_ no longer holds plain rows but the layout of this kernel table,
            // so only the same table's i8 kernel may read it.
            std::vector<int8_t> packed(kernels.i8PackedBytes(rows_, stride_));
            kernels.packI8(i8_.data(), rows_, stride_, packed.data());
            i8_.swap(packed);
        }
    } else {
        setFloats(rec.values.data(), cols);
    }
}

// Values too small to matter are dropped (they could only breed subnormals).
void WeightMatrix::setFloats(const float* values, size_t cols) {
    storage_ = Encoding::F32;
    f32_.assign(rows_ * stride_, 0.0f);
    for (size_t r = 0; r < rows_; ++r) {
        for (size_t c = 0; c < cols; ++c) f32_[r * stride_ + c] = values[r * cols + c];
    }
    flushTiny(f32_.data(), f32_.size());
}

// Rows and stride are read from the argument before it is moved from, so outputs_ and stride_ have
// to be declared ahead of weight_; outputs_ also sizes the bias copy.
DenseLayer::DenseLayer(size_t inputs, Activation activation, WeightMatrix weight, const float* bias)
    : inputs_(inputs),
      outputs_(weight.rows()),
      stride_(weight.stride()),
      activation_(activation),
      weight_(std::move(weight)),
      bias_(copyFlushed(bias, outputs_)) {}

void DenseLayer::compute(const float* in, float* out) const {
    weight_.multiply(in, bias_.data(), out);
    switch (activation_) {
    case Activation::Linear: tidyUnbounded(out, outputs_); break;
    case Activation::Tanh: weight_.kernels().tanh(out, outputs_); break;
    case Activation::Sigmoid: weight_.kernels().sigmoid(out, outputs_); break;
    case Activation::Relu: applyRelu(out, outputs_); break;
    }
}

GruLayer::GruLayer(size_t inputs, size_t units, WeightMatrix weightIh, WeightMatrix weightHh, const float* biasIh,
                   const float* biasHh)
    : inputs_(inputs),
      units_(units),
      inputStride_(weightIh.stride()),
      stateStride_(weightHh.stride()),
      weightIh_(std::move(weightIh)),
      weightHh_(std::move(weightHh)),
      biasIh_(copyFlushed(biasIh, 3 * units)),
      biasHh_(copyFlushed(biasHh, 3 * units)) {}

// The state product has to read h before gruGates updates it in place. Both gi and gh receive
// three values per unit.
void GruLayer::compute(const float* in, float* h, float* gi, float* gh) const {
    weightIh_.multiply(in, biasIh_.data(), gi);
    weightHh_.multiply(h, biasHh_.data(), gh);
    weightIh_.kernels().gruGates(gi, gh, h, units_);
}

}  // namespace tr

#include "dense_layer.h"
#include "gru_layer.h"
#include "kernels.h"

namespace tr {
namespace {

// Copies a row-major rows x cols matrix into rows of `stride` floats, zero padded,
// dropping values too small to matter (they could only breed subnormals).
std::vector<float> padRows(const float* m, size_t rows, size_t cols, size_t stride)
{
    std::vector<float> out(rows * stride, 0.0f);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c) out[r * stride + c] = m[r * cols + c];
    }
    flushTiny(out.data(), out.size());
    return out;
}

std::vector<float> copyFlushed(const float* v, size_t n)
{
    std::vector<float> out(v, v + n);
    flushTiny(out.data(), out.size());
    return out;
}

}  // namespace

DenseLayer::DenseLayer(size_t inputs, size_t outputs, Activation activation, const float* weight, const float* bias,
                       const MatVecKernels& kernels)
    : inputs_(inputs),
      outputs_(outputs),
      stride_(padded(inputs)),
      activation_(activation),
      kernels_(&kernels),
      weight_(padRows(weight, outputs, inputs, stride_)),
      bias_(copyFlushed(bias, outputs))
{
}

void DenseLayer::compute(const float* in, float* out) const
{
    kernels_->f32(weight_.data(), outputs_, stride_, in, bias_.data(), out);
    switch (activation_) {
    case Activation::Linear: tidyUnbounded(out, outputs_); break;
    case Activation::Tanh: applyTanh(out, outputs_); break;
    case Activation::Sigmoid: applySigmoid(out, outputs_); break;
    case Activation::Relu: applyRelu(out, outputs_); break;
    }
}

GruLayer::GruLayer(size_t inputs, size_t units, const float* weightIh, const float* weightHh, const float* biasIh,
                   const float* biasHh, const MatVecKernels& kernels)
    : inputs_(inputs),
      units_(units),
      inputStride_(padded(inputs)),
      stateStride_(padded(units)),
      kernels_(&kernels),
      weightIh_(padRows(weightIh, 3 * units, inputs, inputStride_)),
      weightHh_(padRows(weightHh, 3 * units, units, stateStride_)),
      biasIh_(copyFlushed(biasIh, 3 * units)),
      biasHh_(copyFlushed(biasHh, 3 * units))
{
}

void GruLayer::compute(const float* in, float* h, float* gi, float* gh) const
{
    const size_t n = units_;
    kernels_->f32(weightIh_.data(), 3 * n, inputStride_, in, biasIh_.data(), gi);
    kernels_->f32(weightHh_.data(), 3 * n, stateStride_, h, biasHh_.data(), gh);
    flushTiny(gi, 3 * n);
    flushTiny(gh, 3 * n);
    // r and z over the first 2n entries of gi, then the candidate over the last n.
    // Every step is flushed, so (1 - z) * n, z * h and r * gh stay normal or zero.
    for (size_t i = 0; i < 2 * n; ++i) gi[i] += gh[i];
    applySigmoid(gi, 2 * n);
    const float* r = gi;
    const float* z = gi + n;
    float* cand = gi + 2 * n;
    for (size_t i = 0; i < n; ++i) cand[i] += r[i] * gh[2 * n + i];
    applyTanh(cand, n);
    for (size_t i = 0; i < n; ++i) h[i] = (1.0f - z[i]) * cand[i] + z[i] * h[i];
    flushTiny(h, n);
}

}  // namespace tr

#include "kernels.h"

#include <cmath>

namespace tr {

void matVec(const float* w, size_t rows, size_t stride, const float* x, const float* bias, float* y)
{
    for (size_t r = 0; r < rows; ++r) {
        const float* row = w + r * stride;
        // Eight independent partial sums: the loop maps onto vector registers
        // without reassociation by the compiler.
        float acc[kLane] = {};
        for (size_t c = 0; c < stride; c += kLane) {
            for (size_t k = 0; k < kLane; ++k) acc[k] += row[c + k] * x[c + k];
        }
        const float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
        y[r] = bias[r] + s;
    }
}

void flushTiny(float* v, size_t n)
{
    for (size_t i = 0; i < n; ++i) v[i] = std::fabs(v[i]) < kTiny ? 0.0f : v[i];
}

void tidyUnbounded(float* v, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const float x = std::fmin(std::fmax(v[i], -kHuge), kHuge);
        v[i] = std::fabs(x) < kTiny ? 0.0f : x;
    }
}

void applyTanh(float* v, size_t n)
{
    // tanh(20) is 1.0f already; the clamp also turns an overflowed NaN into a bound.
    for (size_t i = 0; i < n; ++i) v[i] = std::tanh(std::fmin(std::fmax(v[i], -20.0f), 20.0f));
    flushTiny(v, n);
}

float sigmoid(float x)
{
    // Beyond +-40 the result is 1.0f exactly or below 5e-18; the clamp keeps exp()
    // away from subnormal results.
    const float c = std::fmin(std::fmax(x, -40.0f), 40.0f);
    return 1.0f / (1.0f + std::exp(-c));
}

void applySigmoid(float* v, size_t n)
{
    for (size_t i = 0; i < n; ++i) v[i] = sigmoid(v[i]);
    flushTiny(v, n);
}

void applyRelu(float* v, size_t n)
{
    for (size_t i = 0; i < n; ++i) v[i] = v[i] > 0.0f ? v[i] : 0.0f;
    tidyUnbounded(v, n);
}

}  // namespace tr

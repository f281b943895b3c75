// SPDX-License-Identifier: BSD-3-Clause
// A polyphase sample-rate converter for one channel of float samples, between two integer
// rates whose ratio reduces to up / down with few phases (16 kHz and 44.1 or 48 kHz, and
// their multiples). Its low-pass is a Kaiser-windowed sinc, linear phase, with a delay of a
// whole number of input samples; the coefficients are built once per pair of rates and
// shared by every converter of that pair.
#ifndef AUDIODENOISE_RATE_CONVERTER_H
#define AUDIODENOISE_RATE_CONVERTER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "simd_level.h"

namespace engine {

// The filter of one pair of rates, read-only once built.
struct ConverterDesign {
    uint32_t inRate = 0, outRate = 0;
    uint32_t up = 0, down = 0;  // outRate / inRate reduced
    uint32_t taps = 0;          // per phase, a multiple of 8
    uint32_t delay = 0;         // input samples from input to output
    double passbandHz = 0.0, stopbandHz = 0.0, rejectionDb = 0.0;
    // Phase p's taps at [p * taps, (p + 1) * taps), in the order of the input samples
    // they weigh, oldest first.
    std::vector<float> coefficients;
};

class RateConverter {
public:
    // Whether a converter between these rates is offered: the reduced ratio must have at
    // most kMaxPhases phases (otherwise its table would be large).
    static constexpr uint32_t kMaxPhases = 1024;
    static bool supports(uint32_t inRate, uint32_t outRate);

    // The filter of a pair of rates (built on first use, shared afterwards, thread-safe).
    // Throws std::bad_alloc; the rates must be supported.
    static std::shared_ptr<const ConverterDesign> design(uint32_t inRate, uint32_t outRate);

    // maxInput: the most input samples taken at once. The dot products run at `level` (the
    // best available at or below it; from AVX2 up fused multiply-adds, so the output differs
    // from the lower levels' in the last bits). Throws std::bad_alloc.
    RateConverter(uint32_t inRate, uint32_t outRate, size_t maxInput, simd::Level level = simd::activeLevel());

    // Takes count input samples and writes every output sample they complete, at most
    // capacity (outputs beyond it are dropped; maxOutput(count) is always enough). Returns
    // the number written. Allocates nothing; more than maxInput is taken in pieces.
    size_t process(const float* input, size_t count, float* output, size_t capacity) noexcept;

    // The most outputs that count inputs can complete.
    size_t maxOutput(size_t count) const;
    // Delay from input to output, in input samples.
    uint32_t delay() const { return design_->delay; }
    const ConverterDesign& filter() const { return *design_; }

    // Forgets the signal (back to the state after construction).
    void reset() noexcept;

private:
    size_t processPiece(const float* input, size_t count, float* output, size_t capacity) noexcept;

    std::shared_ptr<const ConverterDesign> design_;
    float (*dot_)(const float*, const float*, uint32_t);
    void (*dot2_)(const float*, const float*, const float*, uint32_t, float*);         // two phases, one input
    void (*dot2SameRow_)(const float*, const float*, const float*, uint32_t, float*);  // one phase, two inputs
    std::vector<float> history_;  // taps - 1 past inputs, then this call's
    size_t maxInput_ = 0;
    // The next output: its newest input (counted from this call's first) and its phase.
    int64_t nextInput_ = 0;
    uint32_t nextPhase_ = 0;
    uint32_t stepWhole_ = 0, stepPhase_ = 0;  // down = stepWhole * up + stepPhase
};

}  // namespace engine

#endif

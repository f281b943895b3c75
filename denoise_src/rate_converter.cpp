// SPDX-License-Identifier: BSD-3-Clause
#include "rate_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "rate_converter_dots.h"

// SSE2 (the baseline of x86 builds, and WebAssembly's SIMD128) where the build has the level;
// AVX2 with FMA in rate_converter_avx2.cpp; the portable sums below everywhere.
#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
#include <emmintrin.h>
#define RATE_CONVERTER_SSE2 1
#endif

namespace engine {
namespace {

// The low-pass, relative to the Nyquist frequency of the lower rate: flat to 6.9 kHz and at
// least kRejectionDb down from 8 kHz for 16 kHz, the band the 16 kHz path carries.
constexpr double kPassbandEdge = 0.8625;
constexpr double kStopbandEdge = 1.0;
constexpr double kRejectionDb = 88.0;
constexpr uint32_t kTapMultiple = 8;

uint32_t gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Modified Bessel function of the first kind, order 0 (its power series).
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

std::shared_ptr<ConverterDesign> build(uint32_t inRate, uint32_t outRate) {
    std::shared_ptr<ConverterDesign> d = std::make_shared<ConverterDesign>();
    const uint32_t g = gcd(inRate, outRate);
    d->inRate = inRate;
    d->outRate = outRate;
    d->up = outRate / g;
    d->down = inRate / g;
    const double nyquist = std::min(inRate, outRate) / 2.0;
    d->passbandHz = kPassbandEdge * nyquist;
    d->stopbandHz = kStopbandEdge * nyquist;
    d->rejectionDb = kRejectionDb;

    // Kaiser's estimates: the length for the rejection over the transition band (in input
    // samples), and the window's shape.
    const double transition = 2.0 * M_PI * (d->stopbandHz - d->passbandHz) / inRate;
    const double length = (kRejectionDb - 7.95) / (2.285 * transition);
    const double beta = 0.1102 * (kRejectionDb - 8.7);
    d->delay = static_cast<uint32_t>(std::ceil(length / 2.0));

    // The prototype runs at inRate * up, centred on delay * up, so the delay is whole.
    const uint32_t up = d->up;
    const int64_t centre = static_cast<int64_t>(d->delay) * up;
    const int64_t prototypeLength = 2 * centre + 1;
    const int64_t perPhase = (prototypeLength + up - 1) / up;
    d->taps = static_cast<uint32_t>((perPhase + kTapMultiple - 1) / kTapMultiple * kTapMultiple);
    const double cutoff = (d->passbandHz + d->stopbandHz) / 2.0 / (static_cast<double>(inRate) * up);  // cycles/sample
    const double i0beta = besselI0(beta);
    d->coefficients.assign(static_cast<size_t>(up) * d->taps, 0.0f);
    std::vector<double> phase(d->taps);
    for (uint32_t p = 0; p < up; ++p) {
        double sum = 0.0;
        for (uint32_t t = 0; t < d->taps; ++t) {
            // Tap t weighs the input t samples before the newest, prototype index p + t * up.
            const int64_t k = static_cast<int64_t>(p) + static_cast<int64_t>(t) * up;
            double h = 0.0;
            if (k < prototypeLength) {
                const double x = static_cast<double>(k - centre);
                const double r = x / static_cast<double>(centre);
                const double w = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0beta;
                const double s = x == 0.0 ? 1.0 : std::sin(2.0 * M_PI * cutoff * x) / (2.0 * M_PI * cutoff * x);
                h = 2.0 * cutoff * s * w;
            }
            phase[t] = h;
            sum += h;
        }
        // Each phase passes DC at exactly unit gain.
        float* row = d->coefficients.data() + static_cast<size_t>(p) * d->taps;
        for (uint32_t t = 0; t < d->taps; ++t) row[d->taps - 1 - t] = static_cast<float>(phase[t] / sum);
    }
    return d;
}

// The portable sums: eight partial sums, added in the order the SSE2 kernel adds its lanes.
float dotPortable(const float* a, const float* x, uint32_t n) {
    float s[8] = {};
    for (uint32_t i = 0; i < n; i += 8) {
        for (int j = 0; j < 8; ++j) s[j] += a[i + j] * x[i + j];
    }
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

void dot2Portable(const float* a, const float* b, const float* x, uint32_t n, float* out) {
    out[0] = dotPortable(a, x, n);
    out[1] = dotPortable(b, x, n);
}

void dot2SameRowPortable(const float* a, const float* x, const float* y, uint32_t n, float* out) {
    out[0] = dotPortable(a, x, n);
    out[1] = dotPortable(a, y, n);
}

const ConverterDots kConverterDotsPortable = {dotPortable, dot2Portable, dot2SameRowPortable};

#if defined(RATE_CONVERTER_SSE2)
// The sum of two accumulators' eight lanes, in the one order every kernel here uses.
inline float horizontalSum(__m128 s0, __m128 s1) {
    s0 = _mm_add_ps(s0, s1);
    s0 = _mm_add_ps(s0, _mm_movehl_ps(s0, s0));
    return _mm_cvtss_f32(_mm_add_ss(s0, _mm_shuffle_ps(s0, s0, 1)));
}

float dotSse2(const float* a, const float* x, uint32_t n) {
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
    for (uint32_t i = 0; i < n; i += 8) {
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(x + i)));
        s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(x + i + 4)));
    }
    return horizontalSum(s0, s1);
}

// Two outputs over the same inputs (converting up, neighbouring phases often share their
// newest input): the inputs are loaded once; each sum is the one dot() makes.
void dot2Sse2(const float* a, const float* b, const float* x, uint32_t n, float* out) {
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), t0 = _mm_setzero_ps(), t1 = _mm_setzero_ps();
    for (uint32_t i = 0; i < n; i += 8) {
        const __m128 x0 = _mm_loadu_ps(x + i), x1 = _mm_loadu_ps(x + i + 4);
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), x0));
        s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), x1));
        t0 = _mm_add_ps(t0, _mm_mul_ps(_mm_loadu_ps(b + i), x0));
        t1 = _mm_add_ps(t1, _mm_mul_ps(_mm_loadu_ps(b + i + 4), x1));
    }
    out[0] = horizontalSum(s0, s1);
    out[1] = horizontalSum(t0, t1);
}

// Two outputs of one phase (converting down by a whole factor every output has phase 0):
// the coefficients are loaded once; each sum is the one dot() makes.
void dot2SameRowSse2(const float* a, const float* x, const float* y, uint32_t n, float* out) {
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), t0 = _mm_setzero_ps(), t1 = _mm_setzero_ps();
    for (uint32_t i = 0; i < n; i += 8) {
        const __m128 a0 = _mm_loadu_ps(a + i), a1 = _mm_loadu_ps(a + i + 4);
        s0 = _mm_add_ps(s0, _mm_mul_ps(a0, _mm_loadu_ps(x + i)));
        s1 = _mm_add_ps(s1, _mm_mul_ps(a1, _mm_loadu_ps(x + i + 4)));
        t0 = _mm_add_ps(t0, _mm_mul_ps(a0, _mm_loadu_ps(y + i)));
        t1 = _mm_add_ps(t1, _mm_mul_ps(a1, _mm_loadu_ps(y + i + 4)));
    }
    out[0] = horizontalSum(s0, s1);
    out[1] = horizontalSum(t0, t1);
}

const ConverterDots kConverterDotsSse2 = {dotSse2, dot2Sse2, dot2SameRowSse2};
#endif

const ConverterDots& dotsFor(simd::Level level) {
    switch (simd::clampLevel(level)) {
    case simd::Level::Portable: return kConverterDotsPortable;
#if defined(RATE_CONVERTER_SSE2)
    case simd::Level::Sse2: return kConverterDotsSse2;
#endif
    default:
#if defined(AUDIODENOISE_SIMD_HAS_AVX2)
        return kConverterDotsAvx2;
#elif defined(RATE_CONVERTER_SSE2)
        return kConverterDotsSse2;
#else
        return kConverterDotsPortable;
#endif
    }
}

}  // namespace

bool RateConverter::supports(uint32_t inRate, uint32_t outRate) {
    if (inRate == 0 || outRate == 0) return false;
    return outRate / gcd(inRate, outRate) <= kMaxPhases;
}

std::shared_ptr<const ConverterDesign> RateConverter::design(uint32_t inRate, uint32_t outRate) {
    // Built designs stay while some converter holds them; creation is rare and off the
    // audio path, so one lock over the list is enough.
    static std::mutex lock;
    static std::vector<std::weak_ptr<const ConverterDesign>> built;
    std::lock_guard<std::mutex> hold(lock);
    for (std::weak_ptr<const ConverterDesign>& w : built) {
        std::shared_ptr<const ConverterDesign> d = w.lock();
        if (d != nullptr && d->inRate == inRate && d->outRate == outRate) return d;
    }
    std::shared_ptr<const ConverterDesign> d = build(inRate, outRate);
    built.erase(std::remove_if(built.begin(), built.end(),
                               [](const std::weak_ptr<const ConverterDesign>& w) { return w.expired(); }),
                built.end());
    built.push_back(d);
    return d;
}

RateConverter::RateConverter(uint32_t inRate, uint32_t outRate, size_t maxInput, simd::Level level)
    : design_(design(inRate, outRate)), maxInput_(maxInput) {
    const ConverterDots& dots = dotsFor(level);
    dot_ = dots.dot;
    dot2_ = dots.dot2;
    dot2SameRow_ = dots.dot2SameRow;
    history_.assign(design_->taps - 1 + maxInput_, 0.0f);
    stepWhole_ = design_->down / design_->up;
    stepPhase_ = design_->down % design_->up;
}

size_t RateConverter::maxOutput(size_t count) const {
    return static_cast<size_t>((static_cast<uint64_t>(count) * design_->up + design_->down - 1) / design_->down) + 1;
}

void RateConverter::reset() noexcept {
    std::fill(history_.begin(), history_.end(), 0.0f);
    nextInput_ = 0;
    nextPhase_ = 0;
}

size_t RateConverter::process(const float* input, size_t count, float* output, size_t capacity) noexcept {
    size_t produced = 0;
    while (count > 0) {
        const size_t piece = std::min(count, maxInput_);
        produced += processPiece(input, piece, output + produced, capacity - produced);
        input += piece;
        count -= piece;
    }
    return produced;
}

size_t RateConverter::processPiece(const float* input, size_t count, float* output, size_t capacity) noexcept {
    const uint32_t taps = design_->taps, up = design_->up;
    const size_t keep = taps - 1;
    float* h = history_.data();
    std::memcpy(h + keep, input, count * sizeof(float));
    const float* coefficients = design_->coefficients.data();
    const int64_t end = static_cast<int64_t>(count);
    int64_t i = nextInput_;
    uint32_t p = nextPhase_;
    // One output further on: the phase moves by down, carrying into the input index.
    const auto advance = [this, up](int64_t& at, uint32_t& phase) {
        phase += stepPhase_;
        at += stepWhole_;
        if (phase >= up) {
            phase -= up;
            ++at;
        }
    };
    size_t produced = 0;
    while (i < end) {
        // The output's oldest input is h[i], its newest h[keep + i]; the next output's.
        int64_t i1 = i;
        uint32_t p1 = p;
        advance(i1, p1);
        const float* row = coefficients + static_cast<size_t>(p) * taps;
        // Two outputs at once where they share their inputs (converting up) or their
        // coefficients (converting down by a whole factor).
        const bool sameInputs = i1 == i, sameRow = p1 == p && i1 < end;
        if ((sameInputs || sameRow) && produced + 2 <= capacity) {
            if (sameInputs)
                dot2_(row, coefficients + static_cast<size_t>(p1) * taps, h + i, taps, output + produced);
            else
                dot2SameRow_(row, h + i, h + i1, taps, output + produced);
            produced += 2;
            advance(i1, p1);
        } else if (produced < capacity) {
            output[produced++] = dot_(row, h + i, taps);
        }
        i = i1;
        p = p1;
    }
    std::memmove(h, h + count, keep * sizeof(float));
    nextInput_ = i - end;
    nextPhase_ = p;
    return produced;
}

}  // namespace engine

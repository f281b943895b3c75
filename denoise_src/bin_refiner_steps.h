// SPDX-License-Identifier: BSD-3-Clause
// The per-bin steps of BinRefiner::refine over the vector type: each level's file
// instantiates them at its width (bin_refiner.cpp four lanes, bin_refiner_avx2.cpp eight,
// bin_refiner_avx512.cpp sixteen),
// with the same operations in the same order in every lane and no fused multiply-adds, so
// every level gives the same gains bit for bit. A range longer than a whole number of wide
// vectors ends in four-lane steps.
#ifndef AUDIODENOISE_BIN_REFINER_STEPS_H
#define AUDIODENOISE_BIN_REFINER_STEPS_H

#include <cstdint>

#include "bin_refiner.h"
#include "vector_math.h"

namespace engine {

// One level's steps. Ranges are multiples of four bins apart.
struct RefinerSteps {
    // The network's gains made 0..1 (into network), the noise estimates updated and the
    // refined gains (into refined), bins from .. to - 1.
    void (*bins)(int32_t from, int32_t to, const float* gains, const float* power, const float* local, float* noise,
                 const float* lastClean, float* network, float* refined);
    // network^2 power and refined^2 power per bin, 0 .. to - 1 (the run sums' terms).
    void (*energies)(int32_t to, const float* network, const float* refined, const float* power, float* before,
                     float* after);
    // Each run's scale from its energies before and after, runs 0 .. count - 1.
    void (*scales)(int32_t count, const float* before, const float* after, float* scale);
    // gains = refined = min(network, refined * gains) and the clean estimate, 0 .. to - 1.
    void (*finish)(int32_t to, const float* network, float* refined, float* gains, const float* power, float* clean);
    // Each bin's standing (openNow, the last one into openLast), and where speech is on the
    // bins opened, from .. to - 1.
    void (*open)(int32_t from, int32_t to, bool speech, const float* power, const float* noise, float* openNow,
                 float* openLast, const float* network, float* gains, float* refined, float* clean);
};

extern const RefinerSteps kRefinerSteps4;
extern const RefinerSteps kRefinerSteps8;
extern const RefinerSteps kRefinerSteps16;

namespace refiner {
namespace {

// Estimates below this are flushed to 0 (no denormals on fading input); above kHuge they
// are held there (no infinities from absurdly loud input).
constexpr float kTiny = 1e-30f;
constexpr float kHuge = 1e30f;
// Added to the noise estimate before it divides, far below any audible bin's power.
constexpr float kNoiseEps = 1e-20f;

using simd::load;
using simd::max;
using simd::min;
using simd::splat;
using simd::store;

// Keeps x where it lies in [kTiny, kHuge] and not NaN, 0 below, kHuge above.
template <typename V>
inline V estimateV(V x) {
    const V kept = min(x, splat<V>(kHuge));  // kHuge for NaN, which the mask then clears
    return x >= kTiny ? kept : splat<V>(0.0f);
}

template <typename V>
inline void binsStep(int32_t k, const float* gains, const float* power, const float* local, float* noise,
                     const float* lastClean, float* network, float* refined) {
    const V one = splat<V>(1.0f), zero = splat<V>(0.0f);
    V g = load<V>(gains + k);
    g = g >= zero ? min(g, one) : zero;  // NaN becomes 0
    store(network + k, g);
    const V absent = one - g * g;
    const V s = splat<V>(BinRefiner::kNoiseSmoothing);
    const V n = estimateV(s * load<V>(noise + k) + (one - s) * (load<V>(local + k) * absent));
    store(noise + k, n);
    const V inv = one / (n + kNoiseEps);
    const V a = splat<V>(BinRefiner::kDecisionDirected);
    const V posterior = max(load<V>(power + k) * inv - one, zero);
    const V xi = a * load<V>(lastClean + k) * inv + (one - a) * posterior;
    const V w = xi / (one + xi);
    // max(w, floor) answers floor where w is NaN.
    const V floored = max(w, splat<V>(BinRefiner::kWienerFloor));
    const V e = splat<V>(BinRefiner::kStrength) * absent;
    store(refined + k, g * simd::exp2Fast(e * simd::log2Fast(floored)));
}

template <typename V>
void bins(int32_t from, int32_t to, const float* gains, const float* power, const float* local, float* noise,
          const float* lastClean, float* network, float* refined) {
    constexpr int32_t W = sizeof(V) / sizeof(float);
    int32_t k = from;
    for (; k + W <= to; k += W) binsStep<V>(k, gains, power, local, noise, lastClean, network, refined);
    for (; k < to; k += 4) binsStep<simd::F4>(k, gains, power, local, noise, lastClean, network, refined);
}

template <typename V>
void energies(int32_t to, const float* network, const float* refined, const float* power, float* before, float* after) {
    constexpr int32_t W = sizeof(V) / sizeof(float);
    int32_t k = 0;
    for (; k + W <= to; k += W) {
        const V n = load<V>(network + k), r = load<V>(refined + k), p = load<V>(power + k);
        store(before + k, n * n * p);
        store(after + k, r * r * p);
    }
    for (; k < to; ++k) {
        before[k] = network[k] * network[k] * power[k];
        after[k] = refined[k] * refined[k] * power[k];
    }
}

template <typename V>
inline void scalesStep(int32_t b, const float* before, const float* after, float* scale) {
    const V x = load<V>(before + b), y = load<V>(after + b), one = splat<V>(1.0f);
    const auto ok = (y >= kTiny) & (x > y) & (x <= kHuge);
    // Lanes that are not ok take log2 of 1 (0) before their result is thrown away.
    const V xs = ok ? x : one, ys = ok ? y : one;
    const V r = simd::exp2Fast(splat<V>(0.5f * BinRefiner::kRunEnergyKept) * (simd::log2Fast(xs) - simd::log2Fast(ys)));
    store(scale + b, ok ? r : one);
}

template <typename V>
void scales(int32_t count, const float* before, const float* after, float* scale) {
    constexpr int32_t W = sizeof(V) / sizeof(float);
    int32_t b = 0;
    for (; b + W <= count; b += W) scalesStep<V>(b, before, after, scale);
    for (; b < count; b += 4) scalesStep<simd::F4>(b, before, after, scale);
}

template <typename V>
inline void finishStep(int32_t k, const float* network, float* refined, float* gains, const float* power,
                       float* clean) {
    const V g = min(load<V>(network + k), load<V>(refined + k) * load<V>(gains + k));
    store(gains + k, g);
    store(refined + k, g);
    store(clean + k, estimateV(g * g * load<V>(power + k)));
}

template <typename V>
void finish(int32_t to, const float* network, float* refined, float* gains, const float* power, float* clean) {
    constexpr int32_t W = sizeof(V) / sizeof(float);
    int32_t k = 0;
    for (; k + W <= to; k += W) finishStep<V>(k, network, refined, gains, power, clean);
    for (; k < to; k += 4) finishStep<simd::F4>(k, network, refined, gains, power, clean);
}

template <typename V>
inline void openStep(int32_t k, bool speech, const float* power, const float* noise, float* openNow, float* openLast,
                     const float* network, float* gains, float* refined, float* clean) {
    const V one = splat<V>(1.0f), zero = splat<V>(0.0f);
    const V p = load<V>(power + k);
    const V ratio = p / (load<V>(noise + k) + kNoiseEps);
    // max answers kTiny where ratio is NaN.
    const V r = min(max(ratio, splat<V>(kTiny)), splat<V>(kHuge));
    const V db = splat<V>(3.0103f) * simd::log2Fast(r);
    const V t = (db - BinRefiner::kOpenFromDb) * (1.0f / (BinRefiner::kOpenToDb - BinRefiner::kOpenFromDb));
    const V now = min(one, max(t, zero));
    const V last = load<V>(openNow + k);
    store(openLast + k, last);
    store(openNow + k, now);
    if (!speech) return;
    const V both = min(now, last);
    const V net = load<V>(network + k), g = load<V>(gains + k);
    const V up = max(g, net + (one - net) * both);
    const V out = both > zero ? up : g;
    store(gains + k, out);
    store(refined + k, out);
    store(clean + k, estimateV(out * out * p));
}

template <typename V>
void open(int32_t from, int32_t to, bool speech, const float* power, const float* noise, float* openNow,
          float* openLast, const float* network, float* gains, float* refined, float* clean) {
    constexpr int32_t W = sizeof(V) / sizeof(float);
    int32_t k = from;
    for (; k + W <= to; k += W) openStep<V>(k, speech, power, noise, openNow, openLast, network, gains, refined, clean);
    for (; k < to; k += 4)
        openStep<simd::F4>(k, speech, power, noise, openNow, openLast, network, gains, refined, clean);
}

template <typename V>
constexpr RefinerSteps stepsOf() {
    return {bins<V>, energies<V>, scales<V>, finish<V>, open<V>};
}

}  // namespace
}  // namespace refiner
}  // namespace engine

#endif

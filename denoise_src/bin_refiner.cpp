// SPDX-License-Identifier: BSD-3-Clause
#include "bin_refiner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "band_table.h"
#include "hop_core.h"

#if defined(__SSE2__) && !defined(AUDIODENOISE_REFINER_PORTABLE)
#include <emmintrin.h>
#define BIN_REFINER_SSE2 1
#endif

// Eight lanes where the CPU has AVX2 (chosen at run time), with the same operations in the
// same order as the four-lane code and no fused multiply-adds, so every CPU gives the same
// gains bit for bit.
#if defined(BIN_REFINER_SSE2) && (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__)) && !defined(__EMSCRIPTEN__) && !defined(AUDIODENOISE_REFINER_SSE2_ONLY)
#include <immintrin.h>
#define BIN_REFINER_AVX2 1
#define BIN_REFINER_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace engine {
namespace {

// Estimates below this are flushed to 0 (no denormals on fading input); above kHuge they
// are held there (no infinities from absurdly loud input).
constexpr float kTiny = 1e-30f;
constexpr float kHuge = 1e30f;
// Added to the noise estimate before it divides, far below any audible bin's power.
constexpr float kNoiseEps = 1e-20f;

// log2(1 + t) for t in [0, 1), exact at t = 0 (error under 2e-5), and 2^f - 1 for f in
// [0, 1), exact at f = 0 (relative error under 3e-6): least-squares fits.
constexpr float kLog2C1 = 1.44187984f, kLog2C2 = -0.70886455f, kLog2C3 = 0.41524326f, kLog2C4 = -0.19351345f,
                kLog2C5 = 0.0452669f;
constexpr float kExp2C1 = 0.693044f, kExp2C2 = 0.24128278f, kExp2C3 = 0.05224071f, kExp2C4 = 0.01342667f;

// log2 of a positive normal float.
inline float fastLog2(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const float e = static_cast<float>(static_cast<int32_t>(bits >> 23) - 127);
    bits = (bits & 0x007FFFFFu) | 0x3F800000u;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    const float t = m - 1.0f;
    return e + t * (kLog2C1 + t * (kLog2C2 + t * (kLog2C3 + t * (kLog2C4 + t * kLog2C5))));
}

#if !defined(BIN_REFINER_SSE2)
// The portable code's scalar form of the vector helper below.
// 2^x for x in [-126, 127].
inline float fastExp2(float x) {
    float i = static_cast<float>(static_cast<int32_t>(x));  // toward zero; one less where that rounded up
    if (x < i) i -= 1.0f;
    const float f = x - i;
    const float p = 1.0f + f * (kExp2C1 + f * (kExp2C2 + f * (kExp2C3 + f * kExp2C4)));
    const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(i) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}
#endif

// The network's gain made 0..1.
inline float networkGain(float g) { return (g >= 0.0f) ? std::min(g, 1.0f) : 0.0f; }  // NaN becomes 0

inline float estimate(float x) {
    if (!(x >= kTiny)) return 0.0f;  // NaN too
    return std::min(x, kHuge);
}

// How far a bin opens (0..1) by its power over its noise estimate: from fromDb, fully at toDb.
inline float opening(float power, float noise, float fromDb, float toDb) {
    float ratio = power / (noise + kNoiseEps);
    if (!(ratio >= kTiny)) ratio = kTiny;  // NaN too
    const float db = 3.0103f * fastLog2(std::min(ratio, kHuge));
    return std::min(1.0f, std::max(0.0f, (db - fromDb) * (1.0f / (toDb - fromDb))));
}

// The noise estimate follows the share of the power around the bin that the network's gain
// says is noise.
inline float updatedNoise(float noise, float local, float presence) {
    const float s = BinRefiner::kNoiseSmoothing;
    return estimate(s * noise + (1.0f - s) * local * (1.0f - presence));
}

#if !defined(BIN_REFINER_SSE2)
// One bin: the network's gain made 0..1 (kept in network), the noise estimate updated, and
// the refined gain returned, as the vector code below does four or eight at a time.
inline float refineBin(float g, float power, float local, float& noise, float lastClean, float& network) {
    g = networkGain(g);
    network = g;
    const float presence = g * g;
    noise = updatedNoise(noise, local, presence);
    const float inv = 1.0f / (noise + kNoiseEps);
    const float a = BinRefiner::kDecisionDirected;
    const float xi = a * lastClean * inv + (1.0f - a) * std::max(power * inv - 1.0f, 0.0f);
    float w = xi / (1.0f + xi);
    if (!(w >= BinRefiner::kWienerFloor)) w = BinRefiner::kWienerFloor;  // NaN too
    return g * fastExp2(BinRefiner::kStrength * (1.0f - presence) * fastLog2(w));
}
#endif

#if defined(BIN_REFINER_SSE2)
inline __m128 log2x4(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    const __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127)));
    const __m128 m = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007FFFFF)), _mm_set1_epi32(0x3F800000)));
    const __m128 t = _mm_sub_ps(m, _mm_set1_ps(1.0f));
    __m128 p = _mm_add_ps(_mm_set1_ps(kLog2C4), _mm_mul_ps(t, _mm_set1_ps(kLog2C5)));
    p = _mm_add_ps(_mm_set1_ps(kLog2C3), _mm_mul_ps(t, p));
    p = _mm_add_ps(_mm_set1_ps(kLog2C2), _mm_mul_ps(t, p));
    p = _mm_add_ps(_mm_set1_ps(kLog2C1), _mm_mul_ps(t, p));
    return _mm_add_ps(e, _mm_mul_ps(t, p));
}

inline __m128 exp2x4(__m128 x) {
    __m128i i = _mm_cvttps_epi32(x);  // toward zero; one less where that rounded up
    const __m128 up = _mm_cmplt_ps(x, _mm_cvtepi32_ps(i));
    i = _mm_add_epi32(i, _mm_castps_si128(up));  // the mask is -1 where set
    const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(i));
    __m128 p = _mm_add_ps(_mm_set1_ps(kExp2C3), _mm_mul_ps(f, _mm_set1_ps(kExp2C4)));
    p = _mm_add_ps(_mm_set1_ps(kExp2C2), _mm_mul_ps(f, p));
    p = _mm_add_ps(_mm_set1_ps(kExp2C1), _mm_mul_ps(f, p));
    p = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(f, p));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(i, _mm_set1_epi32(127)), 23));
    return _mm_mul_ps(p, scale);
}

// Keeps x where it lies in [kTiny, kHuge] and not NaN, 0 below, kHuge above.
inline __m128 estimatex4(__m128 x) {
    const __m128 kept = _mm_min_ps(x, _mm_set1_ps(kHuge));  // kHuge for NaN, which the mask then clears
    return _mm_and_ps(kept, _mm_cmpge_ps(x, _mm_set1_ps(kTiny)));
}

// Four bins as refineBin does them.
inline __m128 refine4(__m128 g, __m128 power, __m128 local, float* noise, const float* lastClean, float* network) {
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    g = _mm_and_ps(_mm_min_ps(g, one), _mm_cmpge_ps(g, zero));  // NaN becomes 0
    _mm_storeu_ps(network, g);
    const __m128 absent = _mm_sub_ps(one, _mm_mul_ps(g, g));
    const __m128 s = _mm_set1_ps(BinRefiner::kNoiseSmoothing);
    const __m128 n = estimatex4(_mm_add_ps(_mm_mul_ps(s, _mm_loadu_ps(noise)),
                                           _mm_mul_ps(_mm_sub_ps(one, s), _mm_mul_ps(local, absent))));
    _mm_storeu_ps(noise, n);
    const __m128 inv = _mm_div_ps(one, _mm_add_ps(n, _mm_set1_ps(kNoiseEps)));
    const __m128 a = _mm_set1_ps(BinRefiner::kDecisionDirected);
    const __m128 posterior = _mm_max_ps(_mm_sub_ps(_mm_mul_ps(power, inv), one), zero);
    const __m128 xi = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(a, _mm_loadu_ps(lastClean)), inv),
                                 _mm_mul_ps(_mm_sub_ps(one, a), posterior));
    const __m128 w = _mm_div_ps(xi, _mm_add_ps(one, xi));
    // max(w, floor) answers floor where w is NaN, as the scalar code does.
    const __m128 floored = _mm_max_ps(w, _mm_set1_ps(BinRefiner::kWienerFloor));
    const __m128 e = _mm_mul_ps(_mm_set1_ps(BinRefiner::kStrength), absent);
    return _mm_mul_ps(g, exp2x4(_mm_mul_ps(e, log2x4(floored))));
}
#endif

#if defined(BIN_REFINER_AVX2)
BIN_REFINER_TARGET_AVX2 inline __m256 log2x8(__m256 x) {
    const __m256i bits = _mm256_castps_si256(x);
    const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127)));
    const __m256 m = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F800000)));
    const __m256 t = _mm256_sub_ps(m, _mm256_set1_ps(1.0f));
    __m256 p = _mm256_add_ps(_mm256_set1_ps(kLog2C4), _mm256_mul_ps(t, _mm256_set1_ps(kLog2C5)));
    p = _mm256_add_ps(_mm256_set1_ps(kLog2C3), _mm256_mul_ps(t, p));
    p = _mm256_add_ps(_mm256_set1_ps(kLog2C2), _mm256_mul_ps(t, p));
    p = _mm256_add_ps(_mm256_set1_ps(kLog2C1), _mm256_mul_ps(t, p));
    return _mm256_add_ps(e, _mm256_mul_ps(t, p));
}

BIN_REFINER_TARGET_AVX2 inline __m256 exp2x8(__m256 x) {
    __m256i i = _mm256_cvttps_epi32(x);
    const __m256 up = _mm256_cmp_ps(x, _mm256_cvtepi32_ps(i), _CMP_LT_OQ);
    i = _mm256_add_epi32(i, _mm256_castps_si256(up));
    const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(i));
    __m256 p = _mm256_add_ps(_mm256_set1_ps(kExp2C3), _mm256_mul_ps(f, _mm256_set1_ps(kExp2C4)));
    p = _mm256_add_ps(_mm256_set1_ps(kExp2C2), _mm256_mul_ps(f, p));
    p = _mm256_add_ps(_mm256_set1_ps(kExp2C1), _mm256_mul_ps(f, p));
    p = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(f, p));
    const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(i, _mm256_set1_epi32(127)), 23));
    return _mm256_mul_ps(p, scale);
}

BIN_REFINER_TARGET_AVX2 inline __m256 estimatex8(__m256 x) {
    const __m256 kept = _mm256_min_ps(x, _mm256_set1_ps(kHuge));
    return _mm256_and_ps(kept, _mm256_cmp_ps(x, _mm256_set1_ps(kTiny), _CMP_GE_OQ));
}

// Bins from .. to - 1 (a multiple of eight apart) as refine4 does them; the refined gains
// go to refined.
BIN_REFINER_TARGET_AVX2 void refineAvx2(int32_t from, int32_t to, const float* gains, const float* power,
                                        const float* local, float* noise, const float* lastClean, float* network,
                                        float* refined) {
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256 s = _mm256_set1_ps(BinRefiner::kNoiseSmoothing), a = _mm256_set1_ps(BinRefiner::kDecisionDirected);
    for (int32_t k = from; k < to; k += 8) {
        __m256 g = _mm256_loadu_ps(gains + k);
        g = _mm256_and_ps(_mm256_min_ps(g, one), _mm256_cmp_ps(g, zero, _CMP_GE_OQ));
        _mm256_storeu_ps(network + k, g);
        const __m256 absent = _mm256_sub_ps(one, _mm256_mul_ps(g, g));
        const __m256 n = estimatex8(_mm256_add_ps(_mm256_mul_ps(s, _mm256_loadu_ps(noise + k)),
                                                  _mm256_mul_ps(_mm256_sub_ps(one, s),
                                                                _mm256_mul_ps(_mm256_loadu_ps(local + k), absent))));
        _mm256_storeu_ps(noise + k, n);
        const __m256 inv = _mm256_div_ps(one, _mm256_add_ps(n, _mm256_set1_ps(kNoiseEps)));
        const __m256 posterior =
            _mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(power + k), inv), one), zero);
        const __m256 xi = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(a, _mm256_loadu_ps(lastClean + k)), inv),
                                        _mm256_mul_ps(_mm256_sub_ps(one, a), posterior));
        const __m256 w = _mm256_div_ps(xi, _mm256_add_ps(one, xi));
        const __m256 floored = _mm256_max_ps(w, _mm256_set1_ps(BinRefiner::kWienerFloor));
        const __m256 e = _mm256_mul_ps(_mm256_set1_ps(BinRefiner::kStrength), absent);
        _mm256_storeu_ps(refined + k, _mm256_mul_ps(g, exp2x8(_mm256_mul_ps(e, log2x8(floored)))));
    }
}

bool cpuHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

BinRefiner::BinRefiner() {
    // Each band's weight is the energy the band table gives a bin power of 1 everywhere.
    float ones[dsp::kBinCount];
    std::fill(ones, ones + dsp::kBinCount, 1.0f);
    std::fill(bandWeight_, bandWeight_ + dsp::kBandCount, 0.0f);
    bands::accumulateEnergies(ones, bandWeight_);
    clear();
}

void BinRefiner::clear() {
    std::fill(noise_, noise_ + dsp::kBinCount, 0.0f);
    std::fill(clean_, clean_ + dsp::kBinCount, 0.0f);
    std::fill(network_, network_ + dsp::kBinCount, 0.0f);
    std::fill(refined_, refined_ + dsp::kBinCount, 0.0f);
    std::fill(openNow_, openNow_ + dsp::kBinCount, 0.0f);
    std::fill(openLast_, openLast_ + dsp::kBinCount, 0.0f);
}

float BinRefiner::share(int32_t from, int32_t to) const {
    float network = 0.0f, refined = 0.0f;
    for (int32_t k = from; k < to; ++k) {
        network += network_[k];
        refined += refined_[k];
    }
    return network > 0.0f ? refined / network : 1.0f;
}

void BinRefiner::refine(const pipeline::BandRuns& runs, const float* power, const float* bandEnergy, float* gains) {
    const int32_t B = dsp::kBinCount;
    // The power around each bin: its bands' mean power per bin, spread as the gains are.
    float mean[dsp::kBandCount];
    for (int32_t b = 0; b < dsp::kBandCount; ++b) mean[b] = bandEnergy[b] / bandWeight_[b];
    float* local = local_;
    pipeline::interpolateGains(runs, mean, local);
    int32_t k = 0;
    // The lowest bins keep their gain (the voice's may open at the end); their noise
    // estimate is still kept.
    for (; k < kFirstBin; ++k) {
        const float g = networkGain(gains[k]);
        network_[k] = refined_[k] = g;
        noise_[k] = updatedNoise(noise_[k], local[k], g * g);
    }
#if defined(BIN_REFINER_AVX2)
    if (cpuHasAvx2()) {
        const int32_t end = k + (B - k) / 8 * 8;
        refineAvx2(k, end, gains, power, local, noise_, clean_, network_, refined_);
        k = end;
    }
#endif
#if defined(BIN_REFINER_SSE2)
    // Eight bins a step: two independent chains of the long per-bin arithmetic in flight.
    for (; k + 8 <= B; k += 8) {
        const __m128 a = refine4(_mm_loadu_ps(gains + k), _mm_loadu_ps(power + k), _mm_loadu_ps(local + k), noise_ + k,
                                 clean_ + k, network_ + k);
        const __m128 b = refine4(_mm_loadu_ps(gains + k + 4), _mm_loadu_ps(power + k + 4), _mm_loadu_ps(local + k + 4),
                                 noise_ + k + 4, clean_ + k + 4, network_ + k + 4);
        _mm_storeu_ps(refined_ + k, a);
        _mm_storeu_ps(refined_ + k + 4, b);
    }
    for (; k + 4 <= B; k += 4) {
        _mm_storeu_ps(refined_ + k, refine4(_mm_loadu_ps(gains + k), _mm_loadu_ps(power + k), _mm_loadu_ps(local + k),
                                            noise_ + k, clean_ + k, network_ + k));
    }
    static_assert((dsp::kBinCount - kFirstBin) % 4 == 0, "the vector steps end on the last bin");
#else
    for (; k < B; ++k) refined_[k] = refineBin(gains[k], power[k], local[k], noise_[k], clean_[k], network_[k]);
#endif

    // Each run of bins between two band centres gets back part of the energy taken from
    // it: its gains are scaled by (network energy / refined energy)^(kept / 2), never
    // above the network's.
    constexpr int32_t kRuns = dsp::kBandCount - 1;
    alignas(16) float before[kRuns + 1] = {}, after[kRuns + 1] = {}, scale[kRuns + 1];
    for (int32_t b = 0; b < kRuns; ++b) {
        for (int32_t j = runs.first[b]; j < runs.first[b + 1]; ++j) {
            before[b] += network_[j] * network_[j] * power[j];
            after[b] += refined_[j] * refined_[j] * power[j];
        }
    }
    // A run keeps a scale of 1 where nothing was taken from it or its energies give none.
    int32_t b = 0;
#if defined(BIN_REFINER_SSE2)
    static_assert((kRuns + 1) % 4 == 0, "the runs fill whole vectors");
    for (; b < kRuns + 1; b += 4) {
        const __m128 x = _mm_load_ps(before + b), y = _mm_load_ps(after + b);
        const __m128 ok = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(y, _mm_set1_ps(kTiny)), _mm_cmpgt_ps(x, y)),
                                     _mm_cmple_ps(x, _mm_set1_ps(kHuge)));
        // Lanes that are not ok take log2 of 1 (0) before their result is thrown away.
        const __m128 xs = _mm_or_ps(_mm_and_ps(ok, x), _mm_andnot_ps(ok, _mm_set1_ps(1.0f)));
        const __m128 ys = _mm_or_ps(_mm_and_ps(ok, y), _mm_andnot_ps(ok, _mm_set1_ps(1.0f)));
        const __m128 r = exp2x4(_mm_mul_ps(_mm_set1_ps(0.5f * kRunEnergyKept), _mm_sub_ps(log2x4(xs), log2x4(ys))));
        _mm_store_ps(scale + b, _mm_or_ps(_mm_and_ps(ok, r), _mm_andnot_ps(ok, _mm_set1_ps(1.0f))));
    }
#else
    for (; b < kRuns; ++b) {
        scale[b] = 1.0f;
        if (after[b] >= kTiny && before[b] > after[b] && before[b] <= kHuge) {
            scale[b] = fastExp2(0.5f * kRunEnergyKept * (fastLog2(before[b]) - fastLog2(after[b])));
        }
    }
#endif
    for (b = 0; b < kRuns; ++b) std::fill(gains + runs.first[b], gains + runs.first[b + 1], scale[b]);
    k = 0;
#if defined(BIN_REFINER_SSE2)
    for (; k + 4 <= B; k += 4) {
        const __m128 g = _mm_min_ps(_mm_loadu_ps(network_ + k), _mm_mul_ps(_mm_loadu_ps(refined_ + k), _mm_loadu_ps(gains + k)));
        _mm_storeu_ps(gains + k, g);
        _mm_storeu_ps(refined_ + k, g);
        _mm_storeu_ps(clean_ + k, estimatex4(_mm_mul_ps(_mm_mul_ps(g, g), _mm_loadu_ps(power + k))));
    }
#endif
    for (; k < B; ++k) {
        const float g = std::min(network_[k], refined_[k] * gains[k]);
        gains[k] = refined_[k] = g;
        clean_[k] = estimate(g * g * power[k]);
    }

    // Each bin's standing over its noise estimate, every hop; where the network passes the
    // speech band, the bins that stood out in this hop and the last open toward 1.
    float presence = 0.0f;
    for (k = kPresenceFirstBin; k < kPresenceEndBin; ++k) presence += network_[k];
    const bool speech = presence >= kSpeechPresence * static_cast<float>(kPresenceEndBin - kPresenceFirstBin);
    for (k = kVoiceFirstBin; k < kFirstBin; ++k) {
        openLast_[k] = openNow_[k];
        openNow_[k] = opening(power[k], noise_[k], kVoiceFromDb, kVoiceToDb);
        if (speech) openBin(k, power[k], gains);
    }
#if defined(BIN_REFINER_SSE2)
    for (; k < B; k += 4) {
        const __m128 p = _mm_loadu_ps(power + k);
        const __m128 ratio = _mm_div_ps(p, _mm_add_ps(_mm_loadu_ps(noise_ + k), _mm_set1_ps(kNoiseEps)));
        // max answers kTiny where ratio is NaN, as the scalar code does.
        const __m128 r = _mm_min_ps(_mm_max_ps(ratio, _mm_set1_ps(kTiny)), _mm_set1_ps(kHuge));
        const __m128 db = _mm_mul_ps(_mm_set1_ps(3.0103f), log2x4(r));
        const __m128 t = _mm_mul_ps(_mm_sub_ps(db, _mm_set1_ps(kOpenFromDb)), _mm_set1_ps(1.0f / (kOpenToDb - kOpenFromDb)));
        const __m128 now = _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(t, _mm_setzero_ps()));
        const __m128 last = _mm_loadu_ps(openNow_ + k);
        _mm_storeu_ps(openLast_ + k, last);
        _mm_storeu_ps(openNow_ + k, now);
        if (!speech) continue;
        const __m128 both = _mm_min_ps(now, last);
        const __m128 net = _mm_loadu_ps(network_ + k), g = _mm_loadu_ps(gains + k);
        const __m128 up = _mm_max_ps(g, _mm_add_ps(net, _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), net), both)));
        const __m128 open = _mm_cmpgt_ps(both, _mm_setzero_ps());
        const __m128 out = _mm_or_ps(_mm_and_ps(open, up), _mm_andnot_ps(open, g));
        _mm_storeu_ps(gains + k, out);
        _mm_storeu_ps(refined_ + k, out);
        _mm_storeu_ps(clean_ + k, estimatex4(_mm_mul_ps(_mm_mul_ps(out, out), p)));
    }
#else
    for (; k < B; ++k) {
        openLast_[k] = openNow_[k];
        openNow_[k] = opening(power[k], noise_[k], kOpenFromDb, kOpenToDb);
        if (speech) openBin(k, power[k], gains);
    }
#endif
}

void BinRefiner::openBin(int32_t k, float power, float* gains) {
    const float t = std::min(openNow_[k], openLast_[k]);
    if (!(t > 0.0f)) return;
    const float g = std::max(gains[k], network_[k] + (1.0f - network_[k]) * t);
    gains[k] = refined_[k] = g;
    clean_[k] = estimate(g * g * power);
}

}  // namespace engine

// SPDX-License-Identifier: BSD-3-Clause
// The polyphase rate converter: its frequency response against what it states (flat
// passband, rejection from 8 kHz), its whole-sample delay, and streaming in any block sizes.
#include <gtest/gtest.h>

#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "rate_converter.h"

namespace {

using engine::RateConverter;

std::vector<float> sine(double hz, uint32_t rate, size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    return x;
}

std::vector<float> convert(RateConverter& c, const std::vector<float>& x, size_t block) {
    std::vector<float> y, out(c.maxOutput(block));
    for (size_t at = 0; at < x.size(); at += block) {
        const size_t n = std::min(block, x.size() - at);
        const size_t got = c.process(x.data() + at, n, out.data(), out.size());
        y.insert(y.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return y;
}

// The output against the input sine delayed by exactly the converter's delay: the gain
// (dB) of the best fit and the power of what is left, relative to the sine's, in dB.
struct Fit {
    double gainDb, residualDb;
};
Fit fitDelayedSine(const std::vector<float>& y, double hz, const RateConverter& c) {
    const engine::ConverterDesign& d = c.filter();
    double num = 0.0, den = 0.0, yy = 0.0;
    for (size_t m = y.size() / 4; m < y.size() - 64; ++m) {
        // Output m is the input at m * in / out input samples, less the delay.
        const double t = static_cast<double>(m) * d.down / d.up - d.delay;
        const double s = std::sin(2.0 * M_PI * hz * t / d.inRate);
        num += y[m] * s;
        den += s * s;
        yy += static_cast<double>(y[m]) * y[m];
    }
    const double gain = num / den;  // the least-squares fit; what is left is yy - gain * num
    return {20.0 * std::log10(std::fabs(gain)), 10.0 * std::log10(std::max(yy - gain * num, 1e-30) / (gain * num))};
}

double powerDb(const std::vector<float>& y) {
    double e = 0.0;
    for (size_t m = y.size() / 4; m < y.size(); ++m) e += static_cast<double>(y[m]) * y[m];
    return 10.0 * std::log10(e / static_cast<double>(y.size() - y.size() / 4) / 0.5 + 1e-30);
}

struct Pair {
    uint32_t in, out;
};

class Response : public ::testing::TestWithParam<Pair> {};

// Passband: within 0.001 dB to 6 kHz and 0.05 dB to 6.9 kHz, with the output the input
// delayed by delay() samples to within -80 dB (a delay off by a hundredth of a sample at
// 6 kHz would leave about -50 dB). Stop band (converting down): at least 85 dB from 8 kHz.
TEST_P(Response, PassbandFlatDelayWholeStopbandRejected) {
    const Pair p = GetParam();
    for (const simd::Level level : simd::availableLevels()) {
        for (const double hz : {50.0, 1000.0, 3000.0, 6000.0, 6900.0}) {
            RateConverter c(p.in, p.out, 480, level);
            const Fit f = fitDelayedSine(convert(c, sine(hz, p.in, p.in / 2), 480), hz, c);
            EXPECT_NEAR(f.gainDb, 0.0, hz <= 6000.0 ? 0.001 : 0.05)
                << hz << " Hz, " << p.in << " -> " << p.out << " at " << simd::levelName(level);
            EXPECT_LT(f.residualDb, -80.0)
                << hz << " Hz, " << p.in << " -> " << p.out << " at " << simd::levelName(level);
        }
        if (p.in <= p.out) continue;
        for (const double hz : {8000.0, 8300.0, 9000.0, 12000.0, 0.45 * p.in}) {
            RateConverter c(p.in, p.out, 480, level);
            EXPECT_LT(powerDb(convert(c, sine(hz, p.in, p.in / 2), 480)), -85.0)
                << hz << " Hz, " << p.in << " at " << simd::levelName(level);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, Response,
                         ::testing::Values(Pair{44100, 16000}, Pair{16000, 44100}, Pair{48000, 16000},
                                           Pair{16000, 48000}, Pair{32000, 16000}, Pair{96000, 16000},
                                           Pair{16000, 22050}));

// Any split of the input into calls gives the same output, bit for bit; reset starts over.
TEST(RateConverter, BlockSizesDoNotChangeTheOutput) {
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> x(44100);
    for (float& v : x) v = noise(rng);
    for (const Pair p : {Pair{44100, 16000}, Pair{16000, 44100}, Pair{48000, 16000}}) {
        RateConverter whole(p.in, p.out, 4096);
        const std::vector<float> expected = convert(whole, x, 4096);
        RateConverter split(p.in, p.out, 300);
        std::vector<float> got, out(split.maxOutput(1000));
        const size_t sizes[] = {1, 7, 160, 300, 0, 1000, 2};  // 1000: more than it takes at once
        for (size_t at = 0, s = 0; at < x.size(); ++s) {
            const size_t n = std::min(sizes[s % 7], x.size() - at);
            const size_t produced = split.process(x.data() + at, n, out.data(), out.size());
            ASSERT_LE(produced, split.maxOutput(n));
            got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
            at += n;
        }
        ASSERT_EQ(got.size(), expected.size()) << p.in << " -> " << p.out;
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i << ": " << p.in << " -> " << p.out;
        split.reset();
        const std::vector<float> again = convert(split, x, 300);
        EXPECT_EQ(again, expected) << p.in << " -> " << p.out;
    }
}

// A short output buffer is never overrun: what does not fit is dropped, and what fits is what
// an unconstrained converter gives (101: the last output taken alone, not with its pair).
TEST(RateConverter, NeverWritesPastTheCapacity) {
    RateConverter c(16000, 48000, 160), unbounded(16000, 48000, 160);
    const std::vector<float> x = sine(1000.0, 16000, 160);
    std::vector<float> out(500, 7.0f), all(500);
    EXPECT_EQ(c.process(x.data(), 160, out.data(), 101), 101u);
    EXPECT_EQ(unbounded.process(x.data(), 160, all.data(), all.size()), 480u);
    for (size_t i = 0; i < 101; ++i) ASSERT_EQ(out[i], all[i]) << i;
    for (size_t i = 101; i < out.size(); ++i) ASSERT_EQ(out[i], 7.0f) << i;
    EXPECT_EQ(c.process(x.data(), 160, out.data(), out.size()), 480u);
}

// Host rate -> 16 kHz -> host rate, 10 ms per call, of 150 tones of random phase from 20 Hz
// to 7 kHz (noise below 7 kHz, whose delayed copy is known at any fractional delay): the
// error against the input delayed by the pair's delay, for ours and for the general-purpose
// converter at quality 4 that the fixed interfaces use. Ours must do better.
double roundTripErrorDb(uint32_t rate, bool own) {
    const size_t n = rate / 2, hop = rate / 100;
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
    std::vector<double> hz(150), ph(150);
    for (size_t k = 0; k < hz.size(); ++k) {
        hz[k] = 20.0 + (7000.0 - 20.0) * static_cast<double>(k) / static_cast<double>(hz.size() - 1);
        ph[k] = phase(rng);
    }
    auto tones = [&](double t) {
        double v = 0.0;
        for (size_t k = 0; k < hz.size(); ++k) v += std::sin(2.0 * M_PI * hz[k] * t / rate + ph[k]);
        return v * 0.006;
    };
    std::vector<float> x(n), y;
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(tones(static_cast<double>(i)));
    RateConverter down(rate, 16000, hop), up(16000, rate, 160);
    SpeexResamplerState* sd = speex_resampler_init(1, rate, 16000, 4, nullptr);
    SpeexResamplerState* su = speex_resampler_init(1, 16000, rate, 4, nullptr);
    std::vector<float> mid(hop), back(hop + 8);
    for (size_t at = 0; at + hop <= n; at += hop) {
        spx_uint32_t in = static_cast<spx_uint32_t>(hop), m = static_cast<spx_uint32_t>(mid.size());
        if (own)
            m = static_cast<spx_uint32_t>(down.process(x.data() + at, hop, mid.data(), mid.size()));
        else
            speex_resampler_process_float(sd, 0, x.data() + at, &in, mid.data(), &m);
        spx_uint32_t o = static_cast<spx_uint32_t>(back.size());
        if (own)
            o = static_cast<spx_uint32_t>(up.process(mid.data(), m, back.data(), back.size()));
        else
            speex_resampler_process_float(su, 0, mid.data(), &m, back.data(), &o);
        y.insert(y.end(), back.begin(), back.begin() + o);
    }
    const double delay = own ? down.delay() + up.delay() * static_cast<double>(rate) / 16000.0
                             : speex_resampler_get_input_latency(sd) +
                                   speex_resampler_get_input_latency(su) * static_cast<double>(rate) / 16000.0;
    speex_resampler_destroy(sd);
    speex_resampler_destroy(su);
    double error = 0.0, power = 0.0;
    for (size_t i = n / 4; i < y.size(); ++i) {
        const double expected = tones(static_cast<double>(i) - delay);
        error += (y[i] - expected) * (y[i] - expected);
        power += expected * expected;
    }
    return 10.0 * std::log10(error / power);
}

TEST(RateConverter, RoundTripBeatsQualityFour) {
    for (const uint32_t rate : {44100u, 48000u}) {
        const double ours = roundTripErrorDb(rate, true), general = roundTripErrorDb(rate, false);
        std::printf("round trip at %u Hz: own %.1f dB, quality 4 %.1f dB\n", rate, ours, general);
        EXPECT_LT(ours, general - 10.0) << rate;
        EXPECT_LT(ours, -60.0) << rate;
    }
}

TEST(RateConverter, OffersRatesWithFewPhasesAndSharesTheirFilters) {
    EXPECT_TRUE(RateConverter::supports(44100, 16000));
    EXPECT_TRUE(RateConverter::supports(16000, 192000));
    EXPECT_FALSE(RateConverter::supports(16000, 44101));  // 44101 phases
    EXPECT_FALSE(RateConverter::supports(0, 16000));
    RateConverter a(44100, 16000, 256), b(44100, 16000, 64);
    EXPECT_EQ(&a.filter(), &b.filter());
    EXPECT_EQ(a.filter().up, 160u);
    EXPECT_EQ(a.filter().down, 441u);
}

}  // namespace

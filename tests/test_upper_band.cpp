// SPDX-License-Identifier: BSD-3-Clause
// UpperBand: the split of the band above 8 kHz by rate, the gains from each band's standing
// above its noise floor and the network's speech presence, the corrections of the bands
// above the lowest, and the per-frame ramps handed out in queue order.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "upper_band.h"

namespace {

using engine::UpperBand;

TEST(UpperBand, BandsSplitTheRangeAboveEightKilohertzByRate) {
    struct Case {
        uint32_t rate;
        std::vector<float> edges;  // the inner edges, then the Nyquist frequency
    } cases[] = {
        {17000, {8500}},  // too narrow to split
        {22050, {9512.5f, 11025}},
        {32000, {11000, 16000}},
        {44100, {11000, 16000, 22050}},
        {48000, {11000, 16000, 24000}},
        {96000, {11000, 16000, 24000, 48000}},
        {192000, {11000, 16000, 24000, 96000}},
    };
    for (const Case& c : cases) {
        UpperBand u(c.rate, c.rate / 30);
        ASSERT_EQ(u.bands(), static_cast<int32_t>(c.edges.size())) << c.rate;
        EXPECT_EQ(u.edge(0), 8000.0f);
        for (size_t b = 0; b < c.edges.size(); ++b)
            EXPECT_FLOAT_EQ(u.edge(static_cast<int32_t>(b) + 1), c.edges[b]) << c.rate;
    }
}

// Just above 16 kHz the band's measured range starts beyond the Nyquist frequency: each band
// still reads bins of its own transform only (the sanitizer build catches a read past it) and
// gives a gain in range.
TEST(UpperBand, RatesJustAboveSixteenKilohertzMeasureWithinTheTransform) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (uint32_t rate : {16001u, 16100u, 16499u, 16500u, 16501u, 17000u}) {
        UpperBand u(rate, rate / 30);
        u.clear(0);
        std::vector<float> hop(static_cast<size_t>(rate / 100));
        for (int h = 0; h < 40; ++h) {
            for (float& x : hop) x = noise(rng);
            u.push(hop.data(), hop.size());
            u.hopGain(h % 2 ? 0.9f : 0.1f, 0.5f, 0.0f, 0);
            u.queue(hop.size());
        }
        for (int32_t b = 0; b < u.bands(); ++b) {
            EXPECT_GE(u.gains()[b], 0.0f) << rate;
            EXPECT_LE(u.gains()[b], 1.0f) << rate;
        }
    }
}

// Without a signal to judge by every band stays closed: where the network hears no speech
// it takes the lowest gain the network gave (averaged over the hops a frame mixes), here
// its steady one; where it hears speech before any pause, nothing is taken; and never
// below the attenuation limit.
TEST(UpperBand, GainsFromTheNetworkWhereItHearsNoSpeech) {
    struct Case {
        const char* name;
        float presence, network, floor, expected;
    } cases[] = {
        {"pause", 0.0f, 0.2f, 0.0f, 0.2f},
        {"pause at the attenuation limit", 0.0f, 0.01f, 0.25f, 0.25f},
        {"speech before any pause", 0.9f, 1.0f, 0.0f, 1.0f},
        {"out of range counts as 0..1", 0.0f, 3.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        UpperBand u(48000, 1500);
        u.clear(0);
        const std::vector<float> silence(480, 0.0f);
        for (int h = 0; h < 8; ++h) {
            u.push(silence.data(), silence.size());
            u.hopGain(c.presence, c.network, c.floor, 0);
            u.queue(480);
        }
        for (int32_t b = 0; b < u.bands(); ++b)
            EXPECT_NEAR(u.gains()[b], c.expected, 1e-6f) << c.name << ", band " << b;
    }
}

TEST(UpperBand, RampsFollowTheQueueAcrossAnySplitOfTakes) {
    UpperBand whole(48000, 1500), pieces(48000, 1500);
    std::vector<float> hopGains;
    for (UpperBand* u : {&whole, &pieces}) {
        u->clear(3);  // the prefill's silence
        hopGains.clear();
        for (const float network : {0.5f, 0.1f, 0.1f, 0.9f}) {
            hopGains.push_back(u->hopGain(0.0f, network, 0.0f, 0));
            u->queue(network == 0.9f ? 1 : 4);
        }
    }
    std::vector<float> wholeWet(20, 0.0f), all(20, -1.0f);
    whole.take(all.data(), wholeWet.data(), all.size());
    std::vector<float> expected(3, 0.0f);
    float from = 0.0f;
    for (size_t h = 0; h < hopGains.size(); ++h) {
        const size_t n = h == 3 ? 1 : 4;
        for (size_t k = 1; k <= n; ++k)
            expected.push_back(from + (hopGains[h] - from) * static_cast<float>(k) / static_cast<float>(n));
        from = hopGains[h];
    }
    expected.resize(all.size(), 0.0f);  // past the queue
    for (size_t i = 0; i < all.size(); ++i) EXPECT_NEAR(all[i], expected[i], 1e-6f) << "frame " << i;
    for (float w : wholeWet) EXPECT_EQ(w, 0.0f) << "the bands agree: nothing to correct";

    std::vector<float> split;
    for (size_t n : {2, 7, 1, 6, 4}) {
        std::vector<float> part(n), wet(n, 0.0f);
        pieces.take(part.data(), wet.data(), n);
        split.insert(split.end(), part.begin(), part.end());
    }
    EXPECT_EQ(split, all);
}

// Energy between lo and hi Hz of x[from, from + length), Hann frames of 2048.
double bandEnergy(const std::vector<float>& x, size_t from, size_t length, double rate, double lo, double hi) {
    const size_t N = 2048;
    double total = 0.0;
    for (size_t start = from; start + N <= from + length; start += N) {
        for (size_t k = static_cast<size_t>(std::ceil(lo * N / rate)); k <= static_cast<size_t>(hi * N / rate); ++k) {
            std::complex<double> acc = 0.0;
            const std::complex<double> w1 = std::polar(1.0, -2.0 * M_PI * static_cast<double>(k) / N);
            std::complex<double> w = 1.0;
            for (size_t i = 0; i < N; ++i, w *= w1) {
                acc += w * (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / N)) *
                       static_cast<double>(x[start + i]);
            }
            total += std::norm(acc);
        }
    }
    return total;
}

// x band-passed from lo to hi Hz (windowed sinc, 255 taps).
std::vector<float> bandPass(const std::vector<float>& x, double rate, double lo, double hi) {
    const int taps = 255, c = taps / 2;
    std::vector<double> h(taps);
    for (int i = 0; i < taps; ++i) {
        const double n = i - c;
        auto lp = [&](double f) { return n == 0 ? 2.0 * f / rate : std::sin(2.0 * M_PI * f / rate * n) / (M_PI * n); };
        h[i] = (lp(hi) - lp(lo)) *
               (0.42 - 0.5 * std::cos(2.0 * M_PI * i / (taps - 1)) + 0.08 * std::cos(4.0 * M_PI * i / (taps - 1)));
    }
    std::vector<float> y(x.size(), 0.0f);
    for (size_t t = 0; t < x.size(); ++t) {
        double acc = 0.0;
        for (int i = 0; i < taps; ++i) {
            const long s = static_cast<long>(t) + c - i;
            if (s >= 0 && s < static_cast<long>(x.size())) acc += h[i] * x[static_cast<size_t>(s)];
        }
        y[t] = static_cast<float>(acc);
    }
    return y;
}

// Energy of x[from, from + length).
double energy(const std::vector<float>& x, size_t from, size_t length) {
    double e = 0.0;
    for (size_t i = from; i < from + length; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

// A stream at 48 kHz whose content above 8 kHz is a steady noise, driven as a lane drives
// the unit: two seconds of pause (the network closed), then four of voiced speech (the
// network open, nothing above 8 kHz but the noise and, at first, clicks 30 dB above it),
// longer than the floor's windows, with a burst at 12 to 15 kHz in the second.
TEST(UpperBand, NoiseUnderSpeechGoesDownAsInThePausesAndABandThatStandsOutIsKept) {
    const uint32_t rate = 48000;
    const size_t latency = 1500, hop = 480, prefill = 482, n = 6 * rate;
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> noise(n), burst(n);
    for (float& v : noise) v = 0.01f * dist(rng);
    for (float& v : burst) v = dist(rng);
    noise = bandPass(noise, rate, 8300.0, 23000.0);
    burst = bandPass(burst, rate, 12000.0, 15000.0);
    const size_t burstFrom = 3 * rate, burstLength = rate * 3 / 10;
    std::vector<float> x = noise;
    const double noiseIn = bandEnergy(noise, rate, rate / 2, rate, 12000.0, 15000.0);
    const double burstIn = bandEnergy(burst, rate, rate / 2, rate, 12000.0, 15000.0);
    const float burstScale = static_cast<float>(std::sqrt(100.0 * noiseIn / burstIn));  // 20 dB above the noise
    for (size_t i = burstFrom; i < burstFrom + burstLength; ++i) x[i] += burstScale * burst[i];
    // Clicks (keys, taps) every 130 ms from 2.2 to 2.7 s: a 3 ms decay of the burst's noise.
    const size_t clicksFrom = 2 * rate + rate / 5, clicksLength = rate / 2;
    for (size_t at = clicksFrom; at + rate / 50 < clicksFrom + clicksLength; at += rate * 13 / 100) {
        for (size_t i = 0; i < rate / 50; ++i) {
            x[at + i] += 10.0f * burstScale * std::exp(-static_cast<float>(i) / (0.003f * rate)) * burst[at + i];
        }
    }

    UpperBand u(rate, latency);
    u.clear(prefill);
    // Steps of half a hop, as a lane takes them: the hop completes in the second.
    const size_t step = hop / 2;
    std::vector<float> y(n, 0.0f), gains(step), wet(step);
    for (size_t at = 0; at + step <= n; at += step) {
        u.push(x.data() + at, step);
        if ((at / step) % 2 == 1) {
            const bool speech = at >= 2 * rate;
            u.hopGain(speech ? 0.9f : 0.0f, speech ? 0.8f : 0.05f, 0.0f, prefill - step);
            u.queue(hop);
        }
        std::fill(wet.begin(), wet.end(), 0.0f);
        u.take(gains.data(), wet.data(), step);
        // The mixer's part: the lowest band's gain times the delayed band above 8 kHz.
        for (size_t i = 0; i < step; ++i) {
            const size_t t = at + i;
            y[t] = wet[i] + (t >= latency ? gains[i] * x[t - latency] : 0.0f);
        }
    }
    auto down = [&](size_t from, size_t length, double lo, double hi) {
        return 10.0 * std::log10(bandEnergy(x, from, length, rate, lo, hi) /
                                 bandEnergy(y, from + latency, length, rate, lo, hi));
    };
    const double pause = down(rate, rate - latency, 8500.0, 20000.0);
    EXPECT_GT(pause, 20.0) << "the network's gain in the pauses is 0.05";
    const double clicks = down(clicksFrom, clicksLength, 8500.0, 20000.0);
    EXPECT_GE(clicks, pause - 3.0) << "clicks under speech " << clicks << " dB down, noise in the pauses " << pause;
    const double underSpeech = down(clicksFrom + clicksLength, rate / 4, 8500.0, 20000.0);
    EXPECT_GE(underSpeech, pause - 3.0) << "under speech " << underSpeech << " dB, in the pauses " << pause;
    // Three seconds on, the speech's own gains have filled the floor's windows: the band stays down.
    const double later = down(5 * rate, rate / 2, 8500.0, 20000.0);
    EXPECT_GE(later, pause - 3.0) << "after 3 s of speech " << later << " dB, in the pauses " << pause;
    const size_t inBurst = burstFrom + rate / 20, burstSpan = burstLength - rate / 10;
    const double kept = down(inBurst, burstSpan, 12300.0, 14700.0);
    EXPECT_LT(std::fabs(kept), 2.0) << "the burst's band lost " << kept << " dB";
    // Its band is open from the burst's second hop (the window of the hop before holds the
    // noise alone) and closes within a hop of its end.
    const std::vector<float> xBand = bandPass(x, rate, 12300.0, 14700.0), yBand = bandPass(y, rate, 12300.0, 14700.0);
    const double onset =
        10.0 * std::log10(energy(xBand, burstFrom + hop, hop * 2) / energy(yBand, burstFrom + hop + latency, hop * 2));
    EXPECT_LT(onset, 2.0) << "the burst lost " << onset << " dB 10 to 30 ms after it began";
    const size_t burstEnd = burstFrom + burstLength;
    const double after =
        10.0 * std::log10(energy(xBand, burstEnd + hop, hop * 2) / energy(yBand, burstEnd + hop + latency, hop * 2));
    EXPECT_GE(after, pause - 4.0) << "10 to 30 ms after the burst " << after << " dB down, in the pauses " << pause;
    // (The bands' edges are soft: about 2.4 kHz wide at 48 kHz.)
    const double beside = down(inBurst, burstSpan, 8500.0, 9500.0);
    EXPECT_GE(beside, pause - 3.0) << "the band below the burst came up: " << beside << " dB down";
}

}  // namespace

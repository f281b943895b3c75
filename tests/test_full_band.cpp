// SPDX-License-Identifier: BSD-3-Clause
// Full band above 16 kHz: the band the 16 kHz path cannot carry is the delayed input less
// what the converters pass, attenuated with the noise just below 8 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audiodenoise_stream.h"

#ifndef AUDIODENOISE_TEST_MODEL
#error "AUDIODENOISE_TEST_MODEL must name the pass-through model"
#endif

namespace {

struct Result {
    std::vector<float> y;
    size_t latency = 0;
};

Result denoise(bool passThrough, uint32_t rate, const std::vector<float>& x, bool bandLimited = false) {
    adn_model* m = nullptr;
    EXPECT_EQ(passThrough ? adn_model_load_file(AUDIODENOISE_TEST_MODEL, &m) : adn_model_load_default(&m), ADN_OK);
    adn_options o;
    adn_options_init(&o);
    o.band_limited = bandLimited ? 1 : 0;
    adn_denoiser* d = nullptr;
    EXPECT_EQ(adn_denoiser_create(m, rate, 1, &o, &d), ADN_OK) << adn_last_error();
    Result r;
    r.y.assign(x.size(), 0.0f);
    for (size_t at = 0; at < x.size(); at += 512) {
        const size_t n = std::min<size_t>(512, x.size() - at);
        EXPECT_EQ(adn_process_f32(d, x.data() + at, r.y.data() + at, n), ADN_OK);
    }
    r.latency = adn_latency(d);
    adn_denoiser_free(d);
    adn_model_free(m);
    return r;
}

std::vector<float> whiteNoise(size_t n, float sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// Energy between lo and hi Hz of x[from, from + length), Hann-windowed frames of 2048.
double bandEnergy(const std::vector<float>& x, size_t from, size_t length, uint32_t rate, double lo, double hi) {
    const size_t N = 2048;
    const double Nd = static_cast<double>(N);
    double total = 0.0;
    for (size_t start = from; start + N <= from + length; start += N) {
        for (size_t k = static_cast<size_t>(std::ceil(lo * Nd / rate)); k <= static_cast<size_t>(hi * Nd / rate); ++k) {
            double re = 0.0, im = 0.0;
            for (size_t i = 0; i < N; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / Nd);
                const double a = 2.0 * M_PI * static_cast<double>(k * i) / Nd;
                re += w * x[start + i] * std::cos(a);
                im -= w * x[start + i] * std::sin(a);
            }
            total += re * re + im * im;
        }
    }
    return total;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

}  // namespace

// With unit gains the output is the input, delayed, in every band: white noise, a 12 kHz
// tone and a sweep across the 8 kHz crossover (flat within 1 dB there).
TEST(FullBand, PassThroughReturnsTheDelayedInputInEveryBand) {
    for (uint32_t rate : {32000u, 44100u, 48000u}) {
        const size_t n = rate;
        std::vector<float> noise = whiteNoise(n, 0.1f, rate), tone(n), sweep(n);
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate;
            tone[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 12000.0 * t));
            sweep[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * (6000.0 * t + 2000.0 * t * t)));  // 6 to 10 kHz
        }
        for (const std::vector<float>* x : {&noise, &tone, &sweep}) {
            const Result r = denoise(true, rate, *x);
            double e = 0.0, s = 0.0;
            for (size_t i = r.latency; i < n; ++i) {
                const double d = r.y[i] - (*x)[i - r.latency];
                e += d * d;
                s += (*x)[i - r.latency] * (*x)[i - r.latency];
            }
            EXPECT_LT(db(e / s), -40.0) << rate << " Hz";
            if (x == &sweep) {
                // The envelope in 10 ms windows follows the input's.
                const size_t w = rate / 100;
                for (size_t at = r.latency + w; at + w < n; at += w) {
                    double a = 0.0, b = 0.0;
                    for (size_t i = at; i < at + w; ++i) {
                        a += r.y[i] * r.y[i];
                        b += (*x)[i - r.latency] * (*x)[i - r.latency];
                    }
                    ASSERT_NEAR(db(a / b), 0.0, 1.0) << rate << " Hz at " << at;
                }
            }
        }
        // The band-limited option keeps today's output: the 12 kHz tone is gone.
        const Result limited = denoise(true, rate, tone, true);
        double e = 0.0, s = 0.0;
        for (size_t i = limited.latency + rate / 10; i < n; ++i) {
            e += limited.y[i] * limited.y[i];
            s += tone[i] * tone[i];
        }
        EXPECT_LT(db(e / s), -60.0) << rate << " Hz";
    }
}

// Full band adds no latency: the query and an impulse agree, band-limited or not.
TEST(FullBand, LatencyIsThatOfTheBandLimitedOutput) {
    for (uint32_t rate : {32000u, 44100u, 48000u, 96000u}) {
        std::vector<float> x(rate / 2, 0.0f);
        x[1000] = 0.5f;
        const Result full = denoise(true, rate, x), limited = denoise(true, rate, x, true);
        EXPECT_EQ(full.latency, limited.latency) << rate;
        EXPECT_NEAR(full.y[1000 + full.latency], 0.5f, 1e-4f) << rate;
    }
}

// With the default model: noise above 8 kHz goes down as far as the noise just below it,
// and a voiced, speech-like burst keeps its energy above 8 kHz. In the pauses the band above
// 8 kHz takes the lowest the mean of the network's gains over its top bands (5.9 to 8 kHz)
// has been there, which sits
// above the gains just below 8 kHz where a model's gains are not flat there: past 30 dB
// down (the noise left at -70 dBFS) the band above 8 kHz is held to that depth only, since
// what this guards against is noise left standing above 8 kHz.
TEST(FullBand, UpperBandFollowsTheNoiseAndKeepsSpeech) {
    const uint32_t rate = 48000;
    const size_t n = 3 * rate;
    std::vector<float> x = whiteNoise(n, 0.01f, 21);  // -40 dBFS white noise throughout
    // From 1.5 s on, bursts of a speech-like voice: 160 Hz with harmonics to 16 kHz,
    // falling 3 dB per octave (a bright, breathy vowel has this much energy up there).
    for (size_t i = rate * 3 / 2; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double on = std::fmod(t, 0.5) < 0.35 ? 1.0 : 0.0;
        double v = 0.0;
        for (int h = 1; h * 160.0 < 16000.0; ++h)
            v += std::sin(2.0 * M_PI * 160.0 * h * t + 0.3 * h * h) / std::sqrt(h);
        x[i] += static_cast<float>(on * 0.05 * v);
    }
    const Result r = denoise(false, rate, x);
    const size_t noiseFrom = rate / 2, noiseLength = rate;  // 0.5 to 1.5 s: noise alone, model settled
    auto attenuation = [&](double lo, double hi, size_t from, size_t length) {
        return db(bandEnergy(x, from, length, rate, lo, hi) / bandEnergy(r.y, from + r.latency, length, rate, lo, hi));
    };
    const double top = attenuation(6500.0, 7800.0, noiseFrom, noiseLength);
    const double upper = attenuation(9000.0, 20000.0, noiseFrom, noiseLength);
    EXPECT_GT(top, 6.0) << "the model should take the noise down below 8 kHz";
    EXPECT_GE(upper, std::min(top - 1.0, 30.0))
        << "noise above 8 kHz: " << upper << " dB down, just below: " << top << " dB";
    // Burst at 2.0 to 2.35 s.
    const double lostAbove = attenuation(9000.0, 16000.0, rate * 2 + rate / 50, rate * 3 / 10);
    const double lostBelow = attenuation(6500.0, 7800.0, rate * 2 + rate / 50, rate * 3 / 10);
    EXPECT_LE(lostAbove, lostBelow + 1.0) << "speech above 8 kHz lost " << lostAbove << " dB, just below " << lostBelow;
    // Band-limited, the same burst loses everything above 8 kHz.
    const Result limited = denoise(false, rate, x, true);
    const double lostLimited =
        db(bandEnergy(x, rate * 2 + rate / 50, rate * 3 / 10, rate, 9000.0, 16000.0) /
           bandEnergy(limited.y, rate * 2 + rate / 50 + limited.latency, rate * 3 / 10, rate, 9000.0, 16000.0));
    EXPECT_GT(lostLimited, lostAbove + 40.0);
}

// A voice in x[from, end): a gliding pitch near 140 Hz with its harmonics below top Hz,
// shaped by three moving formants and falling 3 dB per octave, in syllables of about 4 per
// second, for 0.35 s of every 0.5 s.
void addVoice(std::vector<float>& x, uint32_t rate, size_t from, double top) {
    double phase = 0.0;
    for (size_t i = from; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t) + 15.0 * std::sin(2.0 * M_PI * 3.1 * t);
        phase += 2.0 * M_PI * f0 / rate;
        const double formants[3] = {700.0 + 300.0 * std::sin(2.0 * M_PI * 1.3 * t),
                                    1400.0 + 500.0 * std::sin(2.0 * M_PI * 0.9 * t + 1.0), 2600.0};
        const double on = std::fmod(t, 0.5) < 0.35 ? std::pow(std::sin(M_PI * std::fmod(t, 0.5) / 0.35), 0.5) : 0.0;
        double v = 0.0;
        for (int h = 1; h * f0 < top; ++h) {
            double shape = 0.2;  // the spectrum between and above the formants
            for (double f : formants) shape += 1.0 / (1.0 + std::pow((h * f0 - f) / 150.0, 2.0));
            v += shape * std::sin(h * phase + 0.3 * h * h) / std::sqrt(h);
        }
        x[i] += static_cast<float>(on * 0.04 * v);
    }
}

// With the default model, at rates with two and three upper bands: under a voice that has
// nothing above 8 kHz (harmonics to 7 kHz, which open the network's top bands) the noise
// above 8 kHz goes down as far as in the pauses, less 3 dB; a clean voice whose harmonics
// reach 16 kHz keeps its energy above 8 kHz within 2 dB of what it keeps just below.
TEST(FullBand, NoiseUnderAVoiceGoesDownAsInThePausesAndACleanVoiceKeepsItsTop) {
    for (uint32_t rate : {32000u, 48000u}) {
        const size_t n = 3 * rate;
        const double hi = 0.45 * rate;
        std::vector<float> x = whiteNoise(n, 0.01f, 23);
        addVoice(x, rate, rate * 3 / 2, 7000.0);
        const Result r = denoise(false, rate, x);
        auto down = [&](const std::vector<float>& in, const Result& out, size_t from, size_t length) {
            return db(bandEnergy(in, from, length, rate, 9000.0, hi) /
                      bandEnergy(out.y, from + out.latency, length, rate, 9000.0, hi));
        };
        const double pause = down(x, r, rate / 2, rate);
        double voiced = 0.0;
        for (size_t burst : {rate * 2, rate * 5 / 2}) voiced += 0.5 * down(x, r, burst + rate / 50, rate * 3 / 10);
        EXPECT_GT(pause, 10.0) << rate;
        EXPECT_GE(voiced, pause - 3.0) << rate << " Hz: under the voice " << voiced << " dB down, in the pauses "
                                       << pause;

        std::vector<float> clean = whiteNoise(n, 0.0001f, 24);  // a recording's floor, -80 dBFS
        addVoice(clean, rate, rate / 2, 16000.0);
        const Result c = denoise(false, rate, clean);
        // The network judges a synthetic voice less surely than a real one: what the band above
        // 8 kHz keeps is measured against what the network keeps just below it.
        double lostAbove = 0.0, lostBelow = 0.0;
        for (size_t burst : {rate * 2, rate * 5 / 2}) {
            const size_t from = burst + rate / 50, length = rate * 3 / 10;
            lostAbove += 0.5 * down(clean, c, from, length);
            lostBelow += 0.5 * db(bandEnergy(clean, from, length, rate, 6500.0, 7800.0) /
                                  bandEnergy(c.y, from + c.latency, length, rate, 6500.0, 7800.0));
        }
        EXPECT_LT(lostAbove, lostBelow + 2.0) << rate << " Hz: the clean voice lost " << lostAbove
                                              << " dB above 8 kHz, " << lostBelow << " dB just below";
    }
}

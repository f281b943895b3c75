// SPDX-License-Identifier: BSD-3-Clause
// Host-side test signals at any rate and channel count: real speech and noise from the
// shared data folder (16 kHz files, brought to the host rate by linear interpolation,
// which is plenty for load tests), a tone, white noise and silence.
#ifndef AUDIODENOISE_BENCH_HOST_SIGNALS_H
#define AUDIODENOISE_BENCH_HOST_SIGNALS_H

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace hostsig {

// Mono float samples of a sound file, or empty when it cannot be read.
inline std::vector<float> readMono(const std::string& path, int& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    std::vector<float> mono(static_cast<size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) mono[static_cast<size_t>(i)] = frames[static_cast<size_t>(i) * info.channels];
    rate = info.samplerate;
    return mono;
}

inline std::vector<float> toRate(const std::vector<float>& x, int from, int to) {
    if (from == to || x.empty()) return x;
    const size_t n = static_cast<size_t>(static_cast<double>(x.size()) * to / from);
    std::vector<float> y(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * from / to;
        const size_t k = static_cast<size_t>(t);
        const double a = t - static_cast<double>(k);
        const float x0 = x[std::min(k, x.size() - 1)];
        const float x1 = x[std::min(k + 1, x.size() - 1)];
        y[i] = static_cast<float>((1.0 - a) * x0 + a * x1);
    }
    return y;
}

// Interleaved 16-bit PCM with the same signal on every channel, scaled so that the peak
// sits at peakDbfs.
inline std::vector<int16_t> toPcm(const std::vector<float>& x, int channels, double peakDbfs) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    const double gain = peak > 0.0f ? 32767.0 * std::pow(10.0, peakDbfs / 20.0) / peak : 0.0;
    std::vector<int16_t> y(x.size() * static_cast<size_t>(channels));
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = std::max(-32768.0, std::min(32767.0, std::round(x[i] * gain)));
        for (int c = 0; c < channels; ++c)
            y[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(v);
    }
    return y;
}

inline std::vector<float> tone(double hz, int rate, double seconds) {
    std::vector<float> x(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    return x;
}

inline std::vector<float> whiteNoise(int rate, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(rate * seconds));
    for (float& v : x) v = dist(rng);
    return x;
}

// Speech files one after another, at the host rate.
inline std::vector<float> speech(const std::string& dataDir, const std::vector<std::string>& files, int hostRate) {
    std::vector<float> all;
    for (const std::string& name : files) {
        int rate = 0;
        const std::vector<float> x = readMono(dataDir + "/speech/" + name, rate);
        const std::vector<float> y = toRate(x, rate, hostRate);
        all.insert(all.end(), y.begin(), y.end());
    }
    return all;
}

inline const std::vector<std::string>& speechFiles() {
    static const std::vector<std::string> files = {"libri_198-209-0000.flac", "libri_3436-172162-0000.flac",
                                                   "libri_5703-47212-0000.flac"};
    return files;
}

}  // namespace hostsig

#endif

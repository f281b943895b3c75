// SPDX-License-Identifier: BSD-3-Clause
// One fixed stream for cross-build comparisons: half a second of 44.1 kHz stereo,
// generated with integer arithmetic only, so every build and platform feeds the library
// the same samples. The committed reference holds channel 0 of the denoised stream as
// the native build produces it (test_golden_stream writes it anew when asked).
#ifndef AUDIODENOISE_TESTS_GOLDEN_STREAM_H
#define AUDIODENOISE_TESTS_GOLDEN_STREAM_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace golden {

constexpr int32_t kRate = 44100;
constexpr int32_t kChannels = 2;
constexpr int32_t kBlockFrames = kRate / 100;
constexpr int32_t kBlocks = 50;
constexpr int32_t kBlockSamples = kBlockFrames * kChannels;
// The denoised reference is within this many units of every build's output.
constexpr int kTolerance = 1;

// Triangle wave in [-amplitude, amplitude] with the given period, at sample n.
inline int32_t triangle(int64_t n, int32_t period, int32_t amplitude) {
    const int32_t phase = static_cast<int32_t>(n % period);
    const int32_t half = period / 2;
    const int32_t ramp = phase < half ? phase : period - phase;  // 0..half
    return (4 * amplitude * ramp) / period - amplitude;
}

// Interleaved input: channel 0 a voiced, slowly swelling harmonic tone in noise;
// channel 1 a different signal, which the library must ignore.
inline std::vector<int16_t> input() {
    std::vector<int16_t> x(static_cast<size_t>(kBlocks) * kBlockSamples);
    uint32_t seed = 0x2545F491u;
    auto noise = [&seed](int32_t amplitude) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int32_t>(seed >> 16) % (2 * amplitude + 1) - amplitude;
    };
    const int64_t frames = static_cast<int64_t>(kBlocks) * kBlockFrames;
    for (int64_t n = 0; n < frames; ++n) {
        const int32_t swell = triangle(n, 8820, 512) + 512;  // 0..1024, 0.2 s period
        const int32_t voice = (triangle(n, 210, 6000) + triangle(n, 70, 2000)) * swell / 1024;
        x[static_cast<size_t>(2 * n)] = static_cast<int16_t>(voice + noise(2500));
        x[static_cast<size_t>(2 * n + 1)] = static_cast<int16_t>(triangle(n, 37, 9000) + noise(300));
    }
    return x;
}

inline std::vector<int16_t> channel0(const std::vector<int16_t>& interleaved) {
    std::vector<int16_t> c(interleaved.size() / kChannels);
    for (size_t i = 0; i < c.size(); ++i) c[i] = interleaved[i * kChannels];
    return c;
}

// Raw little-endian 16-bit samples.
inline bool read(const std::string& path, std::vector<int16_t>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    samples.clear();
    unsigned char pair[2];
    while (std::fread(pair, 1, 2, f) == 2) {
        samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(pair[0] | (pair[1] << 8))));
    }
    std::fclose(f);
    return true;
}

inline bool write(const std::string& path, const std::vector<int16_t>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = true;
    for (int16_t s : samples) {
        const uint16_t u = static_cast<uint16_t>(s);
        const unsigned char pair[2] = {static_cast<unsigned char>(u & 0xff), static_cast<unsigned char>(u >> 8)};
        ok = ok && std::fwrite(pair, 1, 2, f) == 2;
    }
    return std::fclose(f) == 0 && ok;
}

struct Difference {
    int largest = 0;   // largest absolute difference
    size_t where = 0;  // first sample with that difference
    size_t count = 0;  // samples that differ at all
};

inline Difference compare(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    Difference d;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int diff = std::abs(int(a[i]) - int(b[i]));
        if (diff != 0) ++d.count;
        if (diff > d.largest) {
            d.largest = diff;
            d.where = i;
        }
    }
    return d;
}

}  // namespace golden

#endif

// SPDX-License-Identifier: BSD-3-Clause
// What the fuzz drivers share: a reader that turns the fuzz input into call arguments
// (preferring the values a host gets wrong), the block rule the public header promises,
// and a log callback that reads every message it gets.
#ifndef AUDIODENOISE_FUZZ_INPUT_H
#define AUDIODENOISE_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "audio_denoise.h"

namespace fuzzin {

// Bytes past the end read as zero, so every input decodes to some call.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }
    const uint8_t* rest() const { return data_ + pos_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
        return v;
    }
    uint64_t u64() { return static_cast<uint64_t>(u32()) | (static_cast<uint64_t>(u32()) << 32); }
    int32_t i32() {
        const uint32_t v = u32();
        int32_t out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    }
    int64_t i64() {
        const uint64_t v = u64();
        int64_t out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    }
    float f32() {
        const uint32_t v = u32();
        float out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

template <typename T, size_t N>
T pick(Reader& in, const T (&table)[N]) {
    return table[in.u8() % N];
}

// Rates a host may pass: the usual ones, the odd ones the converter must take, and
// nonsense. One selector in eight takes an arbitrary 32-bit value instead.
inline int32_t sampleRate(Reader& in) {
    static const int32_t kRates[] = {16000,
                                     8000,
                                     11025,
                                     22050,
                                     32000,
                                     44100,
                                     48000,
                                     96000,
                                     192000,
                                     768000,
                                     768100,
                                     384000,
                                     100,
                                     200,
                                     0,
                                     -1,
                                     -16000,
                                     1,
                                     16001,
                                     44099,
                                     std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()};
    if ((in.u8() & 7) == 0) return in.i32();
    return pick(in, kRates);
}

inline int32_t channelCount(Reader& in) {
    static const int32_t kChannels[] = {1,
                                        2,
                                        1,
                                        2,
                                        0,
                                        -1,
                                        3,
                                        4,
                                        5,
                                        6,
                                        7,
                                        8,
                                        -2,
                                        64,
                                        std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max()};
    return pick(in, kChannels);
}

inline int32_t bitsPerSample(Reader& in) {
    static const int32_t kBits[] = {16, 16, 16, 8, 24, 32, 0, -16, 15, 17};
    if ((in.u8() & 15) == 0) return in.i32();
    return pick(in, kBits);
}

// The largest block the drivers back with a real buffer: enough for several seconds
// of stereo at high rates, small enough to keep executions fast.
constexpr int64_t kMaxSamples = int64_t{1} << 19;

// A sample count for (rate, channels): whole 10 ms blocks, one sample off, zero,
// negative, odd, arbitrary, or huge.
inline int64_t sampleCount(Reader& in, int32_t rate, int32_t channels) {
    const int64_t perBlock = (rate > 0 && channels > 0) ? static_cast<int64_t>(rate / 100) * channels : 160;
    const int64_t blocks = 1 + in.u8() % 4;
    switch (in.u8() % 10) {
    case 0:
    case 1:
    case 2: return perBlock * blocks;
    case 3: return perBlock * blocks + 1;
    case 4: return perBlock * blocks - 1;
    case 5: return 0;
    case 6: return -static_cast<int64_t>(in.u32());
    case 7: return static_cast<int64_t>(in.u32() % 4096) | 1;
    case 8: return static_cast<int64_t>(in.u32() % (kMaxSamples + 1));
    default: return in.i64();
    }
}

// Longest audio one call may carry in the drivers (10 ms blocks): at a low rate even a
// small buffer holds hours, which costs its hours of processing and nothing else.
constexpr int64_t kMaxBlocksPerCall = 400;

inline bool blockIsProcessable(int32_t rate, int32_t channels, int32_t bits, int64_t samples);

// A processable length cut to at most kMaxBlocksPerCall blocks; anything else unchanged.
inline int64_t boundDuration(int32_t rate, int32_t channels, int32_t bits, int64_t samples) {
    if (!blockIsProcessable(rate, channels, bits, samples)) return samples;
    const int64_t perBlock = static_cast<int64_t>(rate / 100) * channels;
    const int64_t blocks = samples / perBlock;
    return blocks <= kMaxBlocksPerCall ? samples : perBlock * (1 + blocks % kMaxBlocksPerCall);
}

// The rule of the public header: 16-bit samples, one or two channels, a rate that is a
// whole number of samples per 10 ms (at most 768 kHz), and whole 10 ms blocks.
inline bool blockIsProcessable(int32_t rate, int32_t channels, int32_t bits, int64_t samples) {
    if (bits != 16 || channels < 1 || channels > 2) return false;
    if (rate <= 0 || rate > 768000 || rate % 100 != 0) return false;
    if (samples <= 0 || samples % channels != 0) return false;
    return (samples / channels) % (rate / 100) == 0;
}

// The model the drivers load: AUDIODENOISE_FUZZ_MODEL from the environment (a trained
// model, for runs by hand), else the one the build names.
inline const char* modelPath(const char* built) {
    static const char* const chosen = [built] {
        const char* env = std::getenv("AUDIODENOISE_FUZZ_MODEL");
        return env != nullptr && env[0] != '\0' ? env : built;
    }();
    return chosen;
}

// Reads the whole message, so that an unterminated or overlong one shows up.
inline void AUDIO_DENOISE_CALL readMessage(const char* message) {
    if (message == nullptr || std::strlen(message) > 4096) std::abort();
}

}  // namespace fuzzin

#endif

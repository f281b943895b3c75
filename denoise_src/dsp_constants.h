// SPDX-License-Identifier: BSD-3-Clause
// Sizes of the 16 kHz signal path, derived from one another.
#ifndef AUDIODENOISE_DSP_CONSTANTS_H
#define AUDIODENOISE_DSP_CONSTANTS_H

#include <cstdint>

namespace dsp {

constexpr int32_t kSampleRate = 16000;
constexpr int32_t kFftSize = 1024;
constexpr int32_t kWindowLength = 640;
constexpr int32_t kHopSize = 160;                         // 10 ms at 16 kHz
constexpr int32_t kBinCount = kFftSize / 2 + 1;           // 513
constexpr int32_t kFrameHops = kWindowLength / kHopSize;  // 4
constexpr int32_t kBandCount = 48;
constexpr int32_t kFeatureFrames = 7;
constexpr int32_t kFeatureCount = kBandCount * kFeatureFrames;  // 336
constexpr int32_t kSpectrumFloats = 2 * kBinCount;              // 1026
constexpr int32_t kDelaySamples = (kFrameHops - 1) * kHopSize;  // 480, the fixed latency

}  // namespace dsp

#endif

// SPDX-License-Identifier: BSD-3-Clause
// Layout of the feature files featgen writes and training/features.py reads.
//
//   header      64 bytes (FeatureHeader)
//   clip info   clipCount x ClipInfo
//   energies    float32 [clip][frame][48]  noisy band energies, the network's input
//   gains       int16   [clip][frame][48]  ideal gain x 32767; -1 where the band is empty
//   vad         uint8   [clip][frame]      1 where the clean speech is within 30 dB of its peak frame
//   version 2 only (header.binCount = K > 0), the newest frame's bins 0 .. K - 1:
//   noisy bins  float16 [clip][frame][K]   log10(bin power + 1e-10) of the noisy mix
//   clean bins  float16 [clip][frame][K]   the same of the clean speech
//   version 3 only (header.waveSamples = N > 0, 160 per frame), after the bins (K may be 0):
//   noisy wave  int16   [clip][N]          the samples the noisy features were taken from
//   clean wave  int16   [clip][N]          the clean speech, same scale, rounded
//
// All little-endian, sections back to back.
#ifndef FEATGEN_FEATURE_FILE_H
#define FEATGEN_FEATURE_FILE_H

#include <cstdint>

namespace featgen {

constexpr char kFeatureMagic[8] = {'A', 'D', 'F', 'E', 'A', 'T', '0', '1'};
constexpr int16_t kMaskedGain = -1;
constexpr float kGainScale = 32767.0f;
// Bands whose noisy energy is below this hold nothing the network could act on.
constexpr float kEmptyBandEnergy = 1e-10f;

struct FeatureHeader {
    char magic[8];
    int32_t version;
    int32_t bands;
    int32_t framesPerClip;
    int32_t clipCount;
    uint64_t seed;
    int32_t split;        // 0 training, 1 validation
    int32_t binCount;     // version 2 and 3: bins per frame in the bin sections
    int32_t waveSamples;  // version 3: samples per clip in the wave sections
    int32_t reserved[5];
};
static_assert(sizeof(FeatureHeader) == 64, "header layout");

struct ClipInfo {
    uint32_t flags;  // ClipFlags
    float snrDb;
    float speechDbfs;
    float noiseDbfs;
};
static_assert(sizeof(ClipInfo) == 16, "clip info layout");

}  // namespace featgen

#endif

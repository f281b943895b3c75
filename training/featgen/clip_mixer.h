// SPDX-License-Identifier: BSD-3-Clause
// Builds one training clip from the corpora: a speech track (one speaker, with pauses),
// a noise track (real, synthetic, babble or a mix) and their sum as the host would
// deliver it to the engine (16-bit, optionally through an 8 kHz path).
#ifndef FEATGEN_CLIP_MIXER_H
#define FEATGEN_CLIP_MIXER_H

#include <cstdint>
#include <string>
#include <vector>

#include "corpus.h"
#include "rng.h"
#include "room.h"
#include "synth_noise.h"

namespace featgen {

enum ClipFlags : uint32_t {
    kHasSpeech = 1u << 0,
    kHasNoise = 1u << 1,
    kNarrowband = 1u << 2,  // went through 16k -> 8k -> 16k
    kTelephone = 1u << 3,   // 300-3400 Hz channel on the 8 kHz path
    kRealNoise = 1u << 4,
    kSynthNoise = 1u << 5,
    kBabble = 1u << 6,
    kModulated = 1u << 7,   // slow level modulation of the noise
    kLateNoise = 1u << 8,   // noise starts mid-clip
    kVaried = 1u << 9,      // real noise sped up or slowed down, reversed, doubled or gated
    kReverb = 1u << 10,     // speech in a synthetic room: clean keeps the early part, reverb the rest
    kImpulsive = 1u << 11,  // a train of impacts (knocks, thumps, clicks) in the noise
};

struct MixRecipe {
    double seconds = 5.0;
    double noiseOnly = 0.10;
    double speechOnly = 0.08;
    // Shares of the noise kinds; the rest of 1 is real noise alone.
    double synthOnly = 0.22;
    double realPlusSynth = 0.12;
    double babble = 0.10;
    double snrLoDb = -5.0, snrHiDb = 20.0;
    double babbleSnrLoDb = 0.0;
    double speechLoDbfs = -40.0, speechHiDbfs = -10.0;
    double noiseOnlyLoDbfs = -55.0, noiseOnlyHiDbfs = -10.0;
    double maxGapSeconds = 1.2;
    double highPass = 0.30;
    double modulation = 0.20;
    double lateNoise = 0.10;
    double narrowband = 0.50;
    double telephone = 0.40;  // share of the narrowband clips
    // Share of the real-noise draws that are varied (a new speed, time reversal, a second
    // recording on top, on/off gating), so that a few dozen recordings stand for more
    // noises. 0 keeps the draws of the earlier feature sets.
    double noiseVariety = 0.0;
    // Share of the speech clips played in a synthetic room (reverberation time and
    // direct-to-reverberant ratio drawn from these ranges). The training target is the
    // direct sound with the reflections of its first 50 ms; the later tail is carried
    // beside the noise. 0 keeps the draws of the earlier feature sets.
    double reverb = 0.0;
    double rt60LoSeconds = 0.2, rt60HiSeconds = 0.8;
    double drrLoDb = -6.0, drrHiDb = 8.0;
    // Share of the noisy clips whose noise gets a train of impacts on top (at -12 to +6 dB
    // against it); in a fifth of them the impacts stand alone over a quiet bed. 0 keeps
    // the draws of the earlier feature sets.
    double impulsive = 0.0;
    // Share of the impact sources that are crunches (rough broad-band bursts). 0 keeps the
    // draws of the sets written before crunches existed.
    double crunch = 0.0;
    // Share of the impact trains cut from a noise recording instead of made from scratch:
    // bursts of its texture under an impact's envelope. 0 keeps the earlier draws.
    double cutImpacts = 0.0;
};

struct Clip {
    std::vector<int16_t> noisy;  // what the engine reads, 16 kHz
    std::vector<float> clean;    // the speech part of noisy, same scale (value/32768 = +-1)
    std::vector<float> noise;    // the noise part of noisy
    std::vector<float> reverb;   // the late reverberation of the speech (zeros when dry)
    uint32_t flags = 0;
    float snrDb = 0;  // speech active level over noise level, as mixed
    float speechDbfs = -200;
    float noiseDbfs = -200;
    std::string noiseKind;
};

// 8 kHz 16-bit PCM brought to 16 kHz as the fixed interfaces' input converter does it
// (quality 4, one 10 ms block per call). The streaming API's runs at quality 6, which the
// network takes as well; this stays at 4 so that new sets match the old ones.
std::vector<int16_t> upsampleLikeEngine(const std::vector<int16_t>& pcm8k);

class ClipMixer {
public:
    ClipMixer(const Corpus& speech, const Corpus& noise, const MixRecipe& recipe);

    Clip make(Rng& rng);

private:
    std::vector<float> speechTrack(Rng& rng, size_t speaker, size_t n, double maxGap, bool randomStart);
    std::vector<float> realNoise(Rng& rng, size_t n, std::string& kind, uint32_t& flags);
    std::vector<float> recording(Rng& rng, size_t n, std::string& kind);
    std::vector<float> babble(Rng& rng, size_t n, size_t excludeSpeaker);
    std::vector<float> cutImpacts(Rng& rng, size_t n, std::string& kind);
    void colour(Rng& rng, std::vector<float>& x, double maxGainDb);

    const Corpus& speech_;
    const Corpus& noise_;
    MixRecipe recipe_;
    NoiseSynth synth_;
};

}  // namespace featgen

#endif

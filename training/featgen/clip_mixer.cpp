// SPDX-License-Identifier: BSD-3-Clause
#include "clip_mixer.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>

#include "filters.h"

namespace featgen {
namespace {

constexpr int kRate = 16000;
constexpr int kNarrowRate = 8000;
constexpr int kResamplerQuality = 4;  // the engine's converters
// At 16 kHz this is 20 ms. It also sets the shortest recording that the looping in recording() can
// work with.
constexpr size_t kCrossfade = 320;

// Mean square of x from index from to its end, or 0 when nothing lies there, so callers can test
// the result before dividing by it. Summing in double keeps the small terms of long clips.
double powerOf(const std::vector<float>& x, size_t from = 0) {
    double acc = 0;
    for (size_t i = from; i < x.size(); ++i) acc += static_cast<double>(x[i]) * x[i];
    return x.size() > from ? acc / static_cast<double>(x.size() - from) : 0.0;
}

// g is an amplitude factor; a power ratio needs its square root taken first.
void scale(std::vector<float>& x, double g) {
    const float gf = static_cast<float>(g);
    for (float& v : x) v *= gf;
}

// Gives a power ratio, hence the sqrt at the places that need a gain: 6 dB is 3.98 in power and a
// factor of 2.0 on the samples.
double dbToPower(double db) { return std::pow(10.0, db / 10.0); }

// Converts in 10 ms blocks, as the engine's converters are driven, so that the states
// see the same calls they see in the engine.
template <typename Sample, typename Process>
std::vector<Sample> resample(const std::vector<Sample>& in, int inRate, int outRate, Process process) {
    int err = 0;
    // One state serves the whole signal, so the filter history carries over from block to block
    // and the joins leave no clicks.
    SpeexResamplerState* st = speex_resampler_init(1, static_cast<spx_uint32_t>(inRate),
                                                   static_cast<spx_uint32_t>(outRate), kResamplerQuality, &err);
    const size_t inBlock = static_cast<size_t>(inRate / 100);
    const size_t outBlock = static_cast<size_t>(outRate / 100);
    // A trailing partial block is dropped: 1650 samples at 16 kHz give 10 blocks, hence 800
    // samples at 8 kHz. Clips from make() are whole blocks long and lose nothing.
    const size_t blocks = in.size() / inBlock;
    std::vector<Sample> out(blocks * outBlock, Sample{});
    for (size_t b = 0; b < blocks; ++b) {
        // The resampler overwrites both lengths with what it consumed and produced, so they are
        // set afresh for each block.
        spx_uint32_t inLen = static_cast<spx_uint32_t>(inBlock);
        spx_uint32_t outLen = static_cast<spx_uint32_t>(outBlock);
        process(st, in.data() + b * inBlock, &inLen, out.data() + b * outBlock, &outLen);
    }
    speex_resampler_destroy(st);
    return out;
}

std::vector<float> resampleFloat(const std::vector<float>& in, int inRate, int outRate) {
    return resample(in, inRate, outRate,
                    [](SpeexResamplerState* st, const float* i, spx_uint32_t* il, float* o, spx_uint32_t* ol) {
                        speex_resampler_process_float(st, 0, i, il, o, ol);
                    });
}

std::vector<int16_t> resampleInt(const std::vector<int16_t>& in, int inRate, int outRate) {
    return resample(in, inRate, outRate,
                    [](SpeexResamplerState* st, const int16_t* i, spx_uint32_t* il, int16_t* o, spx_uint32_t* ol) {
                        speex_resampler_process_int(st, 0, i, il, o, ol);
                    });
}

// Sums the three parts in double and rounds once, so noisy carries a single rounding error rather
// than three. b and c must be at least as long as a. The clamp comes before the cast because a sum
// of +1.0 becomes 32768, which int16_t cannot hold.
std::vector<int16_t> quantise(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& c) {
    std::vector<int16_t> q(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const double v = std::nearbyint((static_cast<double>(a[i]) + b[i] + c[i]) * 32768.0);
        q[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return q;
}

// Keeps the sum of the parts below full scale, scaling all alike.
void limitPeak(std::vector<float>& a, std::vector<float>& b, std::vector<float>& c, double ceiling, Clip& clip) {
    float peak = 0;
    // The peak is that of the sum, since that is what gets quantised; parts may partly cancel or
    // reinforce each other.
    for (size_t i = 0; i < a.size(); ++i) peak = std::max(peak, std::fabs(a[i] + b[i] + c[i]));
    if (peak <= ceiling) return;
    // With a peak of 1.6 and a ceiling of 0.8, g is 0.5 and both recorded levels drop by 6.02 dB.
    // snrDb needs no change because speech and noise move together.
    const double g = ceiling / peak;
    scale(a, g);
    scale(b, g);
    scale(c, g);
    const double db = 20.0 * std::log10(g);
    clip.speechDbfs += static_cast<float>(db);
    clip.noiseDbfs += static_cast<float>(db);
}

}  // namespace

std::vector<int16_t> upsampleLikeEngine(const std::vector<int16_t>& pcm8k) {
    return resampleInt(pcm8k, kNarrowRate, kRate);
}

// The corpora are held by reference and must outlive the mixer; the recipe is copied.
ClipMixer::ClipMixer(const Corpus& speech, const Corpus& noise, const MixRecipe& recipe)
    : speech_(speech), noise_(noise), recipe_(recipe) {}

// Lays randomly picked files of one speaker end to end over n zeroed samples, with silent gaps of
// up to maxGap seconds. speaker must be a valid index into groups, and its group must not be
// empty.
std::vector<float> ClipMixer::speechTrack(Rng& rng, size_t speaker, size_t n, double maxGap, bool randomStart) {
    const std::vector<size_t>& files = speech_.groups[speaker];
    std::vector<float> out(n, 0.0f);
    size_t pos = randomStart ? static_cast<size_t>(rng.uniform(0, maxGap) * kRate) : 0;
    bool first = true;
    while (pos < n) {
        const std::vector<float>& x = speech_.files[files[rng.index(files.size())]].samples;
        // Now and then the clip opens in the middle of a sentence.
        size_t from = first && rng.chance(0.3) ? rng.index(x.size() / 2) : 0;
        // The last file is cut where the clip ends. The gap added below may carry pos past n,
        // which simply ends the loop.
        const size_t take = std::min(x.size() - from, n - pos);
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(from + take),
                  out.begin() + static_cast<std::ptrdiff_t>(pos));
        pos += take + static_cast<size_t>(rng.uniform(0, maxGap) * kRate);
        first = false;
    }
    return out;
}

// Returns n samples of one randomly chosen recording, joined to itself at random places until long
// enough, then normalised. kind is overwritten with the label, so callers append their own marks
// afterwards.
std::vector<float> ClipMixer::recording(Rng& rng, size_t n, std::string& kind) {
    const Recording& r = noise_.files[rng.index(noise_.files.size())];
    kind = r.label;
    const std::vector<float>& x = r.samples;
    std::vector<float> out;
    out.reserve(n + x.size());
    // The recording must be longer than kCrossfade, or the unsigned difference wraps. The start
    // leaves enough samples for the first crossfade to overlap.
    size_t cursor = rng.index(x.size() - kCrossfade);
    while (out.size() < n) {
        // Jump to a new random place of the recording when it runs out, with an
        // equal-power crossfade (the two stretches are uncorrelated).
        const size_t fade = out.empty() ? 0 : kCrossfade;
        // The overlap reuses the last 320 samples already written; the first stretch has nothing
        // to blend with and gets no fade.
        const size_t base = out.size() - fade;
        for (size_t i = 0; i < fade; ++i) {
            // The weights are a sine and the matching cosine, whose squares add up to 1. Halfway
            // through both are about 0.707, which keeps the power of uncorrelated stretches level
            // where linear weights would dip by 3 dB.
            const double w = std::sin(0.5 * M_PI * (static_cast<double>(i) + 0.5) / kCrossfade);
            out[base + i] = static_cast<float>(out[base + i] * std::sqrt(1 - w * w) + x[cursor + i] * w);
        }
        // The first fade samples of the new stretch are already blended in, so appending starts
        // after them.
        out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(cursor + fade), x.end());
        // Starting in the first half leaves at least half the recording to append, so a pass does
        // not add just a sliver.
        cursor = rng.index(x.size() / 2);
    }
    out.resize(n);
    normaliseRms(out);
    return out;
}

std::vector<float> ClipMixer::cutImpacts(Rng& rng, size_t n, std::string& kind) {
    // Bursts cut from one recording at random places, each swelling within a few ms and dying
    // away: the texture of real steps, rustle and clatter rather than a synthetic one.
    const Recording& r = noise_.files[rng.index(noise_.files.size())];
    kind = r.label + "~cut";
    const std::vector<float>& x = r.samples;
    std::vector<double> acc(n, 0.0);
    // Between 0.4 and 6 impacts per second, so the period runs from 2.5 s down to about 0.17 s.
    const double period = 1.0 / rng.logUniform(0.4, 6.0);
    const bool regular = rng.chance(0.5);
    const double burstSeconds = rng.logUniform(0.02, 0.4);
    double t = rng.uniform(0, period);
    while (static_cast<size_t>(t * kRate) < n) {
        const size_t pos = static_cast<size_t>(t * kRate);
        const size_t len = std::min(n - pos, static_cast<size_t>(burstSeconds * rng.uniform(0.7, 1.4) * kRate) + 16);
        // The added 1 keeps rise above zero, as the envelope divides by it.
        const size_t rise = std::min(len, static_cast<size_t>(rng.logUniform(0.001, 0.01) * kRate) + 1);
        // Spreads the strengths evenly in dB: a draw of 1 gives 1.42, a draw of -1 gives 0.70,
        // about 3 dB either way.
        const double amp = std::exp(0.35 * rng.gaussian());
        // A recording no longer than the burst is passed over for this impact, but time still
        // moves on below.
        if (x.size() > len) {
            const size_t from = rng.index(x.size() - len);
            // Per-sample decay that reaches exp(-3), about 0.05, after len steps. The decay starts
            // once the rise is over, so the burst ends slightly above that.
            const double fall = std::exp(-3.0 / static_cast<double>(len));
            double env = 1.0;
            for (size_t i = 0; i < len; ++i) {
                const double shape = i < rise ? static_cast<double>(i) / static_cast<double>(rise) : (env *= fall);
                // Adding rather than assigning lets a long burst ring on under the next one.
                acc[pos + i] += amp * shape * x[from + i];
            }
        }
        t = nextImpactTime(rng, t, period, regular);
    }
    return synth_.overBed(rng, acc, -45, -20, 2.0);
}

// Draws a recording and, for the noiseVariety share, applies speed change, reversal, a second
// recording and gating in that order, noting them in kind. The result is normalised either way.
std::vector<float> ClipMixer::realNoise(Rng& rng, size_t n, std::string& kind, uint32_t& flags) {
    // The test for zero comes first so that chance() is not called and takes no number from rng;
    // that keeps the later draws of the clip unchanged when variety is off.
    if (!(recipe_.noiseVariety > 0 && rng.chance(recipe_.noiseVariety))) return recording(rng, n, kind);
    flags |= kVaried;
    std::vector<float> out;
    if (rng.chance(0.6)) {
        // Played at another speed: read as if recorded at inRate and converted to 16 kHz,
        // which moves its spectrum and stretches its rhythm alike.
        const int inRate = 100 * static_cast<int>(std::lround(rng.logUniform(0.7, 1.4) * kRate / 100));
        // Input needed for n output samples, plus a crossfade length and one block to cover the
        // partial block resample() drops. For n = 80000 and inRate = 12000 this is 60240 + 120 =
        // 60360, or 503 blocks, giving 80480 samples that are then cut to n.
        const size_t need = (n + kCrossfade) * static_cast<size_t>(inRate) / kRate + static_cast<size_t>(inRate / 100);
        out = resampleFloat(recording(rng, need, kind), inRate, kRate);
        out.resize(n, 0.0f);
        kind += "@" + std::to_string(inRate);
    } else {
        out = recording(rng, n, kind);
    }
    if (rng.chance(0.3)) {
        std::reverse(out.begin(), out.end());
        kind += "~rev";
    }
    if (rng.chance(0.3)) {
        std::string second;
        std::vector<float> extra = recording(rng, n, second);
        const double g = std::sqrt(dbToPower(rng.uniform(-10, 3)));
        for (size_t i = 0; i < n; ++i) out[i] += static_cast<float>(g * extra[i]);
        kind += "+" + second;
    }
    if (rng.chance(0.25)) {
        // On/off gating with 10 ms ramps: intermittent noise that starts and stops.
        std::vector<float> gate(n, 0.0f);
        size_t pos = static_cast<size_t>(rng.uniform(0, 0.5) * kRate);
        while (pos < n) {
            const size_t on = static_cast<size_t>(rng.uniform(0.05, 0.6) * kRate);
            for (size_t i = 0; i < on && pos + i < n; ++i) {
                // Rises over the first 160 samples and falls over the last 160: i = 80 gives 0.5.
                // The shortest burst is 800 samples, so full level is reached between the ramps.
                const double ramp =
                    std::min(1.0, std::min(static_cast<double>(i), static_cast<double>(on - i)) / 160.0);
                gate[pos + i] = static_cast<float>(ramp);
            }
            pos += on + static_cast<size_t>(rng.uniform(0.1, 1.0) * kRate);
        }
        for (size_t i = 0; i < n; ++i) out[i] *= gate[i];
        kind += "~gated";
    }
    // Mixing and gating changed the level, and make() sets the gains of added sounds relative to
    // this one.
    normaliseRms(out);
    return out;
}

// Sums several speech tracks, each brought to within 4 dB of a common active level, then
// normalises the sum. Active power is used so that a talker with long pauses is not boosted for
// them.
std::vector<float> ClipMixer::babble(Rng& rng, size_t n, size_t excludeSpeaker) {
    const size_t talkers = 4 + rng.index(7);
    std::vector<float> sum(n, 0.0f);
    for (size_t t = 0; t < talkers; ++t) {
        size_t spk = rng.index(speech_.groups.size());
        // Moves on to the next speaker, wrapping at the end: with 5 groups, 4 becomes 0. A corpus
        // of one speaker has no other choice.
        if (spk == excludeSpeaker && speech_.groups.size() > 1) spk = (spk + 1) % speech_.groups.size();
        std::vector<float> track = speechTrack(rng, spk, n, 0.3, true);
        const double p = activePower(track.data(), track.size());
        // A silent track would mean dividing by zero.
        if (p <= 0) continue;
        const double g = std::sqrt(dbToPower(rng.uniform(-4, 4)) / p);
        for (size_t i = 0; i < n; ++i) sum[i] += static_cast<float>(g * track[i]);
    }
    normaliseRms(sum);
    return sum;
}

// Random equalisation with up to three peaks and, half the time, a pair of shelves. maxGainDb
// bounds the peaks; the shelves have their own fixed ranges.
void ClipMixer::colour(Rng& rng, std::vector<float>& x, double maxGainDb) {
    const int peaks = static_cast<int>(rng.index(4));
    for (int p = 0; p < peaks; ++p) {
        Biquad(Biquad::Kind::Peak, rng.logUniform(80, 7000), rng.uniform(0.5, 3), rng.uniform(-maxGainDb, maxGainDb),
               kRate)
            .process(x);
    }
    if (rng.chance(0.5)) {
        Biquad(Biquad::Kind::LowShelf, rng.logUniform(100, 500), 0.707, rng.uniform(-6, 6), kRate).process(x);
        Biquad(Biquad::Kind::HighShelf, rng.logUniform(2000, 6000), 0.707, rng.uniform(-8, 6), kRate).process(x);
    }
}

// Makes the speech and its late tail, then noise set against the speech level, then sends the
// parts through the wideband or narrowband path. The steps share one rng, so adding, removing or
// moving a draw changes what follows it.
Clip ClipMixer::make(Rng& rng) {
    const MixRecipe& m = recipe_;
    // Rounded down to whole 10 ms blocks of 160 samples, as the resampling needs: 5.0 s gives
    // 80000, 2.345 s gives 37440.
    const size_t n = static_cast<size_t>(m.seconds * 100) * (kRate / 100);
    Clip clip;

    // One draw splits three ways. With the defaults, below 0.10 is noise alone, from there to 0.18
    // speech alone, and the rest has both.
    const double kindDraw = rng.uniform();
    const bool hasSpeech = kindDraw >= m.noiseOnly;
    const bool hasNoise = !(kindDraw >= m.noiseOnly && kindDraw < m.noiseOnly + m.speechOnly);

    // One past the last speaker, so babble() excludes nobody when the clip has no speech.
    size_t speaker = speech_.groups.size();
    std::vector<float> clean(n, 0.0f);
    std::vector<float> late(n, 0.0f);
    if (hasSpeech) {
        clip.flags |= kHasSpeech;
        speaker = rng.index(speech_.groups.size());
        clean = speechTrack(rng, speaker, n, m.maxGapSeconds, true);
        colour(rng, clean, 10.0);
        if (rng.chance(m.highPass)) {
            Biquad hp(Biquad::Kind::HighPass, rng.uniform(60, 300), 0.707, 0, kRate);
            hp.process(clean);
            if (rng.chance(0.5)) hp.process(clean);
        }
        if (m.reverb > 0 && rng.chance(m.reverb)) {
            clip.flags |= kReverb;
            RoomShape shape;
            shape.rt60 = rng.uniform(m.rt60LoSeconds, m.rt60HiSeconds);
            shape.drrDb = rng.uniform(m.drrLoDb, m.drrHiDb);
            const RoomResponse room = makeRoomResponse(rng, shape);
            std::vector<float> early(n, 0.0f);
            // Both convolutions read the dry track, so clean may be replaced only after the second
            // one.
            addConvolved(clean, room.early, early);
            addConvolved(clean, room.late, late);
            clean = std::move(early);
        }
        // The level and the SNR are those of the target, the direct sound and early part.
        const double p = activePower(clean.data(), clean.size());
        const double target = rng.uniform(m.speechLoDbfs, m.speechHiDbfs);
        if (p > 0) {
            // The tail gets the same gain as the target, which preserves the drawn
            // direct-to-reverberant ratio. For -20 dBFS and p = 0.04 the gain is sqrt(0.01 / 0.04)
            // = 0.5.
            const double g = std::sqrt(dbToPower(target) / p);
            scale(clean, g);
            scale(late, g);
        }
        clip.speechDbfs = static_cast<float>(target);
    }

    std::vector<float> noise(n, 0.0f);
    if (hasNoise) {
        clip.flags |= kHasNoise;
        // Compared with running sums of the shares: by default below 0.22 is synthetic, to 0.34
        // real plus synthetic, to 0.44 babble, and above that real alone.
        const double u = rng.uniform();
        std::string kind;
        bool isBabble = false;
        if (u < m.synthOnly) {
            noise = synth_.random(rng, n, kind);
            clip.flags |= kSynthNoise;
        } else if (u < m.synthOnly + m.realPlusSynth) {
            noise = realNoise(rng, n, kind, clip.flags);
            std::string synthKind;
            std::vector<float> extra = synth_.random(rng, n, synthKind);
            const double g = std::sqrt(dbToPower(rng.uniform(-12, 6)));
            for (size_t i = 0; i < n; ++i) noise[i] += static_cast<float>(g * extra[i]);
            kind += "+" + synthKind;
            clip.flags |= kRealNoise | kSynthNoise;
        } else if (u < m.synthOnly + m.realPlusSynth + m.babble) {
            noise = babble(rng, n, speaker);
            kind = "babble";
            isBabble = true;
            clip.flags |= kBabble;
        } else {
            noise = realNoise(rng, n, kind, clip.flags);
            clip.flags |= kRealNoise;
        }
        if (recipe_.impulsive > 0 && rng.chance(recipe_.impulsive)) {
            clip.flags |= kImpulsive;
            std::string hitKind = "impacts";
            std::vector<float> hits = recipe_.cutImpacts > 0 && rng.chance(recipe_.cutImpacts)
                                          ? cutImpacts(rng, n, hitKind)
                                          : synth_.impacts(rng, n, recipe_.crunch);
            if (rng.chance(0.2)) {
                noise = std::move(hits);
                kind = hitKind;
            } else {
                const double g = std::sqrt(dbToPower(rng.uniform(-12, 6)));
                for (size_t i = 0; i < n; ++i) noise[i] += static_cast<float>(g * hits[i]);
                kind += "+" + hitKind;
            }
        }
        clip.noiseKind = kind;
        colour(rng, noise, 8.0);
        if (rng.chance(m.highPass * 0.5))
            Biquad(Biquad::Kind::HighPass, rng.uniform(40, 200), 0.707, 0, kRate).process(noise);

        if (rng.chance(m.modulation)) {
            clip.flags |= kModulated;
            const double f1 = rng.uniform(0.05, 1.0), f2 = rng.uniform(0.05, 0.5);
            const double d1 = rng.uniform(3, 12), d2 = rng.uniform(0, 6);
            const double p1 = rng.uniform(0, 2 * M_PI), p2 = rng.uniform(0, 2 * M_PI);
            for (size_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(i) / kRate;
                // Two slow sines added in dB. At the largest depths, 12 and 6, the level swings by
                // up to 9 dB either way, a factor of 2.82 or 0.35.
                const double db =
                    0.5 * d1 * std::sin(2 * M_PI * f1 * t + p1) + 0.5 * d2 * std::sin(2 * M_PI * f2 * t + p2);
                noise[i] *= static_cast<float>(std::pow(10.0, db / 20.0));
            }
        }
        size_t start = 0;
        if (rng.chance(m.lateNoise)) {
            clip.flags |= kLateNoise;
            start = static_cast<size_t>(rng.uniform(0.2, 0.8) * static_cast<double>(n));
            // A 50 ms fade-in, so the noise does not begin with a click.
            const size_t fade = 800;
            for (size_t i = 0; i < start; ++i) noise[i] = 0.0f;
            for (size_t i = 0; i < fade && start + i < n; ++i) noise[start + i] *= static_cast<float>(i) / fade;
        }

        // Measured after filtering, modulation and fading, so the target holds for the noise as
        // finally shaped. The silent lead-in is left out: with a start at half the clip, counting
        // it would halve the power and make the noise 3 dB too loud.
        const double p = powerOf(noise, start);
        double target;
        if (hasSpeech) {
            const double snr = rng.uniform(isBabble ? m.babbleSnrLoDb : m.snrLoDb, m.snrHiDb);
            clip.snrDb = static_cast<float>(snr);
            // Speech at -20 dBFS with an SNR of 5 dB puts the noise at -25 dBFS.
            target = clip.speechDbfs - snr;
        } else {
            target = rng.uniform(m.noiseOnlyLoDbfs, m.noiseOnlyHiDbfs);
            // Marks a clip without speech; +100 below marks one without noise.
            clip.snrDb = -100.0f;
        }
        if (p > 0) scale(noise, std::sqrt(dbToPower(target) / p));
        clip.noiseDbfs = static_cast<float>(target);
    } else {
        clip.snrDb = 100.0f;
    }

    if (rng.chance(m.narrowband)) {
        clip.flags |= kNarrowband;
        // The parts are converted separately because clean, noise and reverb are also outputs; the
        // conversion is linear, so they still add up to the mix.
        std::vector<float> clean8 = resampleFloat(clean, kRate, kNarrowRate);
        std::vector<float> noise8 = resampleFloat(noise, kRate, kNarrowRate);
        // A dry clip still needs zeros of full length, as limitPeak() and quantise() index the
        // three parts together.
        std::vector<float> late8 =
            clip.flags & kReverb ? resampleFloat(late, kRate, kNarrowRate) : std::vector<float>(noise8.size(), 0.0f);
        if (rng.chance(m.telephone)) {
            clip.flags |= kTelephone;
            Biquad hp(Biquad::Kind::HighPass, rng.uniform(200, 400), 0.707, 0, kNarrowRate);
            Biquad lp(Biquad::Kind::LowPass, rng.uniform(3000, 3600), 0.707, 0, kNarrowRate);
            for (std::vector<float>* x : {&clean8, &noise8, &late8}) {
                hp.process(*x);
                hp.process(*x);
                lp.process(*x);
            }
        }
        // Lower than the wideband ceiling: converting up to 16 kHz overshoots the 8 kHz peaks.
        limitPeak(clean8, noise8, late8, 0.8, clip);
        // The sum is rounded at 8 kHz and then converted as integers, while the parts go up in
        // float with the same quality and block size. They thus get the same filter delay and stay
        // aligned with noisy.
        clip.noisy = upsampleLikeEngine(quantise(clean8, noise8, late8));
        clip.clean = resampleFloat(clean8, kNarrowRate, kRate);
        clip.noise = resampleFloat(noise8, kNarrowRate, kRate);
        clip.reverb = clip.flags & kReverb ? resampleFloat(late8, kNarrowRate, kRate)
                                           : std::vector<float>(clip.noise.size(), 0.0f);
    } else {
        limitPeak(clean, noise, late, 0.99, clip);
        // Must come before the moves below, which empty the parts.
        clip.noisy = quantise(clean, noise, late);
        clip.clean = std::move(clean);
        clip.noise = std::move(noise);
        clip.reverb = std::move(late);
    }
    return clip;
}

}  // namespace featgen

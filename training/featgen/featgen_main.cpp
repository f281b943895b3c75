// SPDX-License-Identifier: BSD-3-Clause
// featgen: mixes training clips from the speech and noise lists and writes, per 10 ms
// frame, the engine's 48 noisy band energies and the ideal band gains.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clip_mixer.h"
#include "corpus.h"
#include "feature_file.h"
#include "frame_features.h"

using namespace featgen;

namespace {

// Settings of one run, filled in by parse(). An empty out is refused there, threads at 0 or below
// is replaced by the hardware's thread count, and bins at 0 or waves unset leaves the matching
// blocks of the output file empty.
struct Options {
    std::string data = AUDIODENOISE_DEFAULT_DATA;
    std::string lists = "training/cache/lists";
    std::string split = "train";
    std::string out;
    std::string dumpDir;
    size_t dumpCount = 0;
    size_t clips = 1000;
    uint64_t seed = 1;
    int threads = 0;
    double maxSpeechFloorDb = 0.0;
    size_t bins = 0;
    bool waves = false;
    MixRecipe recipe;
};

void usage() {
    std::fprintf(stderr,
                 "usage: featgen --out FILE [--split train|validation] [--clips N] [--seed S]\n"
                 "               [--data DIR] [--lists DIR] [--threads T] [--seconds S]\n"
                 "               [--narrowband P] [--max-speech-floor-db DB (default 0: keep all)]\n"
                 "               [--noise-variety P (share of varied real-noise draws, default 0)]\n"
                 "               [--reverb P (share of speech clips in a synthetic room, default 0)]\n"
                 "               [--impulsive P (share of noisy clips with impacts in the noise, default 0)]\n"
                 "               [--crunch P (share of the impact sources that are crunches, default 0)]\n"
                 "               [--cut-impacts P (share of the impact trains cut from recordings, default 0)]\n"
                 "               [--bins K (also write log bin powers of bins 0..K-1, noisy and clean)]\n"
                 "               [--waves (also write each clip's noisy and clean samples)]\n"
                 "               [--dump-wav DIR N]\n");
}

// Walks the arguments once and then checks the combined result, so the order of the options does
// not matter. Text that is no number reads as 0, which --clips and --seconds then refuse. On false
// the usage text has already been printed; a missing value ends the process inside the lambda
// instead.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current one and moves i onto it, so the loop does not read
        // a value as an option. Two calls in a row take two values, as --dump-wav does for DIR and
        // N.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "featgen: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--data")
            o.data = value("--data");
        else if (a == "--lists")
            o.lists = value("--lists");
        else if (a == "--split")
            o.split = value("--split");
        else if (a == "--out")
            o.out = value("--out");
        else if (a == "--clips")
            o.clips = std::strtoull(value("--clips"), nullptr, 10);
        else if (a == "--seed")
            o.seed = std::strtoull(value("--seed"), nullptr, 10);
        else if (a == "--threads")
            o.threads = std::atoi(value("--threads"));
        else if (a == "--seconds")
            o.recipe.seconds = std::atof(value("--seconds"));
        else if (a == "--narrowband")
            o.recipe.narrowband = std::atof(value("--narrowband"));
        else if (a == "--noise-variety")
            o.recipe.noiseVariety = std::atof(value("--noise-variety"));
        else if (a == "--reverb")
            o.recipe.reverb = std::atof(value("--reverb"));
        else if (a == "--impulsive")
            o.recipe.impulsive = std::atof(value("--impulsive"));
        else if (a == "--cut-impacts")
            o.recipe.cutImpacts = std::atof(value("--cut-impacts"));
        else if (a == "--crunch")
            o.recipe.crunch = std::atof(value("--crunch"));
        else if (a == "--bins")
            o.bins = std::strtoull(value("--bins"), nullptr, 10);
        else if (a == "--waves")
            o.waves = true;
        else if (a == "--max-speech-floor-db")
            o.maxSpeechFloorDb = std::atof(value("--max-speech-floor-db"));
        else if (a == "--dump-wav") {
            o.dumpDir = value("--dump-wav");
            o.dumpCount = std::strtoull(value("--dump-wav"), nullptr, 10);
        } else {
            usage();
            return false;
        }
    }
    // The shares are tested as !(x >= 0 && x <= 1) because this form also refuses NaN, which atof
    // can return and for which x < 0 || x > 1 would be false.
    if (o.out.empty() || (o.split != "train" && o.split != "validation") || o.clips == 0 || o.recipe.seconds < 1 ||
        o.bins > static_cast<size_t>(dsp::kBinCount) || !(o.recipe.reverb >= 0 && o.recipe.reverb <= 1) ||
        !(o.recipe.impulsive >= 0 && o.recipe.impulsive <= 1) || !(o.recipe.crunch >= 0 && o.recipe.crunch <= 1) ||
        !(o.recipe.cutImpacts >= 0 && o.recipe.cutImpacts <= 1)) {
        usage();
        return false;
    }
    // hardware_concurrency() may return 0 when the count is unknown; without the lower bound of 1
    // no worker would start and no clip would be written.
    if (o.threads <= 0) o.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return true;
}

// Writes the whole range at an explicit offset. pwrite leaves the file position alone, so the
// workers can share one descriptor without a lock as long as their ranges do not overlap. A short
// write carries on with the remaining bytes; an error or a write of 0 bytes gives false.
bool writeAt(int fd, const void* data, size_t bytes, uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t w = pwrite(fd, p, bytes, static_cast<off_t>(offset));
        if (w <= 0) return false;
        p += w;
        bytes -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

// IEEE half-precision bits of a float, rounded to nearest even (finite, normal-range inputs:
// log10 powers lie within about -10 .. 3).
uint16_t toHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const uint32_t sign = (x >> 16) & 0x8000u;
    // Moves the exponent from the float bias of 127 to the half bias of 15: 1.0f has 127 stored
    // and gets 15, which gives 0x3c00.
    const int32_t exponent = static_cast<int32_t>((x >> 23) & 0xff) - 127 + 15;
    uint32_t mantissa = x & 0x7fffffu;
    if (exponent <= 0) return static_cast<uint16_t>(sign);  // below the half range: 0
    // Too large for a half: the result is held at the largest finite value, 65504, with the sign
    // kept. Infinity and NaN have a stored exponent of 255 and end up here too.
    if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7bffu);
    uint32_t half = sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
    // These 13 bits do not fit into the half's 10-bit mantissa, and 0x1000 is exactly half a step.
    // 1 + 2^-11 is a tie above the even 0x3c00 and stays there; 1 + 3 * 2^-11 is a tie above the
    // odd 0x3c01 and goes up to 0x3c02. A carry out of a full mantissa runs into the exponent,
    // which is the next half value as it should be.
    const uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<uint16_t>(half);
}

// log10(power + 1e-10) of every value, as half-precision bits.
void toLogHalf(const std::vector<float>& power, std::vector<uint16_t>& out) {
    // out is not resized here, so it must already hold at least power.size() values. The added
    // 1e-10 keeps the logarithm finite: a power of 0 becomes -10.
    for (size_t i = 0; i < power.size(); ++i)
        out[i] = toHalf(static_cast<float>(std::log10(static_cast<double>(power[i]) + 1e-10)));
}

// Writes mono samples of full scale +-1 in the given libsndfile sample format. A file that cannot
// be opened is skipped without a message, and the caller gets no status, so a missing dump
// directory does not stop the run.
void writeWav(const std::string& path, const float* x, size_t n, int format) {
    SF_INFO info{};
    info.samplerate = dsp::kSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return;
    sf_write_float(f, x, static_cast<sf_count_t>(n));
    sf_close(f);
}

}  // namespace

// Loads both corpora, fixes the place of each block in the output, lets the workers fill in the
// clips and finishes with the header and a rename. Returns 2 for bad arguments, 1 when loading or
// writing fails and 0 on success.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) return 2;

    Corpus speech, noise;
    std::string error;
    const std::string prefix = o.lists + "/" + o.split;
    // Speech is grouped by its label, so that the files of one speaker stay together, and filtered
    // by its floor. Noise gets one group per file, and the limit of 1e9 dB keeps noisy floors from
    // dropping any of it.
    if (!loadCorpus(o.data, prefix + "_speech.tsv", true, o.maxSpeechFloorDb, o.threads, speech, error) ||
        !loadCorpus(o.data, prefix + "_noise.tsv", false, 1e9, o.threads, noise, error)) {
        std::fprintf(stderr, "featgen: %s\n", error.c_str());
        return 1;
    }
    double speechSeconds = 0, noiseSeconds = 0;
    for (const Recording& r : speech.files) speechSeconds += static_cast<double>(r.samples.size()) / dsp::kSampleRate;
    for (const Recording& r : noise.files) noiseSeconds += static_cast<double>(r.samples.size()) / dsp::kSampleRate;
    std::fprintf(stderr, "featgen: %s: %zu speech files (%zu speakers, %.1f min), %zu noise files (%.1f min)\n",
                 o.split.c_str(), speech.files.size(), speech.groups.size(), speechSeconds / 60, noise.files.size(),
                 noiseSeconds / 60);

    // 100 frames per second, with the fraction cut off: 5.0 s gives 500 frames.
    const size_t frames = static_cast<size_t>(o.recipe.seconds * 100);
    const size_t B = dsp::kBandCount;
    // Each block holds one kind of data for all clips in clip order, and starts where the one
    // before it ends. Since all clips have the same frame count, clip c's place follows from c
    // alone. With 1000 clips of 500 frames and 48 bands the energies take 96,000,000 bytes, the
    // gains 48,000,000 and the speech flags 500,000. A reader has to derive the same order and
    // sizes from the header.
    const uint64_t infoOffset = sizeof(FeatureHeader);
    const uint64_t energyOffset = infoOffset + o.clips * sizeof(ClipInfo);
    const uint64_t gainOffset = energyOffset + o.clips * frames * B * sizeof(float);
    const uint64_t vadOffset = gainOffset + o.clips * frames * B * sizeof(int16_t);
    const size_t K = o.bins;
    const uint64_t noisyBinOffset = vadOffset + o.clips * frames;
    const uint64_t cleanBinOffset = noisyBinOffset + o.clips * frames * K * sizeof(uint16_t);
    // 0 without --waves, which makes both wave blocks empty and skips their writes below. 500
    // frames of 160 samples give 80000 per clip.
    const size_t samples = o.waves ? frames * dsp::kHopSize : 0;
    const uint64_t noisyWaveOffset = cleanBinOffset + o.clips * frames * K * sizeof(uint16_t);
    const uint64_t cleanWaveOffset = noisyWaveOffset + o.clips * samples * sizeof(int16_t);
    const uint64_t total = cleanWaveOffset + o.clips * samples * sizeof(int16_t);

    // The data goes to a temporary name beside the target, so an existing output file stays intact
    // until the rename at the end.
    const std::string tmp = o.out + ".part";
    const int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // The file gets its full size first, so the workers can write their clips at any offset and in
    // any order.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(total)) != 0) {
        std::fprintf(stderr, "featgen: cannot write %s\n", tmp.c_str());
        return 1;
    }
    FeatureHeader header{};
    std::memcpy(header.magic, kFeatureMagic, sizeof(header.magic));
    // Waves decide first: a file with waves is version 3 even without bins, and binCount is then
    // 0.
    header.version = o.waves ? 3 : K > 0 ? 2 : 1;
    header.binCount = static_cast<int32_t>(K);
    header.waveSamples = static_cast<int32_t>(samples);
    header.bands = static_cast<int32_t>(B);
    header.framesPerClip = static_cast<int32_t>(frames);
    header.clipCount = static_cast<int32_t>(o.clips);
    header.seed = o.seed;
    header.split = o.split == "train" ? 0 : 1;

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<size_t> done{0};
    std::atomic<uint64_t> activeFrames{0}, narrowClips{0};
    std::mutex printLock;
    // Runs in each thread. The mixer, the analyser and the buffers belong to the thread and are
    // reused from clip to clip; the corpora and options are shared and only read, and the counters
    // are atomic.
    auto worker = [&]() {
        ClipMixer mixer(speech, noise, o.recipe);
        FrameAnalyser analyser;
        std::vector<float> eNoisy, eClean, pNoisy, pClean;
        std::vector<uint16_t> logBins(frames * K);
        std::vector<int16_t> gains(frames * B);
        std::vector<uint8_t> vad(frames);
        std::vector<int16_t> cleanPcm(samples);
        // The atomic increment hands each clip index to one thread. After a failure the other
        // threads finish the clip they are on and take no further one.
        for (size_t c; (c = next++) < o.clips && !failed;) {
            // Each clip has its own stream, so the file does not depend on the thread count.
            Rng rng(o.seed, c);
            Clip clip = mixer.make(rng);
            const std::vector<float> noisy = toEngineScale(clip.noisy);
            analyser.bandEnergies(noisy.data(), noisy.size(), eNoisy, K, pNoisy);
            analyser.bandEnergies(clip.clean.data(), clip.clean.size(), eClean, K, pClean);

            // The speech flags are relative to the loudest clean frame, so the whole clip has to
            // be summed before the first flag can be set.
            double peak = 0;
            for (size_t t = 0; t < frames; ++t) {
                double s = 0;
                for (size_t b = 0; b < B; ++b) s += eClean[t * B + b];
                peak = std::max(peak, s);
            }
            uint64_t active = 0;
            for (size_t t = 0; t < frames; ++t) {
                double s = 0;
                for (size_t b = 0; b < B; ++b) {
                    const size_t i = t * B + b;
                    s += eClean[i];
                    // A band with next to no noisy energy gives no usable ratio, so it is stored
                    // as kMaskedGain instead of a gain.
                    if (eNoisy[i] < kEmptyBandEnergy) {
                        gains[i] = kMaskedGain;
                    } else {
                        // Energies go with the square of the amplitude, hence the root: clean 1
                        // against noisy 4 gives a gain of 0.5. Clean can exceed noisy where speech
                        // and noise partly cancel, so the result is capped at 1.
                        const double g =
                            std::min(1.0, std::sqrt(static_cast<double>(std::max(0.0f, eClean[i])) / eNoisy[i]));
                        gains[i] = static_cast<int16_t>(std::lround(g * kGainScale));
                    }
                }
                // Speech counts as active down to 30 dB below the clip's loudest clean frame: with
                // a peak of 50 the frame sum must exceed 0.05. A clip with silent clean speech has
                // a peak of 0 and gets 0 throughout.
                vad[t] = peak > 0 && s > peak * 1e-3 ? 1 : 0;
                active += vad[t];
            }
            activeFrames += active;
            if (clip.flags & kNarrowband) ++narrowClips;

            ClipInfo info{clip.flags, clip.snrDb, clip.speechDbfs, clip.noiseDbfs};
            // The chain of ok skips the remaining writes once one has failed. Each offset is the
            // block's start plus c times the bytes per clip, so no two clips overlap.
            bool ok = writeAt(fd, &info, sizeof info, infoOffset + c * sizeof(ClipInfo));
            ok = ok &&
                 writeAt(fd, eNoisy.data(), frames * B * sizeof(float), energyOffset + c * frames * B * sizeof(float));
            ok = ok &&
                 writeAt(fd, gains.data(), frames * B * sizeof(int16_t), gainOffset + c * frames * B * sizeof(int16_t));
            ok = ok && writeAt(fd, vad.data(), frames, vadOffset + c * frames);
            if (K > 0) {
                const size_t bytes = frames * K * sizeof(uint16_t);
                // logBins serves both spectra, so the noisy values must be written out before the
                // clean ones replace them.
                toLogHalf(pNoisy, logBins);
                ok = ok && writeAt(fd, logBins.data(), bytes, noisyBinOffset + c * bytes);
                toLogHalf(pClean, logBins);
                ok = ok && writeAt(fd, logBins.data(), bytes, cleanBinOffset + c * bytes);
            }
            // A clip shorter than its slot would make the writes below read past the end of its
            // vectors, so it fails the run. Of a longer clip the first samples are stored.
            if (samples > 0 && (clip.noisy.size() < samples || clip.clean.size() < samples)) {
                failed = true;
            } else if (samples > 0) {
                // The samples the features were taken from, the first frame's hop first: frame t's
                // newest hop is samples 160 t .. 160 t + 159.
                const size_t bytes = samples * sizeof(int16_t);
                // Full scale +1.0 becomes 32768, one more than int16_t can hold; the clamp brings
                // it to 32767 before the cast.
                for (size_t i = 0; i < samples; ++i)
                    cleanPcm[i] = static_cast<int16_t>(
                        std::clamp(std::nearbyint(static_cast<double>(clip.clean[i]) * 32768.0), -32768.0, 32767.0));
                ok = ok && writeAt(fd, clip.noisy.data(), bytes, noisyWaveOffset + c * bytes);
                ok = ok && writeAt(fd, cleanPcm.data(), bytes, cleanWaveOffset + c * bytes);
            }
            if (!ok) failed = true;

            // Picked by clip index and not by order of completion, so the same clips are dumped
            // whatever the thread count.
            if (c < o.dumpCount && !o.dumpDir.empty()) {
                char name[64];
                std::snprintf(name, sizeof name, "/clip%05zu_", c);
                const std::string base = o.dumpDir + name;
                // The noisy signal is 16-bit already; the other parts are written as float, which
                // keeps values beyond full scale or finer than a 16-bit step.
                writeWav(base + "noisy.wav", noisy.data(), noisy.size(), SF_FORMAT_PCM_16);
                writeWav(base + "clean.wav", clip.clean.data(), clip.clean.size(), SF_FORMAT_FLOAT);
                writeWav(base + "noise.wav", clip.noise.data(), clip.noise.size(), SF_FORMAT_FLOAT);
                if (clip.flags & kReverb)
                    writeWav(base + "reverb.wav", clip.reverb.data(), clip.reverb.size(), SF_FORMAT_FLOAT);
                std::lock_guard<std::mutex> g(printLock);
                std::fprintf(stderr, "featgen: clip %zu flags 0x%03x snr %.1f dB speech %.1f dBFS noise %.1f dBFS %s\n",
                             c, clip.flags, clip.snrDb, clip.speechDbfs, clip.noiseDbfs, clip.noiseKind.c_str());
            }
            // Uses the value returned by the increment instead of reading done again, so one
            // thread alone sees each multiple of 2000 and reports it.
            const size_t d = ++done;
            if (d % 2000 == 0) {
                std::lock_guard<std::mutex> g(printLock);
                std::fprintf(stderr, "featgen: %zu / %zu clips\n", d, o.clips);
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < o.threads; ++t) pool.emplace_back(worker);
    // The workers hold references to main's locals and write through fd, so all of them must have
    // ended before the result is checked and the file closed.
    for (std::thread& t : pool) t.join();

    // The order matters: the header goes in after all clips have succeeded, close() can still
    // report a delayed write error, and the final name is given last. Any failure before that
    // leaves the target name untouched.
    if (failed || !writeAt(fd, &header, sizeof header, 0) || close(fd) != 0 ||
        std::rename(tmp.c_str(), o.out.c_str()) != 0) {
        std::fprintf(stderr, "featgen: writing %s failed\n", o.out.c_str());
        return 1;
    }
    // 360000 is the number of 10 ms frames in an hour: 1000 clips of 500 frames are 1.39 h.
    std::fprintf(stderr, "featgen: wrote %s: %zu clips, %.2f h, %zu frames (%.0f%% with speech, %.0f%% narrowband)\n",
                 o.out.c_str(), o.clips, static_cast<double>(o.clips * frames) / 360000.0, o.clips * frames,
                 100.0 * static_cast<double>(activeFrames) / static_cast<double>(o.clips * frames),
                 100.0 * static_cast<double>(narrowClips) / static_cast<double>(o.clips));
    return 0;
}

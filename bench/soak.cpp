// SPDX-License-Identifier: BSD-3-Clause
// Soak: an hour (by default) of 44.1 kHz stereo through AudioDenoiseApply in 10 ms
// blocks, as a host would stream it, run twice. Reports resident memory after the first
// second and at its highest, the heap allocations after the first block (every
// allocation of the process is counted), the cost per block, whether the output is sane
// (both channels equal, energy in line with the input, silence stays silent) and whether
// the two runs produced the same output.
//
//   soak [--minutes M] [--model PATH] [--data DIR]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_denoise.h"
#include "heap_counter.h"
#include "host_signals.h"

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kFrames = kRate / 100;
constexpr int kSamples = kFrames * kChannels;
constexpr int kBlocksPerSecond = 100;

// Read with plain system calls: fopen would allocate and show up in the count.
long residentKiB() {
    const int fd = ::open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return -1;
    char text[128] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return -1;
    char* end = nullptr;
    std::strtol(text, &end, 10);  // total size
    const long resident = std::strtol(end, nullptr, 10);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void AUDIO_DENOISE_CALL quiet(const char*) {}

// A loop of host audio: speech over noise, speech alone, digital silence, full-scale
// noise and a faint tone, so that every level the engine meets recurs all hour.
struct Programme {
    std::vector<int16_t> pcm;           // interleaved
    std::vector<uint8_t> silentSecond;  // per second of the loop: digital silence
};

Programme makeProgramme(const std::string& dataDir) {
    using namespace hostsig;
    std::vector<float> x;
    std::vector<float> talk = speech(dataDir, speechFiles(), kRate);
    if (talk.empty()) {
        std::fprintf(stderr, "soak: no speech under %s/speech, using a tone instead\n", dataDir.c_str());
        talk = tone(220.0, kRate, 8.0);
    }
    talk.resize(talk.size() / kRate * kRate);  // whole seconds
    const std::vector<float> noise = whiteNoise(kRate, static_cast<double>(talk.size()) / kRate, 5);
    std::vector<float> noisy(talk.size());
    for (size_t i = 0; i < talk.size(); ++i) noisy[i] = talk[i] + 0.1f * noise[i];
    Programme p;
    auto append = [&](const std::vector<float>& part, double peakDbfs, bool silent) {
        const std::vector<int16_t> pcm = toPcm(part, kChannels, peakDbfs);
        p.pcm.insert(p.pcm.end(), pcm.begin(), pcm.end());
        p.silentSecond.insert(p.silentSecond.end(), part.size() / kRate, silent ? 1 : 0);
    };
    append(noisy, -3.0, false);
    append(std::vector<float>(2 * kRate, 0.0f), 0.0, true);
    append(talk, -6.0, false);
    append(whiteNoise(kRate, 2.0, 6), 0.0, false);
    append(std::vector<float>(2 * kRate, 0.0f), 0.0, true);
    append(tone(1000.0, kRate, 2.0), -90.0, false);
    return p;
}

struct RunResult {
    uint64_t hash = 1469598103934665603ull;
    long allocationsAfterFirstBlock = 0;
    long rssAfterFirstSecondKiB = 0;
    long rssHighestKiB = 0;
    long rssEndKiB = 0;
    double seconds = 0.0;
    double worstBlockUs = 0.0;
    long failedBlocks = 0;
    long channelMismatches = 0;
    double lowestEnergyRatio = 1e300;
    double highestEnergyRatio = 0.0;
    int loudestInSilence = 0;  // |sample| during digital silence, after the first 100 ms
};

RunResult run(const Programme& p, long blocks, const char* model) {
    RunResult r;
    if (AudioDenoiseStart(model) != 0) {
        std::fprintf(stderr, "soak: AudioDenoiseStart(%s) failed\n", model);
        std::exit(1);
    }
    NET_RegisterAudioDenoiseLogCallback(&quiet);
    std::vector<int16_t> block(kSamples);
    const size_t loopBlocks = p.pcm.size() / kSamples;
    double inEnergy = 0.0, outEnergy = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (long b = 0; b < blocks; ++b) {
        const size_t at = static_cast<size_t>(b) % loopBlocks;
        std::memcpy(block.data(), p.pcm.data() + at * kSamples, sizeof(int16_t) * kSamples);
        for (int i = 0; i < kSamples; i += kChannels) inEnergy += static_cast<double>(block[i]) * block[i];

        if (b == 1) {
            heapcount::allocations = 0;
            heapcount::counting = true;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t result = AudioDenoiseApply(block.data(), kRate, kChannels, 16, sizeof(int16_t) * kSamples);
        const auto t1 = std::chrono::steady_clock::now();
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        if (b > 0 && us > r.worstBlockUs) r.worstBlockUs = us;
        if (result != 0) ++r.failedBlocks;

        const bool silent = p.silentSecond[at / kBlocksPerSecond] != 0 && at % kBlocksPerSecond >= 10;
        for (int i = 0; i < kSamples; i += kChannels) {
            const int16_t v = block[i];
            if (block[i + 1] != v) ++r.channelMismatches;
            outEnergy += static_cast<double>(v) * v;
            if (silent && std::abs(v) > r.loudestInSilence) r.loudestInSilence = std::abs(v);
            for (int k = 0; k < 2; ++k) {
                r.hash ^= static_cast<uint8_t>(static_cast<uint16_t>(v) >> (8 * k));
                r.hash *= 1099511628211ull;
            }
        }
        // Energy ratio per second of audio (a 30 ms lag is small beside a second).
        if ((b + 1) % kBlocksPerSecond == 0) {
            if (inEnergy > kRate * 100.0 * 100.0) {  // above about -50 dBFS
                const double ratio = outEnergy / inEnergy;
                if (ratio < r.lowestEnergyRatio) r.lowestEnergyRatio = ratio;
                if (ratio > r.highestEnergyRatio) r.highestEnergyRatio = ratio;
            }
            inEnergy = outEnergy = 0.0;
            const long rss = residentKiB();
            if (b + 1 == kBlocksPerSecond) r.rssAfterFirstSecondKiB = rss;
            if (rss > r.rssHighestKiB) r.rssHighestKiB = rss;
        }
    }
    heapcount::counting = false;
    r.allocationsAfterFirstBlock = heapcount::allocations.load();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.rssEndKiB = residentKiB();
    AudioDenoiseRelease();
    return r;
}

void print(const char* name, const RunResult& r, long blocks) {
    std::printf("%s: %ld blocks in %.1f s: %.2f us/block (real-time factor %.0fx), worst block %.0f us\n", name, blocks,
                r.seconds, 1e6 * r.seconds / static_cast<double>(blocks),
                static_cast<double>(blocks) / kBlocksPerSecond / r.seconds, r.worstBlockUs);
    std::printf("  resident memory: %ld KiB after the first second, %ld KiB at most, %ld KiB at the end\n",
                r.rssAfterFirstSecondKiB, r.rssHighestKiB, r.rssEndKiB);
    std::printf("  heap allocations after the first block: %ld\n", r.allocationsAfterFirstBlock);
    std::printf("  failed blocks: %ld, channel mismatches: %ld, loudest sample in digital silence: %d\n",
                r.failedBlocks, r.channelMismatches, r.loudestInSilence);
    std::printf("  output/input energy per loud second: %.3f .. %.3f\n", r.lowestEnergyRatio, r.highestEnergyRatio);
    std::printf("  output hash: %016" PRIx64 "\n", r.hash);
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 60.0;
    std::string model = AUDIODENOISE_SOAK_MODEL;
    std::string dataDir = AUDIODENOISE_DATA_DIR;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--minutes")
            minutes = std::atof(argv[i + 1]);
        else if (key == "--model")
            model = argv[i + 1];
        else if (key == "--data")
            dataDir = argv[i + 1];
    }
    const Programme programme = makeProgramme(dataDir);
    const long blocks = static_cast<long>(minutes * 60.0 * kBlocksPerSecond);
    std::printf("soak: %s, %.1f min of 44.1 kHz stereo (a %.1f s programme, looped), twice\n", model.c_str(), minutes,
                static_cast<double>(programme.pcm.size()) / kChannels / kRate);
    const RunResult first = run(programme, blocks, model.c_str());
    print("run 1", first, blocks);
    const RunResult second = run(programme, blocks, model.c_str());
    print("run 2", second, blocks);
    const bool same = first.hash == second.hash;
    std::printf("same output on both runs: %s\n", same ? "yes" : "NO");
    const bool clean = same && first.allocationsAfterFirstBlock == 0 && second.allocationsAfterFirstBlock == 0 &&
                       first.failedBlocks == 0 && first.channelMismatches == 0;
    return clean ? 0 : 1;
}

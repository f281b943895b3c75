// SPDX-License-Identifier: BSD-3-Clause
// Mono 16-bit WAV reading and writing for the peer wrappers (libsndfile).
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace peer {

struct MonoPcm {
    std::vector<int16_t> samples;
    int rate = 0;
};

// Reads the first channel of any file libsndfile understands; false on failure.
inline bool readMono(const std::string& path, MonoPcm& out) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    std::vector<int16_t> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_short(f, interleaved.data(), info.frames);
    sf_close(f);
    out.rate = info.samplerate;
    out.samples.resize(static_cast<size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) {
        out.samples[static_cast<size_t>(i)] = interleaved[static_cast<size_t>(i * info.channels)];
    }
    return true;
}

inline bool writeMono(const std::string& path, const MonoPcm& pcm) {
    SF_INFO info{};
    info.samplerate = pcm.rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    const auto n = static_cast<sf_count_t>(pcm.samples.size());
    const bool ok = sf_writef_short(f, pcm.samples.data(), n) == n;
    sf_close(f);
    return ok;
}

// Pads to whole blocks so a block-based denoiser sees the last partial block;
// the caller cuts the result back to the input length.
inline void padToBlocks(std::vector<int16_t>& s, size_t block) { s.resize((s.size() + block - 1) / block * block, 0); }

// The command line of a peer wrapper (IN.wav OUT.wav) and its input, read and checked
// for the rates the peers take. Returns the exit code to leave with, or 0 to go on.
inline int openPeerInput(int argc, char** argv, MonoPcm& pcm) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.wav OUT.wav  (mono, 8/16/32/48 kHz)\n", argv[0]);
        return 2;
    }
    if (!readMono(argv[1], pcm)) return 1;
    if (pcm.rate != 8000 && pcm.rate != 16000 && pcm.rate != 32000 && pcm.rate != 48000) {
        std::fprintf(stderr, "%s: rate %d Hz not supported (8, 16, 32 or 48 kHz)\n", argv[1], pcm.rate);
        return 1;
    }
    return 0;
}

}  // namespace peer

// SPDX-License-Identifier: BSD-3-Clause
// A WAV file in memory, read and written with libsndfile, for the tools that hold a host's
// output against the streaming API. Errors are printed with the file's name.
#ifndef AUDIODENOISE_PLUGINS_TESTS_WAV_AUDIO_H
#define AUDIODENOISE_PLUGINS_TESTS_WAV_AUDIO_H

#include <sndfile.h>

#include <cstddef>
#include <cstdio>
#include <vector>

namespace plugin_test {

struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
};

inline bool read_wav(const char* path, Audio& audio) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (!f) {
        std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, audio.samples.data(), info.frames);
    sf_close(f);
    return got == info.frames;
}

// 16-bit, or 32-bit float when as_float.
inline bool write_wav(const char* path, const Audio& audio, bool as_float) {
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = SF_FORMAT_WAV | (as_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    SNDFILE* f = sf_open(path, SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    const auto frames = static_cast<sf_count_t>(audio.frames());
    const bool ok = sf_writef_float(f, audio.samples.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
}

}  // namespace plugin_test

#endif

// SPDX-License-Identifier: BSD-3-Clause
// The streaming API's answer for a WAV file, to hold a plugin host's output against.
//   plugin_reference process IN OUT [--limit DB] [--floor F] [--bypass 0|1] [--float]
//                            [--drain | --compensate] [--s16]
//     denoises IN as one stream with every channel on its own, the controls set before the
//     first frame, as a plugin instance does; OUT is 16-bit unless --float. --drain appends
//     the latency's worth of silence to IN, as the GStreamer element does at the end of a
//     stream; --compensate does the same and drops as many frames from the start, so OUT
//     lines up with IN, as a host that compensates the latency (ffmpeg's latency=1) writes
//     it. --s16 reads IN as 16-bit samples and denoises them through the 16-bit call.
//     --limit takes a port's value: its maximum is no limit.
//   plugin_reference compare A B --max-diff D [--min-rms R]
//     fails unless A and B have the same shape, differ by at most D (full scale 1) in every
//     sample, and B's RMS is at least R (so that two silent files do not pass)
//   plugin_reference stream IN B [--limit DB] [--floor F]
//     for B, a recording of a sound server's filter that ran IN (mono) through the plugin
//     after some silence: finds where IN's denoised output lies in B, and checks that B is
//     exactly what the streaming API makes of that much silence followed by IN (but for
//     B's last 4096 frames, which a player may drop)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audiodenoise_stream.h"
#include "live_denoiser.h"
#include "wav_audio.h"

namespace {

using namespace plugin_test;

int fail(const char* what) {
    std::fprintf(stderr, "plugin_reference: %s: %s\n", what, adn_last_error());
    return 1;
}

int process(int argc, char** argv) {
    if (argc < 4) return 2;
    float limit = NAN, floor = NAN;
    int bypass = 0;
    bool as_float = false, drain = false, compensate = false, s16 = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--limit" && i + 1 < argc)
            limit = std::strtof(argv[++i], nullptr);
        else if (a == "--floor" && i + 1 < argc)
            floor = std::strtof(argv[++i], nullptr);
        else if (a == "--bypass" && i + 1 < argc)
            bypass = std::atoi(argv[++i]);
        else if (a == "--float")
            as_float = true;
        else if (a == "--drain")
            drain = true;
        else if (a == "--compensate")
            compensate = true;
        else if (a == "--s16")
            s16 = true;
        else
            return 2;
    }
    Audio audio;
    if (!read_wav(argv[2], audio)) return 1;
    const size_t frames = audio.frames();
    adn_model* model = nullptr;
    if (adn_model_load_default(&model) != ADN_OK) return fail("default model");
    adn_options options;
    adn_options_init(&options);
    options.channel_mode = ADN_CHANNELS_EACH;
    adn_denoiser* d = nullptr;
    if (adn_denoiser_create(model, static_cast<uint32_t>(audio.rate), static_cast<uint32_t>(audio.channels), &options,
                            &d) != ADN_OK)
        return fail("denoiser");
    adn_model_free(model);
    if ((!std::isnan(limit) && adn_set_attenuation_limit(d, adn_live::streamAttenuationLimit(limit)) != ADN_OK) ||
        (!std::isnan(floor) && adn_set_low_band_floor(d, floor) != ADN_OK) || adn_set_bypass(d, bypass) != ADN_OK)
        return fail("controls");
    const size_t latency = adn_latency(d), channels = static_cast<size_t>(audio.channels);
    if (drain || compensate) audio.samples.resize((frames + latency) * channels, 0.0f);
    int status;
    if (s16) {
        // The file's 16-bit samples exactly: libsndfile's float scale is 1/32768.
        std::vector<int16_t> x(audio.samples.size());
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(std::lround(audio.samples[i] * 32768.0f));
        status = adn_process_s16(d, x.data(), x.data(), audio.frames());
        for (size_t i = 0; i < x.size(); ++i) audio.samples[i] = static_cast<float>(x[i]) / 32768.0f;
    } else {
        status = adn_process_f32(d, audio.samples.data(), audio.samples.data(), audio.frames());
    }
    if (status != ADN_OK && status != ADN_NONFINITE_INPUT) return fail("process");
    if (compensate)
        audio.samples.erase(audio.samples.begin(), audio.samples.begin() + static_cast<long>(latency * channels));
    std::printf("latency %zu frames\n", latency);
    adn_denoiser_free(d);
    return write_wav(argv[3], audio, as_float) ? 0 : 1;
}

int compare(int argc, char** argv) {
    if (argc < 4) return 2;
    double max_diff = 0.0, min_rms = 0.0;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--max-diff" && i + 1 < argc)
            max_diff = std::strtod(argv[++i], nullptr);
        else if (a == "--min-rms" && i + 1 < argc)
            min_rms = std::strtod(argv[++i], nullptr);
        else
            return 2;
    }
    Audio a, b;
    if (!read_wav(argv[2], a) || !read_wav(argv[3], b)) return 1;
    if (a.rate != b.rate || a.channels != b.channels || a.samples.size() != b.samples.size()) {
        std::fprintf(stderr, "shapes differ: %d Hz x %d x %zu against %d Hz x %d x %zu\n", a.rate, a.channels,
                     a.frames(), b.rate, b.channels, b.frames());
        return 1;
    }
    double worst = 0.0, energy = 0.0;
    size_t worst_at = 0, differing = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const double d = std::fabs(static_cast<double>(a.samples[i]) - b.samples[i]);
        if (!(d <= worst)) worst = d, worst_at = i;
        differing += d != 0.0;
        energy += static_cast<double>(b.samples[i]) * b.samples[i];
    }
    const double rms = std::sqrt(energy / static_cast<double>(b.samples.size() ? b.samples.size() : 1));
    std::printf("%zu frames x %d: %zu samples differ, largest difference %.3g at frame %zu; rms %.4f\n", a.frames(),
                a.channels, differing, worst, worst_at / static_cast<size_t>(a.channels), rms);
    if (!(worst <= max_diff)) return std::fprintf(stderr, "difference above %.3g\n", max_diff), 1;
    if (!(rms >= min_rms)) return std::fprintf(stderr, "rms below %.3g\n", min_rms), 1;
    return 0;
}

// The first frame with a sample above threshold in magnitude, or the length.
size_t first_sound(const std::vector<float>& x, float threshold) {
    size_t i = 0;
    while (i < x.size() && !(std::fabs(x[i]) > threshold)) ++i;
    return i;
}

// IN denoised after pad frames of silence, as one mono stream; empty on failure.
std::vector<float> denoise_after_silence(const Audio& in, size_t pad, float limit, float floor) {
    std::vector<float> x(pad + in.samples.size(), 0.0f);
    std::copy(in.samples.begin(), in.samples.end(), x.begin() + static_cast<long>(pad));
    adn_model* model = nullptr;
    adn_denoiser* d = nullptr;
    if (adn_model_load_default(&model) != ADN_OK ||
        adn_denoiser_create(model, static_cast<uint32_t>(in.rate), 1, nullptr, &d) != ADN_OK)
        return {};
    adn_model_free(model);
    const bool ok =
        (std::isnan(limit) || adn_set_attenuation_limit(d, adn_live::streamAttenuationLimit(limit)) == ADN_OK) &&
        (std::isnan(floor) || adn_set_low_band_floor(d, floor) == ADN_OK) &&
        adn_process_f32(d, x.data(), x.data(), x.size()) == ADN_OK;
    adn_denoiser_free(d);
    return ok ? x : std::vector<float>{};
}

int stream(int argc, char** argv) {
    if (argc < 4) return 2;
    float limit = NAN, floor = NAN;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--limit" && i + 1 < argc)
            limit = std::strtof(argv[++i], nullptr);
        else if (a == "--floor" && i + 1 < argc)
            floor = std::strtof(argv[++i], nullptr);
        else
            return 2;
    }
    Audio in, b;
    if (!read_wav(argv[2], in) || !read_wav(argv[3], b)) return 1;
    if (in.channels != 1 || b.channels != 1 || in.rate != b.rate)
        return std::fprintf(stderr, "need two mono files at one rate\n"), 1;
    const size_t tail = 4096;
    const std::vector<float> plain = denoise_after_silence(in, 0, limit, floor);
    if (plain.empty()) return fail("denoising");
    // The silence before IN: where the denoised sound starts in B against where it starts
    // when IN comes first, refined by the closest match nearby.
    const long coarse = static_cast<long>(first_sound(b.samples, 1e-4f)) - static_cast<long>(first_sound(plain, 1e-4f));
    const size_t from = static_cast<size_t>(in.rate) / 2, to = plain.size() - tail;
    double best_err = INFINITY;
    long pad = -1;
    for (long lag = std::max(0L, coarse - 1024); lag <= coarse + 1024; ++lag) {
        if (lag + static_cast<long>(to) > static_cast<long>(b.frames())) break;
        double err = 0.0;
        for (size_t i = from; i < to && err < best_err; ++i) {
            const double d = static_cast<double>(plain[i]) - b.samples[static_cast<size_t>(lag) + i];
            err += d * d;
        }
        if (err < best_err) best_err = err, pad = lag;
    }
    if (pad < 0) return std::fprintf(stderr, "the denoised clip is not in B\n"), 1;
    const std::vector<float> expected = denoise_after_silence(in, static_cast<size_t>(pad), limit, floor);
    const size_t end = std::min(expected.size(), b.frames()) - tail;
    size_t differ = 0, first = end;
    double energy = 0.0;
    for (size_t i = 0; i < end; ++i) {
        if (expected[i] != b.samples[i]) differ++, first = std::min(first, i);
        energy += static_cast<double>(expected[i]) * expected[i];
    }
    std::printf(
        "B is the clip after %ld frames of silence: %zu of %zu frames differ from the streaming API "
        "(first at %zu); rms %.4f\n",
        pad, differ, end, first, std::sqrt(energy / static_cast<double>(end)));
    if (differ != 0 || energy == 0.0) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rc = 2;
    if (argc >= 2 && !std::strcmp(argv[1], "process"))
        rc = process(argc, argv);
    else if (argc >= 2 && !std::strcmp(argv[1], "compare"))
        rc = compare(argc, argv);
    else if (argc >= 2 && !std::strcmp(argv[1], "stream"))
        rc = stream(argc, argv);
    if (rc == 2) std::fprintf(stderr, "usage: see the comment at the top of plugin_reference.cpp\n");
    return rc;
}

// SPDX-License-Identifier: BSD-3-Clause
// The plugin's process() against the streaming API in the same run, 48 kHz stereo (a program,
// not a test): bench_vst3_process [SECONDS]
// The demo clip, at 48 kHz with the right channel reversed, loops through both in blocks of
// 128, 512 and 1024 frames. The comparator is what the plugin wraps, the streaming API with
// one denoiser per channel on the same planar buffers; the plugin adds its parameter and
// bus handling. The two alternate block by block, so drift in the machine's speed falls on
// both alike. Prints the mean and the 99.9th percentile per block of each and their ratio,
// and says so if the two outputs ever differ.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audiodenoise_stream.h"
#include "vst3_host.h"

namespace {

using namespace vst3_host;
using Clock = std::chrono::steady_clock;

constexpr Uid kClassId{{ADN_VST3_CLASS_ID}};
constexpr double kRate = 48000.0;

struct Stats {
    double mean, p999;
};

Stats stats(std::vector<double> us) {
    double sum = 0.0;
    for (double v : us) sum += v;
    std::sort(us.begin(), us.end());
    return {sum / static_cast<double>(us.size()), us[std::min(us.size() - 1, us.size() * 999 / 1000)]};
}

// The demo clip as two planar channels at 48 kHz (resampled by linear interpolation: the
// content only has to be speech in noise).
std::vector<std::vector<float>> load_demo() {
    SF_INFO info{};
    SNDFILE* f = sf_open(AUDIODENOISE_DEMO, SFM_READ, &info);
    if (!f) {
        std::fprintf(stderr, "%s: %s\n", AUDIODENOISE_DEMO, sf_strerror(nullptr));
        std::exit(1);
    }
    std::vector<float> raw(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(f, raw.data(), info.frames);
    sf_close(f);
    const size_t n = static_cast<size_t>(static_cast<double>(info.frames) * kRate / info.samplerate);
    std::vector<std::vector<float>> x(2, std::vector<float>(n));
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * info.samplerate / kRate;
        const size_t a = std::min(static_cast<size_t>(t), static_cast<size_t>(info.frames) - 1);
        const size_t b = std::min(a + 1, static_cast<size_t>(info.frames) - 1);
        const double w = t - static_cast<double>(a);
        x[0][i] = static_cast<float>((1 - w) * raw[a * static_cast<size_t>(info.channels)] +
                                     w * raw[b * static_cast<size_t>(info.channels)]);
    }
    std::reverse_copy(x[0].begin(), x[0].end(), x[1].begin());
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const auto demo = load_demo();
    const size_t clip = demo[0].size();
    Module module(AUDIODENOISE_VST3_MODULE);
    std::printf("48 kHz stereo, %.0f s of audio per block size; per block, in microseconds\n", seconds);
    std::printf("%6s %10s %10s %12s %12s %9s %9s\n", "block", "api mean", "api p99.9", "plugin mean", "plugin p99.9",
                "mean +%", "p99.9 +%");
    for (int32 block : {128, 512, 1024}) {
        Plugin plugin(module.factory(), kClassId);
        if (!plugin.ok() || !plugin.prepare(kRate, 2, block)) {
            std::fprintf(stderr, "cannot prepare the plugin\n");
            return 1;
        }
        adn_model* model = nullptr;
        adn_denoiser* api[2] = {};
        adn_options options;
        adn_options_init(&options);
        adn_model_load_default(&model);
        for (adn_denoiser*& d : api) {
            adn_denoiser_create(model, static_cast<uint32_t>(kRate), 1, &options, &d);
            adn_set_attenuation_limit(d, 25.0f);
            adn_set_low_band_floor(d, 0.05f);
        }
        adn_model_free(model);

        const size_t blocks = static_cast<size_t>(seconds * kRate) / static_cast<size_t>(block);
        std::vector<float> in[2], out_plugin[2], out_api[2];
        for (int c = 0; c < 2; ++c) {
            in[c].resize(static_cast<size_t>(block));
            out_plugin[c].resize(static_cast<size_t>(block));
            out_api[c].resize(static_cast<size_t>(block));
        }
        std::vector<double> t_plugin, t_api;
        t_plugin.reserve(blocks);
        t_api.reserve(blocks);
        size_t at = 0;
        bool differ = false;
        for (size_t b = 0; b < blocks; ++b) {
            for (int c = 0; c < 2; ++c)
                for (int32 i = 0; i < block; ++i)
                    in[c][static_cast<size_t>(i)] = demo[c][(at + static_cast<size_t>(i)) % clip];
            at += static_cast<size_t>(block);
            float* ip[2] = {in[0].data(), in[1].data()};
            float* op[2] = {out_plugin[0].data(), out_plugin[1].data()};
            const auto run_plugin = [&] {
                const auto t0 = Clock::now();
                plugin.run(ip, op, 2, block);
                t_plugin.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            };
            const auto run_api = [&] {
                const auto t0 = Clock::now();
                for (int c = 0; c < 2; ++c)
                    adn_process_f32(api[c], in[c].data(), out_api[c].data(), static_cast<size_t>(block));
                t_api.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            };
            if (b % 2) {
                run_plugin();
                run_api();
            } else {
                run_api();
                run_plugin();
            }
            for (int c = 0; c < 2; ++c)
                if (out_plugin[c] != out_api[c]) differ = true;
        }
        if (differ) std::printf("(the plugin's output differs from the streaming API's at %d frames)\n", block);
        for (adn_denoiser* d : api) adn_denoiser_free(d);
        const Stats a = stats(t_api), p = stats(t_plugin);
        std::printf("%6d %10.2f %10.2f %12.2f %12.2f %9.1f %9.1f\n", block, a.mean, a.p999, p.mean, p.p999,
                    100.0 * (p.mean / a.mean - 1.0), 100.0 * (p.p999 / a.p999 - 1.0));
    }
    return 0;
}

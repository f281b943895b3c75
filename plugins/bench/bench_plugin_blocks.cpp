// SPDX-License-Identifier: BSD-3-Clause
// Cost of one block inside a host loop at 48 kHz: the LADSPA plugin (dlopened, as a host
// does) and the streaming API it wraps, at 128, 256 and 1024 frames, over the same input.
// Prints mean, median, p99, p99.9 and maximum per block, and the mean against the block's
// real-time budget. Like a host's audio thread, the loop sleeps now and then (1 ms after
// every 10 blocks, not timed): the caches cool as they do between callbacks, and a run
// under SCHED_FIFO (chrt -f) stays clear of the kernel's real-time throttling, which
// would otherwise stop a thread that never sleeps for 50 ms in every second.
//   bench_plugin_blocks [BLOCKS]   (default 100000 blocks per case)
//   e.g. taskset -c 3 chrt -f 50 build/plugins/bench/bench_plugin_blocks
#include <dlfcn.h>
#include <ladspa.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audiodenoise_stream.h"

namespace {

constexpr unsigned kRate = 48000;

// The demo clip (16 kHz noisy speech) repeated as a 48 kHz signal; the content only has to
// be speech-like, since the cost does not depend on the rate the samples were taken at.
std::vector<float> input_signal() {
    SF_INFO info{};
    SNDFILE* f = sf_open(AUDIODENOISE_DEMO, SFM_READ, &info);
    std::vector<float> x(f ? static_cast<size_t>(info.frames) : 0);
    if (f) {
        sf_readf_float(f, x.data(), info.frames);
        sf_close(f);
    }
    return x;
}

struct Stats {
    double mean, median, p99, p999, max;
};

Stats summarise(std::vector<double>& t) {
    std::sort(t.begin(), t.end());
    double sum = 0.0;
    for (double v : t) sum += v;
    auto at = [&](double q) {
        return t[std::min(t.size() - 1, static_cast<size_t>(q * static_cast<double>(t.size())))];
    };
    return {sum / static_cast<double>(t.size()), at(0.5), at(0.99), at(0.999), t.back()};
}

// Times blocks calls of process(in, out, frames) over the signal, in microseconds each.
template <typename Process>
Stats time_blocks(const std::vector<float>& signal, size_t frames, size_t blocks, Process process) {
    std::vector<float> in(frames), out(frames);
    std::vector<double> t(blocks);
    size_t pos = 0;
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t i = 0; i < frames; ++i, pos = pos + 1 == signal.size() ? 0 : pos + 1) in[i] = signal[pos];
        const auto start = std::chrono::steady_clock::now();
        process(in.data(), out.data(), frames);
        const auto end = std::chrono::steady_clock::now();
        t[b] = std::chrono::duration<double, std::micro>(end - start).count();
        if (b % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return summarise(t);
}

void print(const char* what, size_t frames, const Stats& s) {
    const double budget = 1e6 * static_cast<double>(frames) / kRate;
    std::printf("%-14s %5zu  %8.2f  %8.2f  %8.2f  %8.2f  %8.2f  %6.2f%%\n", what, frames, s.mean, s.median, s.p99,
                s.p999, s.max, 100.0 * s.mean / budget);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t blocks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const std::vector<float> signal = input_signal();
    if (signal.empty() || blocks == 0) return std::fprintf(stderr, "no input (%s)\n", AUDIODENOISE_DEMO), 1;

    void* lib = dlopen(AUDIODENOISE_LADSPA_SO, RTLD_NOW | RTLD_LOCAL);
    auto entry = lib ? reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib, "ladspa_descriptor")) : nullptr;
    const LADSPA_Descriptor* plugin = entry ? entry(0) : nullptr;
    adn_model* model = nullptr;
    if (!plugin || adn_model_load_default(&model) != ADN_OK) return std::fprintf(stderr, "cannot load\n"), 1;

    std::printf("48 kHz mono, %zu blocks per case; microseconds per block; last column: mean / block duration\n",
                blocks);
    std::printf("%-14s %5s  %8s  %8s  %8s  %8s  %8s  %7s\n", "path", "block", "mean", "median", "p99", "p99.9", "max",
                "load");
    for (size_t frames : {size_t{128}, size_t{256}, size_t{1024}}) {
        LADSPA_Handle h = plugin->instantiate(plugin, kRate);
        float limit = 25.0f, floor = 0.05f, bypass = 0.0f, latency = 0.0f;
        plugin->connect_port(h, 2, &limit);
        plugin->connect_port(h, 3, &floor);
        plugin->connect_port(h, 4, &bypass);
        plugin->connect_port(h, 5, &latency);
        plugin->activate(h);
        const Stats p = time_blocks(signal, frames, blocks, [&](float* in, float* out, size_t n) {
            plugin->connect_port(h, 0, in);
            plugin->connect_port(h, 1, out);
            plugin->run(h, n);
        });
        plugin->cleanup(h);
        print("LADSPA plugin", frames, p);

        adn_denoiser* d = nullptr;
        adn_denoiser_create(model, kRate, 1, nullptr, &d);
        adn_set_attenuation_limit(d, 25.0f);
        const Stats a = time_blocks(signal, frames, blocks,
                                    [&](float* in, float* out, size_t n) { adn_process_f32(d, in, out, n); });
        adn_denoiser_free(d);
        print("streaming API", frames, a);
    }
    adn_model_free(model);
    dlclose(lib);
    return 0;
}

// SPDX-License-Identifier: BSD-3-Clause
// CPU per second of audio through the GStreamer element against the streaming API it wraps,
// in the same process and run: 48 kHz stereo (each channel denoised), 10 ms and 1024-frame
// buffers. (A program, not a test: bench_gst_element [SECONDS] [ROUNDS].)
//
// The element is driven by GstHarness, buffers made before the clock starts, so the figure
// is what the element and GStreamer's push around it cost; the API is timed over the same
// samples in the same block lengths. Rounds alternate between the two, and the median of
// each is reported with their ratio.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audiodenoise_stream.h"

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Speech-like test audio: a pitch-modulated harmonic tone in syllables over pink-ish noise.
std::vector<float> test_audio(size_t frames) {
    std::vector<float> x(frames * kChannels);
    unsigned seed = 12345;
    float pink = 0.0f;
    double phase = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        phase += 2.0 * M_PI * (140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t)) / kRate;
        const double envelope = std::max(0.0, std::sin(2.0 * M_PI * 2.5 * t));
        seed = seed * 1664525u + 1013904223u;
        pink = 0.97f * pink + 0.03f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        const double voice =
            envelope * (0.2 * std::sin(phase) + 0.1 * std::sin(2 * phase) + 0.05 * std::sin(3 * phase));
        for (unsigned c = 0; c < kChannels; ++c)
            x[i * kChannels + c] = static_cast<float>(voice * (c ? 0.8 : 1.0)) + 2.0f * pink;
    }
    return x;
}

// CPU seconds for the streaming API over x in blocks of block frames.
double run_api(const std::vector<float>& x, size_t block) {
    adn_model* model = nullptr;
    adn_denoiser* d = nullptr;
    if (adn_model_load_default(&model) != ADN_OK ||
        adn_denoiser_create(model, kRate, kChannels, nullptr, &d) != ADN_OK) {
        std::fprintf(stderr, "bench_gst_element: %s\n", adn_last_error());
        std::exit(1);
    }
    adn_model_free(model);
    // The element's controls, so both do the same work.
    adn_set_attenuation_limit(d, 25.0f);
    adn_set_low_band_floor(d, 0.05f);
    std::vector<float> buffer(x);
    const double start = cpu_seconds();
    for (size_t at = 0; at + block * kChannels <= buffer.size(); at += block * kChannels)
        adn_process_f32(d, buffer.data() + at, buffer.data() + at, block);
    const double spent = cpu_seconds() - start;
    adn_denoiser_free(d);
    return spent;
}

// CPU seconds for an element over x in buffers of block frames, pushed and pulled back.
double run_element(const char* name, const std::vector<float>& x, size_t block) {
    GstHarness* h = gst_harness_new_parse(name);
    if (!h) {
        std::fprintf(stderr, "bench_gst_element: no %s element (GST_PLUGIN_PATH?)\n", name);
        std::exit(1);
    }
    gst_harness_set_src_caps_str(h, "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved");
    std::vector<GstBuffer*> buffers;
    for (size_t at = 0; at + block * kChannels <= x.size(); at += block * kChannels)
        buffers.push_back(gst_buffer_new_memdup(x.data() + at, block * kChannels * sizeof(float)));
    const double start = cpu_seconds();
    for (GstBuffer* b : buffers) {
        gst_harness_push(h, b);
        gst_buffer_unref(gst_harness_pull(h));
    }
    const double spent = cpu_seconds() - start;
    gst_harness_teardown(h);
    return spent;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (!(seconds > 0.1) || rounds < 1) {
        std::fprintf(stderr, "usage: bench_gst_element [SECONDS > 0.1] [ROUNDS >= 1]\n");
        return 2;
    }
    const std::vector<float> x = test_audio(static_cast<size_t>(seconds * kRate));
    std::printf("48 kHz stereo, %.0f s of audio, median of %d interleaved rounds; CPU s per s of audio\n", seconds,
                rounds);
    // identity: GStreamer's own cost of a buffer through a pass-through element and the
    // harness's queue, which any element pays; volume: an in-place element that writes every
    // sample (mapping the buffer, as ours does). The element's part is what it adds to these.
    std::printf(
        "| buffer | streaming API | element | identity | volume | element / API | (element - identity) / API | "
        "(element - volume) / API |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const size_t block : {size_t{480}, size_t{1024}}) {
        std::vector<double> api, element, identity, volume;
        run_api(x, block), run_element("audiodenoise", x, block);  // warm caches and the default model
        for (int r = 0; r < rounds; ++r) {
            api.push_back(run_api(x, block) / seconds);
            element.push_back(run_element("audiodenoise", x, block) / seconds);
            identity.push_back(run_element("identity", x, block) / seconds);
            volume.push_back(run_element("volume volume=0.5", x, block) / seconds);
        }
        const double a = median(api), e = median(element), i = median(identity), v = median(volume);
        std::printf("| %zu frames%s | %.5f | %.5f | %.5f | %.5f | %.3f | %.3f | %.3f |\n", block,
                    block == 480 ? " (10 ms)" : "", a, e, i, v, e / a, (e - i) / a, (e - v) / a);
    }
    return 0;
}

// SPDX-License-Identifier: BSD-3-Clause
// Holds a host's export of a file run through the plugin against the streaming API.
//   vst3_export_check IN EXPORT --limit DB --floor F --bypass 0|1 [--step P@FRAME=VALUE]...
//                     [--max-diff D] [--min-rms R]
// EXPORT is what the host wrote for IN's time range, latency compensated: its frame i is the
// plugin's output for IN's frame i (its first channels, when the host's output has more).
// Before IN the host ran the plugin over some silence of its own (its pre-roll, whole
// blocks): the check finds how much, then requires every sample of EXPORT to lie within D of
// the streaming API's output for that silence followed by IN, with the controls set as given
// and each step (parameter P, 0 limit, 1 floor, 2 bypass) applied where the host applies
// automation at FRAME of its timeline: at the output's frame FRAME, so the latency later in
// the plugin's input. For each step it also requires that the output
// changes after it and that the change makes no click: around the step the output's
// second difference stays within that of the outputs without the step and with the new
// value throughout.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audiodenoise_stream.h"
#include "wav_audio.h"

namespace {

using namespace plugin_test;

struct Step {
    int param = 0;
    size_t frame = 0;
    float value = 0.0f;
};

struct Controls {
    float limit = 25.0f, floor = 0.05f, bypass = 0.0f;
    void set(int param, float v) { (param == 0 ? limit : param == 1 ? floor : bypass) = v; }
};

// The streaming API over `lead` frames of silence and then `in`, the output from the
// latency on: out[i] answers in's frame i, for frames [0, count).
class Reference {
public:
    Reference(const Audio& in, const Controls& controls, const std::vector<Step>& steps)
        : in_(in), controls_(controls), steps_(steps) {
        adn_model* model = nullptr;
        adn_options options;
        adn_options_init(&options);
        options.channel_mode = ADN_CHANNELS_EACH;
        if (adn_model_load_default(&model) != ADN_OK ||
            adn_denoiser_create(model, static_cast<uint32_t>(in.rate), static_cast<uint32_t>(in.channels), &options,
                                &d_) != ADN_OK) {
            std::fprintf(stderr, "cannot create a denoiser: %s\n", adn_last_error());
            std::exit(2);
        }
        adn_model_free(model);
    }
    ~Reference() { adn_denoiser_free(d_); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    size_t latency() const { return adn_latency(d_); }

    std::vector<float> run(size_t lead, size_t count) {
        const size_t ch = static_cast<size_t>(in_.channels), latency = adn_latency(d_);
        adn_reset(d_);
        apply(controls_);
        std::vector<float> out(count * ch, 0.0f), block;
        const size_t total = lead + latency + count;
        size_t step = 0;
        std::vector<Step> steps = steps_;
        std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.frame < b.frame; });
        Controls now = controls_;
        for (size_t at = 0; at < total;) {
            // The next step, in the stream's frames (silence first).
            while (step < steps.size() && lead + latency + steps[step].frame <= at) {
                now.set(steps[step].param, steps[step].value);
                apply(now);
                ++step;
            }
            size_t until = std::min(total, at + 4096);
            if (step < steps.size()) until = std::min(until, lead + latency + steps[step].frame);
            const size_t n = until - at;
            block.assign(n * ch, 0.0f);
            for (size_t i = 0; i < n; ++i) {
                const size_t t = at + i;
                if (t >= lead && t - lead < in_.frames())
                    std::memcpy(&block[i * ch], &in_.samples[(t - lead) * ch], ch * sizeof(float));
            }
            adn_process_f32(d_, block.data(), block.data(), n);
            for (size_t i = 0; i < n; ++i) {
                const size_t t = at + i;
                if (t >= lead + latency)
                    std::memcpy(&out[(t - lead - latency) * ch], &block[i * ch], ch * sizeof(float));
            }
            at = until;
        }
        return out;
    }

private:
    void apply(const Controls& c) {
        adn_set_attenuation_limit(d_, c.limit);
        adn_set_low_band_floor(d_, c.floor);
        adn_set_bypass(d_, c.bypass > 0.5f);
    }

    const Audio& in_;
    Controls controls_;
    std::vector<Step> steps_;
    adn_denoiser* d_ = nullptr;
};

double max_diff(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
    double m = 0.0;
    for (size_t i = from; i < to && i < a.size() && i < b.size(); ++i)
        m = std::max(m, static_cast<double>(std::fabs(a[i] - b[i])));
    return m;
}

// The largest second difference of any channel over frames [from, to).
double roughness(const std::vector<float>& x, size_t ch, size_t from, size_t to) {
    double m = 0.0;
    for (size_t i = std::max<size_t>(from, 2); i < to && (i + 1) * ch <= x.size(); ++i)
        for (size_t c = 0; c < ch; ++c)
            m = std::max(
                m, std::fabs(static_cast<double>(x[i * ch + c]) - 2.0 * x[(i - 1) * ch + c] + x[(i - 2) * ch + c]));
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: see the comment at the top of vst3_export_check.cpp\n");
        return 2;
    }
    Controls controls;
    std::vector<Step> steps;
    double max_allowed = 1.0 / 32768.0, min_rms = 0.01;
    long forced_lead = -1;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const char* v = argv[i + 1];
        if (opt == "--limit") {
            controls.limit = std::strtof(v, nullptr);
        } else if (opt == "--floor") {
            controls.floor = std::strtof(v, nullptr);
        } else if (opt == "--bypass") {
            controls.bypass = std::strtof(v, nullptr);
        } else if (opt == "--max-diff") {
            max_allowed = std::strtod(v, nullptr);
        } else if (opt == "--lead") {
            forced_lead = std::strtol(v, nullptr, 10);
        } else if (opt == "--min-rms") {
            min_rms = std::strtod(v, nullptr);
        } else if (opt == "--step") {
            Step s;
            unsigned long frame = 0;
            if (std::sscanf(v, "%d@%lu=%f", &s.param, &frame, &s.value) != 3 || s.param < 0 || s.param > 2) {
                std::fprintf(stderr, "bad step %s\n", v);
                return 2;
            }
            s.frame = frame;
            steps.push_back(s);
        } else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    Audio in, exported;
    if (!read_wav(argv[1], in) || !read_wav(argv[2], exported)) return 2;
    if (in.rate != exported.rate || in.channels > exported.channels) {
        std::fprintf(stderr, "%s is %d Hz x %d, %s %d Hz x %d\n", argv[1], in.rate, in.channels, argv[2], exported.rate,
                     exported.channels);
        return 1;
    }
    if (exported.channels > in.channels) {  // the host's bus is wider: its first channels
        const size_t from = static_cast<size_t>(exported.channels), to = static_cast<size_t>(in.channels);
        for (size_t i = 0; i < exported.frames(); ++i)
            for (size_t c = 0; c < to; ++c) exported.samples[i * to + c] = exported.samples[i * from + c];
        exported.samples.resize(exported.frames() * to);
        exported.channels = in.channels;
    }
    const size_t ch = static_cast<size_t>(in.channels), frames = exported.frames();
    Reference ref(in, controls, steps);
    const size_t latency = ref.latency();
    std::printf("latency %zu frames\n", latency);

    // The host's silence before the file: whole blocks of a power of two >= 64 frames, less
    // the latency it compensates, or none. The first second of the export tells them apart.
    const size_t probe = std::min(frames, static_cast<size_t>(in.rate));
    size_t lead = 0;
    double best = INFINITY;
    for (size_t blocks = 0; forced_lead < 0 && blocks * 64 <= 32768; ++blocks) {
        if (blocks > 0 && blocks * 64 < latency) continue;
        const size_t candidate = blocks == 0 ? 0 : blocks * 64 - latency;
        const double d = max_diff(exported.samples, ref.run(candidate, probe), 0, probe * ch);
        if (d < best) {
            best = d;
            lead = candidate;
        }
        if (best == 0.0) break;
    }
    if (forced_lead >= 0) lead = static_cast<size_t>(forced_lead);
    const std::vector<float> expected = ref.run(lead, frames);
    const double diff = max_diff(exported.samples, expected, 0, frames * ch);
    double energy = 0.0;
    for (float s : exported.samples) energy += static_cast<double>(s) * s;
    const double rms = std::sqrt(energy / static_cast<double>(std::max<size_t>(1, exported.samples.size())));
    std::printf("lead %zu frames of silence; max difference %.3g (allowed %.3g); rms %.4f\n", lead, diff, max_allowed,
                rms);
    bool ok = diff <= max_allowed && rms >= min_rms;
    if (rms < min_rms) std::printf("the export is too quiet (rms below %.3g)\n", min_rms);

    for (size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        std::vector<Step> without = steps, throughout = steps;
        without.erase(without.begin() + static_cast<long>(k));
        throughout[k].frame = 0;
        Controls start = controls;
        Reference a(in, start, without), b(in, start, throughout);
        const std::vector<float> ya = a.run(lead, frames), yb = b.run(lead, frames);
        const size_t from = s.frame, to = std::min(frames, s.frame + static_cast<size_t>(in.rate) / 20);
        const double r = roughness(exported.samples, ch, from, to);
        const double r_ref = std::max(roughness(ya, ch, from, to), roughness(yb, ch, from, to));
        const size_t later = std::min(frames, s.frame + static_cast<size_t>(in.rate) / 10);
        const double effect =
            max_diff(exported.samples, ya, later * ch, std::min(frames, later + static_cast<size_t>(in.rate) / 2) * ch);
        std::printf(
            "step %d@%zu=%g: second difference %.4g around it (%.4g without a switch); changes the output by "
            "up to %.4f\n",
            s.param, s.frame, static_cast<double>(s.value), r, r_ref, effect);
        if (r > 1.5 * r_ref + 1e-4) {
            std::printf("  a click: the output jumps at the step\n");
            ok = false;
        }
        if (effect < 1e-3) {
            std::printf("  the step has no effect\n");
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

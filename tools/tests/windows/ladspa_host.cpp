// SPDX-License-Identifier: BSD-3-Clause
// A LADSPA host as Windows ones load plugins: LoadLibrary on the DLL of the zip, then
// ladspa_descriptor by name. Both variants must instantiate at 48 kHz, take their ports,
// report their latency and pass white noise whole when bypassed and at least 10 dB lower
// when denoising. usage: ladspa_host PLUGIN.dll
#include <windows.h>

#include <ladspa.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned long kRate = 48000;
constexpr unsigned long kBlock = 480;

// One instance on two seconds of white noise: the energy of its second second.
bool run(const LADSPA_Descriptor* d, unsigned channels, float bypass, double& energy) {
    LADSPA_Handle h = d->instantiate(d, kRate);
    if (h == nullptr) return false;
    std::vector<std::vector<float>> in(channels, std::vector<float>(kBlock));
    std::vector<std::vector<float>> out(channels, std::vector<float>(kBlock));
    float limit = 25.0f, floorValue = 0.05f, latency = -1.0f;
    for (unsigned c = 0; c < channels; ++c) {
        d->connect_port(h, c, in[c].data());
        d->connect_port(h, channels + c, out[c].data());
    }
    d->connect_port(h, 2 * channels + 0, &limit);
    d->connect_port(h, 2 * channels + 1, &floorValue);
    d->connect_port(h, 2 * channels + 2, &bypass);
    d->connect_port(h, 2 * channels + 3, &latency);
    if (d->activate != nullptr) d->activate(h);
    unsigned seed = 12345;
    energy = 0.0;
    bool finite = true;
    for (unsigned long block = 0; block < kRate / kBlock * 2; ++block) {
        for (unsigned long i = 0; i < kBlock; ++i) {
            seed = seed * 1103515245u + 12345u;
            const double noise = ((seed >> 9) & 0xffff) / 65536.0 - 0.5;
            for (unsigned c = 0; c < channels; ++c) in[c][i] = static_cast<float>(0.05 * noise);
        }
        d->run(h, kBlock);
        for (unsigned c = 0; c < channels; ++c)
            for (float x : out[c]) {
                finite = finite && std::isfinite(x);
                if (block >= kRate / kBlock) energy += static_cast<double>(x) * x;  // the second second
            }
    }
    if (d->deactivate != nullptr) d->deactivate(h);
    d->cleanup(h);
    if (latency < 0) std::fprintf(stderr, "the latency port was not written\n");
    return finite && latency >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ladspa_host PLUGIN.dll\n");
        return 2;
    }
    HMODULE lib = LoadLibraryA(argv[1]);
    if (lib == nullptr) {
        std::fprintf(stderr, "cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(lib, "ladspa_descriptor")));
    if (entry == nullptr) {
        std::fprintf(stderr, "%s exports no ladspa_descriptor\n", argv[1]);
        return 1;
    }
    int failures = 0;
    const char* labels[] = {"audiodenoise_mono", "audiodenoise_stereo"};
    for (unsigned long index = 0; index < 2; ++index) {
        const LADSPA_Descriptor* d = entry(index);
        const unsigned channels = static_cast<unsigned>(index + 1);
        if (d == nullptr || std::strcmp(d->Label, labels[index]) != 0 || d->PortCount != 2 * channels + 4) {
            std::fprintf(stderr, "descriptor %lu is not %s with %u ports\n", index, labels[index], 2 * channels + 4);
            ++failures;
            continue;
        }
        double passed = 0, denoised = 0;
        if (!run(d, channels, 1.0f, passed) || !run(d, channels, 0.0f, denoised)) {
            std::fprintf(stderr, "%s: an instance failed or wrote non-finite samples\n", d->Label);
            ++failures;
            continue;
        }
        // White noise alone: bypassed it passes whole, denoised at least 10 dB of it goes.
        if (!(passed > 0) || !(denoised < passed * 0.1)) {
            std::fprintf(stderr, "%s: noise energy %.4g bypassed, %.4g denoised\n", d->Label, passed, denoised);
            ++failures;
        }
    }
    if (entry(2) != nullptr) {
        std::fprintf(stderr, "descriptor 2 should not exist\n");
        ++failures;
    }
    FreeLibrary(lib);
    if (failures == 0) std::printf("both LADSPA variants load and denoise\n");
    return failures == 0 ? 0 : 1;
}

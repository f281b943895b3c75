// SPDX-License-Identifier: BSD-3-Clause
// Validates a model file with the runtime's own loader and, given raw frames, runs it.
//
//   tr_model_check MODEL                      prints "ok", weights and bytes, or the refusal
//   tr_model_check MODEL FRAMES.f32 OUT.f32   FRAMES: T x 336 float32 energies (oldest
//                                             frame first); OUT receives T x 48 gains
#include <cstdio>
#include <memory>
#include <vector>

#include "instance.h"
#include "network.h"
#include "tr_audiodenoise.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s MODEL [FRAMES.f32 OUT.f32]\n", argv[0]);
        return 2;
    }
    tr::Network* raw = nullptr;
    const tr::Status st = tr::createNetwork(1, &argv[1], &raw);
    if (st != tr::kOk) {
        std::printf("refused (code %d): %s\n", static_cast<int>(st), tr::lastError());
        return 1;
    }
    std::unique_ptr<tr::Network> net(raw);
    std::printf("ok: %zu weights, %zu bytes of model, %zu bytes per instance, %s kernels\n", net->weightCount(),
                net->model().memoryBytes(), net->stateBytes(), net->model().kernels().name);
    if (argc == 2) return 0;

    std::FILE* in = std::fopen(argv[2], "rb");
    std::FILE* out = std::fopen(argv[3], "wb");
    if (in == nullptr || out == nullptr) {
        std::fprintf(stderr, "cannot open %s or %s\n", argv[2], argv[3]);
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        return 1;
    }
    std::vector<float> frame(TR_INPUT_COUNT);
    float gains[TR_OUTPUT_COUNT];
    size_t frames = 0;
    while (std::fread(frame.data(), sizeof(float), frame.size(), in) == frame.size()) {
        net->apply(frame.data(), gains);
        std::fwrite(gains, sizeof(float), TR_OUTPUT_COUNT, out);
        ++frames;
    }
    std::fclose(in);
    std::fclose(out);
    std::printf("%zu frames\n", frames);
    return 0;
}

// SPDX-License-Identifier: BSD-3-Clause
// Validates a model file with the runtime's own loader and, given raw frames, runs it.
//
//   tr_model_check MODEL                      prints "ok", weights and bytes, the heads, or
//                                             the refusal
//   tr_model_check MODEL FRAMES.f32 OUT.f32   FRAMES: T x 336 float32 energies (oldest
//                                             frame first); OUT receives T x 48 gains
//   tr_model_check MODEL FRAMES.f32 OUT.f32 BINS.f32 BINGAINS.f32 SPEECH.f32
//                                             the same through every head: BINS holds T x K
//                                             bin powers (K = the model's bin count),
//                                             BINGAINS receives T x K gains, SPEECH T values
//                                             (a head the model lacks writes nothing)
#include <cstdio>
#include <memory>
#include <vector>

#include "instance.h"
#include "network.h"
#include "tr_audiodenoise.h"

namespace {

struct File {
    explicit File(const char* path, const char* mode) : f(std::fopen(path, mode)) {}
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    std::FILE* f;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4 && argc != 7) {
        std::fprintf(stderr, "usage: %s MODEL [FRAMES.f32 OUT.f32 [BINS.f32 BINGAINS.f32 SPEECH.f32]]\n", argv[0]);
        return 2;
    }
    tr::Network* raw = nullptr;
    const tr::Status st = tr::createNetwork(1, &argv[1], &raw);
    if (st != tr::kOk) {
        std::printf("refused (code %d): %s\n", static_cast<int>(st), tr::lastError());
        return 1;
    }
    std::unique_ptr<tr::Network> net(raw);
    const size_t bins = net->model().binCount();
    std::printf("ok: %zu weights, %zu bytes of model, %zu bytes per instance, %s kernels", net->weightCount(),
                net->model().memoryBytes(), net->stateBytes(), net->model().kernels().name);
    if (bins != 0) std::printf(", bin gains for %zu bins", bins);
    if (net->model().hasSpeech()) std::printf(", speech probability");
    std::printf("\n");
    if (argc == 2) return 0;

    const bool heads = argc == 7;
    File in(argv[2], "rb"), out(argv[3], "wb");
    std::unique_ptr<File> binsIn, binsOut, speechOut;
    if (heads) {
        binsIn.reset(new File(argv[4], "rb"));
        binsOut.reset(new File(argv[5], "wb"));
        speechOut.reset(new File(argv[6], "wb"));
    }
    if (in.f == nullptr || out.f == nullptr ||
        (heads && (binsIn->f == nullptr || binsOut->f == nullptr || speechOut->f == nullptr))) {
        std::fprintf(stderr, "cannot open the input or output files\n");
        return 1;
    }
    std::vector<float> frame(TR_INPUT_COUNT), power(bins), binGains(bins);
    float gains[TR_OUTPUT_COUNT];
    float speech = 0.0f;
    size_t frames = 0;
    while (std::fread(frame.data(), sizeof(float), frame.size(), in.f) == frame.size()) {
        if (!heads) {
            net->apply(frame.data(), gains);
        } else {
            if (std::fread(power.data(), sizeof(float), bins, binsIn->f) != bins) {
                std::fprintf(stderr, "%s: fewer frames of %zu bin powers than %s has\n", argv[4], bins, argv[2]);
                return 1;
            }
            net->applyHeads(frame.data(), power.data(), gains, binGains.data(), &speech);
            std::fwrite(binGains.data(), sizeof(float), bins, binsOut->f);
            if (net->model().hasSpeech()) std::fwrite(&speech, sizeof(float), 1, speechOut->f);
        }
        std::fwrite(gains, sizeof(float), TR_OUTPUT_COUNT, out.f);
        ++frames;
    }
    std::printf("%zu frames\n", frames);
    return 0;
}

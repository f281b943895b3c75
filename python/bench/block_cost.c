/* SPDX-License-Identifier: BSD-3-Clause */
/* Times adn_process_f32 on 10 ms blocks through the C API: the baseline of
 * bench_python.py, which times Denoiser.process on the same blocks in the same run.
 * usage: block_cost RATE CHANNELS BLOCKS -> prints nanoseconds per block */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "audiodenoise_stream.h"

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s RATE CHANNELS BLOCKS\n", argv[0]);
        return 2;
    }
    const unsigned rate = (unsigned)atoi(argv[1]), channels = (unsigned)atoi(argv[2]);
    const long blocks = atol(argv[3]);
    const size_t frames = rate / 100;
    adn_model* model = NULL;
    adn_denoiser* denoiser = NULL;
    if (adn_model_load_default(&model) != ADN_OK ||
        adn_denoiser_create(model, rate, channels, NULL, &denoiser) != ADN_OK) {
        fprintf(stderr, "%s\n", adn_last_error());
        return 1;
    }
    float* in = calloc(frames * channels, sizeof *in);
    float* out = calloc(frames * channels, sizeof *out);
    unsigned seed = 1;
    for (size_t i = 0; i < frames * channels; ++i) {
        seed = seed * 1103515245u + 12345u;
        in[i] = (float)((seed >> 16) & 0x7fff) / 32768.0f * 0.2f - 0.1f;
    }
    for (long b = 0; b < blocks / 10; ++b) adn_process_f32(denoiser, in, out, frames);
    const double start = now();
    for (long b = 0; b < blocks; ++b) {
        if (adn_process_f32(denoiser, in, out, frames) != ADN_OK) return 1;
    }
    printf("%.1f\n", (now() - start) / (double)blocks * 1e9);
    adn_denoiser_free(denoiser);
    adn_model_free(model);
    free(in);
    free(out);
    return 0;
}

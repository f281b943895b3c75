/* SPDX-License-Identifier: BSD-3-Clause */
/* Runs the native streaming API over a raw file of interleaved float32 samples, for checking
 * the WebAssembly build against it.
 * usage: adn_stream_reference RATE CHANNELS BLOCKS IN.f32 OUT.f32 [LIMIT_DB [MODEL]]
 * BLOCKS is a comma-separated list of frame counts used in turn ("480" or "1,7,512,160");
 * LIMIT_DB below 0 means no attenuation limit. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audiodenoise_stream.h"

/* Reads the whole input into memory, pushes it through one denoiser in blocks whose sizes cycle
   through the given list, then writes the result and prints the latency to standard output. The
   exit status is 2 for bad arguments and 1 for a failed step. fail is for library calls, as it
   adds adn_last_error() to the message; file errors are reported separately. */
static int fail(const char* what) {
    fprintf(stderr, "adn_stream_reference: %s: %s\n", what, adn_last_error());
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 6 || argc > 8) {
        fprintf(stderr, "usage: %s RATE CHANNELS BLOCKS IN.f32 OUT.f32 [LIMIT_DB [MODEL]]\n", argv[0]);
        return 2;
    }
    unsigned rate = (unsigned)strtoul(argv[1], NULL, 10);
    unsigned channels = (unsigned)strtoul(argv[2], NULL, 10);
    size_t blocks[64];
    size_t nblocks = 0;
    /* strtok cuts up argv[3] in place, and entries after the 64th are ignored. */
    for (char* p = strtok(argv[3], ","); p && nblocks < 64; p = strtok(NULL, ",")) {
        blocks[nblocks] = (size_t)strtoul(p, NULL, 10);
        /* A zero length would not advance the processing loop; with only zeros it would never end. */
        if (blocks[nblocks] == 0) {
            fprintf(stderr, "block lengths must be positive\n");
            return 2;
        }
        nblocks++;
    }
    if (nblocks == 0 || channels == 0) {
        fprintf(stderr, "no block lengths or channels\n");
        return 2;
    }
    float limit = argc > 6 ? strtof(argv[6], NULL) : -1.0f;

    FILE* in = fopen(argv[4], "rb");
    if (!in) {
        perror(argv[4]);
        return 1;
    }
    fseek(in, 0, SEEK_END);
    long bytes = ftell(in);
    fseek(in, 0, SEEK_SET);
    size_t samples = (size_t)bytes / sizeof(float);
    /* The extra byte keeps the size above zero, so an empty file cannot get a null pointer that
       looks like a failed allocation. */
    float* x = malloc(samples * sizeof(float) + 1);
    float* y = malloc(samples * sizeof(float) + 1);
    if (!x || !y || fread(x, sizeof(float), samples, in) != samples) {
        fprintf(stderr, "read failed\n");
        return 1;
    }
    fclose(in);

    adn_model* model = NULL;
    if (argc > 7 ? adn_model_load_file(argv[7], &model) : adn_model_load_default(&model)) return fail("model");
    adn_options options;
    adn_options_init(&options);
    /* A negative limit leaves the value set by adn_options_init. */
    if (limit >= 0.0f) options.attenuation_limit_db = limit;
    adn_denoiser* d = NULL;
    if (adn_denoiser_create(model, rate, channels, &options, &d)) return fail("create");
    /* Samples that do not fill a last frame are dropped. */
    size_t frames = samples / channels;
    for (size_t at = 0, b = 0; at < frames; b = (b + 1) % nblocks) {
        /* The last block shrinks to what is left: 600 frames with "1,7,512,160" run as 1, 7, 512
           and 80. */
        size_t n = blocks[b] < frames - at ? blocks[b] : frames - at;
        int status = adn_process_f32(d, x + at * channels, y + at * channels, n);
        /* Non-finite input is reported by its own status and does not stop the run. */
        if (status != ADN_OK && status != ADN_NONFINITE_INPUT) return fail("process");
        at += n;
    }
    FILE* out = fopen(argv[5], "wb");
    /* fclose is part of the check because buffered data may fail to reach the disk only then. */
    if (!out || fwrite(y, sizeof(float), frames * channels, out) != frames * channels || fclose(out)) {
        perror(argv[5]);
        return 1;
    }
    printf("%zu\n", adn_latency(d));
    adn_denoiser_free(d);
    adn_model_free(model);
    free(x);
    free(y);
    return 0;
}

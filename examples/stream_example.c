/* SPDX-License-Identifier: BSD-3-Clause */
/* Denoises raw 32-bit float mono audio at 48 kHz from standard input to standard output. */
#include <stdio.h>
#include "audiodenoise_stream.h"

int main(void) {
    adn_model* model;
    adn_denoiser* denoiser;
    if (adn_model_load_default(&model) != ADN_OK || adn_denoiser_create(model, 48000, 1, NULL, &denoiser) != ADN_OK) {
        fprintf(stderr, "audiodenoise: %s\n", adn_last_error());
        return 1;
    }
    adn_model_free(model); /* the denoiser keeps what it needs */
    fprintf(stderr, "latency: %zu frames\n", adn_latency(denoiser));
    float block[480];
    size_t n;
    while ((n = fread(block, sizeof(float), 480, stdin)) > 0) {
        adn_process_f32(denoiser, block, block, n); /* in place, any length */
        fwrite(block, sizeof(float), n, stdout);
    }
    adn_denoiser_free(denoiser);
    return 0;
}

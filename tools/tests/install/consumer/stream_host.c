/* SPDX-License-Identifier: BSD-3-Clause */
/* A host of the installed streaming library: the built-in default model, then the
 * pass-through model from the installed model folder, whose output must be the input
 * delayed by the reported latency. */
#include <stdio.h>
#include <string.h>

#include "audiodenoise_stream.h"

#ifndef MODEL_DIR
#define MODEL_DIR "."
#endif
#ifndef EXPECTED_VERSION
#define EXPECTED_VERSION ""
#endif

int main(int argc, char** argv) {
    const char* model_path = argc > 1 ? argv[1] : MODEL_DIR "/passthrough.tdnm";
    adn_model* model = NULL;
    adn_denoiser* denoiser = NULL;
    static float in[48000], out[48000];
    if (EXPECTED_VERSION[0] != '\0' && strcmp(adn_version(), EXPECTED_VERSION) != 0) {
        fprintf(stderr, "stream host: library version %s, expected %s\n", adn_version(), EXPECTED_VERSION);
        return 1;
    }
    if (adn_model_load_default(&model) != ADN_OK) {
        fprintf(stderr, "stream host: no default model: %s\n", adn_last_error());
        return 1;
    }
    adn_model_free(model);
    if (adn_model_load_file(model_path, &model) != ADN_OK ||
        adn_denoiser_create(model, 16000, 1, NULL, &denoiser) != ADN_OK) {
        fprintf(stderr, "stream host: %s: %s\n", model_path, adn_last_error());
        return 1;
    }
    adn_model_free(model);
    const size_t latency = adn_latency(denoiser);
    memset(in, 0, sizeof in);
    in[1000] = 0.5f;
    /* in blocks of odd lengths, as a host's callback may hand them over */
    for (size_t done = 0, n = 333; done < 48000; done += n) {
        if (n > 48000 - done) n = 48000 - done;
        if (adn_process_f32(denoiser, in + done, out + done, n) != ADN_OK) return 1;
    }
    adn_denoiser_free(denoiser);
    if (latency == 0 || latency >= 47000 || out[1000 + latency] < 0.45f || out[1000 + latency] > 0.55f) {
        fprintf(stderr, "stream host: latency %zu, impulse came out as %f\n", latency,
                latency < 47000 ? out[1000 + latency] : 0.0f);
        return 1;
    }
    printf("stream host %s: ok (latency %zu frames at 16 kHz)\n", adn_version(), latency);
    return 0;
}

/* SPDX-License-Identifier: BSD-3-Clause */
/* Pushes an impulse through the installed library with the pass-through model and checks
 * that it comes out 30 ms later. */
#include <stdio.h>
#include <string.h>

#include "audio_denoise.h"

#ifndef MODEL_DIR
#define MODEL_DIR "."
#endif

static void AUDIO_DENOISE_CALL quiet(const char* message) { (void)message; }

int main(int argc, char** argv) {
    const char* model = argc > 1 ? argv[1] : MODEL_DIR "/passthrough.tdnm";
    int16_t signal[160 * 8];
    memset(signal, 0, sizeof signal);
    signal[100] = 12000;
    NET_RegisterAudioDenoiseLogCallback(quiet);
    if (AudioDenoiseStart(model) != 0) {
        fprintf(stderr, "host: cannot start with %s\n", model);
        return 1;
    }
    for (int b = 0; b < 8; ++b) {
        if (AudioDenoiseApply(signal + 160 * b, 16000, 1, 16, 320) != 0) return 1;
    }
    AudioDenoiseRelease();
    const int got = signal[100 + 480];
    if (got < 11990 || got > 12000) {
        fprintf(stderr, "host: impulse came out as %d\n", got);
        return 1;
    }
    printf("host: ok\n");
    return 0;
}

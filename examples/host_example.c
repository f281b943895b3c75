/* SPDX-License-Identifier: BSD-3-Clause */
/* Denoises a canonical 16-bit PCM WAV file (mono or stereo, up to 48 kHz) block by block. */
#include <stdio.h>
#include "audio_denoise.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODEL IN.wav OUT.wav\n", argv[0]);
        return 2;
    }
    FILE* in = fopen(argv[2], "rb");
    FILE* out = fopen(argv[3], "wb");
    unsigned char header[44];
    if (!in || !out || fread(header, 1, 44, in) != 44 || AudioDenoiseStart(argv[1]) != 0) return 1;
    fwrite(header, 1, 44, out);
    int channels = header[22];
    int rate = header[24] | header[25] << 8 | header[26] << 16 | header[27] << 24;
    int16_t block[2 * 480];                     /* 10 ms at 48 kHz stereo */
    size_t n = (size_t)(rate / 100 * channels); /* samples per 10 ms block */
    if (n == 0 || n > sizeof block / sizeof block[0]) return 1;
    while (fread(block, sizeof block[0], n, in) == n) {
        AudioDenoiseApply(block, rate, channels, 16, (int64_t)(n * sizeof block[0]));
        fwrite(block, sizeof block[0], n, out);
    }
    AudioDenoiseRelease();
    return fclose(in) | fclose(out);
}

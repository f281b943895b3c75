/* SPDX-License-Identifier: BSD-3-Clause */
/* Cost of one 10 ms block (16 kHz mono noise) through the Windows DLL's simple interface,
 * timed with QueryPerformanceCounter: the Windows builds have no Google Benchmark.
 *
 *   cmake --preset win32 -DAUDIODENOISE_BUILD_BENCH=ON && cmake --build --preset win32
 *   cmake/wine-run.sh build-win32/bin/win32_block_cost.exe models/default.tdnm 50000
 *
 * The DLLs are loaded by name from the program's folder, so another build's
 * tr_audiodenoise.dll can be put beside it and compared. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

typedef int32_t(__cdecl* StartFn)(const char*);
typedef int32_t(__cdecl* ApplyFn)(int16_t*, int32_t, int32_t, int32_t, int64_t);
typedef int32_t(__cdecl* LogFn)(void(__cdecl*)(const char*));

static void __cdecl quiet(const char* message) { (void)message; }

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODEL BLOCKS\n", argv[0]);
        return 2;
    }
    HMODULE lib = LoadLibraryA("audiodenoise.dll");
    if (lib == NULL) return 1;
    StartFn start = (StartFn)(void*)GetProcAddress(lib, "AudioDenoiseStart");
    ApplyFn apply = (ApplyFn)(void*)GetProcAddress(lib, "AudioDenoiseApply");
    LogFn log = (LogFn)(void*)GetProcAddress(lib, "NET_RegisterAudioDenoiseLogCallback");
    if (start == NULL || apply == NULL) return 1;
    if (log != NULL) log(quiet);
    if (start(argv[1]) != 0) return 1;
    const int blocks = atoi(argv[2]);
    static int16_t pcm[160 * 100];
    uint32_t s = 1;
    for (int i = 0; i < 160 * 100; ++i) {
        s = s * 1664525u + 1013904223u;
        pcm[i] = (int16_t)(((int32_t)(s >> 16) - 32768) / 8);
    }
    int16_t block[160];
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    for (int b = 0; b < 200; ++b) {
        memcpy(block, pcm + (b % 100) * 160, sizeof block);
        apply(block, 16000, 1, 16, (int64_t)sizeof block);
    }
    QueryPerformanceCounter(&t0);
    for (int b = 0; b < blocks; ++b) {
        memcpy(block, pcm + (b % 100) * 160, sizeof block);
        apply(block, 16000, 1, 16, (int64_t)sizeof block);
    }
    QueryPerformanceCounter(&t1);
    printf("%.2f us per block\n", (double)(t1.QuadPart - t0.QuadPart) * 1e6 / (double)f.QuadPart / blocks);
    return 0;
}

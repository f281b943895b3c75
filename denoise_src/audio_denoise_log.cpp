// SPDX-License-Identifier: BSD-3-Clause
#include "audio_denoise_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace adlog {

namespace {
// Constant-initialised: loading the library runs no constructor of ours.
std::atomic<AudioDenoiseLogCallback> g_callback{nullptr};
// How many host callbacks are running on this thread (a callback may log again).
thread_local int t_delivering = 0;

struct Delivering {
    Delivering() { ++t_delivering; }
    ~Delivering() { --t_delivering; }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;
};
}  // namespace

bool deliveringOnThisThread() { return t_delivering > 0; }

AudioDenoiseLogCallback callback() { return g_callback.load(std::memory_order_acquire); }

void setCallback(AudioDenoiseLogCallback cb) { g_callback.store(cb, std::memory_order_release); }

void write(const char* file, int line, const char* format, ...) {
    char buffer[kMessageLimit + 1];
    std::memset(buffer, 0, sizeof buffer);

    // "[AUDIO_DENOISE] File:<file>, Line:<line>,<message>\n", cut after kMessageLimit
    // characters (a cut text loses its newline).
    int used = std::snprintf(buffer, sizeof buffer, "[AUDIO_DENOISE] File:%s, Line:%d,", file ? file : "(null)", line);
    if (used < 0) used = 0;
    if (used < kMessageLimit) {
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buffer + used, sizeof buffer - static_cast<size_t>(used), format, args);
        va_end(args);
        if (n > 0) used += n;
        if (used < kMessageLimit) {
            buffer[used] = '\n';
        }
    }

    AudioDenoiseLogCallback cb = callback();
    if (cb != nullptr) {
        Delivering during;
        cb(buffer);
        return;
    }
    std::printf("AUDIO_DENOISE ");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

}  // namespace adlog

// SPDX-License-Identifier: BSD-3-Clause
// The log statement of every unit: one message to the host's callback, or to standard
// output when none is registered.
#ifndef AUDIODENOISE_LOG_H
#define AUDIODENOISE_LOG_H

#include "audio_denoise.h"

#if defined(__GNUC__)
#define AUDIO_DENOISE_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))
#else
#define AUDIO_DENOISE_PRINTF_FORMAT(fmtIndex, argIndex)
#endif

namespace adlog {

// Longest text a callback receives, without the terminating NUL.
constexpr int kMessageLimit = 4096;

// The callback slot. Read once per message; atomic so that a registration on one
// thread never tears a read on another.
AudioDenoiseLogCallback callback();
void setCallback(AudioDenoiseLogCallback callback);

// True while the host's callback runs on this thread: the library may be in the middle of
// an engine operation beneath it.
bool deliveringOnThisThread();

// Formats and delivers one message. Use AUDIO_DENOISE_LOG, which passes the site.
void write(const char* file, int line, const char* format, ...) AUDIO_DENOISE_PRINTF_FORMAT(3, 4);

}  // namespace adlog

// The format must be a string literal: outside text always travels as an argument.
#define AUDIO_DENOISE_LOG(...) ::adlog::write(__FILE__, __LINE__, __VA_ARGS__)

#endif

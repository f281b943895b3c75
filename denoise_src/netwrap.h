// SPDX-License-Identifier: BSD-3-Clause
// Internal entry shared by the two interfaces.
#ifndef AUDIODENOISE_NETWRAP_H
#define AUDIODENOISE_NETWRAP_H

#include <cstdint>

// NET_Run without its exception guard: the simple interface wraps it in its own.
int32_t netRunUnguarded(const int16_t* input, int32_t sampleRate, int32_t channelCount, int32_t bitsPerSample,
                        int64_t dataLength, int16_t* output);

#endif

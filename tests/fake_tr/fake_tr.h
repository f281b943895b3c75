// SPDX-License-Identifier: BSD-3-Clause
// Test-only network library with the four functions of the real one, whose answers a
// test sets: fixed gains, failing results, and counts of every call.
#ifndef AUDIODENOISE_TESTS_FAKE_TR_H
#define AUDIODENOISE_TESTS_FAKE_TR_H

#include <cstdint>

#include "tr_audiodenoise.h"

#define FAKE_TR_API TR_API

extern "C" {

struct FakeTrCalls {
    int32_t create;
    int32_t apply;
    int32_t reset;
    int32_t destroy;
    int32_t destroyOfNullHandle;
};

FAKE_TR_API void fakeTr_reset();                       // gains 1, every call succeeds, counts zero
FAKE_TR_API void fakeTr_setGains(const float* gains);  // TR_OUTPUT_COUNT values
FAKE_TR_API void fakeTr_setUniformGain(float gain);
FAKE_TR_API void fakeTr_setCreateResult(int32_t result);
FAKE_TR_API void fakeTr_setApplyResult(int32_t result);
FAKE_TR_API FakeTrCalls fakeTr_calls();
FAKE_TR_API void fakeTr_lastFeatures(float* features);  // TR_INPUT_COUNT values
}

#endif

// SPDX-License-Identifier: BSD-3-Clause
#include "fake_tr.h"

#include <algorithm>
#include <iterator>

namespace {

// Keeps one process-wide record that stands between a test and the code calling the network: the
// fakeTr_ functions set the answers and read back what happened, and the TR_ functions obey and
// update it. Each TR_ call is counted before its arguments are checked, so refused calls show up
// in the counts too.
struct FakeState {
    float gains[TR_OUTPUT_COUNT];
    float lastFeatures[TR_INPUT_COUNT];
    int32_t createResult;
    int32_t applyResult;
    FakeTrCalls calls;
    int instance;  // its address is the handle
};

// Built on first use with gains of 1, so audio is not muted by zeroed gains when no test has
// called fakeTr_reset.
FakeState& state() {
    static FakeState s = [] {
        FakeState init{};
        std::fill(std::begin(init.gains), std::end(init.gains), 1.0f);
        return init;
    }();
    return s;
}

}  // namespace

extern "C" {

// Leaves instance alone, so a handle given out earlier keeps its address.
void fakeTr_reset() {
    FakeState& s = state();
    std::fill(std::begin(s.gains), std::end(s.gains), 1.0f);
    std::fill(std::begin(s.lastFeatures), std::end(s.lastFeatures), 0.0f);
    s.createResult = 0;
    s.applyResult = 0;
    s.calls = FakeTrCalls{};
}

void fakeTr_setGains(const float* gains) { std::copy(gains, gains + TR_OUTPUT_COUNT, state().gains); }

void fakeTr_setUniformGain(float gain) { std::fill(std::begin(state().gains), std::end(state().gains), gain); }

void fakeTr_setCreateResult(int32_t result) { state().createResult = result; }

void fakeTr_setApplyResult(int32_t result) { state().applyResult = result; }

FakeTrCalls fakeTr_calls() { return state().calls; }

void fakeTr_lastFeatures(float* features) {
    std::copy(std::begin(state().lastFeatures), std::end(state().lastFeatures), features);
}

int32_t TR_CALL TR_Create_AudioDenoise_Cpu(TR_AudioDenoiseHandle* handle, int32_t modelCount,
                                           const char* const* modelPaths) {
    FakeState& s = state();
    ++s.calls.create;
    // A forced result wins over the argument checks and leaves *handle unwritten.
    if (s.createResult != 0) return s.createResult;
    if (handle == nullptr || modelCount != 1 || modelPaths == nullptr) return 1;
    *handle = &s.instance;
    return 0;
}

int32_t TR_CALL TR_Apply_AudioDenoise_Cpu(TR_AudioDenoiseHandle handle, const float* features, float* gains) {
    FakeState& s = state();
    ++s.calls.apply;
    if (handle == nullptr || features == nullptr || gains == nullptr) return 1;
    // Recorded before the forced result is returned, so a test can inspect the features of a
    // failing call; gains then stay untouched.
    std::copy(features, features + TR_INPUT_COUNT, s.lastFeatures);
    if (s.applyResult != 0) return s.applyResult;
    std::copy(std::begin(s.gains), std::end(s.gains), gains);
    return 0;
}

int32_t TR_CALL TR_Reset_LSTM_State(TR_AudioDenoiseHandle handle) {
    ++state().calls.reset;
    return handle == nullptr ? 1 : 0;
}

int32_t TR_CALL TR_Destory_AudioDenoise_Cpu(TR_AudioDenoiseHandle* handle) {
    FakeState& s = state();
    ++s.calls.destroy;
    // Destroying twice through one variable gives destroy 2 and destroyOfNullHandle 1, because the
    // first call nulls it.
    if (handle == nullptr || *handle == nullptr) {
        ++s.calls.destroyOfNullHandle;
        return 0;
    }
    *handle = nullptr;
    return 0;
}
}

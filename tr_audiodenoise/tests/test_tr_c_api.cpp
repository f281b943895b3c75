// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <string>

#include "tr_audiodenoise.h"

namespace {

// Checks the C functions as a caller sees them, using a passthrough model file: bad arguments to
// create first, then one instance taken through refused calls, valid calls and destruction. A
// refused create must return non-zero and leave the handle null, a refused apply must leave the
// gains alone, and destroy may be repeated.
const char* kPassthrough = TR_MODELS_DIR "/passthrough.tdnm";

TEST(CApi, CreateRefusesBadArgumentsAndLeavesTheHandleNull) {
    const char* good[] = {kPassthrough};
    const char* missing[] = {"/nonexistent/model.tdnm"};
    const char* nullPath[] = {nullptr};
    const char* two[] = {kPassthrough, kPassthrough};
    const char* directory[] = {TR_MODELS_DIR};
    struct Case {
        const char* label;
        int32_t count;
        const char* const* paths;
    } cases[] = {
        {"count 0", 0, good},        {"count 2", 2, two},        {"count -1", -1, good},
        {"null list", 1, nullptr},   {"null path", 1, nullPath}, {"missing file", 1, missing},
        {"directory", 1, directory},
    };
    for (const Case& c : cases) {
        // Starts from a non-null value, so a null afterwards proves that create wrote it.
        TR_AudioDenoiseHandle h = reinterpret_cast<TR_AudioDenoiseHandle>(0x1);
        EXPECT_NE(TR_Create_AudioDenoise_Cpu(&h, c.count, c.paths), 0) << c.label;
        EXPECT_EQ(h, nullptr) << c.label;
    }
    EXPECT_NE(TR_Create_AudioDenoise_Cpu(nullptr, 1, good), 0);
}

TEST(CApi, NullHandleOrBuffersAreRefusedWithoutTouchingAnything) {
    const char* paths[] = {kPassthrough};
    TR_AudioDenoiseHandle h = nullptr;
    ASSERT_EQ(TR_Create_AudioDenoise_Cpu(&h, 1, paths), 0);
    float in[TR_INPUT_COUNT] = {};
    float gains[TR_OUTPUT_COUNT];
    // Marker value: a write by one of the refused calls below would show up in the comparison.
    for (float& g : gains) g = -7.0f;
    EXPECT_NE(TR_Apply_AudioDenoise_Cpu(nullptr, in, gains), 0);
    EXPECT_NE(TR_Apply_AudioDenoise_Cpu(h, nullptr, gains), 0);
    EXPECT_NE(TR_Apply_AudioDenoise_Cpu(h, in, nullptr), 0);
    for (float g : gains) EXPECT_EQ(g, -7.0f);
    EXPECT_NE(TR_Reset_LSTM_State(nullptr), 0);
    // The refusals must leave the instance usable: reset and apply still succeed, and this model
    // answers all-zero input with a gain of 1.
    EXPECT_EQ(TR_Reset_LSTM_State(h), 0);
    EXPECT_EQ(TR_Apply_AudioDenoise_Cpu(h, in, gains), 0);
    EXPECT_EQ(gains[0], 1.0f);

    EXPECT_EQ(TR_Destory_AudioDenoise_Cpu(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(TR_Destory_AudioDenoise_Cpu(&h), 0);  // already null
    EXPECT_EQ(TR_Destory_AudioDenoise_Cpu(nullptr), 0);
}

}  // namespace

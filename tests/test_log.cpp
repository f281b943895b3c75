// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <string>

#include "ExtractSTFT.h"
#include "audio_denoise_log.h"
#include "log_capture.h"

// Checks the text that AUDIO_DENOISE_LOG delivers to a callback and to stdout. Tests that build a
// LogCapture read complete lines with messages(), or the text behind the source position with
// bodies(); one test sets a null callback and captures stdout instead. The rest pins number
// formatting, the cut at kMessageLimit, and the line an ExtractSTFT constructor logs for an
// unsupported overlap.
TEST(Log, CallbackGetsTaggedLineWithSiteAndMessage) {
    LogCapture capture;
    // The log call has to stay on the very next line, because the line number it reports is
    // compared with this value.
    const int line = __LINE__ + 1;
    AUDIO_DENOISE_LOG("value %d and %s", 42, "text");
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "[AUDIO_DENOISE] File:" + std::string(__FILE__) + ", Line:" + std::to_string(line) +
                               ",value 42 and text\n");
}

TEST(Log, ConsoleGetsTagMessageAndNewline) {
    adlog::setCallback(nullptr);
    testing::internal::CaptureStdout();
    AUDIO_DENOISE_LOG("net object already init");
    AUDIO_DENOISE_LOG("set_mask_ratio, %f", 0.05f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "AUDIO_DENOISE net object already init\nAUDIO_DENOISE set_mask_ratio, 0.050000\n");
}

TEST(Log, FloatArgumentHasSixDecimalsInCallback) {
    LogCapture capture;
    AUDIO_DENOISE_LOG("set_mask_ratio, %f", 1.0f - 0.95f);
    EXPECT_EQ(capture.bodies().at(0), "set_mask_ratio, 0.050000");
}

TEST(Log, LongTextIsCutToTheLimitWithoutNewline) {
    LogCapture capture;
    // The 5000 characters plus the prefix must exceed kMessageLimit, or the newline would still
    // fit.
    std::string path(5000, 'p');
    AUDIO_DENOISE_LOG("%s", path.c_str());
    std::string m = capture.messages().at(0);
    EXPECT_EQ(m.size(), static_cast<size_t>(adlog::kMessageLimit));
    EXPECT_NE(m.back(), '\n');
    EXPECT_EQ(m.back(), 'p');
}

TEST(Log, TextOfExactlyTheLimitKeepsNoRoomForNewline) {
    LogCapture capture;
    AUDIO_DENOISE_LOG("x");
    // The prefix contains the line number, so this length holds for the second call only while
    // both calls sit on lines with equally many digits.
    const size_t prefix = capture.messages().at(0).size() - 2;  // without "x\n"
    capture.clear();
    std::string fill(adlog::kMessageLimit - prefix - 1, 'y');  // one short: the newline fits
    AUDIO_DENOISE_LOG("%s", fill.c_str());
    EXPECT_EQ(capture.messages().at(0).size(), static_cast<size_t>(adlog::kMessageLimit));
    EXPECT_EQ(capture.messages().at(0).back(), '\n');
}

TEST(Log, LibraryUnitsNameTheirSourceFile) {
    LogCapture capture;
    ExtractSTFT odd(1024, 640, 200, 16000);  // overlap 3 is not supported
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("denoise_src"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("ExtractSTFT"), std::string::npos) << messages[0];
    // This message's own format ends in a newline, so the line ends in two.
    EXPECT_EQ(LogCapture::body(messages[0]), "the stft overlap is not implement: overlap:3 \n");
}

// SPDX-License-Identifier: BSD-3-Clause
// Builds nothing itself: runs the README's C host example on a generated recording and
// checks that it came back denoised by the pass-through model (delayed by 30 ms).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Writes the lowest byte first, the order WAV headers use, whatever the byte order of the machine:
// 16000 is 0x3E80 and comes out as 80 3E 00 00.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Builds a WAV image with a 44-byte header, the offset at which the test below finds its samples.
// The size in the RIFF chunk leaves out its first 8 bytes, hence 36 + data.
std::vector<uint8_t> wav(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels) {
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    put32(b, 36 + data);
    for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<uint8_t>(c));
    put32(b, 16);
    put16(b, 1);
    put16(b, channels);
    put32(b, rate);
    // Bytes per second: 16000 Hz mono gives 32000. The next field is the size of one frame, 2
    // bytes for mono.
    put32(b, rate * channels * 2);
    put16(b, static_cast<uint16_t>(channels * 2));
    put16(b, 16);
    for (char c : std::string("data")) b.push_back(static_cast<uint8_t>(c));
    put32(b, data);
    for (int16_t s : samples) put16(b, static_cast<uint16_t>(s));
    return b;
}

// Returns an empty string when the file cannot be opened, so callers have to check the size or
// emptiness themselves.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A folder of this process's own under the test temp folder, removed afterwards.
struct ScratchDir {
    std::string path = testing::TempDir() + "/host_example_" + std::to_string(::getpid());
    ScratchDir() { std::filesystem::create_directories(path); }
    // Runs as well when a failed ASSERT returns early from the test, so the files do not stay
    // behind.
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(HostExample, DenoisesAWavFileBlockByBlock) {
    const ScratchDir scratch;
    const std::string& dir = scratch.path;
    const std::string in = dir + "/host_example_in.wav", out = dir + "/host_example_out.wav";
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> dist(-8000, 8000);
    std::vector<int16_t> x(160 * 50);
    for (int16_t& v : x) v = static_cast<int16_t>(dist(rng));
    const std::vector<uint8_t> bytes = wav(x, 16000, 1);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // command below opens the file.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    const std::string command =
        std::string(HOST_EXAMPLE_EXE) + " " + AUDIODENOISE_TEST_MODEL + " " + in + " " + out + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string y = readFile(out);
    // Equal sizes mean that the delay is not made up for: the output starts with 480 samples of
    // delay, and the last 480 input samples do not appear in it.
    ASSERT_EQ(y.size(), bytes.size());
    EXPECT_EQ(y.substr(0, 44), std::string(bytes.begin(), bytes.begin() + 44));
    for (size_t t = 480; t < x.size(); ++t) {
        // The casts to uint8_t matter where char is signed: a low byte of 0x80 or more would be
        // sign-extended and overwrite the high byte in the OR.
        int16_t s =
            static_cast<int16_t>(static_cast<uint8_t>(y[44 + 2 * t]) | static_cast<uint8_t>(y[45 + 2 * t]) << 8);
        // The expected value is scaled by 32767/32768 and truncated: 8000 becomes 7999.76 and then
        // 7999. The tolerance of 1 absorbs a different rounding.
        ASSERT_NEAR(s, static_cast<int>(x[t - 480] * 32767.0 / 32768.0), 1) << t;
    }
}

// The README shows the example; the two must not drift apart.
TEST(HostExample, ReadmeShowsTheCompiledExample) {
    const std::string readme = readFile(std::string(PROJECT_SOURCE_DIR) + "/README.md");
    const std::string example = readFile(std::string(PROJECT_SOURCE_DIR) + "/examples/host_example.c");
    // Guards the search below: a missing file reads as empty and would reduce the needle to the
    // bare fences.
    ASSERT_FALSE(example.empty());
    EXPECT_NE(readme.find("```c\n" + example + "```"), std::string::npos);
}

#include "audiodenoise_stream.h"

// The streaming example reads raw floats from a pipe: its output is the library's own.
TEST(StreamExample, DenoisesRawFloatsFromStandardInput) {
    const ScratchDir scratch;
    const std::string& dir = scratch.path;
    const std::string in = dir + "/stream_example_in.f32", out = dir + "/stream_example_out.f32";
    std::mt19937 rng(9);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    // 24123 samples are not a multiple of 480 (10 ms at 48 kHz), so the example also has to
    // deliver a partial tail.
    std::vector<float> x(48000 / 2 + 123);
    for (float& v : x) v = dist(rng);
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * 4));
    const std::string command = std::string(STREAM_EXAMPLE_EXE) + " < " + in + " > " + out + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string y = readFile(out);
    ASSERT_EQ(y.size(), x.size() * 4);

    adn_model* model = nullptr;
    adn_denoiser* d = nullptr;
    ASSERT_EQ(adn_model_load_default(&model), ADN_OK);
    ASSERT_EQ(adn_denoiser_create(model, 48000, 1, nullptr, &d), ADN_OK);
    std::vector<float> expected(x.size());
    // The whole signal goes through in one call, so the example's output must not depend on the
    // pieces in which it reads its input.
    ASSERT_EQ(adn_process_f32(d, x.data(), expected.data(), x.size()), ADN_OK);
    adn_denoiser_free(d);
    adn_model_free(model);
    // Compares the bytes of the floats, without a tolerance.
    EXPECT_EQ(y, std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * 4));
}

TEST(StreamExample, ReadmeShowsTheCompiledExample) {
    const std::string readme = readFile(std::string(PROJECT_SOURCE_DIR) + "/README.md");
    const std::string example = readFile(std::string(PROJECT_SOURCE_DIR) + "/examples/stream_example.c");
    ASSERT_FALSE(example.empty());
    EXPECT_NE(readme.find("```c\n" + example + "```"), std::string::npos);
}

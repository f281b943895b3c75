// The audiodenoise tool end to end: generated files, the real library, the pass-through model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "chain_delay.h"
#include "tool_harness.h"

using harness::Audio;
using harness::Tones;

namespace {

const std::string kModel = AUDIODENOISE_TEST_MODEL;

// Tones below 3 kHz, so that the 8 kHz path keeps them in its passband too.
const Tones kLeft{{150, 440, 1000, 2300}, {2500, 2500, 2000, 1500}};
const Tones kRight{{250, 700, 1800}, {3000, 2000, 1000}};

class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        dir = harness::makeScratch();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { harness::removeTree(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

void expectSameShape(const Audio& in, const Audio& out) {
    EXPECT_EQ(out.rate, in.rate);
    EXPECT_EQ(out.channels, in.channels);
    EXPECT_EQ(out.format, in.format);
    EXPECT_EQ(out.frames(), in.frames());
}

// ---- pass-through model: OUT is IN, aligned ----------------------------------------------

struct AlignCase {
    int rate;
    int channels;
    int blockMs;
    int toleranceLsb;
};

class ToolAlignment : public Tool, public ::testing::WithParamInterface<AlignCase> {};

// The library denoises channel 0 and returns it on every channel; through the pass-through
// model that is channel 0 of the input, delayed by the chain and put back in place by the
// tool. At 16 kHz the only error is the library's 16-bit truncation; elsewhere the converter
// pair adds its passband error, and at rates such as 44.1 kHz the chain's lag is not a whole
// number of samples, so the reference is the input taken at the residual fraction.
TEST_P(ToolAlignment, PassThroughModelGivesTheInputBackInPlace) {
    const AlignCase c = GetParam();
    const Audio in = harness::tonesAudio(c.rate, c.channels, 1.237, {kLeft, kRight});
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), in));
    const harness::Run r = harness::runTool(
        dir, {path("in.wav"), path("out.wav"), "--model", kModel, "--block-ms", std::to_string(c.blockMs), "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Audio out;
    ASSERT_TRUE(harness::readAudio(path("out.wav"), out));
    expectSameShape(in, out);

    const double residual = tool::chainDelay(c.rate) - static_cast<double>(tool::compensationSamples(c.rate));
    // The converters ring at the file's abrupt start and end; the engine alone does not.
    const int64_t edge = c.rate == 16000 ? 0 : c.rate / 50;
    double worst = 0;
    for (int64_t i = edge; i < in.frames() - edge; ++i) {
        const double ref = c.rate == 16000 ? in.at(i, 0) * 32768.0 : kLeft.at(static_cast<double>(i) - residual, c.rate);
        for (int ch = 0; ch < c.channels; ++ch) worst = std::max(worst, std::fabs(out.at(i, ch) * 32768.0 - ref));
    }
    EXPECT_LE(worst, c.toleranceLsb) << "rate " << c.rate << ", residual lag " << residual;
}

INSTANTIATE_TEST_SUITE_P(Rates, ToolAlignment,
                         ::testing::Values(AlignCase{16000, 1, 10, 1}, AlignCase{16000, 2, 40, 1},
                                           AlignCase{44100, 1, 10, 3}, AlignCase{44100, 2, 20, 3},
                                           AlignCase{48000, 1, 40, 3}, AlignCase{48000, 2, 10, 3},
                                           AlignCase{8000, 1, 20, 3}),
                         [](const ::testing::TestParamInfo<AlignCase>& p) {
                             return std::to_string(p.param.rate) + "Hz_" + std::to_string(p.param.channels) + "ch_" +
                                    std::to_string(p.param.blockMs) + "ms";
                         });

// ---- bypass: the file chain alone -----------------------------------------------------------

struct FormatCase {
    const char* name;
    int format;
    int rate;
    int channels;
};

class ToolBypass : public Tool, public ::testing::WithParamInterface<FormatCase> {};

// What the tool makes of a sample: 16 bits, rounded half up (whole 24-bit steps) or to
// nearest (floating point), saturated at full scale.
double expectedSample(double x, int format) {
    double s = 0;
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) s = std::nearbyint(x * 32768.0);
    else s = std::floor(x * 32768.0 + 0.5);
    return std::clamp(s, -32768.0, 32767.0) / 32768.0;
}

TEST_P(ToolBypass, OutputEqualsInputRoundedToSixteenBits) {
    const FormatCase c = GetParam();
    Audio in{c.rate, c.channels, c.format, {}};
    std::mt19937 rng(7);
    const bool floating = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    const double step = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24 ? 1.0 / 8388608 : 1.0 / 32768;
    std::uniform_int_distribution<int> level(-8388608, 8388607);
    const int64_t frames = c.rate * 7 / 10 + 37;  // not a whole number of blocks
    for (int64_t i = 0; i < frames * c.channels; ++i) {
        const double v = floating ? level(rng) / 8388608.0 : std::floor(level(rng) / 8388608.0 / step) * step;
        in.samples.push_back(v);
    }
    // Full scale, where rounding must saturate instead of wrapping.
    in.samples[0] = floating ? 0.99999 : 1.0 - step;
    in.samples[1] = -1.0;
    ASSERT_TRUE(harness::writeAudio(path(std::string("in.") + c.name), in));
    const std::string out = path(std::string("out.") + c.name);
    const harness::Run r =
        harness::runTool(dir, {path(std::string("in.") + c.name), out, "--model", kModel, "--bypass", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Audio got;
    ASSERT_TRUE(harness::readAudio(out, got));
    expectSameShape(in, got);
    for (size_t i = 0; i < in.samples.size(); ++i)
        ASSERT_EQ(got.samples[i], expectedSample(in.samples[i], c.format)) << "sample " << i << " of " << in.samples[i];
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolBypass,
                         ::testing::Values(FormatCase{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2},
                                           FormatCase{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 16000, 1},
                                           FormatCase{"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2},
                                           FormatCase{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 32000, 2}),
                         [](const ::testing::TestParamInfo<FormatCase>& p) {
                             return std::string(p.param.name) + "_" + std::to_string(p.index);
                         });

// ---- refusals: distinct exit codes, nothing written ------------------------------------------

struct Refusal {
    const char* name;
    int exitCode;
    const char* says;
};

TEST_F(Tool, RefusesWhatItCannotProcessAndLeavesNoOutput) {
    const Tones tone{{440}, {3000}};
    ASSERT_TRUE(harness::writeAudio(path("ok.wav"), harness::tonesAudio(16000, 1, 0.5, {tone})));
    ASSERT_TRUE(harness::writeAudio(path("r22050.wav"), harness::tonesAudio(22050, 1, 0.5, {tone})));
    ASSERT_TRUE(harness::writeAudio(path("ch3.wav"), harness::tonesAudio(16000, 3, 0.5, {tone, tone, tone})));
    std::ofstream(path("text.wav")) << "this is not audio, just some text long enough to be looked at";
    std::ofstream(path("garbage.tdnm"), std::ios::binary) << "\x13\x37garbage";

    struct Case {
        Refusal expect;
        std::vector<std::string> args;
    };
    const std::string out = path("out.wav");
    const std::vector<Case> cases = {
        {{"rate 22050", 4, "22050 Hz"}, {path("r22050.wav"), out, "--model", kModel}},
        {{"three channels", 4, "3 channels"}, {path("ch3.wav"), out, "--model", kModel}},
        {{"not audio", 4, "as audio"}, {path("text.wav"), out, "--model", kModel}},
        {{"missing input", 3, "No such file"}, {path("missing.wav"), out, "--model", kModel}},
        {{"garbage model", 5, "could not load the model"}, {path("ok.wav"), out, "--model", path("garbage.tdnm")}},
        {{"missing model", 5, "cannot read the model"}, {path("ok.wav"), out, "--model", path("none.tdnm")}},
        {{"missing output folder", 6, "cannot create"}, {path("ok.wav"), path("no/such/out.wav"), "--model", kModel}},
        {{"block size", 2, "--block-ms"}, {path("ok.wav"), out, "--model", kModel, "--block-ms", "30"}},
        {{"mask range", 2, "--mask"}, {path("ok.wav"), out, "--model", kModel, "--mask", "1.5"}},
        {{"one path only", 2, "need IN and OUT"}, {path("ok.wav"), "--model", kModel}},
    };
    const std::vector<std::string> before = harness::listDir(dir);
    for (const Case& c : cases) {
        const harness::Run r = harness::runTool(dir, c.args);
        EXPECT_EQ(r.exitCode, c.expect.exitCode) << c.expect.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.expect.says), std::string::npos) << c.expect.name << ": " << r.err;
        std::vector<std::string> after = harness::listDir(dir);
        std::sort(after.begin(), after.end());
        std::vector<std::string> expected = before;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected) << c.expect.name << " left files behind";
    }
}

// A full disk, played by a file size limit: the old OUT stays as it was and no temporary is left.
TEST_F(Tool, WriteFailureKeepsThePreviousOutputAndRemovesTheTemporary) {
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), harness::tonesAudio(16000, 1, 2.0, {kLeft})));
    std::ofstream(path("out.wav")) << "previous";
    const harness::Run r = harness::runTool(dir, {path("in.wav"), path("out.wav"), "--model", kModel}, 16384);
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(harness::readText(path("out.wav")), "previous");
    std::vector<std::string> names = harness::listDir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.wav", "out.wav"}));
}

// ---- batch ------------------------------------------------------------------------------------

TEST_F(Tool, BatchWritesTheGoodFilesAndListsTheFailures) {
    ASSERT_EQ(mkdir(path("in").c_str(), 0755), 0);
    const Audio a = harness::tonesAudio(16000, 1, 1.5, {kLeft});
    const Audio b = harness::tonesAudio(48000, 2, 0.8, {kLeft, kRight}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    ASSERT_TRUE(harness::writeAudio(path("in/a.wav"), a));
    ASSERT_TRUE(harness::writeAudio(path("in/b.flac"), b));
    ASSERT_TRUE(harness::writeAudio(path("in/c.wav"), a));
    ASSERT_TRUE(harness::writeAudio(path("in/bad.wav"), harness::tonesAudio(22050, 1, 0.5, {kLeft})));
    std::ofstream(path("in/notes.txt")) << "not an input";

    const harness::Run r = harness::runTool(
        dir, {path("in"), path("missing.wav"), "--out-dir", path("out"), "--jobs", "2", "--model", kModel});
    EXPECT_EQ(r.exitCode, 8) << r.err;
    std::vector<std::string> written = harness::listDir(path("out"));
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"a.wav", "b.flac", "c.wav"}));
    EXPECT_NE(r.err.find("3 of 5 files denoised"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 files failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bad.wav (exit code 4)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("22050 Hz"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.wav (exit code 3)"), std::string::npos) << r.err;

    Audio out;
    ASSERT_TRUE(harness::readAudio(path("out/a.wav"), out));
    expectSameShape(a, out);
    for (int64_t i = 0; i < a.frames(); ++i) ASSERT_NEAR(out.at(i, 0), a.at(i, 0), 1.5 / 32768) << i;
    ASSERT_TRUE(harness::readAudio(path("out/b.flac"), out));
    expectSameShape(b, out);

    // A model the library rejects is reported once, before any worker or output folder.
    std::ofstream(path("garbage.tdnm"), std::ios::binary) << "garbage";
    const harness::Run bad =
        harness::runTool(dir, {path("in"), "--out-dir", path("out2"), "--model", path("garbage.tdnm")});
    EXPECT_EQ(bad.exitCode, 5) << bad.err;
    EXPECT_FALSE(harness::exists(path("out2")));
}

// ---- the shipped model's place ----------------------------------------------------------------

TEST_F(Tool, FindsTheDefaultModelBesideAnInstalledBinary) {
    for (const char* d : {"/p", "/p/bin", "/p/share", "/p/share/audiodenoise", "/p/share/audiodenoise/models"})
        ASSERT_EQ(mkdir((dir + d).c_str(), 0755), 0);
    const std::string tool = path("p/bin/audiodenoise");
    {
        std::ifstream from(AUDIODENOISE_TOOL, std::ios::binary);
        std::ofstream to(tool, std::ios::binary);
        to << from.rdbuf();
    }
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), harness::tonesAudio(16000, 1, 0.5, {kLeft})));

    auto run = [&] {
        const std::string err = path(".err");
        const std::string cmd = tool + " " + path("in.wav") + " " + path("out.wav") + " --quiet 2>" + err;
        const int status = std::system(cmd.c_str());
        return std::make_pair(WEXITSTATUS(status), harness::readText(err));
    };
    // The last place looked at is the configured prefix, which a real install may fill.
    if (!harness::exists(std::string(AUDIODENOISE_INSTALLED_MODELS) + "/default.tdnm")) {
        auto missing = run();
        EXPECT_EQ(missing.first, 5);
        EXPECT_NE(missing.second.find("p/bin/../share/audiodenoise/models/default.tdnm"), std::string::npos)
            << missing.second;
    }

    {
        std::ifstream from(kModel, std::ios::binary);
        std::ofstream to(path("p/share/audiodenoise/models/default.tdnm"), std::ios::binary);
        to << from.rdbuf();
    }
    auto found = run();
    EXPECT_EQ(found.first, 0) << found.second;
    EXPECT_TRUE(harness::exists(path("out.wav")));
}

}  // namespace

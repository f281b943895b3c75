// SPDX-License-Identifier: BSD-3-Clause
// The audiodenoise tool end to end: generated files, the real library, the pass-through model.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tool_harness.h"

using harness::Audio;
using harness::Tones;

namespace {

// The pass-through model returns its input delayed, so outputs can be compared with inputs sample
// by sample. Tests that give no --model run with the tool's default model and can check only
// weaker properties.
const std::string kModel = AUDIODENOISE_TEST_MODEL;
const std::string kSpeech = AUDIODENOISE_DEMO_CLIP;

// Tones below 3 kHz, so that the 8 kHz path keeps them in its passband too.
const Tones kLeft{{150, 440, 1000, 2300}, {2500, 2500, 2000, 1500}};
// The second list holds the amplitudes in 16-bit steps. Even if all peaks fall together they reach
// 6000 here and 8500 in kLeft, far below 32768, so clipping cannot blur a comparison.
const Tones kRight{{250, 700, 1800}, {3000, 2000, 1000}};

// Gives each test a scratch folder of its own, into which inputs, outputs and the tool's
// temporaries go. Because nothing else writes there, a test can compare the whole listing with the
// names it expects and so notice leftovers.
class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        dir = harness::makeScratch();
        ASSERT_FALSE(dir.empty());
    }
    // GoogleTest calls this after a failed test body too, so the folder does not outlive its test.
    void TearDown() override { harness::removeTree(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Names come sorted because a folder is listed in no fixed order. Just .stderr is dropped;
    // other hidden names stay in, and that is what makes a forgotten temporary show up when a test
    // compares this list.
    std::vector<std::string> sortedNames(const std::string& sub = std::string()) const {
        std::vector<std::string> names = harness::listDir(sub.empty() ? dir : path(sub));
        names.erase(std::remove(names.begin(), names.end(), ".stderr"), names.end());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir;
};

// EXPECT_TRUE and not ASSERT_TRUE, because the fatal form returns without a value and compiles
// only in void functions. After a failed read the test goes on with whatever the Audio holds, so
// later failures may follow from this one.
Audio readOrFail(const std::string& p) {
    Audio a;
    EXPECT_TRUE(harness::readAudio(p, a)) << p;
    return a;
}

// Root-mean-square difference in 16-bit steps over every sample.
double rmsDifference(const Audio& a, const Audio& b) {
    // Compares only the common length, so a truncated output would pass here; tests that care
    // about length check the frame counts themselves. A constant difference of 1/32768 gives
    // exactly 1.
    const size_t n = std::min(a.samples.size(), b.samples.size());
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += std::pow((a.samples[i] - b.samples[i]) * 32768.0, 2);
    // With nothing to compare the answer is a huge error instead of 0, so an empty output fails
    // every limit.
    return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 1e9;
}

// Takes the audio by value, so the caller's copy keeps its format. The samples are not touched:
// they are converted when the result is written.
Audio withFormat(Audio a, int format) {
    a.format = format;
    return a;
}

// Even channels get tones of their own: channel 0 has 150 and 900 Hz, channel 2 has 230 and 1100
// Hz. Odd ones all get kRight. Neighbours therefore differ, and a channel that lands in its
// neighbour's place is noticed.
std::vector<Tones> tonesPerChannel(int channels) {
    std::vector<Tones> t;
    for (int c = 0; c < channels; ++c)
        t.push_back(c % 2 == 0 ? Tones{{150.0 + 40 * c, 900.0 + 100 * c}, {3000, 2000}} : kRight);
    return t;
}

// ---- formats: every container and codec in, every one out -------------------------------------

struct FormatCase {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters, digits and underscores.
    const char* name;
    const char* inName;  // written with inFormat
    int inFormat;
    const char* outName;  // its extension picks the output format
    int outFormat;        // what the output must then be
};

class ToolFormats : public Tool, public ::testing::WithParamInterface<FormatCase> {};

// The pass-through model at 16 kHz gives the decoded input back exactly, so what is left
// is the output codec's own error: no more than encoding the decoded input directly gives.
TEST_P(ToolFormats, PassThroughKeepsLengthRateAndSamplesWithinTheCodecsError) {
    const FormatCase c = GetParam();
    const Audio source = harness::tonesAudio(16000, 2, 1.37, {kLeft, kRight}, c.inFormat);
    ASSERT_TRUE(harness::writeAudio(path(c.inName), source));
    // The reference is the input as read back, not the generated source: a lossy input file
    // already differs from the source, and that loss is not the tool's.
    const Audio decoded = readOrFail(path(c.inName));
    const harness::Run r = harness::runTool(dir, {path(c.inName), path(c.outName), "--model", kModel, "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Audio out = readOrFail(path(c.outName));
    // Printed in hex because libsndfile packs the container into the upper bits and the sample
    // format into the lower 16, which a decimal number would hide.
    EXPECT_EQ(out.format, c.outFormat) << std::hex << out.format;
    EXPECT_EQ(out.rate, 16000);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.frames(), decoded.frames());

    // The yardstick: the same decoded samples written straight to the output format by the
    // harness, without the tool. What this file loses is the codec's own error.
    ASSERT_TRUE(harness::writeAudio(path(std::string("direct_") + c.outName), withFormat(decoded, c.outFormat)));
    const double codecError = rmsDifference(readOrFail(path(std::string("direct_") + c.outName)), decoded);
    // The factor allows a lossy encoder to behave a little differently on nearly equal input. For
    // a lossless output of the same depth codecError is 0 and the limit is 0.3 of a 16-bit step,
    // just above the 0.29 rms that one rounding to 16 bits costs.
    EXPECT_LE(rmsDifference(out, decoded), 1.5 * codecError + 0.3) << "the codec alone: " << codecError;
}

// The output expected from 16-bit inputs and also from lossy ones (Vorbis, Opus, MP3), which have
// no sample depth to keep. Inputs with 24 bits or floats expect that depth in the output.
constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
INSTANTIATE_TEST_SUITE_P(
    Containers, ToolFormats,
    ::testing::Values(
        // each container and codec in (into 16-bit or the input's own sample format)
        FormatCase{"wavex_in", "in.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, "out.wav",
                   SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        FormatCase{"rf64_in", "in.rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        FormatCase{"w64_in", "in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "out.wav", kWav16},
        FormatCase{"flac_in", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "out.wav",
                   SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        FormatCase{"aiff_in", "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "out.wav", kWav16},
        FormatCase{"caf_in", "in.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        FormatCase{"vorbis_in", "in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "out.wav", kWav16},
        FormatCase{"opus_in", "in.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, "out.wav", kWav16},
        FormatCase{"mp3_in", "in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "out.wav", kWav16},
        // each out, by extension, from 16-bit WAV
        FormatCase{"wav_out", "in.wav", kWav16, "out.wave", kWav16},
        FormatCase{"rf64_out", "in.wav", kWav16, "out.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        FormatCase{"w64_out", "in.wav", kWav16, "out.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
        FormatCase{"flac_out", "in.wav", kWav16, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        FormatCase{"aiff_out", "in.wav", kWav16, "out.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        FormatCase{"caf_out", "in.wav", kWav16, "out.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
        FormatCase{"au_out", "in.wav", kWav16, "out.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        FormatCase{"vorbis_out", "in.wav", kWav16, "out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        FormatCase{"opus_out", "in.wav", kWav16, "out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        FormatCase{"mp3_out", "in.wav", kWav16, "out.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        // a float input keeps float where the output has it, and gets 24 bits where not
        FormatCase{"float_to_flac", "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.flac",
                   SF_FORMAT_FLAC | SF_FORMAT_PCM_24}),
    [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// --format overrides the extension; without an extension the input's format is kept.
TEST_F(Tool, FormatOptionAndNamesWithoutExtension) {
    ASSERT_TRUE(harness::writeAudio(path("in.flac"),
                                    harness::tonesAudio(16000, 1, 0.5, {kLeft}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16)));
    // The name says WAV but the option wins: out.wav holds CAF, and its name is not changed. The
    // 16-bit depth still comes from the input.
    ASSERT_EQ(harness::runTool(dir, {path("in.flac"), path("out.wav"), "--format", "caf", "-q"}).exitCode, 0);
    EXPECT_EQ(readOrFail(path("out.wav")).format, SF_FORMAT_CAF | SF_FORMAT_PCM_16);
    // With neither an extension nor --format to go by, both container and depth are taken from the
    // FLAC input.
    ASSERT_EQ(harness::runTool(dir, {path("in.flac"), path("plain"), "-q"}).exitCode, 0);
    EXPECT_EQ(readOrFail(path("plain")).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
}

// ---- bypass: the file chain alone, bit for bit ----------------------------------------------

struct BypassCase {
    // Serves as the test's name and, in the test, as the file extension, so it has to be an
    // extension the tool knows.
    const char* name;
    int format;
    int rate;
    int channels;
};

class ToolBypass : public Tool, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(ToolBypass, OutputEqualsInputInItsOwnSampleFormat) {
    const BypassCase c = GetParam();
    Audio in{c.rate, c.channels, c.format, {}};
    // A fixed seed, so a failing sample index can be reproduced on the next run.
    std::mt19937 rng(7);
    const int bits = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24   ? 24
                     : (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8 ? 8
                                                                          : 16;
    const bool floating = harness::floatingFormat(c.format);
    // The full range of the sample format: for 16 bits -32768 to 32767. ldexp(level, 1 - bits)
    // scales it to full scale 1, so level 16384 becomes exactly 0.5. Each value is one the format
    // can hold, which is why the comparison below can ask for equality.
    std::uniform_int_distribution<int> level(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    std::uniform_real_distribution<double> real(-1.2, 1.2);  // float files may go past full scale
    // The 37 extra frames keep the length off a multiple of 10 ms: at 44100 Hz it is 30870 + 37 =
    // 30907 frames, or 70 blocks of 441 and a rest. A chain that dropped or padded the last
    // partial block would fail.
    const int64_t frames = c.rate * 7 / 10 + 37;
    for (int64_t i = 0; i < frames * c.channels; ++i)
        in.samples.push_back(floating ? static_cast<float>(real(rng)) : std::ldexp(level(rng), 1 - bits));
    if (!floating) {
        // The largest positive value is one step short of 1, or 32767/32768 for 16 bits, while -1
        // itself can be held. Random levels might miss both ends, where a wrong scale or clip
        // would show.
        in.samples[0] = 1.0 - std::ldexp(1.0, 1 - bits);  // full scale both ways
        in.samples[1] = -1.0;
    }
    const std::string ext = c.name;
    ASSERT_TRUE(harness::writeAudio(path("in." + ext), in));
    const harness::Run r =
        harness::runTool(dir, {path("in." + ext), path("out." + ext), "--model", kModel, "--bypass", "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Audio got = readOrFail(path("out." + ext));
    EXPECT_EQ(got.format, in.format);
    EXPECT_EQ(got.rate, in.rate);
    ASSERT_EQ(got.samples.size(), in.samples.size());
    // Compared as float, which loses nothing: its 24-bit significand holds each 24-bit sample
    // exactly, and the CAF case stores floats anyway. The loop stops at the first difference and
    // names its index.
    for (size_t i = 0; i < in.samples.size(); ++i)
        ASSERT_EQ(static_cast<float>(got.samples[i]), static_cast<float>(in.samples[i])) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolBypass,
                         ::testing::Values(BypassCase{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2},
                                           BypassCase{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 16000, 1},
                                           BypassCase{"caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, 2},
                                           BypassCase{"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_U8, 8000, 3}),
                         [](const ::testing::TestParamInfo<BypassCase>& p) { return std::string(p.param.name); });

// ---- pipes -----------------------------------------------------------------------------------

// A reader that quits early (| head) ends the tool as it ends other filters: by SIGPIPE,
// without a message, whichever way the output is written (the tool's WAV stream, libsndfile's
// encoders, raw samples), from a file or from a pipe.
TEST_F(Tool, ClosedOutputPipeEndsItQuietlyAsItEndsCat) {
    // 160000 frames are more than a Linux pipe buffers by default (64 KB), so the writer is still
    // busy when head leaves and has to run into the closed pipe.
    const Audio in = harness::tonesAudio(16000, 1, 10.0, {kLeft});
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), in));
    // cat sets the standard the tool is held to. This also checks the surroundings: if SIGPIPE
    // were ignored here, or the shell reported only the status of head, the result would not be
    // 128 + 13 = 141 and the test would stop.
    const harness::Run cat = harness::runShell(dir, "cat " + path("in.wav") + " | head -c 100 > /dev/null");
    ASSERT_EQ(cat.exitCode, 128 + SIGPIPE);
    const std::string m = " --model " + kModel;
    // One command for each way out named above, then one with both ends on pipes.
    for (const std::string& command :
         {"$TOOL " + path("in.wav") + " -" + m, "$TOOL " + path("in.wav") + " - --format au" + m,
          "$TOOL " + path("in.wav") + " - --format ogg" + m, "$TOOL --raw " + path("in.wav") + " -" + m,
          "cat " + path("in.wav") + " | $TOOL - -" + m}) {
        const harness::Run r = harness::runShell(dir, command + " | head -c 100 > /dev/null");
        EXPECT_EQ(r.exitCode, cat.exitCode) << command << ": " << r.err;
        EXPECT_EQ(r.err, "") << command;
    }
}

// Standard input to standard output gives what file to file gives, for a container read
// straight from the pipe (WAV), one that must be read from a file (FLAC), and raw PCM.
TEST_F(Tool, PipesGiveWhatFilesGive) {
    const Audio in = harness::tonesAudio(48000, 2, 1.1, {kLeft, kRight});
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), in));
    ASSERT_TRUE(harness::writeAudio(path("in.flac"), withFormat(in, SF_FORMAT_FLAC | SF_FORMAT_PCM_16)));
    const std::string m = " --model " + kModel + " -q";
    // The reference run, from file to file. The pipe and redirected WAV results below must equal
    // its samples exactly.
    ASSERT_EQ(harness::runTool(dir, {path("in.wav"), path("file.wav"), "--model", kModel, "-q"}).exitCode, 0);
    const Audio file = readOrFail(path("file.wav"));

    struct Case {
        const char* name;
        std::string command;
    };
    // A trailing cat makes the tool's output a pipe, in which it cannot go back to complete a
    // header; the redirected case gives it real files on both ends. In the chain the first tool
    // runs with --bypass, so the model is applied once there as well.
    const std::vector<Case> cases = {
        {"wav pipe", "cat " + path("in.wav") + " | $TOOL - -" + m + " | cat > " + path("a.wav")},
        {"flac pipe", "cat " + path("in.flac") + " | $TOOL - -" + m + " | cat > " + path("b.wav")},
        {"redirected", "$TOOL - -" + m + " < " + path("in.wav") + " > " + path("c.wav")},
        // A stream of unknown length (the first tool's output header says so) read by a second.
        {"chain", "cat " + path("in.wav") + " | $TOOL - - --bypass" + m + " | $TOOL - " + path("d.wav") + m},
    };
    for (const Case& c : cases) {
        const harness::Run r = harness::runShell(dir, c.command);
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    }
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
        const Audio got = readOrFail(path(name));
        EXPECT_EQ(got.rate, 48000) << name;
        // Equality of the whole vector covers the length too, so a stream that lost its tail fails
        // here.
        EXPECT_EQ(got.samples, file.samples) << name;
    }

    // Raw 16-bit and float PCM in and out, against the same WAV run.
    std::vector<int16_t> s16;
    std::vector<float> f32;
    for (double x : in.samples) {
        // Rounds to the nearest step; the tones stay far below full scale, so the cast to 16 bits
        // cannot overflow.
        s16.push_back(static_cast<int16_t>(std::lrint(x * 32768.0)));
        f32.push_back(static_cast<float>(x));
    }
    std::ofstream(path("in.s16"), std::ios::binary)
        .write(reinterpret_cast<const char*>(s16.data()), static_cast<std::streamsize>(s16.size() * 2));
    std::ofstream(path("in.f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(f32.data()), static_cast<std::streamsize>(f32.size() * 4));
    // Raw data has no header, so rate and channel count must be given. Without --float the samples
    // are 16-bit integers.
    const std::string raw = " --raw --rate 48000 --channels 2";
    ASSERT_EQ(harness::runShell(dir, "cat " + path("in.s16") + " | $TOOL - -" + raw + m + " | cat > " + path("out.s16"))
                  .exitCode,
              0);
    ASSERT_EQ(harness::runShell(dir, "cat " + path("in.f32") + " | $TOOL - -" + raw + " --float" + m + " > " +
                                         path("out.f32"))
                  .exitCode,
              0);
    ASSERT_EQ(harness::runShell(dir, "$TOOL - " + path("raw.wav") + raw + m + " < " + path("in.s16")).exitCode, 0);
    const std::string outS16 = harness::readText(path("out.s16"));
    const std::string outF32 = harness::readText(path("out.f32"));
    // Two bytes for each sample and not one more: raw output must carry no header, and the delay
    // must not change the length.
    ASSERT_EQ(outS16.size(), s16.size() * 2);
    ASSERT_EQ(outF32.size(), f32.size() * 4);
    for (size_t i = 0; i < s16.size(); ++i) {
        int16_t a;
        float b;
        // Copied and not cast, since bytes inside a string need not be aligned for these types,
        // and reading them through another type is undefined.
        std::memcpy(&a, outS16.data() + 2 * i, 2);
        std::memcpy(&b, outF32.data() + 4 * i, 4);
        ASSERT_EQ(a / 32768.0, file.samples[i]) << i;
        // The float output is not rounded to 16 bits as the WAV file is. That rounding accounts
        // for half a step, and 0.6 leaves a little room.
        ASSERT_NEAR(b, file.samples[i], 0.6 / 32768) << i;
    }
    EXPECT_EQ(readOrFail(path("raw.wav")).samples, file.samples);

    // With the shipped model too, the block handed to the library per call changes nothing.
    ASSERT_EQ(harness::runTool(dir, {path("in.wav"), path("10ms.wav"), "-q"}).exitCode, 0);
    // 7 ms are 336 frames at 48 kHz against 480 for 10 ms, so the block edges keep moving against
    // each other. State lost or reset at an edge would make the two files differ.
    ASSERT_EQ(harness::runTool(dir, {path("in.wav"), path("7ms.wav"), "--block-ms", "7", "-q"}).exitCode, 0);
    EXPECT_EQ(readOrFail(path("7ms.wav")).samples, readOrFail(path("10ms.wav")).samples);
}

// ---- rates and channel counts -------------------------------------------------------------------

struct ShapeCase {
    int rate;
    int channels;
    double toleranceLsb;  // rms, in 16-bit steps
};

class ToolShapes : public Tool, public ::testing::WithParamInterface<ShapeCase> {};

// Every channel comes back as itself, in place: to within the rate converters' error and
// the fraction of a frame by which the latency is rounded (searched for here).
TEST_P(ToolShapes, EachChannelComesBackInPlace) {
    const ShapeCase c = GetParam();
    const std::vector<Tones> tones = tonesPerChannel(c.channels);
    const Audio in = harness::tonesAudio(c.rate, c.channels, 1.3, tones);
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), in));
    const harness::Run r = harness::runTool(dir, {path("in.wav"), path("out.wav"), "--model", kModel, "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Audio out = readOrFail(path("out.wav"));
    EXPECT_EQ(out.rate, c.rate);
    EXPECT_EQ(out.channels, c.channels);
    ASSERT_EQ(out.frames(), in.frames());
    // 20 ms at each end are left out, 882 frames at 44.1 kHz.
    const int64_t edge = c.rate / 50;  // the converters ring at the file's abrupt ends
    for (int ch = 0; ch < c.channels; ++ch) {
        double best = 1e9;
        double bestShift = 0;
        // A latency rounded to whole frames leaves at most half a frame, so a search to 0.6 either
        // way covers it. The tones are computed afresh at the shifted time, so no interpolation
        // error enters. A shift of a whole frame or more is not searched for, so a misplaced
        // channel fails.
        for (double shift = -0.6; shift <= 0.6; shift += 0.02) {
            double sum = 0;
            for (int64_t i = edge; i < in.frames() - edge; ++i)
                sum += std::pow(out.at(i, ch) * 32768.0 -
                                    tones[static_cast<size_t>(ch)].at(static_cast<double>(i) - shift, c.rate),
                                2);
            // Divides by the frames actually summed, without the two edges. The result is in
            // 16-bit steps, the unit of toleranceLsb.
            const double rms = std::sqrt(sum / static_cast<double>(in.frames() - 2 * edge));
            if (rms < best) {
                best = rms;
                bestShift = shift;
            }
        }
        EXPECT_LE(best, c.toleranceLsb) << "channel " << ch << ", best fraction " << bestShift;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ToolShapes,
                         // 16-bit rounding alone is 0.29 rms; the 11.025 kHz converters
                         // measured 3.7 and 4.8 (about -60 dB of these tones)
                         ::testing::Values(ShapeCase{22050, 1, 0.6}, ShapeCase{11025, 2, 6.0}, ShapeCase{44100, 2, 0.6},
                                           ShapeCase{8000, 1, 0.6}, ShapeCase{16000, 6, 0.6},
                                           ShapeCase{48000, 10, 0.6}),
                         [](const ::testing::TestParamInfo<ShapeCase>& p) {
                             // Test names may hold no spaces or dashes, hence a form such as
                             // 22050Hz_1ch.
                             return std::to_string(p.param.rate) + "Hz_" + std::to_string(p.param.channels) + "ch";
                         });

// A plain sum of squares, not divided by the length, so two results can be compared only when the
// files are about equally long.
double energy(const Audio& a, int channel) {
    double e = 0;
    for (int64_t i = 0; i < a.frames(); ++i) e += a.at(i, channel) * a.at(i, channel);
    return e;
}

// With the shipped model: speech on the right channel only stays on the right; with
// --first-channel both channels carry the (silent) left.
TEST_F(Tool, StereoChannelsAreDenoisedApart) {
    const Audio speech = readOrFail(kSpeech);
    // The loop below makes one stereo frame of each sample, which is right only for a mono clip.
    ASSERT_EQ(speech.channels, 1);
    Audio stereo{speech.rate, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}};
    for (double x : speech.samples) stereo.samples.insert(stereo.samples.end(), {0.0, x});
    ASSERT_TRUE(harness::writeAudio(path("right.wav"), stereo));
    ASSERT_EQ(harness::runTool(dir, {path("right.wav"), path("each.wav"), "-q"}).exitCode, 0);
    ASSERT_EQ(harness::runTool(dir, {path("right.wav"), path("first.wav"), "--first-channel", "-q"}).exitCode, 0);
    const double input = energy(stereo, 1);
    const Audio each = readOrFail(path("each.wav"));
    // Loose limits, as the default model is free to change the speech: over a fifth of its energy
    // must survive on the right, while the left may gain less than a millionth, or -60 dB. If the
    // channels were mixed before denoising, speech would leak past that.
    EXPECT_GT(energy(each, 1), 0.2 * input);
    EXPECT_LT(energy(each, 0), 1e-6 * input);
    const Audio first = readOrFail(path("first.wav"));
    // The right channel is now a copy of the denoised left, which was silent, so the speech must
    // be gone from it.
    EXPECT_LT(energy(first, 1), 1e-6 * input);
}

// Past the eight channels one denoiser takes, --first-channel still gives every channel the
// first one's result (denoised once, not again), and --bypass still gives each its own input.
TEST_F(Tool, FirstChannelAcrossMoreThanEightChannels) {
    const Audio speech = readOrFail(kSpeech);
    // Ten channels need more than one denoiser, so the first channel's result has to reach
    // channels outside its own group.
    const int channels = 10;
    Audio in{speech.rate, channels, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}};
    // A third of the clip is enough. Channels 1 to 9 hold a constant of their own, channel 9 for
    // instance 2700 steps. Being whole steps they survive 16 bits unchanged, and a channel in the
    // wrong place shows at once in the bypass run.
    for (int64_t i = 0; i < speech.frames() / 3; ++i)
        for (int c = 0; c < channels; ++c)
            in.samples.push_back(c == 0 ? speech.samples[static_cast<size_t>(i)] : 300.0 * c / 32768);
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), in));
    for (const char* run : {"each", "first", "bypass"}) {
        std::vector<std::string> args = {path("in.wav"), path(std::string(run) + ".wav"), "-q"};
        // The bypass run gets both options, so it also shows that --bypass wins over
        // --first-channel.
        if (std::string(run) != "each") args.push_back("--first-channel");
        if (std::string(run) == "bypass") args.push_back("--bypass");
        ASSERT_EQ(harness::runTool(dir, args).exitCode, 0) << run;
    }
    const Audio each = readOrFail(path("each.wav"));
    const Audio first = readOrFail(path("first.wav"));
    EXPECT_EQ(readOrFail(path("bypass.wav")).samples, in.samples);
    // Exact equality with channel 0 of the plain run. Denoising a copy a second time, or taking
    // the result from another group, would change the samples.
    for (int64_t i = 0; i < in.frames(); ++i)
        for (int c = 0; c < channels; ++c)
            ASSERT_EQ(first.at(i, c), each.at(i, 0)) << "frame " << i << " channel " << c;
}

// ---- the faults that were ---------------------------------------------------------------------

// Device nodes are written in place, never replaced; a full one is an output not written.
TEST_F(Tool, DeviceOutputsAreWrittenInPlace) {
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), harness::tonesAudio(16000, 1, 0.5, {kLeft})));
    // On Linux 1,3 is the device of /dev/null and 1,7 that of /dev/full. The nodes are made in the
    // scratch folder, so a tool that replaced its output would hit these and not the system's own.
    // Making them needs root or the matching capability.
    ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_EQ(mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << std::strerror(errno);
    struct Case {
        const char* node;
        int exitCode;
    };
    // The full device opens normally but refuses every write with ENOSPC. The error thus appears
    // only after the output is open, and must still end in exit code 6.
    for (const Case& c : {Case{"null", 0}, Case{"full", 6}}) {
        const harness::Run r = harness::runTool(dir, {path("in.wav"), path(c.node), "--model", kModel, "-q"});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.node << ": " << r.err;
        struct stat st {};
        ASSERT_EQ(stat(path(c.node).c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << c.node << " was replaced";
    }
    EXPECT_NE(harness::runTool(dir, {path("in.wav"), path("full"), "--model", kModel}).err.find("No space left"),
              std::string::npos);
    // No temporary was left beside the nodes either.
    EXPECT_EQ(sortedNames(), (std::vector<std::string>{"full", "in.wav", "null"}));
}

// An output that is the input, however it is named, is refused before anything is written.
TEST_F(Tool, OutputThatIsTheInputIsRefused) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_TRUE(harness::writeAudio(path("d/a.wav"), harness::tonesAudio(16000, 1, 0.5, {kLeft})));
    // A hard link has another name for the same file, so comparing paths, even resolved ones,
    // cannot find it; only the file's identity can.
    ASSERT_EQ(link(path("d/a.wav").c_str(), path("d/hard.wav").c_str()), 0);
    const std::string before = harness::readText(path("d/a.wav"));
    // In turn: the same name, the same file by a roundabout path, the hard link, a folder sent
    // into itself, and a single file whose --out-dir is its own folder, which makes the output
    // d/a.wav again.
    const std::vector<std::vector<std::string>> cases = {
        {path("d/a.wav"), path("d/a.wav")},        {path("d/a.wav"), dir + "/d/../d/./a.wav"},
        {path("d/a.wav"), path("d/hard.wav")},     {path("d"), "--out-dir", path("d")},
        {path("d/a.wav"), "--out-dir", path("d")},
    };
    for (const std::vector<std::string>& args : cases) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--model", kModel});
        const harness::Run r = harness::runTool(dir, all);
        EXPECT_EQ(r.exitCode, 2) << args[1] << ": " << r.err;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
    }
    // The bytes are compared, not the decoded audio, so even a rewritten header would be noticed.
    EXPECT_EQ(harness::readText(path("d/a.wav")), before);
    EXPECT_EQ(sortedNames("d"), (std::vector<std::string>{"a.wav", "hard.wav"}));
}

// NaN and infinities in a float file are taken as silence, said once, and never reach a
// conversion to integers (the sanitizer build runs this too).
TEST_F(Tool, NonFiniteSamplesBecomeSilence) {
    Audio in = harness::tonesAudio(16000, 1, 0.5, {kLeft}, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::vector<size_t> bad = {10, 11, 500, 4000};
    // Two NaNs of either sign side by side and both infinities: four samples, which is the count
    // the message must give.
    in.samples[10] = std::nan("");
    in.samples[11] = -std::nan("");
    in.samples[500] = INFINITY;
    in.samples[4000] = -INFINITY;
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), in));
    // The first output takes its format from the float input, the second has to convert to
    // integers, where a NaN has no defined result.
    for (const char* out : {"out.wav", "out16.flac"}) {
        const harness::Run r = harness::runTool(dir, {path("in.wav"), path(out), "--model", kModel, "--bypass"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("4 samples that were not numbers"), std::string::npos) << r.err;
        const Audio got = readOrFail(path(out));
        // With --bypass no model spreads a sample over its neighbours, so the replaced ones must
        // read back as exactly 0.
        for (size_t i : bad) EXPECT_EQ(got.samples[i], 0.0) << out << " sample " << i;
        for (double x : got.samples) ASSERT_TRUE(std::isfinite(x));
    }
}

// Absurd but finite samples: whatever the magnitude, every output format is written with
// finite samples (the lossy encoders get nothing past full scale), the run ends well and
// leaves no temporary; what the library cannot take is counted like the non-numbers.
TEST_F(Tool, HostileMagnitudesGiveFiniteOutputInEveryFormat) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Input {
        const char* name;
        // NaN is the mark for "keep the tone here": the filling loop overwrites a sample only when
        // this returns a number.
        std::function<double(size_t)> at;  // the sample at an index; else the tones
        const char* says;                  // in the report, or empty for nothing
    };
    // The counts follow from the input: two samples are replaced at 700 and 3001, while the
    // alternating case replaces all 0.3 * 16000 = 4800. 1e10 and denormals are within what the
    // library takes, so for them nothing may be reported.
    const std::vector<Input> inputs = {
        {"+-1e30", [](size_t i) { return i == 700    ? 1e30
                                         : i == 3001 ? -1e30
                                                     : NAN; }, "2 samples beyond"},
        {"+-FLT_MAX", [](size_t i) { return i == 700    ? FLT_MAX
                                            : i == 3001 ? -FLT_MAX
                                                        : NAN; }, "2 samples beyond"},
        {"alternating +-FLT_MAX", [](size_t i) { return i % 2 ? FLT_MAX : -FLT_MAX; }, "4800 samples beyond"},
        {"alternating +-1e10", [](size_t i) { return i % 2 ? 1e10 : -1e10; }, ""},
        {"denormals", [tiny](size_t i) { return tiny * static_cast<double>(i % 7) * (i % 2 ? 1 : -1); }, ""},
    };
    for (const Input& input : inputs) {
        Audio in = harness::tonesAudio(16000, 1, 0.3, {kLeft}, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        for (size_t i = 0; i < in.samples.size(); ++i)
            if (const double v = input.at(i); !std::isnan(v)) in.samples[i] = v;
        ASSERT_TRUE(harness::writeAudio(path("in.wav"), in));
        for (const char* out : {"out.wav", "out.flac", "out.mp3", "out.ogg", "out.opus"}) {
            const harness::Run r = harness::runTool(dir, {path("in.wav"), path(out), "--model", kModel});
            ASSERT_EQ(r.exitCode, 0) << input.name << " to " << out << ": " << r.err;
            if (*input.says != '\0') {
                EXPECT_NE(r.err.find(input.says), std::string::npos) << input.name << ": " << r.err;
            } else {
                EXPECT_EQ(r.err.find("taken as 0"), std::string::npos) << input.name << ": " << r.err;
            }
            const Audio got = readOrFail(path(out));
            EXPECT_EQ(got.frames(), in.frames()) << input.name << " to " << out;
            for (double x : got.samples) ASSERT_TRUE(std::isfinite(x)) << input.name << " to " << out;
            // Holds for each format because the previous output is unlinked at the end of each
            // round; a temporary left behind would be a third name.
            EXPECT_EQ(sortedNames(), (std::vector<std::string>{"in.wav", out})) << input.name << " to " << out;
            unlink(path(out).c_str());
        }
    }
    // Raw float on standard input, one sample at the float maximum: finite output, said once.
    std::vector<float> raw(16000, 0.01f);
    // One bad sample among 16000 quiet ones, so the message must count 1 and the others must come
    // through as finite numbers.
    raw[5000] = FLT_MAX;
    std::ofstream(path("in.f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 4));
    const harness::Run r = harness::runShell(dir, "$TOOL --raw --float --rate 16000 --channels 1 - - --model " +
                                                      kModel + " < " + path("in.f32") + " > " + path("out.f32"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("1 samples beyond"), std::string::npos) << r.err;
    const std::string bytes = harness::readText(path("out.f32"));
    // The replaced sample still takes its place: as many floats come out as went in.
    ASSERT_EQ(bytes.size(), raw.size() * 4);
    std::vector<float> back(raw.size());
    std::memcpy(back.data(), bytes.data(), bytes.size());
    for (float x : back) ASSERT_TRUE(std::isfinite(x));
}

// A run that ends by a signal, a fault's included, removes its hidden temporary; a stale
// one beside the output is neither taken for it nor touched.
class ToolStops : public Tool, public ::testing::WithParamInterface<int> {};

TEST_P(ToolStops, SingleRunRemovesItsTemporary) {
    const int sig = GetParam();
    std::ofstream(path(".out.wav.stale1")) << "from an earlier run";
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), harness::tonesAudio(16000, 1, 2.0, {kLeft})));
    // Enough for the tool to recognise a WAV stream and start its output, but far short of the
    // 32000 frames the header announces, so it has to wait for more.
    const std::string header = harness::readText(path("in.wav")).substr(0, 8000);
    // Opening a FIFO blocks until the other end is opened too. The child's open for reading and
    // the parent's for writing therefore wait for each other, and neither can run ahead.
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        const int in = open(path("in.fifo").c_str(), O_RDONLY);
        dup2(in, 0);
        execl(AUDIODENOISE_TOOL, AUDIODENOISE_TOOL, "-", path("out.wav").c_str(), "--model", kModel.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit keeps the child from running the test program's exit
        // handlers, and the status is then no signal, so the check below fails.
        _exit(127);
    }
    // Half the input, then the tool waits for the rest with its temporary open.
    const int feed = open(path("in.fifo").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    size_t temporaries = 0;
    // Waits up to 2000 * 5 ms = 10 s until two names start with .out.wav., the stale file and the
    // tool's own. Signalling earlier could hit the tool before it has a temporary, and the test
    // would prove nothing.
    for (int i = 0; i < 2000 && temporaries < 2; ++i) {
        temporaries = 0;
        for (const std::string& n : harness::listDir(dir)) temporaries += n.rfind(".out.wav.", 0) == 0;
        if (temporaries < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(temporaries, 2u);
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Closed only after the tool has ended. An earlier close would give it the end of its input,
    // and it might finish or fail by itself instead of by the signal.
    close(feed);
    // The tool must die of the signal itself, not exit with a code after cleaning up, so that a
    // calling shell sees why it ended.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    // The FIFO, the input and the stale file are all that may remain: neither out.wav nor the live
    // temporary.
    EXPECT_EQ(sortedNames(), (std::vector<std::string>{".out.wav.stale1", "in.fifo", "in.wav"}));
    EXPECT_EQ(harness::readText(path(".out.wav.stale1")), "from an earlier run");
}

// sigabbrev_np, a glibc function, gives names such as TERM, which suit a test name.
INSTANTIATE_TEST_SUITE_P(Signals, ToolStops, ::testing::Values(SIGTERM, SIGINT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE),
                         [](const ::testing::TestParamInfo<int>& p) { return std::string(sigabbrev_np(p.param)); });

// Options that take a value refuse an empty one instead of falling back to a default.
TEST_F(Tool, EmptyOptionValuesAreRefused) {
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), harness::tonesAudio(16000, 1, 0.3, {kLeft})));
    // Both spellings are covered, an empty argument after the option and nothing after the equals
    // sign, since they reach the parser in different ways.
    for (const std::vector<std::string>& opt : std::vector<std::vector<std::string>>{{"--model", ""},
                                                                                     {"--mask", ""},
                                                                                     {"--mask="},
                                                                                     {"--attenuation-limit", ""},
                                                                                     {"--block-ms", ""},
                                                                                     {"--format="},
                                                                                     {"--out-dir", ""},
                                                                                     {"--jobs", ""}}) {
        std::vector<std::string> args = {path("in.wav"), path("out.wav")};
        args.insert(args.end(), opt.begin(), opt.end());
        const harness::Run r = harness::runTool(dir, args);
        EXPECT_EQ(r.exitCode, 2) << opt[0] << ": " << r.err;
        EXPECT_NE(r.err.find("empty value"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(harness::exists(path("out.wav")));
}

// A model that is not a regular file is refused at once, with the reason.
TEST_F(Tool, ModelThatIsAFifoIsRefused) {
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), harness::tonesAudio(16000, 1, 0.3, {kLeft})));
    // Nobody ever writes to this FIFO, so a tool that simply opened it for reading would wait. It
    // has to look at the kind of file before opening it.
    ASSERT_EQ(mkfifo(path("model.fifo").c_str(), 0644), 0);
    const auto started = std::chrono::steady_clock::now();
    const harness::Run r = harness::runTool(dir, {path("in.wav"), path("out.wav"), "--model", path("model.fifo")});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.err.find("regular file"), std::string::npos) << r.err;
    // Generous, so that a slow machine does not fail, yet it tells a refusal from a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A signal to a batch reaches its workers: all of them end at once, and neither an output
// nor a temporary is written after.
class ToolSignals : public Tool, public ::testing::WithParamInterface<int> {};

TEST_P(ToolSignals, StopBatchAndWorkers) {
    const int sig = GetParam();
    ASSERT_EQ(mkdir(path("in").c_str(), 0755), 0);
    // Thirty seconds of stereo keep the workers busy long enough to be caught in the middle. The
    // hard links below make four inputs out of one file. With two jobs some input is likely still
    // queued when the signal comes, and it must not be started.
    const Audio a = harness::tonesAudio(48000, 2, 30.0, {kLeft, kRight});
    ASSERT_TRUE(harness::writeAudio(path("in/a.wav"), a));
    for (const char* n : {"b.wav", "c.wav", "d.wav"})
        ASSERT_EQ(link(path("in/a.wav").c_str(), path(std::string("in/") + n).c_str()), 0);

    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(AUDIODENOISE_TOOL, AUDIODENOISE_TOOL, path("in").c_str(), "--out-dir", path("out").c_str(), "--jobs", "2",
              "-q", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Signalled once the workers are writing.
    bool writing = false;
    // A name starting with a dot in the output folder is a worker's temporary, the sign that work
    // is under way. The wait is limited to about 10 s.
    for (int i = 0; i < 2000 && !writing; ++i) {
        for (const std::string& n : harness::listDir(path("out"))) writing = writing || n[0] == '.';
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(writing);
    // Goes to the batch process alone and not to its process group, so the workers stop only if
    // the batch passes it on.
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    // A file finished before the signal may be there, so the list need not be empty. What counts
    // is that half a second later it is the same and holds no temporary.
    const std::vector<std::string> after = sortedNames("out");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sortedNames("out"), after) << "written after the batch ended";
    for (const std::string& n : after) EXPECT_NE(n[0], '.') << "temporary left: " << n;
    // No worker is left: none holds the input folder's files open.
    for (const std::string& proc : harness::listDir("/proc")) {
        // Folders in /proc with all-digit names are processes; the rest is skipped.
        if (proc.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = harness::readText("/proc/" + proc + "/cmdline");
        // A worker has its input's path among its arguments. The path includes this test's own
        // scratch folder, so tools started by other tests running at the same time are not
        // mistaken for it.
        EXPECT_EQ(cmdline.find(path("in/")), std::string::npos) << "worker " << proc << " still runs";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolSignals, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) { return std::string(sigabbrev_np(p.param)); });

// ---- refusals: distinct exit codes, nothing written ------------------------------------------

TEST_F(Tool, RefusesWhatItCannotProcessAndLeavesNoOutput) {
    const Tones tone{{440}, {3000}};
    ASSERT_TRUE(harness::writeAudio(path("ok.wav"), harness::tonesAudio(16000, 1, 0.5, {tone})));
    ASSERT_TRUE(harness::writeAudio(path("r4000.wav"), harness::tonesAudio(4000, 1, 0.5, {Tones{{440}, {3000}}})));
    ASSERT_TRUE(harness::writeAudio(path("r44100.wav"), harness::tonesAudio(44100, 1, 0.5, {tone})));
    std::ofstream(path("text.wav")) << "this is not audio, just some text long enough to be looked at";
    std::ofstream(path("garbage.tdnm"), std::ios::binary) << "\x13\x37garbage";

    struct Case {
        const char* name;
        int exitCode;
        const char* says;
        std::vector<std::string> args;
    };
    const std::string out = path("out.wav");
    // The codes fall into groups: 2 for a wrong command line, 3 for an input that cannot be read,
    // 4 for one that is not acceptable audio, 5 for the model and 6 for the output. Each case also
    // names a piece of the message, so the right code for the wrong reason fails.
    const std::vector<Case> cases = {
        {"rate 4000", 4, "4000 Hz", {path("r4000.wav"), out}},
        {"opus at 44.1 kHz", 4, "Opus holds only", {path("r44100.wav"), path("out.opus")}},
        {"not audio", 4, "as audio", {path("text.wav"), out}},
        {"missing input", 3, "No such file", {path("missing.wav"), out}},
        {"garbage model", 5, "cannot load the model", {path("ok.wav"), out, "--model", path("garbage.tdnm")}},
        {"missing model", 5, "cannot load the model", {path("ok.wav"), out, "--model", path("none.tdnm")}},
        {"missing output folder", 6, "cannot create", {path("ok.wav"), path("no/such/out.wav")}},
        {"unknown extension", 2, "give --format", {path("ok.wav"), path("out.xyz")}},
        {"unknown format", 2, "--format needs one of", {path("ok.wav"), out, "--format", "mp4"}},
        {"block size", 2, "--block-ms", {path("ok.wav"), out, "--block-ms", "0"}},
        {"mask range", 2, "--mask", {path("ok.wav"), out, "--mask", "1.5"}},
        {"negative limit", 2, "--attenuation-limit", {path("ok.wav"), out, "--attenuation-limit", "-3"}},
        {"raw without rate", 2, "--rate", {"-", out, "--raw"}},
        {"raw past 1024 channels",
         2,
         "--channels needs 1 to 1024, not 1025",
         {"-", out, "--raw", "--rate", "16000", "--channels", "1025"}},
        {"one path only", 2, "need IN and OUT", {path("ok.wav")}},
        {"jobs without a batch", 2, "--jobs sets the workers of a batch", {path("ok.wav"), out, "--jobs", "2"}},
    };
    // Taken once all inputs exist. As each case must leave this exact list, a leftover is pinned
    // on the case that made it.
    const std::vector<std::string> before = sortedNames();
    for (const Case& c : cases) {
        const harness::Run r = harness::runTool(dir, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(sortedNames(), before) << c.name << " left files behind";
    }
    // A model's refusal names its reason, after the file's name.
    const harness::Run r = harness::runTool(dir, {path("ok.wav"), out, "--model", path("garbage.tdnm")});
    // Looks for text after the file name and its colon: more than five characters must follow, so
    // a name with no reason behind it does not pass.
    const size_t at = r.err.find("garbage.tdnm: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(r.err.size(), at + std::strlen("garbage.tdnm: ") + 5) << r.err;
}

// One rule for an input the tool cannot use: 3 when the system cannot give its bytes, 4
// when they were read and are not audio it takes (the manual page states it). Each answer
// names what is wrong, and nothing is left behind.
TEST_F(Tool, UnreadableInputsFollowOneRule) {
    const Audio tones = harness::tonesAudio(16000, 1, 1.0, {kLeft});
    ASSERT_TRUE(harness::writeAudio(path("good.flac"), withFormat(tones, SF_FORMAT_FLAC | SF_FORMAT_PCM_16)));
    ASSERT_TRUE(harness::writeAudio(path("good.ogg"), withFormat(tones, SF_FORMAT_OGG | SF_FORMAT_VORBIS)));
    ASSERT_TRUE(harness::writeAudio(path("good.wav"), tones));
    ASSERT_TRUE(harness::writeAudio(path("r4000.wav"), harness::tonesAudio(4000, 1, 0.5, {kLeft})));
    // Writes the first keep bytes of a file to another. A keep beyond the end copies it whole,
    // which the unreadable copy further down makes use of.
    auto cut = [&](const std::string& from, const std::string& to, size_t keep) {
        std::ofstream(path(to), std::ios::binary) << harness::readText(path(from)).substr(0, keep);
    };
    const size_t flacSize = harness::readText(path("good.flac")).size();
    cut("good.flac", "half.flac", flacSize / 2);
    // A plain WAV header takes 44 bytes, so this one ends inside the format description.
    cut("good.wav", "head.wav", 30);
    std::string ogg = harness::readText(path("good.ogg"));
    // XOR with a value other than zero changes each of these 40 bytes, while the size and the mark
    // at the very start stay. The file still looks like Ogg but cannot be decoded.
    for (size_t i = 40; i < 80; ++i) ogg[i] = static_cast<char>(ogg[i] ^ 0x5a);
    std::ofstream(path("damaged.ogg"), std::ios::binary) << ogg;
    std::ofstream(path("empty.wav"), std::ios::binary);
    std::ofstream(path("text.wav")) << "this is not audio, just some text long enough to be looked at";
    // A tag header of ten bytes whose last byte gives the length of the body, 10, followed by that
    // many zeros. The length is passed to the constructor because the text contains zero bytes, at
    // which it would otherwise end.
    std::string id3("ID3\x03\x00\x00\x00\x00\x00\x0a", 10);
    id3 += std::string(10, '\0');
    // Seeded, so that the noise is the same each time and cannot by chance look like an MPEG frame
    // in one run and not in another.
    std::mt19937 noise(5);
    for (int i = 0; i < 4000; ++i) id3 += static_cast<char>(noise());
    std::ofstream(path("id3.mp3"), std::ios::binary) << id3;
    ASSERT_EQ(mkdir(path("folder.wav").c_str(), 0755), 0);
    // A header declaring 2000 channels, past libsndfile's 1024.
    const std::string wav = harness::readText(path("good.wav"));
    std::string wide = wav.substr(0, 44);
    // Bytes 22 and 23 hold the channel count, low byte first: 2000 is 0x07D0, so 0xD0 and then
    // 0x07. A frame is then 2000 * 2 = 4000 bytes, and ten of them follow.
    wide[22] = static_cast<char>(2000 & 0xff);
    wide[23] = static_cast<char>(2000 >> 8);
    wide += std::string(4000 * 10, '\0');
    std::ofstream(path("ch2000.wav"), std::ios::binary) << wide;

    struct Case {
        const char* name;
        std::string input;
        int exitCode;
        const char* says;
    };
    // The order follows the rule: first what the system will not give (3), then what was read and
    // refused (4). /proc/self/mem opens like a file, but reading at its start fails with an I/O
    // error, since no memory is mapped at address 0.
    std::vector<Case> cases = {
        {"missing", path("missing.wav"), 3, "No such file"},
        {"a folder", path("folder.wav"), 3, "directory"},
        {"an I/O error", "/proc/self/mem", 3, "Input/output error"},
        {"empty", path("empty.wav"), 4, "it is empty"},
        {"text", path("text.wav"), 4, "as audio"},
        {"a WAV header cut short", path("head.wav"), 4, "as audio"},
        {"FLAC cut in half", path("half.flac"), 4, "damaged or cut short"},
        {"Ogg with a damaged header", path("damaged.ogg"), 4, "as audio"},
        {"an ID3 tag, then noise", path("id3.mp3"), 4, "ID3 tag but no MPEG audio"},
        {"an unsupported rate", path("r4000.wav"), 4, "4000 Hz"},
        {"2000 channels", path("ch2000.wav"), 4, "channels"},
    };
    if (geteuid() != 0) {  // root reads anything
        cut("good.wav", "locked.wav", 1 << 20);
        chmod(path("locked.wav").c_str(), 0);
        cases.push_back({"no permission", path("locked.wav"), 3, "Permission denied"});
    }
    const std::vector<std::string> before = sortedNames();
    for (const Case& c : cases) {
        const harness::Run r = harness::runTool(dir, {c.input, path("out.wav"), "--model", kModel});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        // Holds for every case: a file that is there must not be called missing, and the one that
        // is missing is reported in the system's words.
        EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(sortedNames(), before) << c.name << " left files behind";
    }
    // The same from standard input.
    const harness::Run piped = harness::runShell(dir, "$TOOL - " + path("out.wav") + " < " + path("text.wav"));
    EXPECT_EQ(piped.exitCode, 4) << piped.err;
    EXPECT_EQ(sortedNames(), before);
}

// A block is bounded over all channels, so that an absurd channel count with long blocks
// costs no more memory than with short ones (a few hundred bytes of WAV declaring 1024
// channels at 192 kHz once took 1.7 GB with --block-ms 1000).
TEST_F(Tool, MemoryDoesNotGrowWithTheBlockTimesTheChannels) {
    // Eight frames, so the audio itself is tiny and the memory measured is that of the buffers. A
    // full block of 1000 ms would be 192000 * 1024, about 197 million samples, against about 2
    // million for 10 ms.
    Audio a{192000, 1024, SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::vector<double>(1024 * 8, 0.0)};
    ASSERT_TRUE(harness::writeAudio(path("many.wav"), a));
    const harness::Run shortBlocks = harness::runTool(dir, {path("many.wav"), path("a.wav"), "--block-ms", "10"});
    const harness::Run longBlocks = harness::runTool(dir, {path("many.wav"), path("b.wav"), "--block-ms", "1000"});
    ASSERT_EQ(shortBlocks.exitCode, 0) << shortBlocks.err;
    ASSERT_EQ(longBlocks.exitCode, 0) << longBlocks.err;
    // Limiting the block must not show in the result: both files are equal byte for byte.
    EXPECT_EQ(harness::readText(path("a.wav")), harness::readText(path("b.wav")));
    // The allowance of a fifth covers what varies between two runs; a buffer that grew with the
    // block would exceed it many times over.
    EXPECT_LT(static_cast<double>(longBlocks.peakKb), 1.2 * static_cast<double>(shortBlocks.peakKb))
        << shortBlocks.peakKb << " KB with 10 ms blocks, " << longBlocks.peakKb << " KB with 1000 ms";
}

// A full disk, played by a file size limit: the old OUT stays as it was and no temporary is left.
TEST_F(Tool, WriteFailureKeepsThePreviousOutputAndRemovesTheTemporary) {
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), harness::tonesAudio(16000, 1, 2.0, {kLeft})));
    // Plain text will do, as the old output is only compared and never read as audio.
    std::ofstream(path("out.wav")) << "previous";
    harness::Redirect io;
    // The output needs room for 32000 frames, so it passes 16384 bytes part way through. The
    // failure comes after a good part has been written, when a temporary exists.
    io.fileSizeLimit = 16384;
    const harness::Run r = harness::runTool(dir, {path("in.wav"), path("out.wav"), "--model", kModel}, io);
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(harness::readText(path("out.wav")), "previous");
    EXPECT_EQ(sortedNames(), (std::vector<std::string>{"in.wav", "out.wav"}));
}

// What each verbosity prints: one summary line, nothing, or the details too.
TEST_F(Tool, VerbosityLevels) {
    ASSERT_TRUE(harness::writeAudio(path("in.wav"), harness::tonesAudio(16000, 1, 0.5, {kLeft})));
    const std::string normal = harness::runTool(dir, {path("in.wav"), path("out.wav")}).err;
    // Counting line ends catches a stray warning as well as a missing summary.
    EXPECT_EQ(std::count(normal.begin(), normal.end(), '\n'), 1) << normal;
    EXPECT_NE(normal.find("real-time factor"), std::string::npos) << normal;
    EXPECT_EQ(harness::runTool(dir, {path("in.wav"), path("out.wav"), "-q"}).err, "");
    const std::string verbose = harness::runTool(dir, {path("in.wav"), path("out.wav"), "-v"}).err;
    EXPECT_NE(verbose.find("latency"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("16000 Hz"), std::string::npos) << verbose;
    // What a decoder prints on its own (an MP3 cut short) shows with -v only.
    ASSERT_TRUE(harness::writeAudio(
        path("in.mp3"), harness::tonesAudio(16000, 1, 2.0, {kLeft}, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III)));
    // Half an MP3 still decodes, unlike the halved FLAC in the test above, so the run succeeds and
    // just the decoder has something to say.
    const std::string mp3 = harness::readText(path("in.mp3"));
    std::ofstream(path("cut.mp3"), std::ios::binary) << mp3.substr(0, mp3.size() / 2);
    const harness::Run quiet = harness::runTool(dir, {path("cut.mp3"), path("out.wav"), "-q"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const std::string normalMp3 = harness::runTool(dir, {path("cut.mp3"), path("out.wav")}).err;
    // The decoder's own output must stay hidden at the normal level too, or there would be more
    // than the one summary line.
    EXPECT_EQ(std::count(normalMp3.begin(), normalMp3.end(), '\n'), 1) << normalMp3;
    const std::string verboseMp3 = harness::runTool(dir, {path("cut.mp3"), path("out.wav"), "-v"}).err;
    // This word comes from the MP3 decoder's message, not from the tool, so the check depends on
    // the decoder that libsndfile uses.
    EXPECT_NE(verboseMp3.find("Xing"), std::string::npos) << verboseMp3;
}

// ---- batch ------------------------------------------------------------------------------------

TEST_F(Tool, BatchMirrorsTheTreeAndListsTheFailures) {
    for (const char* d : {"in", "in/sub", "in/sub/deeper"}) ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0);
    const Audio a = harness::tonesAudio(16000, 1, 1.5, {kLeft});
    const Audio b = harness::tonesAudio(48000, 2, 0.8, {kLeft, kRight}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    ASSERT_TRUE(harness::writeAudio(path("in/a.wav"), a));
    ASSERT_TRUE(harness::writeAudio(path("in/sub/b.flac"), b));
    ASSERT_TRUE(harness::writeAudio(path("in/sub/deeper/a.wav"), a));
    // Refused for its rate, so the batch has a failing file in the middle of the tree and must go
    // on past it.
    ASSERT_TRUE(harness::writeAudio(path("in/sub/bad.wav"), harness::tonesAudio(4000, 1, 0.5, {kLeft})));
    std::ofstream(path("in/notes.txt")) << "not an input";

    const harness::Run r = harness::runTool(
        dir, {path("in"), path("missing.wav"), "--out-dir", path("out"), "--jobs", "2", "--model", kModel});
    // 8 says that the batch ran but some files failed; the code of each failed file stands in the
    // list checked below.
    EXPECT_EQ(r.exitCode, 8) << r.err;
    EXPECT_EQ(sortedNames("out"), (std::vector<std::string>{"a.wav", "sub"}));
    EXPECT_EQ(sortedNames("out/sub"), (std::vector<std::string>{"b.flac", "deeper"}));
    EXPECT_EQ(sortedNames("out/sub/deeper"), (std::vector<std::string>{"a.wav"}));
    // The five are a.wav, b.flac, deeper/a.wav, bad.wav and the missing file named on the command
    // line. notes.txt has no audio extension and is not counted, not even as a failure.
    EXPECT_NE(r.err.find("3 of 5 files denoised"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 files failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bad.wav (exit code 4)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.wav (exit code 3)"), std::string::npos) << r.err;

    const Audio outA = readOrFail(path("out/sub/deeper/a.wav"));
    ASSERT_EQ(outA.frames(), a.frames());
    // The samples are rounded to 16 bits on the way in and again on the way out, up to half a step
    // each; 1.5 steps leave room for both.
    for (int64_t i = 0; i < a.frames(); ++i) ASSERT_NEAR(outA.at(i, 0), a.at(i, 0), 1.5 / 32768) << i;
    EXPECT_EQ(readOrFail(path("out/sub/b.flac")).format, b.format);

    // --format renames; an output folder inside the tree is not walked again.
    const harness::Run again =
        harness::runTool(dir, {path("in"), "--out-dir", path("in/mp3"), "--format", "mp3", "-q"});
    EXPECT_EQ(again.exitCode, 8) << again.err;  // bad.wav again
    EXPECT_EQ(sortedNames("in/mp3/sub"), (std::vector<std::string>{"b.mp3", "deeper"}));
    // The run that matters: in/mp3 now holds audio from the run before, which a walk of the whole
    // tree would take as new input.
    const harness::Run third =
        harness::runTool(dir, {path("in"), "--out-dir", path("in/mp3"), "--format", "mp3", "-q"});
    EXPECT_EQ(third.exitCode, 8) << third.err;
    EXPECT_EQ(third.err.find("mp3/"), std::string::npos) << third.err;

    // A model the library rejects is reported once, before any worker or output folder.
    std::ofstream(path("garbage.tdnm"), std::ios::binary) << "garbage";
    const harness::Run bad =
        harness::runTool(dir, {path("in"), "--out-dir", path("out2"), "--model", path("garbage.tdnm")});
    // 5 and not 8: a bad model would fail every file alike, so the batch stops with the model's
    // own code before it starts.
    EXPECT_EQ(bad.exitCode, 5) << bad.err;
    EXPECT_FALSE(harness::exists(path("out2")));
}

}  // namespace

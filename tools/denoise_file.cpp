// SPDX-License-Identifier: BSD-3-Clause
#include "denoise_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "console.h"
#include "exit_codes.h"
#include "formats.h"
#include "os.h"

namespace tool {
namespace {

constexpr double kBarMinSeconds = 3.0;
constexpr int kMaxGroup = 8;  // channels one denoiser takes
// Samples of one block over all channels: 1 s of 48 kHz stereo, and 2 MB of floats.
constexpr int64_t kMaxBlockSamples = int64_t{1} << 19;

class ProgressReport {
public:
    ProgressReport(const DenoiseSettings& s, double seconds)
        : bar_(s.progressBar && verbosity() >= 1 && seconds > kBarMinSeconds), fd_(s.progressFd) {}
    void update(double fraction) {
        bar_.update(fraction);
        if (fd_ < 0) return;
        const int permille = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000);
        if (permille == last_) return;
        last_ = permille;
        char line[16];
        const int n = std::snprintf(line, sizeof line, "%d\n", permille);
        if (!os::writeFully(fd_, reinterpret_cast<const unsigned char*>(line), static_cast<size_t>(n)))
            fd_ = -1;  // the parent went away
    }
    void finish() { bar_.finish(); }

private:
    ProgressBar bar_;
    int fd_;
    // Starts outside 0 to 1000, so that a first report of 0 is sent too.
    int last_ = -1;
};

DenoiseResult failed(int code, const std::string& message) {
    say(message);
    DenoiseResult r;
    r.exitCode = code;
    return r;
}

struct DenoiserDeleter {
    void operator()(adn_denoiser* d) const { adn_denoiser_free(d); }
};
using Denoiser = std::unique_ptr<adn_denoiser, DenoiserDeleter>;

struct Group {
    Denoiser denoiser;
    std::vector<int> channels;  // the input channels it takes, in order
    // 0 for an ordinary group, 1 for a group led by a repeated channel 0.
    size_t firstWritten = 0;    // channels before this one only lead the group
};

std::string describeStream(const StreamInfo& i) {
    char text[200];
    std::snprintf(text, sizeof text, "%s, %d Hz, %d channel%s", describeFormat(i.format).c_str(), i.rate, i.channels,
                  i.channels == 1 ? "" : "s");
    std::string s = text;
    // A negative count means the length is unknown, and the duration is left out.
    if (i.frames >= 0) {
        std::snprintf(text, sizeof text, ", %.2f s", static_cast<double>(i.frames) / i.rate);
        s += text;
    }
    return s;
}

}  // namespace

int loadModel(const std::string& path, adn_model** model) {
    const int status = path.empty() ? adn_model_load_default(model) : adn_model_load_file(path.c_str(), model);
    if (status == ADN_OK) return kExitOk;
    const std::string what = path.empty() ? std::string("the built-in model") : "the model " + path;
    const char* why = adn_last_error();
    // The library's own message is preferred; the general text for the status stands in when that
    // message is null or empty.
    say("cannot load " + what + ": " + (why != nullptr && *why != '\0' ? why : adn_status_text(status)));
    return kExitModel;
}

int containerForOutput(const std::string& path, int inputFormat, const RawFormat& raw, std::string& message) {
    if (path == "-") return raw.enabled ? SF_FORMAT_RAW : SF_FORMAT_WAV;
    if (const int f = formatForExtension(path); f != 0) return f;
    const size_t slash = os::lastSeparator(path);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < base.size()) {
        message = "cannot tell the output format from the name " + path + "; give --format (" + formatNames() + ")";
        return 0;
    }
    // No extension (a device, a plain name): the input's container, with its codec.
    const int major = inputFormat & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG)
        return inputFormat & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK);
    return major;
}

bool sameFile(const std::string& input, const std::string& output, int stdoutFd) {
    if (input != "-" && os::kindOf(input) != os::Kind::kRegular) return false;
    if (input == "-" && !os::seekable(0)) return false;
    os::FileId a;
    os::FileId b;
    return os::fileId(input, 0, a) && os::fileId(output, stdoutFd, b) && a == b;
}

DenoiseResult denoiseFile(const std::string& input, const std::string& output, const DenoiseSettings& s) {
    const std::string inName = input == "-" ? "standard input" : input;
    const std::string outName = output == "-" ? "standard output" : output;
    if (sameFile(input, output, s.stdoutFd))
        return failed(kExitUsage, outName + " is the input file " + inName + "; give the output another name");

    std::string message;
    AudioInput in;
    switch (in.open(input, s.raw, message)) {
    case InputProblem::kNone: break;
    case InputProblem::kUnreadable: return failed(kExitInput, message);
    case InputProblem::kUnsupported: return failed(kExitUnsupported, message);
    }
    const StreamInfo info = in.info();
    const int rate = info.rate;
    const int channels = info.channels;
    detail("input " + inName + ": " + describeStream(info));

    // One denoiser per group of up to eight channels, each channel with its own state. With
    // --first-channel a group denoises its first channel and writes it to all of them; past
    // eight channels each further group is led by channel 0, which it denoises again (the
    // same result) and does not write back, so bypass still hands every channel its own input.
    adn_options options;
    adn_options_init(&options);
    options.channel_mode = s.firstChannel ? ADN_CHANNELS_FIRST : ADN_CHANNELS_EACH;
    if (s.lowBandFloor) options.low_band_floor = *s.lowBandFloor;
    if (s.attenuationLimitDb) options.attenuation_limit_db = *s.attenuationLimitDb;
    options.bypass = s.bypass ? 1 : 0;
    options.refine_bins = s.refineBins ? 1 : 0;
    std::vector<Group> groups;
    for (int next = 0; next < channels;) {
        Group g;
        if (s.firstChannel && next > 0) g.channels.push_back(0);
        g.firstWritten = g.channels.size();
        while (next < channels && static_cast<int>(g.channels.size()) < kMaxGroup) g.channels.push_back(next++);
        adn_denoiser* d = nullptr;
        const int status = adn_denoiser_create(s.model, static_cast<uint32_t>(rate),
                                               static_cast<uint32_t>(g.channels.size()), &options, &d);
        if (status != ADN_OK) {
            const std::string why = adn_last_error();
            return failed(status == ADN_ERR_UNSUPPORTED ? kExitUnsupported : kExitProcess,
                          inName + ": cannot denoise " + std::to_string(rate) +
                              " Hz audio: " + (why.empty() ? adn_status_text(status) : why));
        }
        g.denoiser.reset(d);
        groups.push_back(std::move(g));
    }
    const int64_t latency = static_cast<int64_t>(adn_latency(groups[0].denoiser.get()));
    detail("latency " + std::to_string(latency) + " frames, taken out of the output");

    int container = s.outputFormat;
    if (container == 0) container = containerForOutput(output, info.format, s.raw, message);
    if (container == 0) return failed(kExitUsage, message);
    int format = 0;
    if (container == SF_FORMAT_RAW && s.raw.enabled && output == "-") {
        format = s.raw.format();
    } else {
        std::string why;
        format = outputFormat(container, info.format, rate, channels, why);
        if (format == 0) return failed(kExitUnsupported, "cannot write " + outName + ": " + why);
    }

    AudioOutput out;
    if (const int code = out.open(output, s.stdoutFd, format, rate, channels, info.frames, message); code != kExitOk)
        return failed(code, message);
    StreamInfo outInfo = info;
    outInfo.format = out.format();
    detail("output " + outName + ": " + describeStream(outInfo) + (out.inPlace() ? ", written in place" : ""));

    // A block holds at most kMaxBlockSamples over all channels, so that memory does not grow
    // with --block-ms times the channel count; the output does not depend on the block.
    const int64_t asked = std::max<int64_t>(1, (static_cast<int64_t>(rate) * s.blockMs + 500) / 1000);
    const int64_t block = std::max<int64_t>(1, std::min(asked, kMaxBlockSamples / channels));
    const size_t blockSamples = static_cast<size_t>(block) * static_cast<size_t>(channels);
    std::vector<float> buffer(blockSamples);
    std::vector<float> groupIn;
    std::vector<float> groupOut;
    std::vector<float> source;  // the block as read, while the groups write theirs back
    const bool split = groups.size() > 1;
    if (split) {
        groupIn.resize(static_cast<size_t>(block) * kMaxGroup);
        groupOut.resize(groupIn.size());
        source.resize(buffer.size());
    }
    ProgressReport progress(s, info.frames > 0 ? static_cast<double>(info.frames) / rate : 0.0);

    // Output frame j of the denoisers is input frame j - latency: drop the first latency
    // frames and feed silence after the end until the last input frame has come out.
    int64_t inputFrames = 0;
    int64_t fed = 0;
    int64_t nonFinite = 0;
    int64_t outOfRange = 0;
    bool ended = false;
    for (;;) {
        int64_t got = 0;
        if (!ended) {
            got = in.read(buffer.data(), block);
            if (got < 0) {
                // Damaged or cut short is the data's fault (as a header no decoder takes), an
                // I/O error the system's.
                if (in.systemError()) return failed(kExitInput, "cannot read " + inName + ": " + in.error());
                char at[32];
                std::snprintf(at, sizeof at, "%.2f", static_cast<double>(inputFrames) / rate);
                return failed(kExitUnsupported, "cannot read " + inName + " as audio after " + at +
                                                    " s: it is damaged or cut short (" + in.error() + ")");
            }
            inputFrames += got;
            if (got < block) ended = true;
        }
        if (ended && fed >= latency + inputFrames) break;
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got * channels), buffer.end(), 0.0f);
        // NaN, infinities and magnitudes past what the library takes have no place in the
        // signal: they are taken as silence here, and counted apart.
        for (float& x : buffer) {
            if (std::fabs(x) <= ADN_MAX_SAMPLE_MAGNITUDE) continue;
            ++(std::isnan(x) || std::isinf(x) ? nonFinite : outOfRange);
            x = 0.0f;
        }
        int status = ADN_OK;
        if (!split) {
            status =
                adn_process_f32(groups[0].denoiser.get(), buffer.data(), buffer.data(), static_cast<size_t>(block));
        } else {
            source = buffer;
            for (size_t g = 0; g < groups.size() && (status == ADN_OK || status == ADN_NONFINITE_INPUT); ++g) {
                const std::vector<int>& chans = groups[g].channels;
                const size_t count = chans.size();
                for (int64_t f = 0; f < block; ++f)
                    for (size_t c = 0; c < count; ++c)
                        groupIn[static_cast<size_t>(f) * count + c] =
                            source[static_cast<size_t>(f * channels + chans[c])];
                status = adn_process_f32(groups[g].denoiser.get(), groupIn.data(), groupOut.data(),
                                         static_cast<size_t>(block));
                for (int64_t f = 0; f < block; ++f)
                    for (size_t c = groups[g].firstWritten; c < count; ++c)
                        buffer[static_cast<size_t>(f * channels + chans[c])] =
                            groupOut[static_cast<size_t>(f) * count + c];
            }
        }
        if (status != ADN_OK && status != ADN_NONFINITE_INPUT) {
            const std::string why = adn_last_error();
            return failed(kExitProcess, "the library refused a block of " + inName + ": " +
                                            (why.empty() ? adn_status_text(status) : why));
        }
        const int64_t first = std::max(fed, latency);
        const int64_t last = std::min(fed + block, latency + inputFrames);
        if (last > first && !out.write(buffer.data() + (first - fed) * channels, last - first, message))
            return failed(kExitWrite, message);
        fed += block;
        if (info.frames > 0) progress.update(static_cast<double>(inputFrames) / static_cast<double>(info.frames));
    }
    progress.update(1.0);
    progress.finish();
    if (!out.commit(message)) return failed(kExitWrite, message);
    if (nonFinite > 0)
        inform(inName + ": " + std::to_string(nonFinite) +
               " samples that were not numbers (NaN or infinite) taken as 0");
    if (outOfRange > 0)
        inform(inName + ": " + std::to_string(outOfRange) +
               " samples beyond +-2^40 (240 dB above full scale) taken as 0");
    DenoiseResult result;
    result.audioSeconds = static_cast<double>(inputFrames) / rate;
    return result;
}

}  // namespace tool

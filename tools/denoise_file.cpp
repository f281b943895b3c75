#include "denoise_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio_denoise.h"
#include "audio_io.h"
#include "chain_delay.h"
#include "console.h"
#include "exit_codes.h"

namespace tool {
namespace {

constexpr double kBarMinSeconds = 3.0;

// The process-wide engine for the length of one file; released on every path.
class Engine {
public:
    explicit Engine(bool quiet) : quiet_(quiet) {}
    ~Engine() {
        if (started_) withConsoleRedirected(quiet_, [] { return AudioDenoiseRelease(); });
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool start(const std::string& model) {
        started_ = true;  // a failed start still leaves an engine to release
        return withConsoleRedirected(quiet_, [&] { return AudioDenoiseStart(model.c_str()); }) == 0;
    }

private:
    bool quiet_;
    bool started_ = false;
};

bool readable(const std::string& path, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

class ProgressReport {
public:
    ProgressReport(const DenoiseSettings& s, double seconds)
        : bar_(s.progressBar && !s.quiet && seconds > kBarMinSeconds), fd_(s.progressFd) {}
    void update(double fraction) {
        bar_.update(fraction);
        if (fd_ < 0) return;
        const int permille = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000);
        if (permille == last_) return;
        last_ = permille;
        char line[16];
        const int n = std::snprintf(line, sizeof line, "%d\n", permille);
        if (::write(fd_, line, static_cast<size_t>(n)) < 0) fd_ = -1;  // the parent went away
    }
    void finish() { bar_.finish(); }

private:
    ProgressBar bar_;
    int fd_;
    int last_ = -1;
};

int fail(int code, const std::string& message, bool withLibraryLog) {
    if (withLibraryLog) dumpLibraryLog();
    say(message);
    return code;
}

}  // namespace

int checkModel(const std::string& model) {
    std::string why;
    if (!readable(model, why)) return fail(kExitModel, "cannot read the model " + model + ": " + why, false);
    installLibraryLog(true);
    Engine engine(true);
    if (!engine.start(model)) return fail(kExitModel, "the library could not load the model " + model, true);
    return kExitOk;
}

DenoiseResult denoiseFile(const std::string& input, const std::string& output, const DenoiseSettings& s) {
    DenoiseResult result;
    std::string message;

    InputFile in;
    switch (in.open(input, message)) {
    case InputProblem::kNone:
        break;
    case InputProblem::kUnreadable:
        result.exitCode = fail(kExitInput, message, false);
        return result;
    case InputProblem::kUnsupported:
        result.exitCode = fail(kExitUnsupported, message, false);
        return result;
    }
    const SF_INFO& info = in.info();
    const int32_t rate = info.samplerate;
    const int channels = info.channels;

    std::string why;
    if (!readable(s.model, why)) {
        result.exitCode = fail(kExitModel, "cannot read the model " + s.model + ": " + why, false);
        return result;
    }
    installLibraryLog(s.quiet);
    Engine engine(s.quiet);
    if (!engine.start(s.model)) {
        result.exitCode = fail(kExitModel, "the library could not load the model " + s.model, true);
        return result;
    }
    if (s.setMask) SetDenoiseThr(s.mask);
    // Switched off, the library hands every block back untouched, so nothing lags.
    if (s.bypass) NET_AudioDenoiseSwitch(0);
    const int64_t delay = s.bypass ? 0 : compensationSamples(rate);

    OutputFile out;
    if (!out.open(output, info, message)) {
        result.exitCode = fail(kExitWrite, message, false);
        return result;
    }

    const int64_t block = static_cast<int64_t>(rate) / 100 * (s.blockMs / 10);
    std::vector<int16_t> buffer(static_cast<size_t>(block * channels));
    const double totalFrames = info.frames > 0 ? static_cast<double>(info.frames) : 0.0;
    ProgressReport progress(s, totalFrames / rate);

    // Library output frame j is input frame j - delay: drop the first delay frames and feed
    // zeros after the end until the last input frame has come out.
    int64_t inputFrames = 0;
    int64_t fed = 0;
    bool ended = false;
    for (;;) {
        int64_t got = 0;
        if (!ended) {
            got = in.read(buffer.data(), block);
            if (got < 0) {
                result.exitCode = fail(kExitInput, "cannot read " + input + ": " + in.error(), false);
                return result;
            }
            inputFrames += got;
            if (got < block) ended = true;
        }
        if (ended && fed >= delay + inputFrames) break;
        std::fill(buffer.begin() + got * channels, buffer.end(), int16_t{0});
        const int32_t status = AudioDenoiseApply(buffer.data(), rate, channels, 16,
                                                 static_cast<int64_t>(buffer.size() * sizeof(int16_t)));
        if (status != 0) {
            result.exitCode = fail(kExitProcess, "the library refused a block of " + input + " (result " +
                                                     std::to_string(status) + ")", true);
            return result;
        }
        const int64_t first = std::max(fed, delay);
        const int64_t last = std::min(fed + block, delay + inputFrames);
        if (last > first &&
            !out.write(buffer.data() + (first - fed) * channels, last - first, message)) {
            result.exitCode = fail(kExitWrite, message, false);
            return result;
        }
        fed += block;
        if (totalFrames > 0) progress.update(static_cast<double>(inputFrames) / totalFrames);
    }
    progress.update(1.0);
    progress.finish();
    if (!out.commit(message)) {
        result.exitCode = fail(kExitWrite, message, false);
        return result;
    }
    result.audioSeconds = static_cast<double>(inputFrames) / rate;
    return result;
}

}  // namespace tool

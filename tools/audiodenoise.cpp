// audiodenoise: denoises WAV and FLAC files with the audiodenoise library, as a host would.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio_io.h"
#include "batch.h"
#include "console.h"
#include "denoise_file.h"
#include "exit_codes.h"

#ifndef AUDIODENOISE_INSTALLED_MODELS
#define AUDIODENOISE_INSTALLED_MODELS "/usr/local/share/audiodenoise/models"
#endif

namespace {

using namespace tool;

const char* const kDefaultModel = "default.tdnm";

const char* const kUsage =
    "usage: audiodenoise IN OUT [options]\n"
    "       audiodenoise IN... --out-dir DIR [--jobs N] [options]\n"
    "\n"
    "Denoises speech in a WAV or FLAC file (mono or stereo, any rate that holds a whole number\n"
    "of samples in 10 ms: 8, 16, 32, 44.1, 48 kHz...). OUT has the rate, channels and sample\n"
    "format of IN and lines up with it sample for sample; samples pass through the library as\n"
    "16-bit values. The library denoises the first channel and returns it on both channels of a\n"
    "stereo file. IN may also be a folder (its WAV and FLAC files) when --out-dir is given.\n"
    "\n"
    "options:\n"
    "  --model FILE     network model (default: default.tdnm of the installed or built tree)\n"
    "  --mask VALUE     mask value 0..1: the higher, the less noise is left below 3 kHz (0.95)\n"
    "  --block-ms MS    block handed to the library per call: 10, 20 or 40 (10)\n"
    "  --bypass         switch denoising off: OUT equals IN (checks the file chain)\n"
    "  --quiet          print nothing but errors\n"
    "  --out-dir DIR    batch: write each input to DIR under its own name\n"
    "  --jobs N         batch: worker processes (default: the number of cores)\n"
    "  -h, --help       this text\n"
    "\n"
    "exit codes: 0 done, 2 usage, 3 input missing or unreadable, 4 unsupported rate, channels\n"
    "or format, 5 model missing or rejected, 6 output not written, 7 library refused a block,\n"
    "8 batch with failed files.\n";

struct Options {
    std::vector<std::string> positional;
    std::string model;
    std::string outDir;
    std::string maskText;
    std::string blockText;
    int jobs = 0;
    bool bypass = false;
    bool quiet = false;
    int progressFd = -1;
    bool help = false;
};

bool parseInt(const std::string& text, long lo, long hi, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= lo && value <= hi;
}

// Fills o; returns an empty string or what was wrong.
std::string parse(int argc, char** argv, Options& o) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (optionsEnded || a == "--") {
            if (optionsEnded) o.positional.push_back(a);
            optionsEnded = true;
            continue;
        }
        auto value = [&](std::string& into) -> bool {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--bypass") {
            o.bypass = true;
        } else if (a == "--quiet" || a == "-q") {
            o.quiet = true;
        } else if (a == "--model") {
            if (!value(o.model)) return "--model needs a file";
        } else if (a == "--out-dir") {
            if (!value(o.outDir)) return "--out-dir needs a folder";
        } else if (a == "--mask") {
            if (!value(o.maskText)) return "--mask needs a value";
        } else if (a == "--block-ms") {
            if (!value(o.blockText)) return "--block-ms needs 10, 20 or 40";
        } else if (a == "--jobs" || a == "-j") {
            long n = 0;
            if (!value(v) || !parseInt(v, 1, 1024, n)) return "--jobs needs a number from 1 to 1024";
            o.jobs = static_cast<int>(n);
        } else if (a == "--progress-fd") {
            long n = 0;
            if (!value(v) || !parseInt(v, 0, INT_MAX, n)) return "--progress-fd needs a descriptor";
            o.progressFd = static_cast<int>(n);
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + a;
        } else {
            o.positional.push_back(a);
        }
    }
    return std::string();
}

std::string executableDir() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string path(buf);
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The shipped model: beside an installed binary (PREFIX/bin -> PREFIX/share), beside a built
// one (BUILD/tools -> BUILD/models, which links to the source tree's models), then at the
// prefix this binary was configured for.
std::vector<std::string> defaultModelPaths() {
    const std::string exe = executableDir();
    std::vector<std::string> paths = {exe + "/../share/audiodenoise/models/" + kDefaultModel,
                                      exe + "/../models/" + kDefaultModel,
                                      std::string(AUDIODENOISE_INSTALLED_MODELS) + "/" + kDefaultModel};
    return paths;
}

void onSignal(int sig) {
    removeTemporaryOutput();
    signal(sig, SIG_DFL);
    raise(sig);
}

void installSignalHandlers() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onSignal);
    // Write errors then surface as results (EPIPE, EFBIG) instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    installSignalHandlers();
    Options o;
    const std::string problem = parse(argc, argv, o);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!problem.empty()) {
        say(problem + " (see audiodenoise --help)");
        return kExitUsage;
    }
    const bool batch = !o.outDir.empty();
    if (batch ? o.positional.empty() : o.positional.size() != 2) {
        say(batch ? "no input given" : "need IN and OUT, or inputs with --out-dir (see audiodenoise --help)");
        return kExitUsage;
    }

    DenoiseSettings settings;
    settings.bypass = o.bypass;
    settings.quiet = o.quiet;
    settings.progressFd = o.progressFd;
    settings.progressBar = o.progressFd < 0;
    if (!o.maskText.empty()) {
        char* end = nullptr;
        const float m = std::strtof(o.maskText.c_str(), &end);
        if (*end != '\0' || !(m >= 0.0f && m <= 1.0f)) {
            say("--mask needs a value from 0 to 1, not " + o.maskText);
            return kExitUsage;
        }
        settings.setMask = true;
        settings.mask = m;
    }
    if (!o.blockText.empty()) {
        long ms = 0;
        if (!parseInt(o.blockText, 10, 40, ms) || (ms != 10 && ms != 20 && ms != 40)) {
            say("--block-ms needs 10, 20 or 40, not " + o.blockText);
            return kExitUsage;
        }
        settings.blockMs = static_cast<int>(ms);
    }

    settings.model = o.model;
    if (settings.model.empty()) {
        std::string tried;
        for (const std::string& p : defaultModelPaths()) {
            if (access(p.c_str(), F_OK) == 0) {
                settings.model = p;
                break;
            }
            tried += "\n  " + p;
        }
        if (settings.model.empty()) {
            say(std::string("the default model ") + kDefaultModel + " was not found; tried:" + tried +
                "\ngive one with --model FILE");
            return kExitModel;
        }
    }

    if (batch) {
        // One clear refusal up front rather than the same failure from every worker.
        if (const int code = checkModel(settings.model); code != kExitOk) return code;
        BatchSettings b;
        b.inputs = o.positional;
        b.outDir = o.outDir;
        b.quiet = o.quiet;
        const unsigned cores = std::thread::hardware_concurrency();
        b.jobs = o.jobs > 0 ? o.jobs : (cores > 0 ? static_cast<int>(cores) : 1);
        b.workerArgs = {"--model", settings.model, "--block-ms", std::to_string(settings.blockMs)};
        if (settings.setMask) b.workerArgs.insert(b.workerArgs.end(), {"--mask", o.maskText});
        if (settings.bypass) b.workerArgs.push_back("--bypass");
        return runBatch(b);
    }

    const double started = wallSeconds();
    const DenoiseResult r = denoiseFile(o.positional[0], o.positional[1], settings);
    if (r.exitCode == kExitOk && !o.quiet && o.progressFd < 0) {
        const double wall = wallSeconds() - started;
        char line[160];
        std::snprintf(line, sizeof line, "%.2f s of audio in %.3f s wall time, real-time factor %.4f (%.0fx real time)",
                      r.audioSeconds, wall, r.audioSeconds > 0 ? wall / r.audioSeconds : 0.0,
                      wall > 0 ? r.audioSeconds / wall : 0.0);
        say(line);
    }
    return r.exitCode;
}

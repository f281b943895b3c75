// SPDX-License-Identifier: BSD-3-Clause
// audiodenoise: removes background noise from speech recordings and streams.
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_io.h"
#include "audiodenoise_stream.h"
#include "batch.h"
#include "console.h"
#include "denoise_file.h"
#include "exit_codes.h"
#include "formats.h"
#include "os.h"

#ifndef AUDIODENOISE_VERSION
// Fallback for a build that passes no version on the compiler's command line; --version prints
// this beside the library's own version.
#define AUDIODENOISE_VERSION "0"
#endif

namespace {

using namespace tool;

// The help text; {floor} and {limit} stand for the controls' defaults.
// What a closed output pipe does, which differs: Windows has no SIGPIPE.
#ifdef _WIN32
#define ADN_CLOSED_PIPE_TEXT "ends the tool quietly with exit status 6.\n"
#else
// Both variants are bare string literals, so the compiler joins them to their neighbours inside
// kUsage. The replacement therefore has to end with its own newline and must not carry a
// semicolon.
#define ADN_CLOSED_PIPE_TEXT "ends the tool quietly, by SIGPIPE, as it ends other filters.\n"
#endif

// printUsage replaces the first {floor} and the first {limit} it finds, so each token has to
// appear exactly once. Removing one from the text would make its std::string::replace throw,
// because the search would return npos.
const char* const kUsage =
    "usage: audiodenoise [options] IN OUT\n"
    "       audiodenoise [options] IN... --out-dir DIR\n"
    "\n"
    "Removes background noise from speech. IN and OUT are audio files (WAV, WAVEX, RF64, W64,\n"
    "FLAC, AIFF, CAF, Ogg Vorbis, Opus, MP3, AU), or - for standard input and output (a WAV\n"
    "stream unless --raw or --format says otherwise). Any sample rate from 8 to 192 kHz and any\n"
    "number of channels, each denoised on its own. OUT has IN's rate, channels and length,\n"
    "lined up with it frame for frame; its format follows its extension (or --format), with\n"
    "IN's sample format where that format allows it. With --out-dir, IN may be folders: their\n"
    "audio files are taken recursively and the tree is mirrored under DIR.\n"
    "\n"
    "A WAV stream on standard output holds IN's length when it is known; from a pipe of\n"
    "unknown length its sizes are the largest (0xFFFFFFFF, \"to the end\"): sox reads every\n"
    "sample and warns \"Premature EOF\" (sox --ignore-length does not), ffmpeg and libsndfile\n"
    "read them all, Python's wave module reports 2147483647 frames. A reader that quits early\n" ADN_CLOSED_PIPE_TEXT
    "\n"
    "options:\n"
    "  --model FILE              network model (default: the one built into the library)\n"
    "  --low-band-floor F        0..1: the least gain at 0 Hz, falling to none at 3 kHz; the\n"
    "                            higher, the more noise is left there ({floor})\n"
    "  --mask VALUE              the older spelling: --low-band-floor 1-VALUE\n"
    "  --attenuation-limit DB    remove at most DB decibels anywhere, or none for no limit\n"
    "                            ({limit})\n"
    "  --first-channel           denoise the first channel only and write it to every channel\n"
    "  --band-gains              the network's gains as they are, without refining them bin by bin\n"
    "                            bin by bin (which takes more noise from between a voice's\n"
    "                            harmonics and from the pauses)\n"
    "  --bypass                  switch denoising off: OUT equals IN (checks the chain)\n"
    "  --block-ms MS             audio handed to the library per call, 1..1000 ms (10)\n"
    "  --format NAME             output format: wav, wavex, rf64, w64, flac, aiff, caf, ogg,\n"
    "                            opus, mp3, au, raw (default: from OUT's extension)\n"
    "  --raw                     standard input and output are headerless little-endian PCM\n"
    "  --rate HZ, --channels N   the sample rate and channel count of raw input\n"
    "  --float                   raw samples are 32-bit float (default: 16-bit integers)\n"
    "  --out-dir DIR             batch: write each input under DIR\n"
    "  --jobs N                  batch: worker processes (default: the number of cores)\n"
    "  -q, --quiet               print nothing but errors\n"
    "  -v, --verbose             also print the formats, the latency and the model\n"
    "  --version                 print the version and exit\n"
    "  -h, --help                print this text and exit\n"
    "\n"
    "exit status: 0 done, 2 bad command line or OUT is IN, 3 input missing or unreadable\n"
    "(the system cannot give its bytes), 4 input read but not audio the tool takes (unknown,\n"
    "damaged or cut short, or an unsupported rate, channel count or format), 5 model missing\n"
    "or rejected, 6 output not written, 7 the library refused a block, 8 batch with failed\n"
    "files; see audiodenoise(1).\n";

// What the command line said, before the values are checked. parse fills it, and main converts the
// text fields afterwards, so a number out of range is reported by main and not by parse.
struct Options {
    std::vector<std::string> positional;
    std::string model;
    bool haveModel = false;
    std::string outDir;
    bool haveOutDir = false;
    // Values kept as typed. An empty string means the option was not given, which works because
    // parse refuses empty values. A batch also hands several of these texts to its workers
    // unchanged, so no digits are lost by printing a number again.
    std::string floorText, maskText, limitText, blockText, formatText, rateText, channelsText, jobsText, progressText;
    bool bypass = false;
    bool firstChannel = false;
    bool bandGains = false;
    bool raw = false;
    bool floating = false;
    // 0 prints errors only, 1 is the normal level and 2 adds the details; when -q and -v are both
    // given, the last one wins.
    int verbosity = 1;
    bool help = false;
    bool version = false;
};

// Accepts text only when strtol consumes all of it and the result lies within lo and hi, both
// included. With limits 1 and 1000, "10" passes, while "10ms" stops at the m and "0" is below lo.
// The value is overwritten even when the result is false, so callers must not use it then.
bool parseLong(const std::string& text, long lo, long hi, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= lo && value <= hi;
}

// The same whole-text rule as parseLong, without limits: callers check the range themselves.
bool parseFloat(const std::string& text, float& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtof(text.c_str(), &end);
    // strtof also understands "inf" and "nan"; the isfinite test refuses both, so range checks in
    // main never meet a NaN, which would pass comparisons such as f < 0 || f > 1.
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

// Fills o; returns an empty string or what was wrong.
std::string parse(int argc, char** argv, Options& o) {
    // One option that takes a value: where its text goes, an optional flag to raise, and the words
    // that complete the "needs ..." message.
    struct Valued {
        const char* name;
        std::string* into;
        bool* seen;
        const char* what;
    };
    // The rows point into o, so a match stores directly into the caller's Options. Rows that share
    // a target, as --jobs and -j do, are two spellings of one setting, and the later one on the
    // command line wins.
    const Valued valued[] = {
        {"--model", &o.model, &o.haveModel, "a model file"},
        {"--out-dir", &o.outDir, &o.haveOutDir, "a folder"},
        {"--low-band-floor", &o.floorText, nullptr, "a value from 0 to 1"},
        {"--mask", &o.maskText, nullptr, "a value from 0 to 1"},
        {"--attenuation-limit", &o.limitText, nullptr, "a number of decibels"},
        {"--block-ms", &o.blockText, nullptr, "a number of milliseconds"},
        {"--format", &o.formatText, nullptr, "a format name"},
        {"--rate", &o.rateText, nullptr, "a sample rate in Hz"},
        {"--channels", &o.channelsText, nullptr, "a channel count"},
        {"--jobs", &o.jobsText, nullptr, "a number of workers"},
        {"-j", &o.jobsText, nullptr, "a number of workers"},
        {"--progress-fd", &o.progressText, nullptr, "a descriptor"},
    };
    // Set by a bare "--"; everything after it is positional, which lets a file name begin with a
    // dash.
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A lone "-" means a standard stream and an empty argument counts as a name, so neither is
        // looked up as an option. The emptiness test also has to come before a[0] is compared.
        if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
            o.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = a;
        std::string inlineValue;
        bool hasInline = false;
        // Only long options are split, and only at the first '=': "--model=a=b" gives the name
        // "--model" and the value "a=b". "-j=4" stays whole and ends as an unknown option.
        if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            inlineValue = a.substr(eq + 1);
            hasInline = true;
        }
        bool matched = false;
        // Without an inline value the next argument is taken whatever it looks like, so "--model
        // -q" names a model called "-q". The index moves past it, which keeps the outer loop from
        // reading it again.
        for (const Valued& v : valued) {
            if (name != v.name) continue;
            matched = true;
            if (hasInline) {
                *v.into = inlineValue;
            } else if (i + 1 < argc) {
                *v.into = argv[++i];
            } else {
                return name + " needs " + v.what;
            }
            // An empty value would look the same as an option that was not given once main tests
            // the text fields, so it is refused here.
            if (v.into->empty()) return name + " needs " + v.what + ", not an empty value";
            if (v.seen != nullptr) *v.seen = true;
            break;
        }
        if (matched) continue;
        // The comparisons below use the whole argument, so "--quiet=1" would otherwise be reported
        // as an unknown option instead of as a flag that was given a value.
        if (hasInline) return "option " + name + " takes no value";
        if (a == "-h" || a == "--help")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (a == "--bypass")
            o.bypass = true;
        else if (a == "--first-channel")
            o.firstChannel = true;
        else if (a == "--band-gains")
            o.bandGains = true;
        else if (a == "--raw")
            o.raw = true;
        else if (a == "--float")
            o.floating = true;
        else if (a == "-q" || a == "--quiet")
            o.verbosity = 0;
        else if (a == "-v" || a == "--verbose")
            o.verbosity = 2;
        else
            return "unknown option " + a;
    }
    return std::string();
}

// Keeps the platform difference out of onSignal: the fallback is false for every real signal
// number, as these are positive.
bool isHangUp(int sig) {
#ifdef SIGHUP
    return sig == SIGHUP;
#else
    return sig < 0;  // Windows has none
#endif
}

// Single runs remove their temporary output on these signals, then end by them. The ones a
// fault raises (an encoder's failed assertion, a bad access in a codec) are among them: the
// run still ends by the signal, with its core, but leaves no hidden file behind.
void onSignal(int sig) {
    // Comes first, so the temporary file is gone even if writing the message below blocks or
    // fails.
    removeTemporaryOutput();
    // Interrupt, termination and hang-up are requests from outside and end the run without a
    // message; the other handled signals mean a fault, which the user should be told about.
    if (sig != SIGINT && sig != SIGTERM && !isHangUp(sig)) {
        // What the library printed went to descriptor 2, which only -v shows; this is said.
        static const char kFault[] =
            "audiodenoise: stopped by a fault in a library (its signal follows); "
            "the output was not written\n";
        // Written straight to the descriptor because stdio is not async-signal-safe. The size less
        // one leaves out the terminating zero.
        os::writeFully(messageFd(), reinterpret_cast<const unsigned char*>(kFault), sizeof kFault - 1);
    }
    // The default action has to be restored before the signal is raised again, or this handler
    // would be entered once more instead of the process ending. Ending by the signal lets the
    // parent see the true cause in the exit status.
    signal(sig, SIG_DFL);
    raise(sig);
}

void installSignalHandlers() {
#ifdef _WIN32
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGFPE, SIGILL}) signal(sig, onSignal);
#else
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, onSignal);
    // Write errors then surface as results (EPIPE, EFBIG) instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
#endif
}

// A control's value as the help shows it.
std::string shownValue(float v) {
    // "none" is the spelling --attenuation-limit accepts; %g would show "inf", which parseFloat
    // refuses.
    if (std::isinf(v)) return "none";
    char text[32];
    // Six significant digits hide the rounding of a float: 0.05f is about 0.0500000007 and prints
    // as 0.05.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

void printUsage() {
    // The defaults are the library's, the ones every front end of it starts from.
    adn_options defaults;
    adn_options_init(&defaults);
    // Works on a copy, since the replacements change the length of the text.
    std::string text = kUsage;
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"{floor}", shownValue(defaults.low_band_floor)},
          {"{limit}", shownValue(defaults.attenuation_limit_db)}})
        text.replace(text.find(token), token.size(), value);
    std::fputs(text.c_str(), stdout);
}

// Reports the problem and returns the status, so that main can write "return usage(...)" for each
// bad argument.
int usage(const std::string& problem) {
    say(problem + " (see audiodenoise --help)");
    return kExitUsage;
}

}  // namespace

// Arguments are checked before the model is loaded, and the model is loaded before any audio is
// opened, so a mistake in either leaves the output untouched. Handlers go in first so that they
// cover everything after them.
int main(int argc, char** argv) {
    installSignalHandlers();
    os::prepareStandardStreams();
    Options o;
    const std::string problem = parse(argc, argv, o);
    // Tested before the problem is reported. parse stops at the first error, so "--help --bogus"
    // prints the help, while "--bogus --help" reports the unknown option.
    if (o.help) {
        printUsage();
        return kExitOk;
    }
    if (o.version) {
        std::printf("audiodenoise %s (library %s)\n", AUDIODENOISE_VERSION, adn_version());
        return kExitOk;
    }
    if (!problem.empty()) return usage(problem);
    setVerbosity(o.verbosity);
    takeStandardError();

    // Fields whose option is absent keep the defaults of DenoiseSettings. The checks run for a
    // batch too, so a bad value is reported once here and not by each worker.
    DenoiseSettings settings;
    settings.bypass = o.bypass;
    settings.firstChannel = o.firstChannel;
    settings.refineBins = !o.bandGains;
    // Both options set lowBandFloor, so giving the two together would silently let one override
    // the other.
    if (!o.floorText.empty() && !o.maskText.empty())
        return usage("--mask VALUE is --low-band-floor 1-VALUE: give one of them");
    if (!o.floorText.empty()) {
        float f = 0;
        if (!parseFloat(o.floorText, f) || f < 0.0f || f > 1.0f)
            return usage("--low-band-floor needs a value from 0 to 1, not " + o.floorText);
        settings.lowBandFloor = f;
    }
    // The text is parsed twice: parseFloat checks it, then strtod gives the double for the
    // subtraction. In float, 1 - 0.95 comes to about 0.05000001, which is not the float nearest to
    // 0.05.
    if (!o.maskText.empty()) {
        float m = 0;
        if (!parseFloat(o.maskText, m) || m < 0.0f || m > 1.0f)
            return usage("--mask needs a value from 0 to 1, not " + o.maskText);
        // In double, so that --mask 0.95 is exactly --low-band-floor 0.05.
        settings.lowBandFloor = static_cast<float>(1.0 - std::strtod(o.maskText.c_str(), nullptr));
    }
    // Infinity stands for no limit and can only be asked for by the word "none". Zero decibels is
    // accepted.
    if (!o.limitText.empty()) {
        float db = 0;
        if (o.limitText == "none")
            db = INFINITY;
        else if (!parseFloat(o.limitText, db) || db < 0.0f)
            return usage("--attenuation-limit needs a number of decibels, 0 or more, or none, not " + o.limitText);
        settings.attenuationLimitDb = db;
    }
    if (!o.blockText.empty()) {
        long ms = 0;
        if (!parseLong(o.blockText, 1, 1000, ms)) return usage("--block-ms needs 1 to 1000, not " + o.blockText);
        settings.blockMs = static_cast<int>(ms);
    }
    if (!o.formatText.empty()) {
        // formatForName gives 0 for a name it does not know, and the error then lists the valid
        // ones.
        settings.outputFormat = formatForName(o.formatText);
        if (settings.outputFormat == 0)
            return usage("--format needs one of " + formatNames() + ", not " + o.formatText);
    }
    // Used by the batch for its workers and left out of the help. With a progress descriptor the
    // bar is switched off here, and the closing summary is skipped at the end of main. On Linux
    // the death signal is SIGTERM because onSignal handles it, so an orphaned worker also removes
    // its temporary output.
    if (!o.progressText.empty()) {
        long fd = 0;
        if (!parseLong(o.progressText, 0, INT_MAX, fd)) return usage("--progress-fd needs a descriptor");
        settings.progressFd = os::descriptorFromNumber(fd);
        settings.progressBar = false;
#ifdef __linux__
        // A worker ends with the batch that started it (on Windows the batch's job object ends it).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    }
    settings.raw.enabled = o.raw;
    settings.raw.floating = o.floating;
    // Refused rather than ignored, since someone who gives them expects the input to be read as
    // raw PCM.
    if (!o.raw && (!o.rateText.empty() || !o.channelsText.empty() || o.floating))
        return usage("--rate, --channels and --float describe raw PCM and need --raw");

    // The presence of --out-dir alone selects a batch; a single run needs exactly two names, a
    // batch at least one.
    const bool batch = o.haveOutDir;
    if (batch ? o.positional.empty() : o.positional.size() != 2)
        return usage(batch ? "no input given" : "need IN and OUT, or inputs with --out-dir");
    if (!batch) {
        const std::string& in = o.positional[0];
        const std::string& out = o.positional[1];
        // Headerless input cannot state its rate and channel count, so both are required. They are
        // not needed when only the output is raw, because the input file's header supplies them.
        if (o.raw && in == "-") {
            long rate = 0;
            long channels = 0;
            if (o.rateText.empty() || o.channelsText.empty())
                return usage("raw input needs --rate HZ and --channels N");
            if (!parseLong(o.rateText, 1, 10000000, rate)) return usage("--rate needs a rate in Hz, not " + o.rateText);
            // libsndfile's own limit, which a file's header meets too.
            if (!parseLong(o.channelsText, 1, 1024, channels))
                return usage("--channels needs 1 to 1024, not " + o.channelsText);
            settings.raw.rate = static_cast<int>(rate);
            settings.raw.channels = static_cast<int>(channels);
        }
        // At least one side has to be "-", as --raw has no effect on named files.
        if (o.raw && in != "-" && out != "-") return usage("--raw describes standard input or output (-)");
        // Each terminal is checked only when its stream is in use, and before takeStandardOutput
        // is called below.
        if (in == "-" && os::isTerminal(0)) return usage("standard input is a terminal; pipe audio in or give IN");
        if (out == "-" && os::isTerminal(1)) return usage("standard output is a terminal; redirect it or give OUT");
    } else if (o.raw) {
        return usage("--raw describes standard input or output, which a batch does not use");
    }

    if (!batch && !o.jobsText.empty()) return usage("--jobs sets the workers of a batch and needs --out-dir");
    std::string jobsText = o.jobsText;
    // The core count stands unless --jobs is given; parseLong then overwrites it.
    long jobs = coreCount();
    if (!jobsText.empty() && !parseLong(jobsText, 1, 1024, jobs))
        return usage("--jobs needs 1 to 1024, not " + jobsText);

    // From here on descriptor 1 carries audio only.
    settings.stdoutFd = takeStandardOutput();

    adn_model* model = nullptr;
    // loadModel's code is returned as it is. A batch loads the model here as well, so a missing or
    // rejected one stops it before any worker starts.
    if (const int code = loadModel(o.model, &model); code != kExitOk) return code;
    detail(std::string("library ") + adn_version() + ", model " + (o.model.empty() ? "built in" : o.model));
    settings.model = model;

    if (batch) {
        adn_model_free(model);  // checked; every worker loads its own
        BatchSettings b;
        b.inputs = o.positional;
        b.outDir = o.outDir;
        b.jobs = static_cast<int>(jobs);
        b.outputFormat = settings.outputFormat;
        std::vector<std::string>& w = b.workerArgs;
        // Workers get the texts as typed and go through the same parsing, so "--mask 0.95" yields
        // the same floor in each of them. An option that changes the sound has to be added to this
        // list too, or batches would ignore it.
        if (!o.model.empty()) w.insert(w.end(), {"--model", o.model});
        for (const auto& [flag, value] :
             std::vector<std::pair<const char*, std::string>>{{"--low-band-floor", o.floorText},
                                                              {"--mask", o.maskText},
                                                              {"--attenuation-limit", o.limitText},
                                                              {"--block-ms", o.blockText},
                                                              {"--format", o.formatText}})
            if (!value.empty()) w.insert(w.end(), {flag, value});
        if (o.bypass) w.push_back("--bypass");
        if (o.firstChannel) w.push_back("--first-channel");
        if (o.bandGains) w.push_back("--band-gains");
        // The batch's exit status becomes the tool's own.
        return runBatch(b);
    }

    // Taken after the model is loaded, so the reported speed covers only the work of denoiseFile.
    const double started = wallSeconds();
    const DenoiseResult r = denoiseFile(o.positional[0], o.positional[1], settings);
    // settings.model still points to the model, so it can be freed only once denoiseFile has
    // returned.
    adn_model_free(model);
    // Skipped for a failed run and for a run that reports through a progress descriptor.
    if (r.exitCode == kExitOk && settings.progressFd < 0) {
        const double wall = wallSeconds() - started;
        char line[160];
        // For 60 s of audio done in 0.5 s this gives a real-time factor of 0.5 / 60 = 0.0083 and
        // 120x real time. Both divisions are guarded, as an input without samples has a length of
        // 0 and a coarse clock may show no time passed.
        std::snprintf(line, sizeof line, "%.2f s of audio in %.3f s wall time, real-time factor %.4f (%.0fx real time)",
                      r.audioSeconds, wall, r.audioSeconds > 0 ? wall / r.audioSeconds : 0.0,
                      wall > 0 ? r.audioSeconds / wall : 0.0);
        inform(line);
    }
    return r.exitCode;
}

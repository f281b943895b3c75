// SPDX-License-Identifier: BSD-3-Clause
#include "console.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "os.h"

namespace tool {
namespace {

// True while a bar without a newline occupies the current line, so say knows it must wipe it
// first.
bool g_barShown = false;
int g_verbosity = 1;
// Descriptor and stream of the same destination; takeStandardError replaces both together.
int g_messageFd = 2;
std::FILE* g_messages = stderr;
int g_nullFd = -1;  // /dev/null, for HushLibraries
int g_hushDepth = 0;

// Returns to the line start and erases to its end. With no bar shown it writes nothing, which
// keeps escape codes out of redirected messages.
void clearBar() {
    if (g_barShown) {
        std::fputs("\r\033[K", g_messages);
        g_barShown = false;
    }
}

}  // namespace

void setVerbosity(int level) { g_verbosity = level; }
int verbosity() { return g_verbosity; }

void say(const std::string& text) {
    clearBar();
    std::fprintf(g_messages, "audiodenoise: %s\n", text.c_str());
    std::fflush(g_messages);
}

void inform(const std::string& text) {
    if (g_verbosity >= 1) say(text);
}

void detail(const std::string& text) {
    if (g_verbosity >= 2) say(text);
}

ProgressBar::ProgressBar(bool wanted) : enabled_(wanted && os::isTerminal(g_messageFd)) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(double fraction, const std::string& label) {
    if (!enabled_) return;
    const double now = wallSeconds();
    // Limits redraws to about ten a second, but lets a completed bar through at once.
    if (fraction < 1.0 && now - lastDraw_ < 0.1) return;
    lastDraw_ = now;
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    constexpr int kWidth = 40;
    // Rounded to the nearest cell: 0.33 fills 13 of 40.
    const int filled = static_cast<int>(fraction * kWidth + 0.5);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    std::fprintf(g_messages, "\r\033[K[%s] %3d%% %s", bar.c_str(), static_cast<int>(fraction * 100 + 0.5),
                 label.c_str());
    std::fflush(g_messages);
    g_barShown = true;
}

void ProgressBar::finish() {
    if (enabled_) clearBar();
}

void takeStandardError() {
    std::fflush(stderr);
    const int own = os::duplicate(2);
    if (own < 0) return;  // no standard error at all: nothing to keep apart
    std::FILE* stream = os::openStream(own);
    if (stream == nullptr) {
        os::closeFd(own);
        return;
    }
    // A size, not 0: the Windows runtime refuses a buffer of none.
    setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    // Switched only once both duplicate and stream exist; an earlier return leaves messages on the
    // original stderr.
    g_messageFd = own;
    g_messages = stream;
    // Reads the verbosity now, so setVerbosity has to come first. At level 2 no null descriptor is
    // opened and HushLibraries does nothing.
    if (g_verbosity < 2) g_nullFd = os::openNull();
}

HushLibraries::HushLibraries() {
    // Nested ones (a commit that discards) leave it to the outermost.
    if (g_nullFd < 0 || g_hushDepth++ > 0) return;
    // Text already buffered must go out before descriptor 2 points elsewhere.
    std::fflush(stderr);
    hushed_ = os::redirect(g_nullFd, 2);
}

HushLibraries::~HushLibraries() {
    if (g_nullFd < 0) return;
    --g_hushDepth;
    // Only the object that did the redirect undoes it, so an inner one ending early doesn't lift
    // the outer one's silence.
    if (hushed_) os::redirect(g_messageFd, 2);
}

int messageFd() { return g_messageFd; }
std::FILE* messages() { return g_messages; }

// Returns a duplicate of the original standard output for the audio, then points descriptor 1 at
// standard error or the null device, so stray prints can't mix into the samples.
int takeStandardOutput() {
    std::fflush(stdout);
    const int audio = os::duplicate(1);
    const int target = g_verbosity >= 2 ? os::duplicate(2) : os::openNull();
    if (target >= 0) {
        os::redirect(target, 1);
        os::closeFd(target);
    }
    return audio;
}

// A steady clock with an arbitrary origin: only differences between two calls mean anything.
double wallSeconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace tool

#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include "audio_denoise.h"

namespace tool {
namespace {

bool g_barShown = false;
bool g_quietLog = false;
std::deque<std::string> g_recentLog;
constexpr size_t kRecentLogLines = 12;

void clearBar() {
    if (g_barShown) {
        std::fputs("\r\033[K", stderr);
        g_barShown = false;
    }
}

void AUDIO_DENOISE_CALL onLibraryMessage(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (g_quietLog) {
        g_recentLog.push_back(text);
        if (g_recentLog.size() > kRecentLogLines) g_recentLog.pop_front();
        return;
    }
    clearBar();
    std::fprintf(stderr, "  %s\n", text.c_str());
}

}  // namespace

void say(const std::string& text) {
    clearBar();
    std::fprintf(stderr, "audiodenoise: %s\n", text.c_str());
    std::fflush(stderr);
}

ProgressBar::ProgressBar(bool wanted) : enabled_(wanted && isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(double fraction, const std::string& label) {
    if (!enabled_) return;
    const double now = wallSeconds();
    if (fraction < 1.0 && now - lastDraw_ < 0.1) return;
    lastDraw_ = now;
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(fraction * kWidth + 0.5);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    std::fprintf(stderr, "\r\033[K[%s] %3d%% %s", bar.c_str(), static_cast<int>(fraction * 100 + 0.5), label.c_str());
    std::fflush(stderr);
    g_barShown = true;
}

void ProgressBar::finish() {
    if (enabled_) clearBar();
}

void installLibraryLog(bool quiet) {
    g_quietLog = quiet;
    withConsoleRedirected(quiet, [] { return RegisterAudioDenoiseLogCallback(&onLibraryMessage); });
}

void dumpLibraryLog() {
    if (g_recentLog.empty()) return;
    clearBar();
    std::fputs("audiodenoise: the library's latest messages:\n", stderr);
    for (const std::string& line : g_recentLog) std::fprintf(stderr, "  %s\n", line.c_str());
    g_recentLog.clear();
}

int redirectStdout(bool quiet) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int target = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
    if (saved >= 0 && target >= 0) dup2(target, STDOUT_FILENO);
    if (quiet && target >= 0) close(target);
    return saved;
}

void restoreStdout(int saved) {
    std::fflush(stdout);
    if (saved < 0) return;
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

double wallSeconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace tool

// The tool's standard error: messages, the library's log, and a progress bar that both share.
#ifndef AUDIODENOISE_TOOLS_CONSOLE_H
#define AUDIODENOISE_TOOLS_CONSOLE_H

#include <string>

namespace tool {

// Prints "audiodenoise: <text>" on its own line (clearing a progress bar first).
void say(const std::string& text);

// One progress bar on standard error, redrawn at most ten times a second; silent when
// standard error is not a terminal or when disabled.
class ProgressBar {
public:
    explicit ProgressBar(bool wanted);
    ~ProgressBar();
    void update(double fraction, const std::string& label = std::string());
    void finish();

private:
    bool enabled_;
    double lastDraw_ = -1.0;
};

// Routes the library's log: printed as it comes unless quiet; in quiet mode the latest
// messages are kept and printed only when the tool reports a failure (dumpLibraryLog).
void installLibraryLog(bool quiet);
void dumpLibraryLog();

// Runs f with standard output sent to standard error (or discarded when quiet): the library
// prints to standard output whenever no callback is registered, and the tool keeps its
// standard output clean.
int redirectStdout(bool quiet);
void restoreStdout(int saved);

template <typename F>
auto withConsoleRedirected(bool quiet, F f) -> decltype(f()) {
    const int saved = redirectStdout(quiet);
    auto result = f();
    restoreStdout(saved);
    return result;
}

double wallSeconds();

}  // namespace tool

#endif

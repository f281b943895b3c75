// SPDX-License-Identifier: BSD-3-Clause
// The tool's standard error: messages, details with -v, and a progress bar that all share.
#ifndef AUDIODENOISE_TOOLS_CONSOLE_H
#define AUDIODENOISE_TOOLS_CONSOLE_H

#include <cstdio>
#include <string>

namespace tool {

// 0 quiet (errors only), 1 normal, 2 verbose.
void setVerbosity(int level);
int verbosity();

// Prints "audiodenoise: <text>" on its own line (clearing a progress bar first).
void say(const std::string& text);
// The same at normal and verbose levels only, and only when verbose.
void inform(const std::string& text);
void detail(const std::string& text);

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

// Keeps the tool's own messages apart from what the libraries print: they go on to the real
// standard error through a descriptor of their own, while descriptor 2 is what HushLibraries
// silences. Called once, after setVerbosity.
void takeStandardError();
// The descriptor and stream of the tool's messages (standard error until taken).
int messageFd();
std::FILE* messages();

// While one lives, what the audio libraries print on descriptor 2 by themselves (mpg123's
// "Xing stream size off ...") goes to /dev/null unless verbose. Only around their calls, so
// that anything else on descriptor 2 (a sanitizer's report at exit) is still seen.
class HushLibraries {
public:
    HushLibraries();
    ~HushLibraries();
    HushLibraries(const HushLibraries&) = delete;
    HushLibraries& operator=(const HushLibraries&) = delete;

private:
    bool hushed_ = false;
};

// Keeps standard output for audio alone: returns a descriptor of the real standard output
// and points descriptor 1 at standard error when verbose, else at /dev/null, so that
// whatever a library prints there never mixes with the audio.
int takeStandardOutput();

double wallSeconds();

}  // namespace tool

#endif

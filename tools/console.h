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
// standard error through a descriptor of their own, and descriptor 2 is pointed at /dev/null
// unless verbose, so that a decoder's warnings ("Xing stream size off ...") show only with
// -v. Called once, after setVerbosity.
void takeStandardError();
// The descriptor and stream of the tool's messages (standard error until taken).
int messageFd();
std::FILE* messages();

// Keeps standard output for audio alone: returns a descriptor of the real standard output
// and points descriptor 1 at standard error when verbose, else at /dev/null, so that
// whatever a library prints there never mixes with the audio.
int takeStandardOutput();

double wallSeconds();

}  // namespace tool

#endif

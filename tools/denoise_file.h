// SPDX-License-Identifier: BSD-3-Clause
// Denoises one stream (a file, standard input, a device) through the streaming API, with
// the output lined up with the input frame for frame.
#ifndef AUDIODENOISE_TOOLS_DENOISE_FILE_H
#define AUDIODENOISE_TOOLS_DENOISE_FILE_H

#include <cmath>
#include <optional>
#include <string>

#include "audio_io.h"
#include "audiodenoise_stream.h"

namespace tool {

struct DenoiseSettings {
    const adn_model* model = nullptr;
    // unset: the streaming API's defaults (adn_options_init)
    std::optional<float> lowBandFloor;
    std::optional<float> attenuationLimitDb;  // INFINITY: no limit
    bool firstChannel = false;
    bool bypass = false;
    bool refineBins = true;
    int blockMs = 10;
    int outputFormat = 0;     // a formatForName result (--format); 0: from OUT's name
    RawFormat raw;            // headerless samples on standard input and output
    int stdoutFd = -1;        // where "-" writes
    bool progressBar = true;  // on a terminal and for inputs longer than a few seconds
    int progressFd = -1;      // batch workers report per-mille progress here, one number a line
};

struct DenoiseResult {
    int exitCode = 0;
    double audioSeconds = 0.0;
};

// Loads a model file (empty path: the default model built into the library): 0, or
// kExitModel after saying why.
int loadModel(const std::string& path, adn_model** model);

// The container an output at path gets without --format: from its extension, else the
// input's. 0 with a message when the extension is not one the tool writes.
int containerForOutput(const std::string& path, int inputFormat, const RawFormat& raw, std::string& message);

// Refuses an output that is the input itself (the same device and inode, however named).
bool sameFile(const std::string& input, const std::string& output, int stdoutFd);

DenoiseResult denoiseFile(const std::string& input, const std::string& output, const DenoiseSettings& settings);

}  // namespace tool

#endif

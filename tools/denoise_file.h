// Denoises one audio file through the library's simple interface, sample-aligned with its input.
#ifndef AUDIODENOISE_TOOLS_DENOISE_FILE_H
#define AUDIODENOISE_TOOLS_DENOISE_FILE_H

#include <string>

namespace tool {

struct DenoiseSettings {
    std::string model;
    bool setMask = false;
    float mask = 0.0f;
    int blockMs = 10;
    bool bypass = false;
    bool quiet = false;
    bool progressBar = true;  // on a terminal and for inputs longer than a few seconds
    int progressFd = -1;      // batch workers report per-mille progress here, one number a line
};

struct DenoiseResult {
    int exitCode = 0;
    double audioSeconds = 0.0;
};

// Loads the model into an engine once and releases it: 0, or kExitModel after saying why.
int checkModel(const std::string& model);

DenoiseResult denoiseFile(const std::string& input, const std::string& output, const DenoiseSettings& settings);

}  // namespace tool

#endif

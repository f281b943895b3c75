// SPDX-License-Identifier: BSD-3-Clause
// Many files at once: one worker process per file, a few at a time, under one progress bar.
#ifndef AUDIODENOISE_TOOLS_BATCH_H
#define AUDIODENOISE_TOOLS_BATCH_H

#include <string>
#include <vector>

namespace tool {

struct BatchSettings {
    std::vector<std::string> inputs;  // files, or folders whose audio files are taken, recursively
    std::string outDir;
    int jobs = 1;
    int outputFormat = 0;  // --format: outputs get its extension; 0 keeps each input's
    // Options handed on to every worker (model, mask, block size, bypass ...).
    std::vector<std::string> workerArgs;
};

int runBatch(const BatchSettings& settings);

// The cores this process may run on.
int coreCount();

}  // namespace tool

#endif

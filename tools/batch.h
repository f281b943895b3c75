// Many files at once: one worker process per file (the library has one engine per process).
#ifndef AUDIODENOISE_TOOLS_BATCH_H
#define AUDIODENOISE_TOOLS_BATCH_H

#include <string>
#include <vector>

namespace tool {

struct BatchSettings {
    std::vector<std::string> inputs;  // files, or folders whose WAV and FLAC files are taken
    std::string outDir;
    int jobs = 1;
    bool quiet = false;
    // Options handed on to every worker (model, mask, block size, bypass).
    std::vector<std::string> workerArgs;
};

int runBatch(const BatchSettings& settings);

}  // namespace tool

#endif

// SPDX-License-Identifier: BSD-3-Clause
// Speech and noise recordings named by a list file, decoded once into memory.
#ifndef FEATGEN_CORPUS_H
#define FEATGEN_CORPUS_H

#include <string>
#include <vector>

namespace featgen {

struct Recording {
    std::string path;
    std::string label;           // speaker id for speech, category for noise
    std::vector<float> samples;  // 16 kHz mono, full scale +-1
    double activePower = 0.0;    // mean power of the frames that carry the signal
    double floorDb = 0.0;        // quiet frames relative to activePower
};

struct Corpus {
    std::vector<Recording> files;
    std::vector<std::string> groupIds;        // speakers (speech) or one group per file
    std::vector<std::vector<size_t>> groups;  // file indices of each group
};

// Reads a list of "path<TAB>label" lines (paths relative to dataDir) and decodes every file with libsndfile using up
// to `threads` threads. Files that are not 16 kHz, or do not decode, stop the load with
// a message in `error`. Speech files whose floor lies above maxFloorDb are dropped.
bool loadCorpus(const std::string& dataDir, const std::string& listPath, bool groupByLabel, double maxFloorDb,
                int threads, Corpus& corpus, std::string& error);

// Mean power of the 20 ms frames within 20 dB of the loud end of the signal (its 95th
// percentile frame); a stand-in for an active speech level that ignores pauses.
double activePower(const float* x, size_t n);

// Quietest 20 ms frame relative to the level of the frames within 40 dB of the loudest, in dB.
double floorRelativeDb(const float* x, size_t n);

}  // namespace featgen

#endif

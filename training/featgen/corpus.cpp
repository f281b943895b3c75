// SPDX-License-Identifier: BSD-3-Clause
#include "corpus.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace featgen {
namespace {

// Loads the recordings named by a list into memory and sorts the usable ones into groups.
// loadCorpus parses the list first, then worker threads decode the files and measure level and
// noise floor, both taken from the mean powers of short frames. Filtering and grouping run after
// the workers have joined, on the calling thread and in list order, so the indices in the corpus
// do not depend on which file finished first.
constexpr int kRate = 16000;
constexpr size_t kLevelFrame = 320;

bool decode(const std::string& path, std::vector<float>& out, std::string& error) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.samplerate != kRate || info.channels < 1) {
        error = path + ": not 16 kHz";
        sf_close(f);
        return false;
    }
    // sf_readf_float counts frames, not samples, so the buffer needs room for frames times
    // channels.
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    // The read may return fewer frames than the header announced, so the output takes its length
    // from the count actually read.
    out.resize(static_cast<size_t>(got));
    // Keeps the first channel instead of averaging: in a stereo file, out[3] comes from
    // interleaved[6].
    for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * static_cast<size_t>(info.channels)];
    return true;
}

std::vector<double> framePowers(const float* x, size_t n) {
    std::vector<double> p;
    // Frames do not overlap, and a remainder shorter than a frame is dropped: 1000 samples give
    // three frames and leave 40 out.
    for (size_t s = 0; s + kLevelFrame <= n; s += kLevelFrame) {
        double acc = 0;
        for (size_t i = 0; i < kLevelFrame; ++i) acc += static_cast<double>(x[s + i]) * x[s + i];
        p.push_back(acc / kLevelFrame);
    }
    return p;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    // The clamp keeps q = 1 inside the array. With 100 frames and q = 0.95 the index is 95, so
    // four frames may be louder.
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

}  // namespace

double activePower(const float* x, size_t n) {
    const std::vector<double> p = framePowers(x, n);
    const double loud = percentile(p, 0.95);
    if (loud <= 0) return 0.0;
    double sum = 0;
    size_t count = 0;
    for (double v : p) {
        // A power ratio of 0.01 is 20 dB. Measuring from the 95th percentile keeps a single click
        // from raising the threshold and shutting out the speech.
        if (v >= loud * 0.01) {
            sum += v;
            ++count;
        }
    }
    return count ? sum / static_cast<double>(count) : 0.0;
}

double floorRelativeDb(const float* x, size_t n) {
    // Quietest frame against the frames within 40 dB of the loudest: the rule the held-out
    // set uses to keep recordings with their own audible noise out of its references.
    const std::vector<double> p = framePowers(x, n);
    if (p.empty()) return 0.0;
    const double loud = *std::max_element(p.begin(), p.end());
    double sum = 0;
    size_t count = 0;
    for (double v : p) {
        if (v > loud * 1e-4) {
            sum += v;
            ++count;
        }
    }
    if (loud <= 0 || count == 0) return 0.0;
    // The tiny offset keeps the logarithm finite when a frame is digital silence: against a mean
    // of 0.01 it yields -180 dB.
    const double quiet = *std::min_element(p.begin(), p.end()) + 1e-20;
    return 10.0 * std::log10(quiet / (sum / static_cast<double>(count)));
}

bool loadCorpus(const std::string& dataDir, const std::string& listPath, bool groupByLabel, double maxFloorDb,
                int threads, Corpus& corpus, std::string& error) {
    std::ifstream in(listPath);
    if (!in) {
        error = "cannot read list " + listPath;
        return false;
    }
    std::vector<Recording> all;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        Recording r;
        r.path = dataDir + "/" + line.substr(0, tab);
        r.label = tab == std::string::npos ? "" : line.substr(tab + 1);
        all.push_back(std::move(r));
    }
    if (all.empty()) {
        error = "empty list " + listPath;
        return false;
    }

    std::atomic<size_t> nextFile{0};
    std::mutex errorLock;
    bool failed = false;
    auto worker = [&]() {
        // The atomic counter hands every index to one thread, so workers fill their own elements
        // of `all` without a lock; the vector must not change size while they run.
        for (size_t i; (i = nextFile++) < all.size();) {
            std::string e;
            if (!decode(all[i].path, all[i].samples, e)) {
                std::lock_guard<std::mutex> g(errorLock);
                failed = true;
                error = e;
                // A failure does not stop the other files, and with several failures the last one
                // stored is the message reported.
                continue;
            }
            all[i].activePower = activePower(all[i].samples.data(), all[i].samples.size());
            all[i].floorDb = floorRelativeDb(all[i].samples.data(), all[i].samples.size());
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, threads); ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    if (failed) return false;

    // The caller's corpus stays untouched until every file has decoded.
    corpus = Corpus{};
    std::map<std::string, size_t> groupOf;
    for (Recording& r : all) {
        // Five level frames are 1600 samples, so anything under 0.1 s is skipped, as are silent
        // files.
        if (r.samples.size() < kLevelFrame * 5 || r.activePower <= 0 || r.floorDb > maxFloorDb) continue;
        const std::string key = groupByLabel ? r.label : r.path;
        auto it = groupOf.find(key);
        if (it == groupOf.end()) {
            it = groupOf.emplace(key, corpus.groups.size()).first;
            corpus.groups.emplace_back();
            corpus.groupIds.push_back(key);
        }
        // The size before the push is the index the file is about to get, so this must come before
        // the push_back.
        corpus.groups[it->second].push_back(corpus.files.size());
        corpus.files.push_back(std::move(r));
    }
    if (corpus.files.empty()) {
        error = "no usable file in " + listPath;
        return false;
    }
    return true;
}

}  // namespace featgen

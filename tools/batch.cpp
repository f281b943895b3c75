// SPDX-License-Identifier: BSD-3-Clause
#include "batch.h"

#include <dirent.h>
#include <signal.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "console.h"
#include "exit_codes.h"
#include "formats.h"
#include "os.h"
#include "worker.h"

namespace tool {
namespace {

// Caps the simultaneous workers whatever the settings ask for: with jobs = 5000, runBatch runs
// 1024 at once.
constexpr int kMaxWorkers = 1024;

// One input and its result. runBatch fills the vector before it starts a worker and does not
// resize it afterwards, so the indexes in pending and running stay valid.
struct Job {
    std::string input;
    std::string output;
    double seconds = 0.0;  // weight in the overall progress
    // Share of this file already processed, 0 to 1, as last read by takeProgress.
    double fraction = 0.0;
    // Set when the job is taken from pending and released once its exit code and messages have
    // been copied out.
    std::unique_ptr<Worker> worker;
    std::string errText;
    // -1 means no result yet. The progress sum takes a value of 0 or more as done, including jobs
    // that failed before a worker ran.
    int exitCode = -1;
};

bool isDirectory(const std::string& path) { return os::kindOf(path) == os::Kind::kDirectory; }

// The audio files under dir, recursively, as paths relative to it, sorted; hidden names
// and the folder skip (the output folder inside the tree) left out.
void walk(const std::string& root, const std::string& rel, const os::FileId* skip, std::vector<std::string>& found,
          int depth) {
    // Bounds the recursion, for instance when links make a tree loop back on itself; folders
    // nested deeper add nothing to found.
    if (depth > 64) return;
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names;
    // The names are collected and the stream closed before any recursion, so a deep tree doesn't
    // hold one open directory per level. A folder that can't be opened counts as empty.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Leaving out names with a leading dot also drops "." and "..", which would otherwise
            // send the walk back into the same folder or up to its parent.
            if (!name.empty() && name[0] != '.') names.push_back(name);
        }
        closedir(d);
    }
    // readdir gives no particular order; sorting makes the job order, and with it which of two
    // clashing outputs wins, repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string relPath = rel.empty() ? name : rel + "/" + name;
        const std::string path = root + "/" + relPath;
        const os::Kind kind = os::kindOf(path);
        if (kind == os::Kind::kDirectory) {
            os::FileId id;
            // Compared by file identity, not by path, so the output folder is recognised however
            // its path is spelled. A folder whose identity can't be read is walked like any other.
            if (skip == nullptr || !os::fileId(path, -1, id) || !(id == *skip))
                walk(root, relPath, skip, found, depth + 1);
        } else if (kind == os::Kind::kRegular && hasAudioExtension(name)) {
            found.push_back(relPath);
        }
    }
}

// Trailing separators are stripped first, otherwise "in/a/" would give an empty name instead of
// "a".
std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && os::lastSeparator(p) == p.size() - 1) p.pop_back();
    const size_t slash = os::lastSeparator(p);
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string withExtension(const std::string& path, const std::string& ext) {
    const size_t slash = os::lastSeparator(path);
    const size_t dot = path.find_last_of('.');
    // A dot counts only inside the last component and not as its first character. With ext "flac",
    // "out/x.wav" becomes "out/x.flac", while "a.b/song" becomes "a.b/song.flac" and "out/.x"
    // becomes "out/.x.flac".
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExt ? path.substr(0, dot) : path) + "." + ext;
}

// Creates missing parents first by recursion: for "out/a/b" it makes "out", then "out/a", then the
// folder itself. On failure why holds the message; on success it is left untouched.
bool makeDirectories(const std::string& dir, std::string& why) {
    if (dir.empty() || isDirectory(dir)) return true;
    const size_t slash = os::lastSeparator(dir);
    if (slash != std::string::npos && slash > 0 && !makeDirectories(dir.substr(0, slash), why)) return false;
    // Another process may create the folder between the check above and this call, so "already
    // exists" is success as long as it is a folder.
    if (!os::makeDirectory(dir) && !(errno == EEXIST && isDirectory(dir))) {
        why = "cannot create the folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Length from the header fields alone, without decoding: 480000 frames at 48000 Hz give 10 s. A
// file that can't be opened gives 0; its job still runs but carries no weight in the progress.
double durationOf(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return 0.0;
    sf_close(f);
    return info.samplerate > 0 ? static_cast<double>(info.frames) / info.samplerate : 0.0;
}

// The newest complete line the worker sent is its progress in per mille.
void takeProgress(Job& job) {
    std::string& text = job.worker->progressText;
    const size_t end = text.find_last_of('\n');
    if (end == std::string::npos) return;
    const std::string complete = text.substr(0, end);
    // The unfinished tail stays for the next call. From "250\n400\n41" the text keeps "41", and
    // the last complete line, "400", sets fraction to 0.4.
    text.erase(0, end + 1);
    const size_t start = complete.find_last_of('\n');
    job.fraction = std::atof(complete.c_str() + (start == std::string::npos ? 0 : start + 1)) / 1000.0;
}

}  // namespace

int coreCount() { return os::coreCount(); }

// Builds the job list from files and walked folders, checks it, then keeps up to jobsAtOnce
// workers running until pending is empty or a stop signal arrives. Problems with the whole batch
// return before any worker starts; a problem with one file is stored in its job and reported at
// the end.
int runBatch(const BatchSettings& s) {
    const double started = wallSeconds();
    const os::Kind outKind = os::kindOf(s.outDir);
    os::FileId outId;
    // outId is only meaningful when this is true; a missing output folder leaves the walks with
    // nothing to skip.
    const bool outExists = outKind != os::Kind::kMissing && os::fileId(s.outDir, -1, outId);
    if (outKind != os::Kind::kMissing && outKind != os::Kind::kDirectory) {
        say("the output folder " + s.outDir + " is not a folder");
        return kExitWrite;
    }
    std::vector<Job> jobs;
    for (const std::string& in : s.inputs) {
        if (in == "-") {
            say("standard input cannot be part of a batch");
            return kExitUsage;
        }
        if (isDirectory(in)) {
            // The tree is mirrored under the output folder.
            std::vector<std::string> found;
            walk(in, std::string(), outExists ? &outId : nullptr, found, 0);
            if (found.empty()) say("no audio files in " + in);
            for (const std::string& rel : found) {
                jobs.emplace_back();
                jobs.back().input = in + "/" + rel;
                jobs.back().output = s.outDir + "/" + rel;
            }
        } else {
            jobs.emplace_back();
            jobs.back().input = in;
            jobs.back().output = s.outDir + "/" + baseName(in);
        }
    }
    if (jobs.empty()) {
        say("nothing to do");
        return kExitInput;
    }
    // Has to precede the duplicate check below, since a new extension can make outputs clash:
    // "x.wav" and "x.flac" in one folder then share a name.
    if (s.outputFormat != 0)
        for (Job& j : jobs) j.output = withExtension(j.output, extensionFor(s.outputFormat));
    // An output that is an input would replace it: nothing is started then.
    for (const Job& j : jobs) {
        os::FileId a;
        os::FileId b;
        if (os::fileId(j.input, -1, a) && os::fileId(j.output, -1, b) && a == b) {
            say("the output " + j.output + " is the input file " + j.input + "; give another --out-dir");
            return kExitUsage;
        }
    }
    std::string why;
    if (!makeDirectories(s.outDir, why)) {
        say(why);
        return kExitWrite;
    }
    const std::string self = os::executablePath();
    if (self.empty()) {
        say("cannot find the tool's own executable to start workers");
        return kExitUsage;
    }

    std::set<std::string> names;
    std::vector<size_t> pending;
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        job.seconds = durationOf(job.input);
        // Two workers must not write the same output, so the first input keeps the name and later
        // ones fail here without entering pending.
        if (!names.insert(job.output).second) {
            job.exitCode = kExitUsage;
            job.errText = "audiodenoise: an earlier input has the same output " + job.output + "\n";
            continue;
        }
        pending.push_back(i);
    }
    // Reversed so that pop_back hands the jobs out in input order.
    std::reverse(pending.begin(), pending.end());

    double totalSeconds = 0.0;
    for (const Job& j : jobs) totalSeconds += j.seconds;
    ProgressBar bar(verbosity() >= 1 && totalSeconds > 3.0);
    // Jobs rejected as duplicates already count as finished.
    size_t finished = jobs.size() - pending.size();
    std::vector<size_t> running;
    const int jobsAtOnce = std::min(s.jobs, kMaxWorkers);
    forwardStopSignals();

    // After a stop signal no new job starts, but the loop goes on until the running workers have
    // been collected.
    while ((!pending.empty() && stopSignal() == 0) || !running.empty()) {
        while (stopSignal() == 0 && !pending.empty() && static_cast<int>(running.size()) < jobsAtOnce) {
            const size_t i = pending.back();
            pending.pop_back();
            const size_t slash = os::lastSeparator(jobs[i].output);
            // A job that fails here or at start takes no slot, so the inner loop moves straight on
            // to the next pending one.
            if (slash != std::string::npos && !makeDirectories(jobs[i].output.substr(0, slash), why)) {
                jobs[i].exitCode = kExitWrite;
                jobs[i].errText = "audiodenoise: " + why + "\n";
                ++finished;
            } else if (jobs[i].worker = std::make_unique<Worker>();
                       jobs[i].worker->start(self, s.workerArgs, jobs[i].input, jobs[i].output, why)) {
                running.push_back(i);
            } else {
                jobs[i].exitCode = kExitUsage;
                jobs[i].errText = "audiodenoise: cannot start a worker: " + why + "\n";
                ++finished;
            }
        }
        // Rebuilt each round because running changes; the jobs keep ownership of the workers.
        std::vector<Worker*> workers;
        for (size_t i : running) workers.push_back(jobs[i].worker.get());
        Worker::collect(workers, 200);
        for (auto it = running.begin(); it != running.end();) {
            Job& job = jobs[*it];
            takeProgress(job);
            if (!job.worker->finished()) {
                ++it;
                continue;
            }
            // Both results must be copied before reset destroys the worker.
            job.exitCode = job.worker->exitCode();
            job.errText += job.worker->errText;
            job.worker.reset();
            job.fraction = 1.0;
            ++finished;
            it = running.erase(it);
        }
        double done = 0.0;
        // Weighted by length: a finished 60 s file and a 30 s file at half give 75 of 90 s, or 83
        // %.
        for (const Job& j : jobs) done += j.seconds * (j.exitCode >= 0 ? 1.0 : j.fraction);
        bar.update(totalSeconds > 0 ? done / totalSeconds
                                    : static_cast<double>(finished) / static_cast<double>(jobs.size()),
                   std::to_string(finished) + "/" + std::to_string(jobs.size()) + " files");
    }
    bar.finish();
    if (stopSignal() != 0) {
        // Every worker has ended (and removed its temporary); end as the signal asks.
        const int sig = stopSignal();
#ifdef _WIN32
        const std::string name = "Ctrl+C";
#else
        const std::string name = strsignal(sig);
#endif
        say("stopped by " + name + "; " + std::to_string(pending.size()) + " files not started");
        // Raising the signal again under its default action lets the parent process see a death by
        // signal. The return matters only if raise comes back, and follows the shell convention:
        // 130 for signal 2.
        signal(sig, SIG_DFL);
        raise(sig);
        return 128 + sig;
    }

    size_t failed = 0;
    double audioSeconds = 0.0;
    for (const Job& j : jobs) {
        if (j.exitCode == 0)
            audioSeconds += j.seconds;
        else
            ++failed;
    }
    const double wall = wallSeconds() - started;
    if (verbosity() >= 1 || failed > 0) {
        say(std::to_string(jobs.size() - failed) + " of " + std::to_string(jobs.size()) + " files denoised into " +
            s.outDir);
    }
    if (failed > 0) {
        say(std::to_string(failed) + (failed == 1 ? " file" : " files") + " failed:");
        for (const Job& j : jobs) {
            if (j.exitCode == 0) continue;
            std::fprintf(messages(), "  %s (exit code %d)\n", j.input.c_str(), j.exitCode);
            size_t pos = 0;
            while (pos < j.errText.size()) {
                size_t nl = j.errText.find('\n', pos);
                // A last line without a newline still gets printed; pos then passes the end and
                // the loop stops.
                if (nl == std::string::npos) nl = j.errText.size();
                if (nl > pos) std::fprintf(messages(), "    %s\n", j.errText.substr(pos, nl - pos).c_str());
                pos = nl + 1;
            }
        }
    }
    if (verbosity() >= 1) {
        char line[160];
        // Only successful files count as audio, while the wall time covers the whole call,
        // scanning included: 600 s of audio in 60 s gives 0.1000.
        std::snprintf(line, sizeof line,
                      "%.2f s of audio in %.2f s wall time, real-time factor %.4f (%d worker processes)", audioSeconds,
                      wall, audioSeconds > 0 ? wall / audioSeconds : 0.0,
                      std::min(jobsAtOnce, static_cast<int>(jobs.size())));
        say(line);
    }
    return failed > 0 ? kExitBatch : kExitOk;
}

}  // namespace tool

// SPDX-License-Identifier: BSD-3-Clause
// Runs the built audiodenoise tool on generated files in a scratch folder.
#ifndef AUDIODENOISE_TOOLS_TESTS_TOOL_HARNESS_H
#define AUDIODENOISE_TOOLS_TESTS_TOOL_HARNESS_H

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace harness {

// Turns sample vectors into sound files and back, and starts child processes whose exit status and
// standard error come back in a Run. An Audio filled by hand or by tonesAudio goes to disk through
// writeAudio, runTool or runShell works on it, and readAudio loads a sound file for comparison.
// Both runners keep the child's standard error in the same .stderr file of the scratch folder
// until it is read, so two runs must not share a folder at the same time. makeScratch creates such
// a folder and removeTree deletes it with its contents.
struct Audio {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<double> samples;  // interleaved, in libsndfile's -1..1 scale
    // Counts whole frames: 7 samples in 2 channels give 3. The test for zero channels lets a
    // default Audio answer 0 instead of dividing by zero.
    int64_t frames() const { return channels ? static_cast<int64_t>(samples.size()) / channels : 0; }
    // Frame 5, channel 1 of a stereo signal is samples[5 * 2 + 1], so samples[11]. The index is
    // not checked; callers stay below frames() and channels.
    double at(int64_t frame, int channel) const { return samples[static_cast<size_t>(frame * channels + channel)]; }
};

inline bool floatingFormat(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// Integer formats go through left-justified 32-bit values, which libsndfile converts exactly
// in both directions (its double scaling is 32767 on write but 1/32768 on read).
inline bool writeAudio(const std::string& path, const Audio& a) {
    SF_INFO info{};
    info.samplerate = a.rate;
    info.channels = a.channels;
    info.format = a.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    sf_count_t n = 0;
    if (floatingFormat(a.format)) {
        n = sf_writef_double(f, a.samples.data(), a.frames());
    } else {
        std::vector<int32_t> wide;
        // Full scale is 2^31, so one 16-bit step (1/32768) becomes 65536. A sample of 1.0 gives
        // 2147483648, one more than int32_t holds, and is clamped to 2147483647 because the cast
        // is undefined outside the range.
        for (double x : a.samples)
            wide.push_back(
                static_cast<int32_t>(std::clamp(std::nearbyint(x * 2147483648.0), -2147483648.0, 2147483647.0)));
        n = sf_writef_int(f, wide.data(), a.frames());
    }
    // The close comes first in the condition, so the file is closed after a short write too, and a
    // failing close also counts as a failed write.
    return sf_close(f) == 0 && n == a.frames();
}

inline bool readAudio(const std::string& path, Audio& a) {
    // libsndfile expects the format field to be zero when it opens a file for reading, and then
    // fills in the rest.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return false;
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.format = info.format;
    // Sized from the header before reading, so a short read leaves zeros at the end and shows only
    // in the false return value.
    a.samples.assign(static_cast<size_t>(info.frames * info.channels), 0.0);
    sf_count_t n = 0;
    if (floatingFormat(info.format)) {
        n = sf_readf_double(f, a.samples.data(), info.frames);
    } else {
        std::vector<int32_t> wide(a.samples.size());
        n = sf_readf_int(f, wide.data(), info.frames);
        for (size_t i = 0; i < wide.size(); ++i) a.samples[i] = wide[i] / 2147483648.0;
    }
    sf_close(f);
    return n == info.frames;
}

// A 16-bit signal from a sum of tones, sampled at a (possibly fractional) position.
struct Tones {
    // Parallel lists: amp needs at least as many entries as freq, whose length drives the loop in
    // at().
    std::vector<double> freq;
    std::vector<double> amp;  // in 16-bit steps
    double at(double t, int rate) const {
        double s = 0;
        // The frequency is added again as a phase in radians, so tones of different frequencies do
        // not all cross zero together at t = 0.
        for (size_t k = 0; k < freq.size(); ++k) s += amp[k] * std::sin(2 * M_PI * freq[k] * t / rate + freq[k]);
        return s;
    }
};

inline Audio tonesAudio(int rate, int channels, double seconds, const std::vector<Tones>& perChannel,
                        int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    Audio a{rate, channels, format, {}};
    // The cast drops a partial frame: 0.01 s at 11025 Hz is 110.25, which gives 110 frames.
    const int64_t frames = static_cast<int64_t>(seconds * rate);
    // Channels run inside frames to give the interleaved order, and perChannel needs an entry for
    // each channel. Values are rounded to whole 16-bit steps before scaling (1000.4 becomes 1000 /
    // 32768), so a 16-bit file can hold them exactly.
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            a.samples.push_back(std::nearbyint(perChannel[static_cast<size_t>(c)].at(static_cast<double>(i), rate)) /
                                32768.0);
    return a;
}

struct Run {
    int exitCode = -1;
    std::string err;
    // Filled by runTool only; after runShell it stays 0.
    long peakKb = 0;  // the tool's peak resident memory
};

inline std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Redirect {
    std::string stdinPath;   // empty: /dev/null
    std::string stdoutPath;  // empty: /dev/null
    long fileSizeLimit = 0;  // bytes the tool may write, > 0 to cap
};

// Runs the tool with args (stopped by SIGALRM after a minute, should it hang).
inline Run runTool(const std::string& scratch, const std::vector<std::string>& args, const Redirect& io) {
    const std::string errPath = scratch + "/.stderr";
    std::vector<std::string> all = {AUDIODENOISE_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must not change between here and the execv in
    // the child.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        const int in = open(io.stdinPath.empty() ? "/dev/null" : io.stdinPath.c_str(), O_RDONLY);
        dup2(in, 0);
        const int out = io.stdoutPath.empty() ? open("/dev/null", O_WRONLY)
                                              : open(io.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        if (io.fileSizeLimit > 0) {
            // The cap holds for each file the child writes, its .stderr included. A write beyond
            // it raises SIGXFSZ, or fails with EFBIG if that signal is ignored.
            rlimit lim{static_cast<rlim_t>(io.fileSizeLimit), static_cast<rlim_t>(io.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        // A pending alarm survives execv, so the tool itself runs under it. SIGALRM is 14 on
        // Linux, which makes a hang show up as exit code 142.
        alarm(60);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit leaves out the exit handlers and buffered output
        // copied from the parent.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the resource use of this one child, which waitpid does not.
    wait4(pid, &status, 0, &usage);
    Run r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = readText(errPath);
    r.peakKb = usage.ru_maxrss;
    // Removed so that a later listDir of the scratch folder, which includes hidden names, does not
    // find it.
    unlink(errPath.c_str());
    return r;
}

inline Run runTool(const std::string& scratch, const std::vector<std::string>& args) {
    return runTool(scratch, args, Redirect{});
}

// Runs a shell command line (pipes); $TOOL names the tool. Standard error is kept.
inline Run runShell(const std::string& scratch, const std::string& command) {
    const std::string errPath = scratch + "/.stderr";
    // With pipefail a pipeline fails if any of its commands does, not just the last one. The
    // option is the reason for running bash and not a plain sh.
    const std::string line = "TOOL='" + std::string(AUDIODENOISE_TOOL) + "'; set -o pipefail; " + command;
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        alarm(60);
        execl("/bin/bash", "bash", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Run r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = readText(errPath);
    unlink(errPath.c_str());
    return r;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Names in dir, hidden ones included (the tool's temporaries start with a dot).
inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list. Names come in readdir's order, unsorted.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

inline std::string makeScratch() {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/adn_tool_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy. An
    // empty result means that no folder was made.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

inline void removeTree(const std::string& dir) {
    // listDir has returned the full list before the first deletion, so no folder is changed while
    // it is being read.
    for (const std::string& n : listDir(dir)) {
        const std::string p = dir + "/" + n;
        struct stat st {};
        // lstat does not follow links: a link to a folder is unlinked itself and the folder's
        // contents stay.
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            removeTree(p);
        else
            unlink(p.c_str());
    }
    rmdir(dir.c_str());
}

}  // namespace harness

#endif

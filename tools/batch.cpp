// SPDX-License-Identifier: BSD-3-Clause
#include "batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "console.h"
#include "exit_codes.h"
#include "formats.h"

extern char** environ;

namespace tool {
namespace {

struct Job {
    std::string input;
    std::string output;
    double seconds = 0.0;  // weight in the overall progress
    double fraction = 0.0;
    pid_t pid = -1;
    int errFd = -1;
    int progressFd = -1;
    std::string errText;
    std::string progressText;
    int exitCode = -1;
};

// The running workers, for the signal handler, which hands the signal on to each of them.
constexpr int kMaxWorkers = 1024;
volatile pid_t g_workers[kMaxWorkers];
volatile sig_atomic_t g_signal = 0;

void onBatchSignal(int sig) {
    g_signal = sig;
    for (int i = 0; i < kMaxWorkers; ++i)
        if (g_workers[i] > 0) kill(g_workers[i], sig);
}

void installForwarding() {
    struct sigaction sa {};
    sa.sa_handler = onBatchSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: poll returns at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void track(pid_t pid, bool add) {
    for (int i = 0; i < kMaxWorkers; ++i) {
        if (add ? g_workers[i] == 0 : g_workers[i] == pid) {
            g_workers[i] = add ? pid : 0;
            return;
        }
    }
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The audio files under dir, recursively, as paths relative to it, sorted; hidden names
// and the folder skip (the output folder inside the tree) left out.
void walk(const std::string& root, const std::string& rel, const struct stat* skip, std::vector<std::string>& found,
          int depth) {
    if (depth > 64) return;
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (!name.empty() && name[0] != '.') names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string relPath = rel.empty() ? name : rel + "/" + name;
        const std::string path = root + "/" + relPath;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (skip == nullptr || !sameNode(st, *skip)) walk(root, relPath, skip, found, depth + 1);
        } else if (S_ISREG(st.st_mode) && hasAudioExtension(name)) {
            found.push_back(relPath);
        }
    }
}

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string withExtension(const std::string& path, const std::string& ext) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExt ? path.substr(0, dot) : path) + "." + ext;
}

bool makeDirectories(const std::string& dir, std::string& why) {
    if (dir.empty() || isDirectory(dir)) return true;
    const size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(dir.substr(0, slash), why)) return false;
    if (mkdir(dir.c_str(), 0777) != 0 && !(errno == EEXIST && isDirectory(dir))) {
        why = "cannot create the folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

double durationOf(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return 0.0;
    sf_close(f);
    return info.samplerate > 0 ? static_cast<double>(info.frames) / info.samplerate : 0.0;
}

std::string selfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    return buf;
}

bool spawnWorker(Job& job, const std::string& self, const std::vector<std::string>& extra, std::string& why) {
    int err[2];
    int prog[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (pipe2(prog, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        close(err[0]);
        close(err[1]);
        return false;
    }
    std::vector<std::string> args = {self};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--quiet", "--progress-fd", "3", "--", job.input, job.output});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, prog[1], 3);
    // Workers start with the default dispositions; they install their own handlers.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&job.pid, self.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    close(prog[1]);
    if (rc != 0) {
        why = std::strerror(rc);
        close(err[0]);
        close(prog[0]);
        job.pid = -1;
        return false;
    }
    track(job.pid, true);
    // A signal that came while the worker was being started is handed on to it too.
    if (g_signal != 0) kill(job.pid, g_signal);
    job.errFd = err[0];
    job.progressFd = prog[0];
    return true;
}

// Reads what is there; false once the writer has closed its end.
bool drain(int fd, std::string& into) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// The newest complete line the worker sent is its progress in per mille.
void takeProgress(Job& job) {
    const size_t end = job.progressText.find_last_of('\n');
    if (end == std::string::npos) return;
    const std::string complete = job.progressText.substr(0, end);
    job.progressText.erase(0, end + 1);
    const size_t start = complete.find_last_of('\n');
    job.fraction = std::atof(complete.c_str() + (start == std::string::npos ? 0 : start + 1)) / 1000.0;
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

int coreCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int runBatch(const BatchSettings& s) {
    const double started = wallSeconds();
    struct stat outSt {};
    const bool outExists = stat(s.outDir.c_str(), &outSt) == 0;
    if (outExists && !S_ISDIR(outSt.st_mode)) {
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
            walk(in, std::string(), outExists ? &outSt : nullptr, found, 0);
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
    if (s.outputFormat != 0)
        for (Job& j : jobs) j.output = withExtension(j.output, extensionFor(s.outputFormat));
    // An output that is an input would replace it: nothing is started then.
    for (const Job& j : jobs) {
        struct stat a {};
        struct stat b {};
        if (stat(j.input.c_str(), &a) == 0 && stat(j.output.c_str(), &b) == 0 && sameNode(a, b)) {
            say("the output " + j.output + " is the input file " + j.input + "; give another --out-dir");
            return kExitUsage;
        }
    }
    std::string why;
    if (!makeDirectories(s.outDir, why)) {
        say(why);
        return kExitWrite;
    }
    const std::string self = selfPath();
    if (self.empty()) {
        say("cannot find the tool's own executable to start workers");
        return kExitUsage;
    }

    std::set<std::string> names;
    std::vector<size_t> pending;
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        job.seconds = durationOf(job.input);
        if (!names.insert(job.output).second) {
            job.exitCode = kExitUsage;
            job.errText = "audiodenoise: an earlier input has the same output " + job.output + "\n";
            continue;
        }
        pending.push_back(i);
    }
    std::reverse(pending.begin(), pending.end());

    double totalSeconds = 0.0;
    for (const Job& j : jobs) totalSeconds += j.seconds;
    ProgressBar bar(verbosity() >= 1 && totalSeconds > 3.0);
    size_t finished = jobs.size() - pending.size();
    std::vector<size_t> running;
    const int jobsAtOnce = std::min(s.jobs, kMaxWorkers);
    installForwarding();

    while ((!pending.empty() && g_signal == 0) || !running.empty()) {
        while (g_signal == 0 && !pending.empty() && static_cast<int>(running.size()) < jobsAtOnce) {
            const size_t i = pending.back();
            pending.pop_back();
            const size_t slash = jobs[i].output.find_last_of('/');
            if (slash != std::string::npos && !makeDirectories(jobs[i].output.substr(0, slash), why)) {
                jobs[i].exitCode = kExitWrite;
                jobs[i].errText = "audiodenoise: " + why + "\n";
                ++finished;
            } else if (spawnWorker(jobs[i], self, s.workerArgs, why)) {
                running.push_back(i);
            } else {
                jobs[i].exitCode = kExitUsage;
                jobs[i].errText = "audiodenoise: cannot start a worker: " + why + "\n";
                ++finished;
            }
        }
        std::vector<pollfd> fds;
        std::vector<std::pair<size_t, bool>> owners;  // job, is the progress pipe
        for (size_t i : running) {
            if (jobs[i].errFd >= 0) {
                fds.push_back(pollfd{jobs[i].errFd, POLLIN, 0});
                owners.emplace_back(i, false);
            }
            if (jobs[i].progressFd >= 0) {
                fds.push_back(pollfd{jobs[i].progressFd, POLLIN, 0});
                owners.emplace_back(i, true);
            }
        }
        if (!fds.empty() && poll(fds.data(), fds.size(), 200) < 0) {
            if (errno == EINTR) continue;
            say(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            Job& job = jobs[owners[k].first];
            if (owners[k].second) {
                if (!drain(job.progressFd, job.progressText)) closeFd(job.progressFd);
                takeProgress(job);
            } else if (!drain(job.errFd, job.errText)) {
                closeFd(job.errFd);
            }
        }
        for (auto it = running.begin(); it != running.end();) {
            Job& job = jobs[*it];
            if (job.errFd >= 0 || job.progressFd >= 0) {
                ++it;
                continue;
            }
            int status = 0;
            while (waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {}
            track(job.pid, false);
            job.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            job.fraction = 1.0;
            ++finished;
            it = running.erase(it);
        }
        double done = 0.0;
        for (const Job& j : jobs) done += j.seconds * (j.exitCode >= 0 ? 1.0 : j.fraction);
        bar.update(totalSeconds > 0 ? done / totalSeconds
                                    : static_cast<double>(finished) / static_cast<double>(jobs.size()),
                   std::to_string(finished) + "/" + std::to_string(jobs.size()) + " files");
    }
    bar.finish();
    if (g_signal != 0) {
        // Every worker has ended (and removed its temporary); end as the signal asks.
        const int sig = g_signal;
        say(std::string("stopped by ") + strsignal(sig) + "; " + std::to_string(pending.size()) + " files not started");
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
                if (nl == std::string::npos) nl = j.errText.size();
                if (nl > pos) std::fprintf(messages(), "    %s\n", j.errText.substr(pos, nl - pos).c_str());
                pos = nl + 1;
            }
        }
    }
    if (verbosity() >= 1) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "%.2f s of audio in %.2f s wall time, real-time factor %.4f (%d worker processes)", audioSeconds,
                      wall, audioSeconds > 0 ? wall / audioSeconds : 0.0,
                      std::min(jobsAtOnce, static_cast<int>(jobs.size())));
        say(line);
    }
    return failed > 0 ? kExitBatch : kExitOk;
}

}  // namespace tool

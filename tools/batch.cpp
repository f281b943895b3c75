#include "batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

#include "console.h"
#include "exit_codes.h"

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

bool hasAudioExtension(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == "wav" || ext == "flac";
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The WAV and FLAC files directly inside dir, sorted by name.
std::vector<std::string> audioFilesIn(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.empty() || name[0] == '.' || !hasAudioExtension(name)) continue;
            const std::string path = dir + "/" + name;
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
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
    std::vector<std::string> args = {self, job.input, job.output};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--quiet", "--progress-fd", "3"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, prog[1], 3);
    const int rc = posix_spawn(&job.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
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

int runBatch(const BatchSettings& s) {
    const double started = wallSeconds();
    std::vector<Job> jobs;
    for (const std::string& in : s.inputs) {
        if (isDirectory(in)) {
            const std::vector<std::string> found = audioFilesIn(in);
            if (found.empty()) say("no WAV or FLAC files in " + in);
            for (const std::string& f : found) {
                jobs.emplace_back();
                jobs.back().input = f;
            }
        } else {
            jobs.emplace_back();
            jobs.back().input = in;
        }
    }
    if (jobs.empty()) {
        say("nothing to do");
        return kExitInput;
    }
    if (mkdir(s.outDir.c_str(), 0777) != 0 && !(errno == EEXIST && isDirectory(s.outDir))) {
        say("cannot create the output folder " + s.outDir + ": " + std::strerror(errno));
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
        job.output = s.outDir + "/" + baseName(job.input);
        job.seconds = durationOf(job.input);
        if (!names.insert(baseName(job.input)).second) {
            job.exitCode = kExitUsage;
            job.errText = "audiodenoise: an earlier input has the same name; its output would be overwritten\n";
            continue;
        }
        pending.push_back(i);
    }
    std::reverse(pending.begin(), pending.end());

    double totalSeconds = 0.0;
    for (const Job& j : jobs) totalSeconds += j.seconds;
    ProgressBar bar(!s.quiet && totalSeconds > 3.0);
    size_t finished = jobs.size() - pending.size();
    std::vector<size_t> running;

    while (!pending.empty() || !running.empty()) {
        while (!pending.empty() && static_cast<int>(running.size()) < s.jobs) {
            const size_t i = pending.back();
            pending.pop_back();
            std::string why;
            if (spawnWorker(jobs[i], self, s.workerArgs, why)) {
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
        if (!fds.empty() && poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) {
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
            while (waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
            }
            job.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            job.fraction = 1.0;
            ++finished;
            it = running.erase(it);
        }
        double done = 0.0;
        for (const Job& j : jobs) done += j.seconds * (j.exitCode >= 0 ? 1.0 : j.fraction);
        bar.update(totalSeconds > 0 ? done / totalSeconds : static_cast<double>(finished) / static_cast<double>(jobs.size()),
                   std::to_string(finished) + "/" + std::to_string(jobs.size()) + " files");
    }
    bar.finish();

    size_t failed = 0;
    double audioSeconds = 0.0;
    for (const Job& j : jobs) {
        if (j.exitCode == 0) audioSeconds += j.seconds;
        else ++failed;
    }
    const double wall = wallSeconds() - started;
    if (!s.quiet || failed > 0) {
        say(std::to_string(jobs.size() - failed) + " of " + std::to_string(jobs.size()) + " files denoised into " +
            s.outDir);
    }
    if (failed > 0) {
        say(std::to_string(failed) + (failed == 1 ? " file" : " files") + " failed:");
        for (const Job& j : jobs) {
            if (j.exitCode == 0) continue;
            std::fprintf(stderr, "  %s (exit code %d)\n", j.input.c_str(), j.exitCode);
            size_t pos = 0;
            while (pos < j.errText.size()) {
                size_t nl = j.errText.find('\n', pos);
                if (nl == std::string::npos) nl = j.errText.size();
                if (nl > pos) std::fprintf(stderr, "    %s\n", j.errText.substr(pos, nl - pos).c_str());
                pos = nl + 1;
            }
        }
    }
    if (!s.quiet) {
        char line[160];
        std::snprintf(line, sizeof line, "%.2f s of audio in %.2f s wall time, real-time factor %.4f (%d worker processes)",
                      audioSeconds, wall, audioSeconds > 0 ? wall / audioSeconds : 0.0,
                      std::min(s.jobs, static_cast<int>(jobs.size())));
        say(line);
    }
    return failed > 0 ? kExitBatch : kExitOk;
}

}  // namespace tool

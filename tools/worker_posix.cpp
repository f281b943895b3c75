// SPDX-License-Identifier: BSD-3-Clause
// worker.h on Linux: posix_spawn with two pipes, read through poll.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "worker.h"

// Spawns one child process per Worker and gathers what the children write without blocking on any
// single one. After start, the caller repeats collect until finished is true and then asks for
// exitCode, which reaps the child. collect closes a descriptor at end of file, and finished looks
// at nothing but those closed descriptors. The table g_workers ties this to the stop signals:
// start enters a pid, exitCode takes it out, and the handler signals the pids it finds there.
extern char** environ;

namespace tool {
namespace {

// The running workers, for the signal handler, which hands the signal on to each of them.
constexpr int kMaxWorkers = 1024;
// Zero marks a free slot. The handler may interrupt the program at any moment, so it reads a fixed
// array that needs no lock or allocation.
volatile pid_t g_workers[kMaxWorkers];
volatile sig_atomic_t g_signal = 0;

void onBatchSignal(int sig) {
    g_signal = sig;
    // Freed slots leave gaps, so the whole table is scanned. The test for > 0 matters: kill with
    // pid 0 would signal the entire process group.
    for (int i = 0; i < kMaxWorkers; ++i)
        if (g_workers[i] > 0) kill(g_workers[i], sig);
}

void track(pid_t pid, bool add) {
    for (int i = 0; i < kMaxWorkers; ++i) {
        if (add ? g_workers[i] == 0 : g_workers[i] == pid) {
            g_workers[i] = add ? pid : 0;
            return;
        }
    }
}

// Reads what is there; false once the writer has closed its end.
bool drain(int fd, std::string& into) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
    // A read of 0 is end of file. An interrupted or empty read keeps the pipe open for the next
    // round; other errors end it.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

struct Worker::State {
    pid_t pid = -1;
    int errFd = -1;
    int progressFd = -1;
};

Worker::~Worker() {
    if (state_ == nullptr) return;
    // The read ends close before the wait, so a worker still writing gets a broken pipe instead of
    // blocking on a full one while exitCode waits for it.
    closeFd(state_->errFd);
    closeFd(state_->progressFd);
    if (state_->pid > 0) exitCode();
    delete state_;
}

bool Worker::start(const std::string& program, const std::vector<std::string>& options, const std::string& input,
                   const std::string& output, std::string& why) {
    int err[2];
    int prog[2];
    // O_CLOEXEC keeps these descriptors out of other workers, where a copy of a write end would
    // hold back end of file. The dup2 copies made for this worker do not carry the flag.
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
    std::vector<std::string> args = {program};
    args.insert(args.end(), options.begin(), options.end());
    // The 3 must match the dup2 target below. After "--" a file name that begins with a dash is
    // not taken for an option.
    args.insert(args.end(), {"--progress-fd", "3", "--", input, output});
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
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, read would never report end of file and finished would
    // stay false.
    close(err[1]);
    close(prog[1]);
    if (rc != 0) {
        why = std::strerror(rc);
        close(err[0]);
        close(prog[0]);
        return false;
    }
    // Tracking comes before the look at g_signal. A signal from before this call is caught by that
    // check, and a later one finds the pid in the table; in between, the worker may get it twice.
    track(pid, true);
    // A signal that came while the worker was being started is handed on to it too.
    if (g_signal != 0) kill(pid, g_signal);
    state_ = new State{pid, err[0], prog[0]};
    return true;
}

bool Worker::finished() const { return state_ == nullptr || (state_->errFd < 0 && state_->progressFd < 0); }

int Worker::exitCode() {
    // A second call returns -1, since the first one has reaped the child and cleared the pid.
    if (state_ == nullptr || state_->pid <= 0) return -1;
    int status = 0;
    while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {}
    track(state_->pid, false);
    state_->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Worker::collect(const std::vector<Worker*>& workers, int ms) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Worker*, bool>> owners;  // worker, is the progress pipe
    for (Worker* w : workers) {
        if (w->state_ == nullptr) continue;
        if (w->state_->errFd >= 0) {
            fds.push_back(pollfd{w->state_->errFd, POLLIN, 0});
            owners.emplace_back(w, false);
        }
        if (w->state_->progressFd >= 0) {
            fds.push_back(pollfd{w->state_->progressFd, POLLIN, 0});
            owners.emplace_back(w, true);
        }
    }
    if (fds.empty() || poll(fds.data(), fds.size(), ms) <= 0) return;  // EINTR: the caller looks again
    for (size_t k = 0; k < fds.size(); ++k) {
        // Any event counts, not just POLLIN: once the writer has closed, only POLLHUP may be set,
        // and drain has to run to see the end. Each pipe gets one read of up to 4096 bytes; what
        // is left makes the next poll return at once.
        if (fds[k].revents == 0) continue;
        Worker& w = *owners[k].first;
        if (owners[k].second) {
            if (!drain(w.state_->progressFd, w.progressText)) closeFd(w.state_->progressFd);
        } else if (!drain(w.state_->errFd, w.errText)) {
            closeFd(w.state_->errFd);
        }
    }
}

void forwardStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onBatchSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: poll returns at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int stopSignal() { return g_signal; }

}  // namespace tool

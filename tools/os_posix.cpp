// SPDX-License-Identifier: BSD-3-Clause
// os.h on Linux.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"

namespace tool::os {
namespace {

// The temporary output of this process, readable from a signal handler.
char g_tempPath[PATH_MAX] = {0};

}  // namespace

// POSIX descriptors do not translate line ends, so there is nothing to set up.
void prepareStandardStreams() {}

bool isTerminal(int fd) { return isatty(fd) == 1; }

bool seekable(int fd) { return lseek(fd, 0, SEEK_CUR) >= 0; }

int64_t readSome(int fd, unsigned char* into, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        // A signal that interrupts the call before any data moved is not an error, so the read is
        // retried. A short count is returned as it is; readFully does the looping.
        if (n >= 0 || errno != EINTR) return n;
    }
}

int64_t writeSome(int fd, const unsigned char* data, size_t size) {
    for (;;) {
        const ssize_t n = ::write(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool rewind(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }

bool makePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

// Asks for number 3 or higher, so the copy never lands on a standard descriptor that happens to be
// closed.
int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

std::FILE* openStream(int fd) { return fdopen(fd, "w"); }

// dup2 does not carry over close-on-exec, so unless target and fd are the same number, fd is
// inherited by started processes.
bool redirect(int target, int fd) { return dup2(target, fd) == fd; }

int anonymousTemporary() {
    const char* tmp = std::getenv("TMPDIR");
    // O_TMPFILE takes a folder, not a file name, and the file never appears in it. An empty TMPDIR
    // counts as unset.
    return open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

int createTemporary(char* name) {
    // The terminating zero must fit too, hence >= rather than >.
    if (std::strlen(name) >= sizeof g_tempPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The signals that remove the temporary wait until it is known to their handler.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    const int fd = mkostemp(name, O_CLOEXEC);
    const int made = errno;
    // mkostemp has filled in the XXXXXX by now, so the copy holds the real name.
    if (fd >= 0) std::memcpy(g_tempPath, name, std::strlen(name) + 1);
    // Restores the earlier mask instead of unblocking, so signals the caller had blocked stay
    // blocked. A stop signal that arrived meanwhile is delivered now, with the path in place.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = made;
    return fd;
}

void removeTemporary() {
    // Uses only unlink, which is allowed in a signal handler. The path stays set until
    // forgetTemporary clears it.
    if (g_tempPath[0] != '\0') unlink(g_tempPath);
}

void forgetTemporary() { g_tempPath[0] = '\0'; }

bool makeDirectory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

int descriptorFromNumber(long number) { return static_cast<int>(number); }

int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Without O_CREAT and O_TRUNC a missing path fails and old contents are not cut off.
int openForWriting(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }

int openNull() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

int closeFd(int fd) { return close(fd); }

bool syncFile(int fd) { return fsync(fd) == 0; }

void takePermissions(int fd, const std::string& target) {
    // An existing file keeps its permissions; a new one gets the usual 0666 & ~umask.
    struct stat st {};
    mode_t perm = 0;
    if (stat(target.c_str(), &st) == 0) {
        perm = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // 0644.
        const mode_t mask = umask(0);
        umask(mask);
        perm = 0666 & ~mask;
    }
    // mkostemp creates files as 0600; fchmod is not subject to the umask, so perm applies exactly.
    fchmod(fd, perm);
}

// rename cannot cross file systems, so both names must be on the same one.
bool replaceFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

std::string resolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

size_t lastSeparator(const std::string& path) { return path.find_last_of('/'); }

Kind kindOf(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link reports its target's kind; a dangling link or an unsearchable
    // parent folder counts as missing.
    if (stat(path.c_str(), &st) != 0) return Kind::kMissing;
    if (S_ISREG(st.st_mode)) return Kind::kRegular;
    if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
    if (S_ISFIFO(st.st_mode)) return Kind::kFifo;
    return Kind::kOther;
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

bool fileId(const std::string& path, int fd, FileId& id) {
    struct stat st {};
    if (path == "-" ? fstat(fd, &st) != 0 : stat(path.c_str(), &st) != 0) return false;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.node = static_cast<uint64_t>(st.st_ino);
    return true;
}

// Reads the errno of the failed write, so call it before anything else can change errno.
bool readerGone() { return errno == EPIPE; }

void endByClosedPipe() {
    removeTemporary();
    // An ignored or blocked SIGPIPE would not end the process, so the default action is restored
    // and the signal unblocked before raise. The temporary goes first, as no destructors run after
    // this.
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);  // not reached
}

std::string executablePath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    // readlink does not terminate its result; the size passed above leaves room for this byte.
    buf[n] = '\0';
    return buf;
}

int coreCount() {
    cpu_set_t set;
    // The affinity mask respects limits such as taskset; the count of online processors is the
    // fallback when it cannot be read.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tool::os

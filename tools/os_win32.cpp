// SPDX-License-Identifier: BSD-3-Clause
// os.h on Windows. Paths are the system code page's, as libsndfile's sf_open takes them.
#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "exit_codes.h"
#include "os.h"

namespace tool::os {
namespace {

// The temporary output of this process and its descriptor, for the stop handler: Windows
// removes no file that is still open, so the handler closes it first.
char g_tempPath[MAX_PATH * 4] = {0};
// Read together with g_tempPath: -1 beside a non-empty path is a file that is closed but still to
// be deleted, and an empty path means there is no temporary.
volatile int g_tempFd = -1;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Descriptors of the C runtime are inherited by every process started with inheritance on
// (the batch's workers); the tool's own are kept from them.
int uninherited(int fd) {
    // A negative descriptor passes through untouched, so a failed _dup still reaches the caller as
    // -1.
    if (fd >= 0) SetHandleInformation(handleOf(fd), HANDLE_FLAG_INHERIT, 0);
    return fd;
}

}  // namespace

void prepareStandardStreams() {
    // Text mode would write each 0x0A as 0x0D 0x0A and take 0x1A on input for the end of the file,
    // which would corrupt audio.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails on a file or a pipe, so escape sequences are switched on just where the
    // error stream is a console.
    if (err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode))
        SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool isTerminal(int fd) { return _isatty(fd) != 0; }

bool seekable(int fd) { return GetFileType(handleOf(fd)) == FILE_TYPE_DISK; }

int64_t readSome(int fd, unsigned char* into, size_t size) {
    for (;;) {
        // _read refuses a count above INT_MAX, so a request is cut to 2^30 bytes: a caller that
        // wants 3 GB has to loop. 0 is the end of the file, -1 an error in errno.
        const int n = _read(fd, into, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
        if (n >= 0 || errno != EINTR) return n;
    }
}

int64_t writeSome(int fd, const unsigned char* data, size_t size) {
    for (;;) {
        const int n = _write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool rewind(int fd) { return _lseeki64(fd, 0, SEEK_SET) == 0; }

bool makePipe(int fds[2]) { return _pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT) == 0; }

int duplicate(int fd) { return uninherited(_dup(fd)); }

std::FILE* openStream(int fd) { return _fdopen(fd, "w"); }

// Makes fd refer to what target has open. _dup2 returns 0 on success here, not the new descriptor
// as on POSIX.
bool redirect(int target, int fd) { return _dup2(target, fd) == 0; }

int anonymousTemporary() {
    char dir[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    // With 0 as its third argument GetTempFileNameA creates the file as well as naming it, hence
    // CREATE_ALWAYS below and the DeleteFileA when the open fails.
    if (GetTempPathA(sizeof dir, dir) == 0 || GetTempFileNameA(dir, "adn", 0, name) == 0) {
        errno = EACCES;
        return -1;
    }
    // Removed by Windows when the last handle closes.
    const HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DeleteFileA(name);
        errno = EACCES;
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    // From here a valid descriptor owns the handle and _close closes both. On failure the handle
    // is still held here, and closing it deletes the file.
    if (fd < 0) CloseHandle(h);
    return fd;
}

int createTemporary(char* name) {
    const size_t length = std::strlen(name);
    // The name has to fit g_tempPath with its terminator, or removeTemporary could not find the
    // file again.
    if (length < 6 || length >= sizeof g_tempPath || std::strcmp(name + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = length - 6; i < length; ++i) {
            // The seed runs on between attempts, so a name already taken is followed by a fresh
            // draw. The upper bits pick the letter, since the low bits of such a generator repeat
            // after short periods.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            name[i] = kLetters[(seed >> 33) % (sizeof kLetters - 1)];
        }
        const int fd = _open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            std::memcpy(g_tempPath, name, length + 1);
            g_tempFd = fd;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void removeTemporary() {
    if (g_tempPath[0] == '\0') return;
    if (g_tempFd >= 0) _close(g_tempFd);
    g_tempFd = -1;
    DeleteFileA(g_tempPath);
}

void forgetTemporary() {
    // Drops the record and leaves the file alone, so a later removeTemporary returns at its first
    // check.
    g_tempPath[0] = '\0';
    g_tempFd = -1;
}

bool makeDirectory(const std::string& path) { return _mkdir(path.c_str()) == 0; }

int descriptorFromNumber(long number) {
    const HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(number));
    if (h == nullptr || GetFileType(h) == FILE_TYPE_UNKNOWN) return -1;
    return _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
}

int openForReading(const std::string& path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int openForWriting(const std::string& path) { return _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT); }

int openNull() { return _open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT); }

int closeFd(int fd) {
    // Cleared before the close, so that removeTemporary cannot close a number the runtime has
    // since given to another file. The path stays, and with it the means to delete the file.
    if (fd == g_tempFd) g_tempFd = -1;
    return _close(fd);
}

bool syncFile(int fd) { return _commit(fd) == 0; }

// Windows files carry no permission bits to copy; a read-only target stays so and refuses
// the rename, which is reported.
void takePermissions(int, const std::string&) {}

bool replaceFile(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails too; it arrives as EIO, like
    // all errors but a denied access.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
}

std::string resolvedPath(const std::string& path) {
    char full[MAX_PATH * 4];
    return _fullpath(full, path.c_str(), sizeof full) != nullptr ? std::string(full) : path;
}

size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

Kind kindOf(const std::string& path) {
    struct _stat64 st {};
    if (_stat64(path.c_str(), &st) != 0) return Kind::kMissing;
    if ((st.st_mode & _S_IFMT) == _S_IFREG) return Kind::kRegular;
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) return Kind::kDirectory;
    if ((st.st_mode & _S_IFMT) == _S_IFIFO) return Kind::kFifo;
    return Kind::kOther;
}

bool readable(const std::string& path) { return _access(path.c_str(), 4) == 0; }

bool fileId(const std::string& path, int fd, FileId& id) {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool own = false;
    if (path == "-") {
        h = handleOf(fd);
    } else {
        // Access 0 asks for attributes alone, and FILE_FLAG_BACKUP_SEMANTICS is what lets a folder
        // be opened.
        h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        own = true;
    }
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    // The handle behind fd belongs to the caller and must stay open.
    if (own) CloseHandle(h);
    if (!ok) return false;
    id.device = info.dwVolumeSerialNumber;
    // The two halves make one 64-bit number: high 1 and low 2 give 0x100000002. Hard links to one
    // file share it, so the pair with the volume tells files apart where names cannot.
    id.node = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The runtime turns these into EINVAL: the reader closed (ERROR_NO_DATA), has gone
// (ERROR_BROKEN_PIPE), or was never there any more (ERROR_PIPE_NOT_CONNECTED, as Wine says).
bool readerGone() {
    // Ask directly after the failed write: another call in between may overwrite these error
    // values.
    for (const unsigned long error : {_doserrno, GetLastError()})
        if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return true;
    return errno == EPIPE;
}

void endByClosedPipe() {
    removeTemporary();
    // _exit runs no exit handlers and flushes no streams, so the temporary has to be gone before
    // it.
    _exit(kExitWrite);
}

std::string executablePath() {
    char buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    // A result equal to the buffer size means the path was cut, so it gives an empty string like a
    // failure.
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

int coreCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tool::os

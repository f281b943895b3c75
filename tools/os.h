// SPDX-License-Identifier: BSD-3-Clause
// The few operating-system calls the tool makes on files and descriptors, one implementation
// per platform (os_posix.cpp, os_win32.cpp) and the loops over them in os.cpp. Descriptors
// are the C runtime's on both; every one the tool opens is binary and kept from the processes
// it starts.
#ifndef AUDIODENOISE_TOOLS_OS_H
#define AUDIODENOISE_TOOLS_OS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tool::os {

// Standard input and output carry bytes as they are (Windows would translate line ends), and
// a console on standard error draws the progress bar's control sequences.
void prepareStandardStreams();

bool isTerminal(int fd);
// False for pipes, terminals and sockets, which libsndfile cannot seek in.
bool seekable(int fd);

// Reads until size bytes or the end: the count, or -1 on an error.
int64_t readFully(int fd, unsigned char* into, size_t size);
bool writeFully(int fd, const unsigned char* data, size_t size);
// One read of at most size bytes (what a pipe has now): the count, 0 at the end, -1 on an error.
int64_t readSome(int fd, unsigned char* into, size_t size);
// One write of at most size bytes: the count written, or -1 on an error.
int64_t writeSome(int fd, const unsigned char* data, size_t size);
// Back to the start of a seekable file.
bool rewind(int fd);

// A pipe: fds[0] reads, fds[1] writes. False with errno set.
bool makePipe(int fds[2]);
// A descriptor for the same open file.
int duplicate(int fd);
// A stdio stream writing to fd, or null.
std::FILE* openStream(int fd);
// Points descriptor fd at what target refers to.
bool redirect(int target, int fd);
// An unnamed temporary file, removed when closed; -1 with errno set.
int anonymousTemporary();
// Creates a new file from a name ending in XXXXXX (replaced in place), for writing. The name
// is published to removeTemporary before the call returns, so a stop signal cannot leave it.
int createTemporary(char* name);
// Removes the file createTemporary made last, if any; safe in a signal handler.
void removeTemporary();
// Forgets that file (after it was renamed or removed).
void forgetTemporary();
// Creates one folder (its parent exists); false with errno set.
bool makeDirectory(const std::string& path);
// Opens a file for reading; -1 with errno set.
int openForReading(const std::string& path);
// Opens an existing file, device or FIFO for writing in place.
int openForWriting(const std::string& path);
// The null device, for writing.
int openNull();
int closeFd(int fd);
// Flushes a file's data to its storage.
bool syncFile(int fd);
// Gives a written temporary the permissions a new file at target gets (or target's own).
void takePermissions(int fd, const std::string& target);
// Renames from to to, replacing to if it exists.
bool replaceFile(const std::string& from, const std::string& to);
// The absolute path a name stands for, links resolved; the name itself when that fails.
std::string resolvedPath(const std::string& path);
// The last path separator's position in path, or npos.
size_t lastSeparator(const std::string& path);

enum class Kind { kMissing, kRegular, kDirectory, kFifo, kOther };
Kind kindOf(const std::string& path);
bool readable(const std::string& path);

// What makes a file itself, however it is named ("-" names the descriptor fd).
struct FileId {
    uint64_t device = 0;
    uint64_t node = 0;
    bool operator==(const FileId& o) const { return device == o.device && node == o.node; }
};
bool fileId(const std::string& path, int fd, FileId& id);

// A descriptor number given on the command line (--progress-fd): on Windows it names an
// inherited handle, which becomes a descriptor here. -1 when it cannot be used.
int descriptorFromNumber(long number);
// Whether the write that just failed failed because the pipe's reader has gone (EPIPE; on
// Windows the pipe errors of the runtime or of WriteFile, which libsndfile calls).
bool readerGone();
// The reader of the output pipe has gone (a write failed with EPIPE): the tool ends as other
// filters do, without a word. On Linux by SIGPIPE (status 141 in the shell); on Windows,
// which has no such signal, with exit status 6 (output not written).
[[noreturn]] void endByClosedPipe();
// The running executable's own path; empty when it cannot be found.
std::string executablePath();
// The cores this process may run on.
int coreCount();

}  // namespace tool::os

#endif

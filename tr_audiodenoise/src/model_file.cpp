// SPDX-License-Identifier: BSD-3-Clause
#include "model_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace tr {
namespace {

// Opens path for reading only if it is a regular file. A FIFO, a device or a folder is
// refused before anything could block on it: stat() first, then the descriptor is opened
// without waiting (a FIFO with no writer would otherwise hang the open) and checked again,
// in case the name was replaced in between.
Status openRegular(const char* path, std::FILE*& file, std::string& error) {
    // Stays null on each failing return, so the caller has nothing to close then.
    file = nullptr;
    struct stat st;
    if (::stat(path, &st) != 0) {
        error = std::string("cannot open '") + path + "': " + std::strerror(errno);
        return kErrIo;
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::string("'") + path + "' is not a regular file";
        return kErrIo;
    }
#if defined(_WIN32)
    file = std::fopen(path, "rb");
    if (file == nullptr) {
        error = std::string("cannot open '") + path + "': " + std::strerror(errno);
        return kErrIo;
    }
    if (::fstat(::_fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        file = nullptr;
        error = std::string("'") + path + "' is not a regular file";
        return kErrIo;
    }
    return kOk;
#else
    // O_NOCTTY keeps a terminal that took the name's place from becoming the controlling terminal
    // of the process.
    int flags = O_RDONLY | O_NOCTTY;
#if defined(O_NONBLOCK)
    // Makes no difference to reads from a regular file, the one kind that passes the fstat below.
    flags |= O_NONBLOCK;
#endif
#if defined(O_CLOEXEC)
    flags |= O_CLOEXEC;
#endif
    const int fd = ::open(path, flags);
    if (fd < 0) {
        error = std::string("cannot open '") + path + "': " + std::strerror(errno);
        return kErrIo;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = std::string("'") + path + "' is not a regular file";
        return kErrIo;
    }
    // On success the stream owns fd and fclose closes both. On failure fd still belongs to this
    // function and has to be closed here.
    file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        error = std::string("cannot open '") + path + "'";
        return kErrIo;
    }
    return kOk;
#endif
}

}  // namespace

Status readModelFile(const char* path, std::vector<uint8_t>& bytes, std::string& error) {
    bytes.clear();
    if (path == nullptr) {
        error = "no model path";
        return kErrArgument;
    }
    std::FILE* f = nullptr;
    const Status opened = openRegular(path, f, error);
    if (opened != kOk) return opened;
    uint8_t chunk[16384];
    Status st = kOk;
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, f);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > kMaxFileSize) {
            error = std::string("'") + path + "' is larger than any model (" + std::to_string(kMaxFileSize) + " bytes)";
            st = kErrTooLarge;
            break;
        }
        // A short count means end of file or a read error, and ferror tells them apart. A file of
        // exactly 16384 bytes takes a second read that returns 0. An empty file gives kOk with no
        // bytes.
        if (got < sizeof chunk) {
            if (std::ferror(f)) {
                error = std::string("read error in '") + path + "'";
                st = kErrIo;
            }
            break;
        }
    }
    std::fclose(f);
    // Drops what was read before the failure, so a caller never sees part of a file.
    if (st != kOk) bytes.clear();
    return st;
}

// The parsed model holds copies, so bytes can go on return. For an empty file bytes.data() may be
// null, which parseModel accepts with size 0 and then reports as too short. Parse errors get the
// path put in front here, since parseModel knows just the bytes; a null path has already returned
// by then.
Status loadModelFile(const char* path, ModelDesc& model, std::string& error) {
    std::vector<uint8_t> bytes;
    const Status st = readModelFile(path, bytes, error);
    if (st != kOk) return st;
    const Status parsed = parseModel(bytes.data(), bytes.size(), model, error);
    if (parsed != kOk) error = std::string(path) + ": " + error;
    return parsed;
}

}  // namespace tr

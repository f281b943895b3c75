// SPDX-License-Identifier: BSD-3-Clause
// The calls of os.h that are the same on every platform, over its one-call reads and writes.
#include "os.h"

namespace tool::os {

int64_t readFully(int fd, unsigned char* into, size_t size) {
    size_t got = 0;
    while (got < size) {
        const int64_t n = readSome(fd, into + got, size - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

bool writeFully(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const int64_t n = writeSome(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tool::os

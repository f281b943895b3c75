// SPDX-License-Identifier: BSD-3-Clause
// Counts every heap allocation of the process (ours, the C++ runtime's, the resampler's)
// by replacing the C allocator's entry points. Include in exactly one source file of a
// Linux (glibc) program; not with a sanitizer, whose allocator owns these names.
#ifndef AUDIODENOISE_TESTS_HEAP_COUNTER_H
#define AUDIODENOISE_TESTS_HEAP_COUNTER_H

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace heapcount {

inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};

inline void count() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

// Counts the allocations made while it lives.
class Scope {
public:
    Scope() {
        allocations = 0;
        counting = true;
    }
    ~Scope() { counting = false; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    long count() const { return allocations.load(); }
};

}  // namespace heapcount

extern "C" {
void* malloc(size_t size) {
    heapcount::count();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    heapcount::count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    heapcount::count();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    heapcount::count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    heapcount::count();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;  // ENOMEM
}
void* aligned_alloc(size_t alignment, size_t size) {
    heapcount::count();
    return __libc_memalign(alignment, size);
}
void free(void* p) { __libc_free(p); }
}

#endif

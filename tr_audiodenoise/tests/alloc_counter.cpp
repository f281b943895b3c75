// SPDX-License-Identifier: BSD-3-Clause
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Sends plain and array operator new through malloc and, while the flag is set, adds one to an
// atomic counter per call. Start zeroes the counter before it raises the flag; stop lowers the
// flag and returns the total.
std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, so at least one byte
    // is requested.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace trtest {

void startCountingAllocations() {
    gAllocations = 0;
    gCounting = true;
}

int stopCountingAllocations() {
    gCounting = false;
    return gAllocations.load();
}

}  // namespace trtest

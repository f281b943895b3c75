// SPDX-License-Identifier: BSD-3-Clause
// Counts the pthread_mutex_lock calls of the process made while heap_counter.h counts
// allocations, by replacing the function; a module loaded later calls this one too. Include
// in exactly one source file of a Linux (glibc) program, beside heap_counter.h.
#ifndef AUDIODENOISE_TESTS_LOCK_COUNTER_H
#define AUDIODENOISE_TESTS_LOCK_COUNTER_H

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

#include "heap_counter.h"

namespace lockcount {

inline std::atomic<long> locks{0};

}  // namespace lockcount

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (heapcount::counting.load(std::memory_order_relaxed)) lockcount::locks.fetch_add(1, std::memory_order_relaxed);
    return next(m);
}

#endif

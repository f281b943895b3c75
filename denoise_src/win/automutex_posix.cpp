// SPDX-License-Identifier: BSD-3-Clause
// POSIX twin of the Windows lock: a recursive pthread mutex, which like a kernel mutex
// lets its owner take it again.
#include "win/automutex.h"

#include "audio_denoise_log.h"

namespace DenoiseNet {

Mutex::Mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&handle, &attributes);
    pthread_mutexattr_destroy(&attributes);
    AUDIO_DENOISE_LOG("Create Mutex");
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&handle);
    AUDIO_DENOISE_LOG("destroy Mutex");
}

void Mutex::lock() { pthread_mutex_lock(&handle); }

void Mutex::unlock() { pthread_mutex_unlock(&handle); }

namespace {
pthread_mutex_t g_gate = PTHREAD_MUTEX_INITIALIZER;
}

void lockStaticGate() { pthread_mutex_lock(&g_gate); }

void unlockStaticGate() { pthread_mutex_unlock(&g_gate); }

}  // namespace DenoiseNet

// SPDX-License-Identifier: BSD-3-Clause
// Windows: a kernel mutex, and a slim reader/writer lock as the static gate.
#include "win/automutex.h"

#include <windows.h>

#include "audio_denoise_log.h"

namespace DenoiseNet {

Mutex::Mutex() : handle(CreateMutexW(nullptr, FALSE, nullptr)) { AUDIO_DENOISE_LOG("Create Mutex"); }

Mutex::~Mutex() {
    CloseHandle(handle);
    AUDIO_DENOISE_LOG("destroy Mutex");
}

void Mutex::lock() { WaitForSingleObject(handle, INFINITE); }

void Mutex::unlock() { ReleaseMutex(handle); }

namespace {
SRWLOCK g_gate = SRWLOCK_INIT;
}

void lockStaticGate() { AcquireSRWLockExclusive(&g_gate); }

void unlockStaticGate() { ReleaseSRWLockExclusive(&g_gate); }

}  // namespace DenoiseNet

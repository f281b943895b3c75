// SPDX-License-Identifier: BSD-3-Clause
// The simple interface: start / apply / stop / release over the NET_ functions, each
// locking call serialised by one process-wide mutex.
#include <cstdint>
#include <exception>

#include "audio_denoise.h"
#include "audio_denoise_log.h"
#include "netwrap.h"
#include "win/automutex.h"

namespace {

// Guarded by the static gate. The mutex is created by the first locking call; a release
// retires it, and the last call still inside or waiting on it destroys it, so no thread
// is ever left holding or waiting on a destroyed lock.
DenoiseNet::Mutex* g_lock = nullptr;
int32_t g_lockUsers = 0;
bool g_lockRetired = false;

// A mutex logs when it is made and destroyed, and the host's callback may call a locking
// function on that message: both happen outside the gate, which is not recursive.
DenoiseNet::BaseLock* enterLock() {
    DenoiseNet::Mutex* fresh = nullptr;
    for (;;) {
        DenoiseNet::lockStaticGate();
        if (g_lock == nullptr && fresh != nullptr) {
            g_lock = fresh;
            fresh = nullptr;
        }
        DenoiseNet::BaseLock* lock = g_lock;
        if (lock != nullptr) ++g_lockUsers;
        DenoiseNet::unlockStaticGate();
        if (lock != nullptr) {
            delete fresh;  // another call installed its own first
            return lock;
        }
        try {
            fresh = new DenoiseNet::Mutex();
        } catch (...) {
            return nullptr;
        }
    }
}

void leaveLock(bool retire) {
    DenoiseNet::lockStaticGate();
    if (retire) g_lockRetired = true;
    --g_lockUsers;
    DenoiseNet::Mutex* doomed = nullptr;
    if (g_lockUsers == 0 && g_lockRetired) {
        doomed = g_lock;
        g_lock = nullptr;
        g_lockRetired = false;
    }
    DenoiseNet::unlockStaticGate();
    delete doomed;
}

// Holds the process-wide lock for the span of one call.
class LockedCall {
public:
    LockedCall() : lock_(enterLock()) {
        if (lock_ != nullptr) lock_->lock();
    }
    ~LockedCall() {
        if (lock_ == nullptr) return;
        lock_->unlock();
        leaveLock(retire_);
    }
    LockedCall(const LockedCall&) = delete;
    LockedCall& operator=(const LockedCall&) = delete;
    bool held() const { return lock_ != nullptr; }
    void retireAfterwards() { retire_ = true; }

private:
    DenoiseNet::BaseLock* lock_;
    bool retire_ = false;
};

#define LOG_NO_LOCK() AUDIO_DENOISE_LOG("the lock could not be created, call refused")

}  // namespace

extern "C" {

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL AudioDenoiseStart(const char* modelPath) {
    LockedCall call;
    if (!call.held()) {
        LOG_NO_LOCK();
        return 1;
    }
    AUDIO_DENOISE_LOG("AudioDenoiseStart");
    if (NET_Init(modelPath) != 0) {
        AUDIO_DENOISE_LOG("init audio denosie failure");
        return 1;
    }
    return NET_Reset();
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL AudioDenoiseApply(int16_t* buffer, int32_t sampleRate,
                                                               int32_t channelCount, int32_t bitsPerSample,
                                                               int64_t lengthBytes) {
    LockedCall call;
    if (!call.held()) {
        LOG_NO_LOCK();
        return 3;
    }
    const int64_t samples = lengthBytes / 2;
    try {
        return netRunUnguarded(buffer, sampleRate, channelCount, bitsPerSample, samples, buffer);
    } catch (...) {
        AUDIO_DENOISE_LOG("exception happend when running, skip denoise.");
    }
    return 3;
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL AudioDenoiseStop(void) {
    LockedCall call;
    if (!call.held()) {
        LOG_NO_LOCK();
        return 1;
    }
    AUDIO_DENOISE_LOG("AudioDenoiseStop");
    return NET_Reset();
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL AudioDenoiseRelease(void) {
    int32_t result;
    {
        LockedCall call;
        AUDIO_DENOISE_LOG("AudioDenoiseRelease");
        result = NET_UnInit();
        if (result == 0) call.retireAfterwards();
    }
    return result;
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL SetDenoiseThr(float value) {
    LockedCall call;
    if (!call.held()) {
        LOG_NO_LOCK();
        return 1;
    }
    AUDIO_DENOISE_LOG("SetMaskValue:%f", static_cast<double>(value));
    return NET_SetMaskValue(value);
}

AUDIO_DENOISE_API float AUDIO_DENOISE_CALL GetDenoiseThr(void) { return NET_GetMaskValue(); }

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL RegisterAudioDenoiseLogCallback(AudioDenoiseLogCallback callback) {
    AUDIO_DENOISE_LOG("RegisterAudioDenoiseLogCallback");
    return NET_RegisterAudioDenoiseLogCallback(callback);
}

}  // extern "C"

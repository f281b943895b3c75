// SPDX-License-Identifier: BSD-3-Clause
// The lock of the simple interface: an abstract lock, its kernel-mutex implementation
// and a scoped guard.
#ifndef AUDIODENOISE_AUTOMUTEX_H
#define AUDIODENOISE_AUTOMUTEX_H

#if defined(_WIN32)
typedef void* MutexHandle;  // a kernel object handle
#else
#include <pthread.h>
typedef pthread_mutex_t MutexHandle;
#endif

namespace DenoiseNet {

class BaseLock {
public:
    virtual ~BaseLock() {}
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

// One owner at a time; the owning thread may take it again (each take needs its own
// release); a waiting thread blocks without limit.
class Mutex : public BaseLock {
public:
    Mutex();
    ~Mutex() override;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() override;
    void unlock() override;

private:
    MutexHandle handle;
};

// A process-wide lock that needs no construction: guards the creation and retirement
// of the simple interface's Mutex, so that two first calls never build two.
void lockStaticGate();
void unlockStaticGate();

}  // namespace DenoiseNet

class AutoMutex {
public:
    explicit AutoMutex(DenoiseNet::BaseLock* lock) : lock_(lock) { lock_->lock(); }
    ~AutoMutex() { lock_->unlock(); }
    AutoMutex(const AutoMutex&) = delete;
    AutoMutex& operator=(const AutoMutex&) = delete;

private:
    DenoiseNet::BaseLock* lock_;
};

#endif

// SPDX-License-Identifier: BSD-3-Clause
// Collects the messages the library delivers to a registered log callback.
#ifndef AUDIODENOISE_TESTS_LOG_CAPTURE_H
#define AUDIODENOISE_TESTS_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "audio_denoise_log.h"
#include "host_log.h"

// Routes log messages into the live object through a static pointer, since the callback receives
// only the text. The constructor sets that pointer before registering deliver, and the destructor
// unregisters before clearing it. There is one pointer, so captures must not overlap: a second
// would take over the messages, and destroying either ends delivery.
class LogCapture {
public:
    LogCapture() {
        instance() = this;
        adlog::setCallback(&LogCapture::deliver);
    }
    ~LogCapture() {
        adlog::setCallback(nullptr);
        instance() = nullptr;
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> hold(mutex);
        return lines;
    }
    // Message text after the "[AUDIO_DENOISE] File:..., Line:N," prefix, without "\n".
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        // messages() returns a copy, so the mutex is already released while the prefixes are
        // stripped.
        for (const std::string& m : messages()) out.push_back(body(m));
        return out;
    }
    static std::string body(const std::string& m) { return hostlog::body(m); }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex);
        lines.clear();
    }

    static void deliver(const char* message) {
        LogCapture* self = instance();
        // With no capture alive the message is dropped.
        if (self == nullptr) return;
        std::lock_guard<std::mutex> hold(self->mutex);
        self->lines.emplace_back(message);
    }

private:
    static LogCapture*& instance() {
        static LogCapture* current = nullptr;
        return current;
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

#endif

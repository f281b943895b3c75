// SPDX-License-Identifier: BSD-3-Clause
// What a host sees of the library's messages: a callback registered through the public
// interface that keeps every message.
#ifndef AUDIODENOISE_TESTS_HOST_LOG_H
#define AUDIODENOISE_TESTS_HOST_LOG_H

#include <mutex>
#include <string>
#include <vector>

#include "audio_denoise.h"

namespace hostlog {

inline std::mutex& guard() {
    static std::mutex m;
    return m;
}
inline std::vector<std::string>& store() {
    static std::vector<std::string> lines;
    return lines;
}

inline void AUDIO_DENOISE_CALL keep(const char* message) {
    std::lock_guard<std::mutex> hold(guard());
    store().emplace_back(message);
}

inline void clear() {
    std::lock_guard<std::mutex> hold(guard());
    store().clear();
}

inline std::vector<std::string> messages() {
    std::lock_guard<std::mutex> hold(guard());
    return store();
}

// The message itself: the text after "[AUDIO_DENOISE] File:<path>, Line:<n>," without "\n".
inline std::string body(const std::string& m) {
    size_t line = m.find(", Line:");
    size_t comma = line == std::string::npos ? std::string::npos : m.find(',', line + 7);
    std::string rest = comma == std::string::npos ? m : m.substr(comma + 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    return rest;
}

inline std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const std::string& m : messages()) out.push_back(body(m));
    return out;
}

}  // namespace hostlog

#endif

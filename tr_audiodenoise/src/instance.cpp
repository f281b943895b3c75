// SPDX-License-Identifier: BSD-3-Clause
#include "instance.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "network.h"

namespace tr {
namespace {

// A fixed buffer, so reporting a failure cannot itself fail.
thread_local char tLastError[512];

void setLastError(const char* text) {
    // strncpy adds no terminator when it truncates, so text of 512 characters or more is cut to
    // 511 and the last byte is set by hand.
    std::strncpy(tLastError, text, sizeof tLastError - 1);
    tLastError[sizeof tLastError - 1] = '\0';
}

}  // namespace

Status createNetwork(int32_t modelCount, const char* const* modelPaths, Network** out) noexcept {
    if (out == nullptr) {
        setLastError("no handle to write");
        return kErrArgument;
    }
    *out = nullptr;
    // The tests run left to right, so modelPaths[0] is read only once the count and the array
    // pointer have passed.
    if (modelCount != 1 || modelPaths == nullptr || modelPaths[0] == nullptr) {
        setLastError("exactly one model path is required");
        return kErrArgument;
    }
    // The function is noexcept, so an exception that escaped would terminate the process; the
    // handlers turn it into a status instead.
    try {
        std::string error;
        std::shared_ptr<const SharedModel> model;
        Status st = loadSharedModelFile(modelPaths[0], model, error);
        // Owns the network until release() hands it to the caller, so *out stays null on each
        // failure path.
        std::unique_ptr<Network> net;
        if (st == kOk) st = Network::create(std::move(model), net, error);
        if (st != kOk) {
            setLastError(error.c_str());
            return st;
        }
        setLastError("");
        *out = net.release();
        return kOk;
    } catch (const std::bad_alloc&) {
        setLastError("out of memory loading the model");
        return kErrMemory;
    } catch (...) {
        setLastError("unexpected failure loading the model");
        return kErrMemory;
    }
}

const char* lastError() noexcept { return tLastError; }

}  // namespace tr

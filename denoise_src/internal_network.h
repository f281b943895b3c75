// SPDX-License-Identifier: BSD-3-Clause
// Models loaded by the library itself (from a file, from memory, or built in) and the
// networks made from them, behind the engine's GainNetwork. The network library's
// headers stay inside internal_network.cpp.
#ifndef AUDIODENOISE_INTERNAL_NETWORK_H
#define AUDIODENOISE_INTERNAL_NETWORK_H

#include <cstddef>
#include <memory>
#include <string>

#include "gain_network.h"

namespace engine {

// A loaded model: read-only, shared by every network made from it.
class SharedModel;

enum class LoadStatus {
    Ok,
    Argument,  // no bytes, no path
    Io,        // cannot be opened or read, or not a regular file
    BadModel,  // not a model, another contract, checksum, limits
    Memory,
};

LoadStatus loadModelFile(const char* path, std::shared_ptr<const SharedModel>& out, std::string& error);
LoadStatus loadModelMemory(const void* data, size_t size, std::shared_ptr<const SharedModel>& out, std::string& error);

// A network with its own recurrent state over model's weights; null (error set) on failure.
std::unique_ptr<GainNetwork> makeNetwork(const std::shared_ptr<const SharedModel>& model, std::string& error);

}  // namespace engine

#endif

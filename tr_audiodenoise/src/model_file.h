// SPDX-License-Identifier: BSD-3-Clause
// Reading a model file from disk into a validated description.
#ifndef TR_AUDIODENOISE_MODEL_FILE_H
#define TR_AUDIODENOISE_MODEL_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "model_format.h"

namespace tr {

// Reads at most kMaxFileSize + 1 bytes, so an oversized file is refused without
// reading it whole.
Status readModelFile(const char* path, std::vector<uint8_t>& bytes, std::string& error);

// readModelFile followed by parseModel.
Status loadModelFile(const char* path, ModelDesc& model, std::string& error);

}  // namespace tr

#endif

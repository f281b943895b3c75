// SPDX-License-Identifier: BSD-3-Clause
// What the exported functions do, callable from tests and tools without the
// shared library; the failure text of the last create on a thread is kept here.
#ifndef TR_AUDIODENOISE_INSTANCE_H
#define TR_AUDIODENOISE_INSTANCE_H

#include <cstdint>

#include "status.h"

namespace tr {

class Network;

// Loads, validates and builds; returns a new Network (caller owns) or null with
// the reason left in lastError(). Never throws.
Status createNetwork(int32_t modelCount, const char* const* modelPaths, Network** out) noexcept;

// Text of the last failure of createNetwork on the calling thread ("" after a success).
const char* lastError() noexcept;

}  // namespace tr

#endif

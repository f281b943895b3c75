// SPDX-License-Identifier: BSD-3-Clause
// CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320), as stored at the end of a model file.
#ifndef TR_AUDIODENOISE_CRC32_H
#define TR_AUDIODENOISE_CRC32_H

#include <cstddef>
#include <cstdint>

namespace tr {

uint32_t crc32(const uint8_t* data, size_t size);

}  // namespace tr

#endif

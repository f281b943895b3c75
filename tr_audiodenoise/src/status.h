// SPDX-License-Identifier: BSD-3-Clause
// Result codes of the inference library; 0 is success, every failure has its own code.
#ifndef TR_AUDIODENOISE_STATUS_H
#define TR_AUDIODENOISE_STATUS_H

#include <cstdint>

namespace tr {

enum Status : int32_t {
    kOk = 0,
    kErrArgument = 1,   // null pointer, model count other than 1
    kErrIo = 2,         // the file cannot be opened or read
    kErrTooLarge = 3,   // file larger than any valid model can be
    kErrTruncated = 4,  // too short for the fixed header
    kErrMagic = 5,
    kErrVersion = 6,
    kErrLength = 7,  // stored total length differs from the real one
    kErrChecksum = 8,
    kErrSection = 9,    // section tag, order or size wrong
    kErrContract = 10,  // model made for another signal path
    kErrInput = 11,     // input transform invalid
    kErrLayer = 12,     // layer header or topology invalid
    kErrRecord = 13,    // weight record missing, unknown or of the wrong shape
    kErrNonFinite = 14,
    kErrBudget = 15,  // more weights than the runtime accepts
    kErrMemory = 16,
    kErrBinInput = 17,   // bin input section invalid, or a layer reads a bin input the model lacks
    kErrOutputMap = 18,  // output map unknown, repeated, incomplete, or naming a layer that does not fit
    kErrBandPath = 19,   // the band gains depend on the bin input
};

}  // namespace tr

#endif

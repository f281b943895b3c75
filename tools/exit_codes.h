// SPDX-License-Identifier: BSD-3-Clause
// Exit codes of the audiodenoise tool; each failure class has its own so scripts can tell them apart.
#ifndef AUDIODENOISE_TOOLS_EXIT_CODES_H
#define AUDIODENOISE_TOOLS_EXIT_CODES_H

namespace tool {

enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,  // bad command line, or an output that is the input
    // The system cannot give the input's bytes: missing, a folder, no permission, an I/O error.
    kExitInput = 3,
    // The bytes were read but are not audio the tool takes: no known format, damaged or cut
    // short where the decoder refuses it, or a rate, channel count, container or sample format
    // not supported (also an output format that cannot hold the input).
    kExitUnsupported = 4,
    kExitModel = 5,    // model missing, unreadable or rejected by the library
    kExitWrite = 6,    // output could not be created, written, flushed or renamed
    kExitProcess = 7,  // the library refused a block while denoising
    kExitBatch = 8,    // batch: at least one file failed (the others were written)
};

}  // namespace tool

#endif

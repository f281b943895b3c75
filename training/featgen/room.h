// SPDX-License-Identifier: BSD-3-Clause
// Synthetic room responses for reverberant training speech: the direct sound, then a
// dense tail of randomly signed impulses whose level decays exponentially at the rate
// a reverberation time gives. The response is split where the early reflections end,
// so that a clip can be trained to keep the direct sound and its early reflections and
// to treat the late tail as noise.
#ifndef FEATGEN_ROOM_H
#define FEATGEN_ROOM_H

#include <cstdint>
#include <vector>

#include "rng.h"

namespace featgen {

// Sparse taps of one part of a response: delays in samples and their values.
struct Taps {
    std::vector<uint32_t> delay;
    std::vector<float> value;
};

struct RoomResponse {
    Taps early;  // the direct sound (delay 0, value 1) and the reflections before earlyEnd
    Taps late;   // everything from earlyEnd on
    uint32_t earlyEnd = 0;
};

struct RoomShape {
    double rt60 = 0.5;   // seconds for the tail to fall by 60 dB
    double drrDb = 5.0;  // direct sound over the whole tail (early reflections and late), dB
    double earlySeconds = 0.050;
    double density = 2000;  // tail impulses per second
    double rate = 16000;
};

// The tail starts 2 ms after the direct sound (the first reflection) and ends where it
// has fallen by 50 dB.
RoomResponse makeRoomResponse(Rng& rng, const RoomShape& shape);

// out[i] += sum over taps of value * x[i - delay], for i < out.size().
void addConvolved(const std::vector<float>& x, const Taps& taps, std::vector<float>& out);

}  // namespace featgen

#endif

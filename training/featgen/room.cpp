// SPDX-License-Identifier: BSD-3-Clause
#include "room.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace featgen {

RoomResponse makeRoomResponse(Rng& rng, const RoomShape& s) {
    RoomResponse r;
    r.earlyEnd = static_cast<uint32_t>(std::lround(s.earlySeconds * s.rate));
    r.early.delay.push_back(0);
    r.early.value.push_back(1.0f);
    // One impulse at a random place in every cell of 1/density seconds, with a random
    // sign; amplitude 10^(-3 t / rt60) falls 60 dB in rt60.
    const double cell = s.rate / s.density;
    const double start = 0.002 * s.rate;
    const double end = s.rt60 * (50.0 / 60.0) * s.rate;
    std::vector<std::pair<uint32_t, double>> tail;
    double energy = 0;
    for (double c = start; c < end; c += cell) {
        const uint32_t d = static_cast<uint32_t>(c + rng.uniform() * cell);
        const double a = std::pow(10.0, -3.0 * d / (s.rt60 * s.rate)) * (rng.chance(0.5) ? 1.0 : -1.0);
        tail.emplace_back(d, a);
        energy += a * a;
    }
    // The direct sound has energy 1: the tail is scaled to 10^(-drr/10) of it.
    const double g = energy > 0 ? std::sqrt(std::pow(10.0, -s.drrDb / 10.0) / energy) : 0.0;
    for (const auto& [d, a] : tail) {
        Taps& part = d < r.earlyEnd ? r.early : r.late;
        part.delay.push_back(d);
        part.value.push_back(static_cast<float>(g * a));
    }
    return r;
}

void addConvolved(const std::vector<float>& x, const Taps& taps, std::vector<float>& out) {
    const size_t n = out.size();
    for (size_t t = 0; t < taps.delay.size(); ++t) {
        const size_t d = taps.delay[t];
        if (d >= n) continue;
        const float v = taps.value[t];
        const size_t count = std::min(x.size(), n - d);
        float* o = out.data() + d;
        const float* in = x.data();
        for (size_t i = 0; i < count; ++i) o[i] += v * in[i];
    }
}

}  // namespace featgen

// SPDX-License-Identifier: BSD-3-Clause
#include "synth_noise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "filters.h"
#include "real_fft.h"

namespace featgen {
namespace {

constexpr double kRate = 16000.0;
// The constructor sizes the FFT table and work area for this length, so n must not exceed it:
// 1048576 samples, about 65.5 s at 16 kHz.
constexpr size_t kMaxFft = size_t{1} << 20;

size_t fftLength(size_t n) {
    // Doubles from 1024 to the first power of two that holds n: 80000 samples give 131072.
    size_t len = 1024;
    while (len < n) len <<= 1;
    return len;
}

}  // namespace

void normaliseRms(std::vector<float>& x) {
    double acc = 0;
    for (float v : x) acc += static_cast<double>(v) * v;
    // The max keeps an empty vector from dividing zero by zero.
    const double rms = std::sqrt(acc / static_cast<double>(std::max<size_t>(1, x.size())));
    // Silence stays silence, since there is no finite gain that would bring it to unit RMS.
    if (rms <= 0) return;
    const float s = static_cast<float>(1.0 / rms);
    for (float& v : x) v *= s;
}

NoiseSynth::NoiseSynth()
    : table_(kMaxFft / 2 + 1, 0.0f), workArea_(static_cast<size_t>(std::sqrt(double(kMaxFft))) + 4, 0) {}

// Draws an independent Gaussian real and imaginary part for each bin, scales both by shape,
// transforms to samples and keeps the first n. Only the form of shape matters, not its absolute
// level, because the result is normalised. The count of random numbers used depends on the
// transform length, so a different n also shifts whatever the caller draws next.
template <typename Shape>
std::vector<float> NoiseSynth::shaped(Rng& rng, size_t n, Shape shape) {
    const size_t len = fftLength(n);
    // Besides sizing the buffer this clears the first pair of values, which the loop from bin 1
    // never writes, so the noise gets no DC component.
    buffer_.assign(len, 0.0f);
    const double df = kRate / static_cast<double>(len);
    for (size_t k = 1; k < len / 2; ++k) {
        const double a = shape(static_cast<double>(k) * df);
        buffer_[2 * k] = static_cast<float>(a * rng.gaussian());
        buffer_[2 * k + 1] = static_cast<float>(a * rng.gaussian());
    }
    realFft(static_cast<int32_t>(len), -1, buffer_.data(), workArea_.data(), table_.data());
    std::vector<float> out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    normaliseRms(out);
    return out;
}

// The exponent is halved because shape gives amplitude while slope describes power: slope 2 at 2
// kHz gives amplitude 0.5, a quarter of the power at 1 kHz. Slope 0 is white, and a negative slope
// rises with frequency.
std::vector<float> NoiseSynth::coloured(Rng& rng, size_t n, double slope) {
    // Power falls as f^-slope; below 20 Hz the spectrum is held flat so that brown noise
    // does not turn into a DC drift.
    return shaped(rng, n, [slope](double f) { return std::pow(std::max(f, 20.0) / 1000.0, -slope / 2.0); });
}

std::vector<float> NoiseSynth::overBed(Rng& rng, const std::vector<double>& x, double loDb, double hiDb,
                                       double maxSlope) {
    const size_t n = x.size();
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]);
    // x is brought to unit RMS first so that loDb and hiDb are relative to it: -40 dB makes the
    // bed gain 0.01. If x is all zero it stays so, and the final normalisation leaves the bed
    // alone at unit RMS.
    normaliseRms(out);
    const float gain = static_cast<float>(std::pow(10.0, rng.uniform(loDb, hiDb) / 20.0));
    std::vector<float> bed = coloured(rng, n, rng.uniform(0, maxSlope));
    for (size_t i = 0; i < n; ++i) out[i] += gain * bed[i];
    normaliseRms(out);
    return out;
}

std::vector<float> NoiseSynth::hum(Rng& rng, size_t n) {
    // Mains frequency within 2 %, doubled in one draw of five, so f0 lies between 49 and about
    // 122.4 Hz.
    const double f0 = (rng.chance(0.5) ? 50.0 : 60.0) * rng.uniform(0.98, 1.02) * (rng.chance(0.2) ? 2.0 : 1.0);
    const double decay = rng.uniform(0.3, 2.0);
    // The 7900 Hz bound keeps the lines under the 8 kHz Nyquist limit, above which they would
    // alias.
    const int harmonics = static_cast<int>(std::min(7900.0 / f0, rng.uniform(3, 60)));
    std::vector<double> acc(n, 0.0);
    for (int h = 1; h <= harmonics; ++h) {
        const double amp = std::pow(static_cast<double>(h), -decay) * std::exp(0.5 * rng.gaussian());
        const double w = 2.0 * M_PI * f0 * h / kRate;
        const double phase = rng.uniform(0, 2 * M_PI);
        for (size_t i = 0; i < n; ++i) acc[i] += amp * std::sin(w * static_cast<double>(i) + phase);
    }
    // A little broadband noise under the lines, as any real hum has.
    return overBed(rng, acc, -40, -15, 1.5);
}

std::vector<float> NoiseSynth::fan(Rng& rng, size_t n) {
    // Broad hump on a log-frequency axis plus a blade tone, slowly amplitude-modulated.
    const double centre = rng.logUniform(150.0, 3000.0);
    // The standard deviation of the hump in octaves: one widthOct away from centre the amplitude
    // has fallen to exp(-0.5), about 0.61.
    const double widthOct = rng.uniform(0.6, 2.5);
    const double tilt = rng.uniform(0.0, 1.0);
    std::vector<float> out = shaped(rng, n, [=](double f) {
        const double oct = std::log2(std::max(f, 10.0) / centre);
        return std::exp(-0.5 * oct * oct / (widthOct * widthOct)) * std::pow(std::max(f, 20.0) / 1000.0, -tilt / 2);
    });
    const double blade = rng.uniform(20.0, 250.0);
    // The noise is already at unit RMS here, so this sets the tone's peak against it: -6 dB gives
    // about 0.5.
    const double bladeGain = std::pow(10.0, rng.uniform(-30, -6) / 20.0);
    const double depth = rng.uniform(0.0, 0.3);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The modulation runs at the blade tone's own frequency and phase, so the noise swells
        // with the tone; depth stays below 1, so the factor never turns negative.
        const double mod = 1.0 + depth * std::sin(2 * M_PI * blade * t);
        out[i] = static_cast<float>(out[i] * mod + bladeGain * std::sin(2 * M_PI * blade * t));
    }
    normaliseRms(out);
    return out;
}

std::vector<float> NoiseSynth::rumble(Rng& rng, size_t n) {
    // Vehicle-like: flat up to a knee, steep roll-off above, with engine orders below 200 Hz.
    const double knee = rng.uniform(60.0, 400.0);
    const double order = rng.uniform(1.0, 2.5);
    // The two branches meet at 1 at the knee. order is an amplitude exponent: with order 2, one
    // octave above the knee gives 0.25, or -12 dB.
    std::vector<float> out = shaped(rng, n, [=](double f) { return f < knee ? 1.0 : std::pow(f / knee, -order); });
    const double engine = rng.uniform(20.0, 80.0);
    const double engineGain = std::pow(10.0, rng.uniform(-30, -10) / 20.0);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        out[i] +=
            static_cast<float>(engineGain * (std::sin(2 * M_PI * engine * t) + 0.5 * std::sin(4 * M_PI * engine * t)));
    }
    normaliseRms(out);
    return out;
}

// The random case inverts the exponential distribution, whose mean is period. uniform() stays
// below 1, so the log argument stays above zero and the gap is finite.
double nextImpactTime(Rng& rng, double t, double period, bool regular) {
    return t + (regular ? period * rng.uniform(0.75, 1.25) : -period * std::log(1.0 - rng.uniform()));
}

namespace {

// What one struck source sounds like; each event varies it a little.
struct ImpactSource {
    enum class Kind { Struck, Thump, Crunch, Click } kind;
    // Only the first modes entries are filled. The modes and attackSeconds shape Struck events;
    // cutoffHz and decaySeconds shape the other kinds.
    double modeHz[6];
    double modeDecay[6];  // seconds to fall by 1/e
    int modes;
    double attackSeconds;
    double cutoffHz;
    double decaySeconds;
    double ratePerSecond;
    bool regular;  // steps and blows come at a pace; clicks and dishes at random
};

ImpactSource drawSource(Rng& rng, double crunchShare) {
    ImpactSource s{};
    const double u = rng.uniform();
    // Shares before crunches are 45 % struck, 35 % thump and 20 % click.
    s.kind = u < 0.45 ? ImpactSource::Kind::Struck : u < 0.8 ? ImpactSource::Kind::Thump : ImpactSource::Kind::Click;
    // The crunchShare > 0 test comes first because chance() uses up a random number; drawing it at
    // share 0 would change everything drawn afterwards for the same seed.
    if (crunchShare > 0 && rng.chance(crunchShare)) s.kind = ImpactSource::Kind::Crunch;
    s.modes = 1 + static_cast<int>(rng.index(6));
    const double lowest = rng.logUniform(80.0, 2500.0);
    for (int m = 0; m < s.modes; ++m) {
        // Mode 0 is the lowest and the others lie 1.3 to 6 times above it. Even with the 3 %
        // detuning in addImpact, the 7500 Hz cap gives at most 7725 Hz, below Nyquist.
        s.modeHz[m] = std::min(7500.0, lowest * (m == 0 ? 1.0 : rng.uniform(1.3, 6.0)));
        s.modeDecay[m] = rng.logUniform(0.004, 0.2) / (m == 0 ? 1.0 : rng.uniform(1.0, 3.0));
    }
    s.attackSeconds = rng.logUniform(0.0005, 0.006);
    switch (s.kind) {
    case ImpactSource::Kind::Click:
        s.cutoffHz = rng.logUniform(800.0, 5000.0);
        s.decaySeconds = rng.logUniform(0.0003, 0.004);
        break;
    case ImpactSource::Kind::Crunch:
        s.cutoffHz = rng.logUniform(300.0, 5000.0);  // centre of a broad band
        s.decaySeconds = rng.logUniform(0.02, 0.25);
        break;
    default: s.cutoffHz = rng.logUniform(80.0, 1500.0); s.decaySeconds = rng.logUniform(0.008, 0.1);
    }
    s.ratePerSecond = rng.logUniform(0.4, s.kind == ImpactSource::Kind::Click ? 12.0 : 6.0);
    s.regular = rng.chance(0.5);
    return s;
}

// Adds one event of the source at pos, its amplitude scaled by amp.
void addImpact(Rng& rng, const ImpactSource& s, double amp, size_t pos, std::vector<double>& acc) {
    // pos must be below n: n - pos is unsigned and would wrap otherwise. The loop in impacts()
    // ensures it.
    const size_t n = acc.size();
    if (s.kind == ImpactSource::Kind::Struck) {
        double longest = s.attackSeconds;
        for (int m = 0; m < s.modes; ++m) longest = std::max(longest, s.modeDecay[m]);
        // After 7 time constants the slowest mode is at exp(-7), about -61 dB, so ending there
        // makes no audible step. Events near the end of the clip are cut at its last sample.
        const size_t len = std::min(n - pos, static_cast<size_t>(7.0 * longest * kRate) + 1);
        const size_t attack = std::max<size_t>(1, static_cast<size_t>(s.attackSeconds * kRate));
        const double attackGain = std::pow(10.0, rng.uniform(-12, 0) / 20.0);
        for (size_t i = 0; i < std::min(len, attack); ++i)
            acc[pos + i] +=
                amp * attackGain * rng.gaussian() * (1.0 - static_cast<double>(i) / static_cast<double>(attack));
        for (int m = 0; m < s.modes; ++m) {
            const double w = 2.0 * M_PI * s.modeHz[m] * rng.uniform(0.97, 1.03) / kRate;
            // Dividing by the root of the mode count keeps the expected energy from growing with
            // the number of modes.
            const double a = amp * std::exp(0.5 * rng.gaussian()) / std::sqrt(static_cast<double>(s.modes));
            const double phase = rng.uniform(0, 2 * M_PI);
            // Per-sample factor for a fall by 1/e in modeDecay seconds: 0.01 s is 160 samples,
            // giving exp(-1/160), about 0.9938.
            const double fall = std::exp(-1.0 / (s.modeDecay[m] * kRate));
            double env = a;
            for (size_t i = 0; i < len; ++i, env *= fall)
                acc[pos + i] += env * std::sin(w * static_cast<double>(i) + phase);
        }
        return;
    }
    const double decay = s.decaySeconds * rng.uniform(0.8, 1.25);
    if (s.kind == ImpactSource::Kind::Crunch) {
        // Steps on gravel or snow, rustling, crumpled paper: a rough burst that swells over
        // a few ms and dies away, in a broad band.
        const size_t rise = std::max<size_t>(1, static_cast<size_t>(rng.logUniform(0.002, 0.02) * kRate));
        const size_t len = std::min(n - pos, rise + static_cast<size_t>(5.0 * decay * kRate));
        std::vector<float> burst(len);
        const double fall = std::exp(-1.0 / (decay * kRate));
        double env = 1.0;
        for (size_t i = 0; i < len; ++i) {
            // env is multiplied only after the rise, so it is still 1 when the linear ramp ends
            // and the decay starts from full level.
            const double shape = i < rise ? static_cast<double>(i) / static_cast<double>(rise) : (env *= fall);
            // Grains: the level flickers from sample run to sample run.
            burst[i] = static_cast<float>(shape * rng.gaussian() * (rng.chance(0.02) ? 3.0 : 1.0));
        }
        Biquad(Biquad::Kind::BandPass, s.cutoffHz * rng.uniform(0.9, 1.1), rng.uniform(0.4, 1.5), 0, kRate)
            .process(burst);
        for (size_t i = 0; i < len; ++i) acc[pos + i] += 3.0 * amp * burst[i];
        return;
    }
    const size_t len = std::min(n - pos, static_cast<size_t>(7.0 * decay * kRate) + 1);
    std::vector<float> burst(len);
    const double fall = std::exp(-1.0 / (decay * kRate));
    double env = 1.0;
    for (size_t i = 0; i < len; ++i, env *= fall) burst[i] = static_cast<float>(env * rng.gaussian());
    const bool thump = s.kind == ImpactSource::Kind::Thump;
    Biquad filter(thump ? Biquad::Kind::LowPass : Biquad::Kind::HighPass, s.cutoffHz * rng.uniform(0.9, 1.1), 0.707, 0,
                  kRate);
    filter.process(burst);
    // The second low-pass run doubles the roll-off in dB, leaving a thump duller than a single
    // pass would.
    if (thump) filter.process(burst);
    for (size_t i = 0; i < len; ++i) acc[pos + i] += amp * burst[i];
}

}  // namespace

std::vector<float> NoiseSynth::impacts(Rng& rng, size_t n, double crunchShare) {
    std::vector<double> acc(n, 0.0);
    const int sources = rng.chance(0.3) ? 2 : 1;
    for (int k = 0; k < sources; ++k) {
        const ImpactSource s = drawSource(rng, crunchShare);
        // The first source is at 0 to -10 dB; a second gets a further factor of 0.3 to 1, so it
        // tends to sit behind the first.
        const double sourceGain = std::pow(10.0, rng.uniform(-10, 0) / 20.0) * (k == 0 ? 1.0 : rng.uniform(0.3, 1.0));
        const double period = 1.0 / s.ratePerSecond;
        // Starting anywhere within one period keeps the clips from all opening with a blow.
        double t = rng.uniform(0, period);
        // Keeps the position passed to addImpact inside the clip; with n = 0 no event is added.
        while (static_cast<size_t>(t * kRate) < n) {
            // Blow to blow the level varies by a few dB; now and then one is much weaker.
            const double amp = sourceGain * std::exp(0.35 * rng.gaussian()) * (rng.chance(0.1) ? 0.2 : 1.0);
            addImpact(rng, s, amp, static_cast<size_t>(t * kRate), acc);
            t = nextImpactTime(rng, t, period, s.regular);
        }
    }
    // A room is never silent between the blows.
    return overBed(rng, acc, -45, -20, 2.0);
}

std::vector<float> NoiseSynth::random(Rng& rng, size_t n, std::string& kind) {
    // One draw is tested against cumulative limits, so each share is the difference of neighbours:
    // fan gets 0.87 - 0.70 = 17 % and rumble the remaining 13 %. Inserting a kind moves the later
    // limits and changes what existing seeds produce. Impacts are not among these kinds and have
    // to be asked for through impacts().
    const double u = rng.uniform();
    if (u < 0.15) {
        kind = "white";
        return coloured(rng, n, 0.0);
    }
    if (u < 0.30) {
        kind = "pink";
        return coloured(rng, n, 1.0);
    }
    if (u < 0.40) {
        kind = "brown";
        return coloured(rng, n, 2.0);
    }
    if (u < 0.55) {
        kind = "coloured";
        return coloured(rng, n, rng.uniform(-0.5, 2.5));
    }
    if (u < 0.70) {
        kind = "hum";
        return hum(rng, n);
    }
    if (u < 0.87) {
        kind = "fan";
        return fan(rng, n);
    }
    kind = "rumble";
    return rumble(rng, n);
}

}  // namespace featgen

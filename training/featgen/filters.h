// SPDX-License-Identifier: BSD-3-Clause
// Second-order IIR sections for colouring speech and noise. Coefficients follow the
// well-known audio-EQ cookbook formulas; the state is double so that long, quiet
// signals neither drift nor fall into denormals.
#ifndef FEATGEN_FILTERS_H
#define FEATGEN_FILTERS_H

#include <cmath>
#include <vector>

namespace featgen {

// Filters a signal in place with one second-order section. The constructor turns a filter kind,
// frequency, Q and gain into five normalised coefficients, and process runs the recursion with
// them. The coefficients do not change afterwards and the delay state lives inside each process
// call, so one object can filter several signals independently.
class Biquad {
public:
    enum class Kind { LowPass, HighPass, BandPass, Peak, LowShelf, HighShelf };

    Biquad(Kind kind, double freqHz, double q, double gainDb, double sampleRate) {
        // Peak and shelves reach a gain of a squared, hence 40 instead of 20: +12 dB gives a of
        // about 2 and a gain of about 4. The other kinds ignore gainDb.
        const double a = std::pow(10.0, gainDb / 40.0);
        const double w0 = 2.0 * M_PI * freqHz / sampleRate;
        const double cw = std::cos(w0);
        // The frequency must lie between 0 and half the sample rate and q above 0, so that alpha
        // is positive and the poles stay inside the unit circle.
        const double alpha = std::sin(w0) / (2.0 * q);
        double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
        switch (kind) {
        case Kind::LowPass:
            b0 = (1 - cw) / 2;
            b1 = 1 - cw;
            b2 = (1 - cw) / 2;
            a0 = 1 + alpha;
            a1 = -2 * cw;
            a2 = 1 - alpha;
            break;
        case Kind::HighPass:
            b0 = (1 + cw) / 2;
            b1 = -(1 + cw);
            b2 = (1 + cw) / 2;
            a0 = 1 + alpha;
            a1 = -2 * cw;
            a2 = 1 - alpha;
            break;
        case Kind::BandPass:
            b0 = alpha;
            b1 = 0;
            b2 = -alpha;
            a0 = 1 + alpha;
            a1 = -2 * cw;
            a2 = 1 - alpha;
            break;
        case Kind::Peak:
            b0 = 1 + alpha * a;
            b1 = -2 * cw;
            b2 = 1 - alpha * a;
            a0 = 1 + alpha / a;
            a1 = -2 * cw;
            a2 = 1 - alpha / a;
            break;
        case Kind::LowShelf: {
            const double s = 2 * std::sqrt(a) * alpha;
            b0 = a * ((a + 1) - (a - 1) * cw + s);
            b1 = 2 * a * ((a - 1) - (a + 1) * cw);
            b2 = a * ((a + 1) - (a - 1) * cw - s);
            a0 = (a + 1) + (a - 1) * cw + s;
            a1 = -2 * ((a - 1) + (a + 1) * cw);
            a2 = (a + 1) + (a - 1) * cw - s;
            break;
        }
        case Kind::HighShelf: {
            const double s = 2 * std::sqrt(a) * alpha;
            b0 = a * ((a + 1) + (a - 1) * cw + s);
            b1 = -2 * a * ((a - 1) + (a + 1) * cw);
            b2 = a * ((a + 1) + (a - 1) * cw - s);
            a0 = (a + 1) - (a - 1) * cw + s;
            a1 = 2 * ((a - 1) - (a + 1) * cw);
            a2 = (a + 1) - (a - 1) * cw - s;
            break;
        }
        }
        // Dividing by a0 makes the leading feedback coefficient 1, which process relies on. A
        // low-pass at 4000 Hz, 16000 Hz rate and q 0.5 has alpha 1 and a0 2, giving 0.25, 0.5,
        // 0.25.
        b0_ = b0 / a0;
        b1_ = b1 / a0;
        b2_ = b2 / a0;
        a1_ = a1 / a0;
        a2_ = a2 / a0;
    }

    // Transposed direct form II, in place.
    void process(std::vector<float>& x) {
        // Each call starts from silence, so a signal must be passed whole; feeding it in blocks
        // would restart the filter at every boundary.
        double s1 = 0, s2 = 0;
        for (float& v : x) {
            const double in = v;
            const double out = b0_ * in + s1;
            // s1 needs the s2 of the previous sample, so it has to be updated before s2.
            s1 = b1_ * in - a1_ * out + s2;
            s2 = b2_ * in - a2_ * out;
            if (std::fabs(s1) < 1e-30) s1 = 0;
            if (std::fabs(s2) < 1e-30) s2 = 0;
            v = static_cast<float>(out);
        }
    }

private:
    double b0_, b1_, b2_, a1_, a2_;
};

}  // namespace featgen

#endif

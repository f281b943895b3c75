// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "band_table.h"
#include "hop_core.h"

namespace {

// Both arctangent terms grow with f, so bands found through this scale never step back as the bin
// number rises.
double bark(double f) { return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0)); }

}  // namespace

TEST(BandTable, MatchesTheBarkRuleAtEveryBin) {
    const double top = bark(8000.0);
    for (int k = 0; k < dsp::kBinCount; ++k) {
        // Position of bin k on a scale from 0 to 47. The divisor 513 puts the last bin, 512, at
        // about 7984 Hz and p at 46.976, so lo + 1 is still band 47; a bin at exactly 8000 Hz
        // would give lo = 47 and an upper band of 48, past the end.
        double p = 47.0 * bark(k * 8000.0 / 513.0) / top;
        int lo = static_cast<int>(std::floor(p));
        ASSERT_EQ(binBandLo[k], lo) << k;
        ASSERT_EQ(binBandHi[k], lo + 1) << k;
        EXPECT_NEAR(binWeightHi[k], p - lo, 1e-6) << k;
        EXPECT_NEAR(binWeightLo[k] + binWeightHi[k], 1.0f, 1e-6f) << k;
    }
}

TEST(BandTable, ReferenceRows) {
    struct Row {
        int k, lo, hi;
        float wlo, whi;
    };
    // Literal values, so a mistake shared by the table and the rule above would still show. Bin 3
    // lies at position 1.0209808: bands 1 and 2, weights 0.9790192 and 0.0209808.
    const Row rows[] = {
        {0, 0, 1, 1.0000000f, 0.0000000f},     {1, 0, 1, 0.6596125f, 0.3403875f},
        {2, 0, 1, 0.3192537f, 0.6807463f},     {3, 1, 2, 0.9790192f, 0.0209808f},
        {10, 3, 4, 0.6087610f, 0.3912390f},    {64, 18, 19, 0.2266343f, 0.7733657f},
        {128, 28, 29, 0.0792769f, 0.9207231f}, {192, 34, 35, 0.5576705f, 0.4423296f},
        {256, 38, 39, 0.8973444f, 0.1026556f}, {384, 43, 44, 0.7120815f, 0.2879185f},
        {511, 46, 47, 0.0479699f, 0.9520301f}, {512, 46, 47, 0.0239525f, 0.9760475f},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(binBandLo[r.k], r.lo) << r.k;
        EXPECT_EQ(binBandHi[r.k], r.hi) << r.k;
        EXPECT_NEAR(binWeightLo[r.k], r.wlo, 1e-5f) << r.k;
        EXPECT_NEAR(binWeightHi[r.k], r.whi, 1e-5f) << r.k;
    }
}

TEST(BandTable, RunLengthsOfTheLowerBands) {
    // The counts add up to 513, one for each bin. The last run, 39 bins long, therefore covers
    // bins 474 to 512.
    const int expected[47] = {3, 3, 3, 3, 3, 3,  3,  4,  3,  3,  3,  4,  3,  4,  4,  4,  4,  4,  5,  4,  5,  5,  6, 6,
                              6, 7, 8, 8, 8, 10, 10, 11, 13, 13, 15, 16, 18, 19, 21, 23, 24, 26, 28, 30, 33, 35, 39};
    std::vector<int> runs(47, 0);
    for (int k = 0; k < dsp::kBinCount; ++k) {
        if (k > 0) {
            // The lower band must never fall, otherwise the bins of one band would not be
            // contiguous and the counts below would not be run lengths.
            ASSERT_GE(binBandLo[k], binBandLo[k - 1]);
        }
        // at() throws on a lower band outside 0..46, where a plain index would write past the
        // vector.
        ++runs.at(binBandLo[k]);
    }
    for (int b = 0; b < 47; ++b) EXPECT_EQ(runs[b], expected[b]) << b;
}

TEST(BandTable, SingleBinEnergySplitsBetweenItsTwoBands) {
    for (int k : {0, 3, 100, 512}) {
        std::vector<float> power(dsp::kBinCount, 0.0f), energy(dsp::kBandCount, 0.0f);
        // For bin 3 the power of 4 splits into about 3.916 for band 1 and 0.084 for band 2.
        power[k] = 4.0f;
        bands::accumulateEnergies(power.data(), energy.data());
        EXPECT_FLOAT_EQ(energy[binBandLo[k]], 4.0f * binWeightLo[k]) << k;
        EXPECT_FLOAT_EQ(energy[binBandHi[k]], 4.0f * binWeightHi[k]) << k;
        EXPECT_NEAR(energy[binBandLo[k]] + energy[binBandHi[k]], 4.0f, 1e-5f) << k;
        float rest = 0.0f;
        for (int b = 0; b < dsp::kBandCount; ++b)
            if (b != binBandLo[k] && b != binBandHi[k]) rest += energy[b];
        EXPECT_EQ(rest, 0.0f) << k;
    }
}

TEST(BandTable, GainInterpolation) {
    std::vector<float> gain(dsp::kBandCount, 0.7f), bins(dsp::kBinCount);
    bands::interpolateGains(gain.data(), bins.data());
    // The two weights of a bin add up to 1, so a flat gain has to come out flat.
    for (float g : bins) EXPECT_NEAR(g, 0.7f, 1e-6f);

    std::fill(gain.begin(), gain.end(), 0.0f);
    gain[47] = 1.0f;
    bands::interpolateGains(gain.data(), bins.data());
    EXPECT_NEAR(bins[512], 0.9760475f, 1e-5f);
    // Bin 473 is the last one between bands 45 and 46, so band 47 must not reach it at all.
    EXPECT_EQ(bins[473], 0.0f);
    for (float g : bins) EXPECT_LT(g, 1.0f);
}

TEST(BandTable, WeightTotalsPerBand) {
    std::vector<double> total(dsp::kBandCount, 0.0);
    for (int k = 0; k < dsp::kBinCount; ++k) {
        total[binBandLo[k]] += binWeightLo[k];
        total[binBandHi[k]] += binWeightHi[k];
    }
    // Band 0 is fed from one side only, by bins 0 to 2: 1 + 0.6596 + 0.3193 = 1.979. Band 47 is
    // one-sided too, which is why the growth check below ends at 46.
    EXPECT_NEAR(total[0], 1.98, 0.005);
    EXPECT_NEAR(total[1], 2.94, 0.005);
    EXPECT_NEAR(total[46], 37.40, 0.005);
    EXPECT_NEAR(total[47], 19.61, 0.005);
    for (int b = 2; b <= 46; ++b) EXPECT_GE(total[b], total[b - 1]) << b;
}

// The run-by-run (vectorised) walk of the table against the per-bin sums above: every bin
// in exactly one run, the gains equal bit for bit, the energies to rounding.
TEST(BandTable, RunWalkMatchesThePerBinSums) {
    const pipeline::BandRuns runs;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> power(dsp::kBinCount), gain(dsp::kBandCount);
    for (int trial = 0; trial < 4; ++trial) {
        // trial 0 flat, then twelve decades of spread as between loud low bins and quiet high ones
        for (int k = 0; k < dsp::kBinCount; ++k) power[k] = trial == 0 ? 1.0f : std::pow(10.0f, -12.0f * unit(rng));
        for (float& g : gain) g = unit(rng);
        // Both outputs start from 0.5, so the two functions must also treat earlier contents
        // alike.
        std::vector<float> expected(dsp::kBandCount, 0.5f), got(dsp::kBandCount, 0.5f);
        bands::accumulateEnergies(power.data(), expected.data());
        pipeline::accumulateEnergies(runs, power.data(), got.data());
        for (int b = 0; b < dsp::kBandCount; ++b) EXPECT_NEAR(got[b], expected[b], 1e-6f * expected[b]) << b;

        // The -1 marks bins that no run writes; gains drawn from 0..1 can't interpolate to it.
        std::vector<float> binsExpected(dsp::kBinCount), binsGot(dsp::kBinCount, -1.0f);
        bands::interpolateGains(gain.data(), binsExpected.data());
        pipeline::interpolateGains(runs, gain.data(), binsGot.data());
        EXPECT_EQ(binsGot, binsExpected);
    }
}

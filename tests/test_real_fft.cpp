// SPDX-License-Identifier: BSD-3-Clause
// realFft against hand-worked vectors and a double-precision evaluation of its definitions.
#include "real_fft.h"
#include "simd_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A write past the buffer goes unnoticed only if it stores this very value, one that a transform
// of small inputs is unlikely to produce.
constexpr float kGuard = 1234.5f;
constexpr size_t kGuardFloats = 4;

// Caller-owned work area and table: the work area as the STFT object sizes it, the table with
// exactly n/2 floats followed by guard values. run() also guards both ends of the data, and
// fails the test if the transform wrote outside what it was given.
struct FftState {
    // For n = 1024 the work area gets 32 + 2 + 1 = 35 elements, the size
    // WorkAreaAfterFirst1024Transform uses too. It starts at zero, the state before any transform
    // has built tables. The whole table starts at kGuard, not just its last four floats, so the
    // n/2 entries have to come from the transform itself.
    explicit FftState(int32_t n)
        : workArea(static_cast<size_t>(std::sqrt(static_cast<float>(n)) + 2.0f) + 1, 0),
          table(static_cast<size_t>(n / 2) + kGuardFloats, kGuard),
          tableSize(static_cast<size_t>(n / 2)) {}
    // direction is 1 for forward and -1 for inverse. The work area and table carry over from one
    // call to the next, which the table reuse tests depend on. ASSERT_EQ needs a void function and
    // leaves only run(), so the caller goes on after a failure.
    void run(int32_t n, int32_t direction, std::vector<float>& data, simd::Level level = simd::activeLevel()) {
        ASSERT_EQ(data.size(), static_cast<size_t>(n));
        // For n = 8 this is 16 floats: guards at 0 to 3, the data at 4 to 11, guards at 12 to 15.
        std::vector<float> guarded(data.size() + 2 * kGuardFloats, kGuard);
        std::copy(data.begin(), data.end(), guarded.begin() + kGuardFloats);
        realFftAt(level, n, direction, guarded.data() + kGuardFloats, workArea.data(), table.data());
        std::copy(guarded.begin() + kGuardFloats, guarded.end() - kGuardFloats, data.begin());
        // The table guards sit behind the n/2 of the constructor, not of this call. When a state
        // made for 1024 runs n = 16, the check is at 512, although the message prints 16.
        for (size_t i = 0; i < kGuardFloats; ++i) {
            EXPECT_EQ(guarded[i], kGuard) << "wrote before the data, n = " << n;
            EXPECT_EQ(guarded[guarded.size() - 1 - i], kGuard) << "wrote after the data, n = " << n;
            EXPECT_EQ(table[tableSize + i], kGuard) << "wrote past n/2 table floats, n = " << n;
        }
    }
    std::vector<int32_t> workArea;
    std::vector<float> table;
    // Index of the first guard value in the table, fixed at construction.
    size_t tableSize;
};

// Rounding error of a transform of n values in [-1, 1]: a few units in the last place of the
// typical output size sqrt(n/3), per level.
double tolerance(int32_t n) {
    // For n = 1024 this gives 11 levels and sqrt(1024 / 3) of about 18.5, so a tolerance of about
    // 5.1e-5. The 3 comes from the variance 1/3 of uniform values in [-1, 1].
    const double levels = std::log2(2.0 * n);
    return 2.5e-7 * levels * std::sqrt(n / 3.0);
}

// The same n and seed give the same signal on every run. The tests use different seed offsets, so
// they don't all work on one signal per length.
std::vector<float> randomSignal(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = dist(rng);
    return x;
}

// The packed half spectrum, straight from its definition.
std::vector<double> naiveForward(const std::vector<float>& a) {
    const size_t n = a.size();
    std::vector<double> out(n, 0.0);
    for (size_t k = 0; k <= n / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (size_t j = 0; j < n; ++j) {
            // Reducing j * k modulo n leaves the sine and cosine unchanged and keeps the angle
            // below 2 pi, where the reference loses no precision to large arguments.
            const double angle = 2.0 * kPi * static_cast<double>((j * k) % n) / static_cast<double>(n);
            re += a[j] * std::cos(angle);
            im += a[j] * std::sin(angle);
        }
        // For real input the bins 0 and n/2 have no imaginary part, so the real part of bin n/2
        // takes slot 1 and the n/2 + 1 bins fit in n values. {1, 2, 3, 4} gives 10 in slot 0, 1 -
        // 2 + 3 - 4 = -2 in slot 1, and bin 1 as (1 - 3, 2 - 4) = (-2, -2).
        if (k == 0) {
            out[0] = re;
        } else if (k == n / 2) {
            out[1] = re;
        } else {
            out[2 * k] = re;
            out[2 * k + 1] = im;
        }
    }
    return out;
}

// The unscaled inverse, straight from its definition.
std::vector<double> naiveInverse(const std::vector<float>& s) {
    const size_t n = s.size();
    std::vector<double> out(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        // Bins 0 and n/2 count half, the others in full, so an inverse after a forward returns n/2
        // times the input. From {10, -2, -2, -2}, k = 0 gives 0.5 * (10 - 2) - 2 = 2, twice the
        // original 1.
        double v = 0.5 * (s[0] + s[1] * ((k % 2 == 0) ? 1.0 : -1.0));
        for (size_t j = 1; j < n / 2; ++j) {
            const double angle = 2.0 * kPi * static_cast<double>((j * k) % n) / static_cast<double>(n);
            v += s[2 * j] * std::cos(angle) + s[2 * j + 1] * std::sin(angle);
        }
        out[k] = v;
    }
    return out;
}

void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    // Stops before the loop, which would otherwise index past the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "index " << i;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, double tol) {
    expectNear(got, std::vector<double>(want.begin(), want.end()), tol);
}

// A random signal of length n: forward matches the definition, inverse brings it back.
void expectForwardAndBack(FftState& st, int32_t n, uint32_t seed) {
    const std::vector<float> x = randomSignal(n, seed);
    std::vector<float> y = x;
    st.run(n, 1, y);
    expectNear(y, naiveForward(x), tolerance(n));
    st.run(n, -1, y);
    // Undoes the factor n/2 that the unscaled pair leaves behind.
    for (float& v : y) v *= 2.0f / static_cast<float>(n);
    expectNear(y, x, 1e-6);
}

TEST(RealFft, FourPointsForwardAndInverse) {
    FftState st(4);
    std::vector<float> x = {1, 2, 3, 4};
    st.run(4, 1, x);
    expectNear(x, std::vector<float>{10, -2, -2, -2}, 1e-6);
    st.run(4, -1, x);
    expectNear(x, std::vector<float>{2, 4, 6, 8}, 1e-6);
}

TEST(RealFft, TwoPointsForwardAndInverse) {
    FftState st(2);
    std::vector<float> x = {3, 5};
    st.run(2, 1, x);
    // With tolerance 0 the match must be exact: 3 + 5 and 3 - 5 have no rounding. Here n/2 is 1,
    // so the inverse gives the input back unscaled.
    expectNear(x, std::vector<float>{8, -2}, 0.0);
    st.run(2, -1, x);
    expectNear(x, std::vector<float>{3, 5}, 0.0);
}

TEST(RealFft, EightPointImpulseHasPositiveImaginaryParts) {
    FftState st(8);
    std::vector<float> x = {0, 1, 0, 0, 0, 0, 0, 0};
    st.run(8, 1, x);
    const float h = 0.70710678f;
    // Bin k of an impulse at index 1 is (cos, sin) of 2 pi k / 8, and slot 1 holds cos(pi) = -1.
    // The opposite sign convention would turn the imaginary parts h, 1 and h negative.
    expectNear(x, std::vector<float>{1, -1, h, h, 0, 1, -h, h}, 1e-6);
}

TEST(RealFft, EightPointConstantIsDcOnly) {
    FftState st(8);
    std::vector<float> x(8, 1.0f);
    st.run(8, 1, x);
    expectNear(x, std::vector<float>{8, 0, 0, 0, 0, 0, 0, 0}, 1e-6);
}

class RealFftSize : public ::testing::TestWithParam<int32_t> {};

TEST_P(RealFftSize, RoundTripReturnsInputAfterScaling) {
    const int32_t n = GetParam();
    FftState st(n);
    const std::vector<float> x = randomSignal(n, 7u + static_cast<uint32_t>(n));
    std::vector<float> y = x;
    st.run(n, 1, y);
    st.run(n, -1, y);
    const float scale = 2.0f / static_cast<float>(n);
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(y[i] * scale) - x[i]));
    EXPECT_LT(worst, 1e-6) << "n = " << n;
}

TEST_P(RealFftSize, MatchesDefinitionBothWays) {
    const int32_t n = GetParam();
    FftState st(n);
    const std::vector<float> x = randomSignal(n, 100u + static_cast<uint32_t>(n));
    std::vector<float> y = x;
    st.run(n, 1, y);
    const double tol = tolerance(n);
    expectNear(y, naiveForward(x), tol);

    // The inverse gets a random spectrum of its own, not the forward result. Two errors that
    // cancel each other in a round trip still show up here.
    const std::vector<float> spectrum = randomSignal(n, 200u + static_cast<uint32_t>(n));
    std::vector<float> z = spectrum;
    st.run(n, -1, z);
    expectNear(z, naiveInverse(spectrum), tol);
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, RealFftSize,
                         ::testing::Values(2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096),
                         [](const ::testing::TestParamInfo<int32_t>& p) { return "n" + std::to_string(p.param); });

// Every level's passes (the portable ones too) follow the definitions, and give the same
// results bit for bit.
TEST(RealFft, EveryLevelMatchesTheDefinitionAndTheOthersExactly) {
    for (int32_t n : {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048}) {
        const std::vector<float> x = randomSignal(n, 300u + static_cast<uint32_t>(n));
        const std::vector<float> spectrum = randomSignal(n, 400u + static_cast<uint32_t>(n));
        std::vector<float> first, firstBack;
        for (simd::Level level : simd::availableLevels()) {
            // A fresh state per level, so no level works from tables that another one built.
            FftState st(n);
            std::vector<float> y = x;
            st.run(n, 1, y, level);
            expectNear(y, naiveForward(x), tolerance(n));
            std::vector<float> back = spectrum;
            st.run(n, -1, back, level);
            expectNear(back, naiveInverse(spectrum), tolerance(n));
            // The first level listed becomes the reference that the later ones must equal. y holds
            // at least two values, so first is empty only on the first pass.
            if (first.empty()) {
                first = y;
                firstBack = back;
            } else {
                EXPECT_EQ(y, first) << simd::levelName(level) << " n = " << n;
                EXPECT_EQ(back, firstBack) << simd::levelName(level) << " n = " << n;
            }
        }
    }
}

TEST(RealFft, WorkAreaAfterFirst1024Transform) {
    std::vector<int32_t> workArea(35, 0);
    for (size_t i = 16; i < workArea.size(); ++i) workArea[i] = -777;  // must stay untouched
    std::vector<float> table(513, 0.0f);
    std::vector<float> x = randomSignal(1024, 3);
    realFft(1024, 1, x.data(), workArea.data(), table.data());
    // The first two entries are 256 = 1024 / 4. Sixteen entries are pinned in all, and the loop
    // below checks that the other 19 keep their marker.
    const std::vector<int32_t> expected = {256, 256, 0, 16, 0, 64, 32, 96, 0, 256, 128, 384, 64, 320, 192, 448};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(workArea[i], expected[i]) << "element " << i;
    for (size_t i = 16; i < workArea.size(); ++i) EXPECT_EQ(workArea[i], -777) << "element " << i;
}

// Tables built for a longer length serve shorter transforms, in both directions, untouched.
TEST(RealFft, ShorterTransformReusesLongerTables) {
    FftState st(64);
    std::vector<float> warm = randomSignal(64, 5);
    st.run(64, 1, warm);
    // Snapshots taken after the longer transform has built its tables. If a shorter one rebuilt
    // them, the comparison at the end would fail even where its output is right.
    const std::vector<int32_t> workBefore = st.workArea;
    const std::vector<float> tableBefore = st.table;

    for (int32_t n : {16, 32}) {
        expectForwardAndBack(st, n, 11u + static_cast<uint32_t>(n));
    }
    EXPECT_EQ(st.workArea, workBefore);
    EXPECT_EQ(st.table, tableBefore);
}

// A 1024 table serves every shorter length, which reads it with strides.
TEST(RealFft, Table1024ServesEveryShorterLength) {
    FftState st(1024);
    std::vector<float> warm = randomSignal(1024, 9);
    st.run(1024, 1, warm);
    const std::vector<int32_t> workBefore = st.workArea;
    const std::vector<float> tableBefore = st.table;
    for (int32_t n = 2; n < 1024; n *= 2) {
        expectForwardAndBack(st, n, 40u + static_cast<uint32_t>(n));
    }
    EXPECT_EQ(st.workArea, workBefore);
    EXPECT_EQ(st.table, tableBefore);
}

// Growing the length rebuilds the tables, and the longer transform is then correct.
TEST(RealFft, LongerTransformRebuildsTables) {
    // Sized for the longer transform from the start, because run() never enlarges the work area or
    // the table.
    FftState st(1024);
    std::vector<float> small = randomSignal(64, 1);
    st.run(64, 1, small);
    // 64 / 4 = 16 now, 1024 / 4 = 256 after the longer transform. The change shows that the tables
    // were rebuilt.
    EXPECT_EQ(st.workArea[0], 16);
    const std::vector<float> x = randomSignal(1024, 2);
    std::vector<float> y = x;
    st.run(1024, 1, y);
    EXPECT_EQ(st.workArea[0], 256);
    EXPECT_EQ(st.workArea[1], 256);
    expectNear(y, naiveForward(x), tolerance(1024));
}

}  // namespace

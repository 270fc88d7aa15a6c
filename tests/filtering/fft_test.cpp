// FFT, bit helpers and unwrap on the small cases whose answers are known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

#include "core/filtering/fft.hpp"

using Filtering::calculateFft;
using Filtering::unwrap;
using cd = std::complex<double>;

namespace {

// The size assertion leaves this helper before any bin is indexed out of range, but the calling
// test carries on after such a failure.
void expectBins(const std::vector<cd>& got, const std::vector<cd>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k].real(), expected[k].real(), 1e-14) << k;
        EXPECT_NEAR(got[k].imag(), expected[k].imag(), 1e-14) << k;
    }
}

}  // namespace

// Lengths that are not a power of two are zero-padded, yet the bin count follows the original
// length. {1, 2, 3} runs as {1, 2, 3, 0} scaled by 1/2, giving 6/2 = 3 and (1 + 2i - 3)/2 = -1 +
// i, and 3/2 + 1 = 2 bins are kept.
TEST(Fft, SmallTransformsHaveThePositiveExponentAndUnitaryScaling) {
    std::vector<cd> out;
    calculateFft({1, 0, 0, 0, 0, 0, 0, 0}, out);
    expectBins(out, std::vector<cd>(5, cd(1.0 / std::sqrt(8.0), 0.0)));
    calculateFft({0, 1, 0, 0, 0, 0, 0, 0}, out);
    ASSERT_EQ(out.size(), 5u);
    // Bin 1 of an impulse at sample 1 is e^(i*pi/4) / sqrt(8), so both parts are 0.7071 * 0.3536 =
    // 0.25.
    EXPECT_NEAR(out[1].real(), 0.25, 1e-15);
    EXPECT_NEAR(out[1].imag(), 0.25, 1e-15);
    calculateFft({1, 2, 3}, out);
    expectBins(out, {cd(3, 0), cd(-1, 1)});
    calculateFft({-2.5}, out);
    expectBins(out, {cd(-2.5, 0)});
    calculateFft({}, out);
    EXPECT_TRUE(out.empty());

    const std::vector<double> impulse1000 = [] {
        std::vector<double> x(1000, 0.0);
        x[0] = 1.0;
        return x;
    }();
    calculateFft(impulse1000, out);
    // 1000 samples are padded to 1024, hence the scale 1/sqrt(1024) = 1/32, while 1000/2 + 1 = 501
    // bins come back.
    expectBins(out, std::vector<cd>(501, cd(1.0 / 32.0, 0.0)));
}

TEST(Fft, DirectionFlipsTheExponentWithTheSameScaling) {
    const std::vector<cd> x{0, 1, 0, 0};
    const auto pos = fft1d(x, fft_dir::positive);
    const auto neg = fft1d(x, fft_dir::negative);
    expectBins(pos, {cd(0.5, 0), cd(0, 0.5), cd(-0.5, 0), cd(0, -0.5)});
    expectBins(neg, {cd(0.5, 0), cd(0, -0.5), cd(-0.5, 0), cd(0, 0.5)});
    // Unitary: applying the opposite direction restores the input.
    const std::vector<cd> y{cd(1, 2), cd(-3, 0.5), cd(0.25, -1), cd(4, 4), cd(0, 0), cd(-1, -1), cd(2, 0), cd(0, 3)};
    expectBins(fft1d(fft1d(y, fft_dir::positive), fft_dir::negative), y);

    EXPECT_TRUE(fft1d(std::vector<cd>{}, fft_dir::positive).empty());
    // Unlike calculateFft, fft1d does not pad: a length of 6 yields an empty result.
    EXPECT_TRUE(fft1d(std::vector<cd>(6, cd(1, 0)), fft_dir::positive).empty());
    expectBins(fft1d(std::vector<cd>{cd(2, -1)}, fft_dir::negative), {cd(2, -1)});
}

// Results are compared for exact equality, so anything kept between calls must not alter even the
// last bit.
TEST(Fft, RepeatedAndConcurrentCallsAreIdentical) {
    std::vector<cd> x(1024);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = cd(std::sin(0.1 * i), std::cos(0.37 * i));
    }
    const auto first = fft1d(x, fft_dir::positive);
    EXPECT_EQ(fft1d(x, fft_dir::positive), first);
    for (std::size_t n = 2; n <= 512; n *= 2) {  // other lengths in between do not disturb it
        fft1d(std::vector<cd>(n, cd(1, 0)), fft_dir::negative);
    }
    EXPECT_EQ(fft1d(x, fft_dir::positive), first);
    std::vector<cd> other;
    std::thread t([&] { other = fft1d(x, fft_dir::positive); });
    t.join();
    EXPECT_EQ(other, first);
}

TEST(Fft, BitHelpers) {
    EXPECT_EQ(bitr(1, 3), 4u);
    EXPECT_EQ(bitr(6, 3), 3u);
    // A width of 0 gives the same result as the full 32 bits.
    EXPECT_EQ(bitr(1, 0), 0x80000000u);
    EXPECT_EQ(bitr(0x80000000u, 32), 1u);
    // Negative input yields 0, the same answer as for 1.
    EXPECT_EQ(findMSB(-5), 0);
    EXPECT_EQ(findMSB(1), 0);
    EXPECT_EQ(findMSB(2), 1);
    EXPECT_EQ(findMSB(8), 3);
    EXPECT_EQ(findMSB(9), 3);
    EXPECT_EQ(findMSB(1 << 30), 30);
}

TEST(Unwrap, AccumulatesEveryCorrection) {
    constexpr double pi = std::numbers::pi;
    EXPECT_TRUE(unwrap({}).empty());
    EXPECT_EQ(unwrap({0.7}), std::vector<double>{0.7});
    auto q = unwrap({3.0, -3.0});
    // The step from 3 to -3 is -6, below -pi, so one turn is added.
    EXPECT_DOUBLE_EQ(q[1], -3.0 + 2 * pi);
    q = unwrap({-8.0, 3.0});
    // The step is 11, and 11 - 4 * pi is about -1.57, the first value within half a turn.
    EXPECT_NEAR(q[1], 3.0 - 4 * pi, 1e-12);  // folded fully, not by a single turn

    // A phase falling by 1.5 rad per step, wrapped, comes back as the straight line.
    std::vector<double> wrapped;
    for (int i = 0; i < 40; ++i) {
        wrapped.push_back(std::remainder(-1.5 * i, 2 * pi));
    }
    // By the last sample, -58.5 rad, the correction has grown to nine full turns.
    q = unwrap(wrapped);
    for (int i = 0; i < 40; ++i) {
        EXPECT_NEAR(q[i], -1.5 * i, 1e-12) << i;
    }
}

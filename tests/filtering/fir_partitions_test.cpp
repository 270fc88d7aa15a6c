// Long transversal filters by partitioned fast convolution, against the direct sum over the same
// delay line: every output within a few units in the last place of the sum of |h x| over its taps,
// a stream giving the same bits in one block or in uneven ones, resets and copies starting from
// rest, and non-finite or huge inputs giving exactly what the direct sum gives.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/fir.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"
#include "core/filtering/fir_multi_channel_multi_filter.hpp"
#include "core/filtering/fir_partitions.hpp"
#include "core/filtering/fir_tap_sum.hpp"
#include "core/filtering/real_fft.hpp"

using namespace Filtering;

namespace {

// Units in the last place of the sum of |h x| an output may be off the direct sum.
constexpr double kUlps = 8.0;

double ulpOf(double magnitude) {
    return std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
}

std::vector<double> randomTaps(std::mt19937_64& random, int taps) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> h(taps);
    // A windowed low-pass shape plus noise: large centre taps, small tails, some exact zeros.
    for (int j = 0; j < taps; ++j) {
        const double x = j - (taps - 1) / 2.0;
        const double sinc = x == 0.0 ? 0.2 : std::sin(0.2 * M_PI * x) / (M_PI * x);
        h[j] = (j % 97 == 5) ? 0.0 : sinc * (0.54 - 0.46 * std::cos(2 * M_PI * j / (taps - 1))) + 1e-3 * uniform(random);
    }
    return h;
}

SampleMatrix randomSignal(std::mt19937_64& random, std::size_t channels, std::size_t samples) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    SampleMatrix x(channels, std::vector<double>(samples));
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < samples; ++i) {
            x[c][i] = 40.0 * std::sin(0.013 * (c + 1) * i) + 5.0 * uniform(random);  // a microvolt-like trace
        }
    }
    return x;
}

// The same taps summed directly: the filter with its partitions taken away.
std::unique_ptr<Fir> directFir(const std::vector<double>& taps) {
    auto fir = std::make_unique<Fir>(taps);
    fir->partitions.reset();
    fir->partitionState.reset();
    return fir;
}

TransversalFilterConfig customConfig(const std::vector<double>& taps, int channels) {
    TransversalFilterConfig config;
    config.isCustom = true;
    config.numChannels = channels;
    config.coeffs = taps;
    return config;
}

// Filters x through bank in blocks of the given lengths (cycled) and returns the joined output.
SampleMatrix filterInBlocks(FIRMultiChannelFilter& bank, const SampleMatrix& x, const std::vector<std::size_t>& blocks) {
    const std::size_t total = x.front().size();
    SampleMatrix y(x.size());
    std::size_t start = 0;
    for (std::size_t b = 0; start < total; ++b) {
        const std::size_t length = std::min(total - start, blocks[b % blocks.size()]);
        SampleMatrix part(x.size());
        for (std::size_t c = 0; c < x.size(); ++c) part[c].assign(x[c].begin() + start, x[c].begin() + start + length);
        const SampleMatrix out = bank.filterSamples(part);
        EXPECT_EQ(out.size(), x.size());
        for (std::size_t c = 0; c < out.size(); ++c) y[c].insert(y[c].end(), out[c].begin(), out[c].end());
        start += length;
    }
    return y;
}

void expectBitsEqual(const SampleMatrix& a, const SampleMatrix& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t c = 0; c < a.size(); ++c) {
        ASSERT_EQ(a[c].size(), b[c].size()) << what;
        for (std::size_t i = 0; i < a[c].size(); ++i) {
            ASSERT_EQ(std::memcmp(&a[c][i], &b[c][i], sizeof(double)), 0)
                << what << ": channel " << c << " sample " << i << ": " << a[c][i] << " vs " << b[c][i];
        }
    }
}

// Runs body once on each instruction path the processor has (the tap sum's choice also picks the
// transforms' and spectral sums' code), then restores the path chosen at start.
template <typename Body>
void onEveryPath(Body body) {
    const TapSumPath initial = tapSumPath();
    for (const TapSumPath path : {TapSumPath::sse2, TapSumPath::avx2Fma}) {
        if (!selectTapSumPath(path)) continue;
        SCOPED_TRACE(path == TapSumPath::sse2 ? "SSE2" : "AVX2+FMA");
        body();
    }
    selectTapSumPath(initial);
}

}  // namespace

// Four signals at once, one per lane, against the definition summed in long double; inverse of
// forward gives N times the signals.
TEST(RealFft, MatchesTheDefinitionBothWays) {
    onEveryPath([] {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    constexpr std::size_t L = RealFft::kSignals;
    for (const std::size_t n : {8u, 16u, 64u, 256u, 512u}) {
        SCOPED_TRACE("length " + std::to_string(n));
        RealFft fft(n);
        std::vector<double> x(L * n);
        for (double& v : x) v = uniform(random);
        std::vector<double> re(L * fft.bins());
        std::vector<double> im(L * fft.bins());
        std::vector<double> work(fft.workSize());
        fft.forward(x.data(), re.data(), im.data(), work.data());
        for (std::size_t l = 0; l < L; ++l) {
            for (std::size_t k = 0; k < fft.bins(); ++k) {
                std::complex<long double> want = 0;
                for (std::size_t t = 0; t < n; ++t) {
                    const long double angle = -2.0L * M_PIl * static_cast<long double>((t * k) % n) / n;
                    want += static_cast<long double>(x[L * t + l]) *
                            std::complex<long double>(std::cos(angle), std::sin(angle));
                }
                ASSERT_NEAR(re[L * k + l], static_cast<double>(want.real()), 1e-14 * n) << "signal " << l << " bin " << k;
                ASSERT_NEAR(im[L * k + l], static_cast<double>(want.imag()), 1e-14 * n) << "signal " << l << " bin " << k;
            }
        }
        std::vector<double> back(L * n);
        fft.inverse(re.data(), im.data(), back.data(), work.data());
        for (std::size_t t = 0; t < L * n; ++t) ASSERT_NEAR(back[t], n * x[t], 1e-14 * n * n) << "value " << t;
    }
    });
}

// Every output of the partitioned bank against the direct sum of the same taps over the same
// delay line: tap counts on both sides of the crossover and long ones (not multiples of the
// partition), channel counts that fill the four lanes or not, block lengths that divide the
// partition, do not, and single samples.
TEST(FirPartitions, OutputsStayWithinAFewUlpOfTheDirectSum) {
    onEveryPath([this] {
    std::mt19937_64 random(17);
    struct Case {
        int taps;
        std::size_t channels;
        std::vector<std::size_t> blocks;
    };
    const std::vector<Case> cases = {
        {static_cast<int>(kPartitionedMinTaps) - 1, 3, {250}},
        {static_cast<int>(kPartitionedMinTaps), 5, {250, 1, 63}},
        {static_cast<int>(kPartitionedMinTaps) + 1, 4, {64, 128, 1}},
        {1001, 9, {250}},
        {1001, 1, {1}},
        {2051, 6, {37, 250, 1, 512, 5}},
        {4096, 4, {250, 1000}},
        {8191, 1, {250, 4096, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("taps " + std::to_string(c.taps) + ", channels " + std::to_string(c.channels));
        const std::vector<double> taps = randomTaps(random, c.taps);
        FIRMultiChannelFilter bank(customConfig(taps, static_cast<int>(c.channels)), 250.0);
        const std::size_t total = 3 * c.taps + 700;
        const SampleMatrix x = randomSignal(random, c.channels, total);
        const SampleMatrix y = filterInBlocks(bank, x, c.blocks);
        double worst = 0.0;
        std::size_t rounded = 0;  // outputs not equal to the direct sum's bits: the tails were used
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            auto direct = directFir(taps);
            for (std::size_t n = 0; n < total; ++n) {
                const double want = direct->filterSample(x[ch][n]);
                double magnitude = 0.0;
                for (std::size_t j = 0; j < taps.size() && j <= n; ++j) magnitude += std::abs(taps[j] * x[ch][n - j]);
                const double off = std::abs(y[ch][n] - want) / ulpOf(magnitude);
                worst = std::max(worst, off);
                rounded += y[ch][n] != want;
                ASSERT_LE(off, kUlps) << "channel " << ch << " sample " << n << ": " << y[ch][n] << " vs " << want;
            }
        }
        RecordProperty("worst_ulps_" + std::to_string(c.taps), std::to_string(worst));
        if (c.taps >= static_cast<int>(kPartitionedMinTaps)) {
            EXPECT_GT(rounded, total / 4);
        }
    }
    });
}

// The crossover: one tap short of it the direct sum alone, from it on partitions; coefficients that
// are not finite keep the direct sum whatever the length.
TEST(FirPartitions, OnlyLongFiniteDesignsArePartitioned) {
    std::mt19937_64 random(5);
    const int at = static_cast<int>(kPartitionedMinTaps);
    EXPECT_EQ(Fir(std::vector<double>(1, 0.5)).partitions, nullptr);
    EXPECT_EQ(Fir(randomTaps(random, at - 1)).partitions, nullptr);
    EXPECT_NE(Fir(randomTaps(random, at)).partitions, nullptr);
    EXPECT_NE(Fir(randomTaps(random, at + 1)).partitions, nullptr);
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        std::vector<double> taps = randomTaps(random, 1001);
        taps[500] = bad;
        EXPECT_EQ(Fir(taps).partitions, nullptr);
    }
    // Coefficients so large that a transform could overflow for any input: partitioned, but every
    // frame goes to the direct sum, to its bits.
    std::vector<double> huge = randomTaps(random, 1001);
    for (double& v : huge) v *= 1e305;
    Fir partitioned(huge);
    ASSERT_NE(partitioned.partitions, nullptr);
    auto direct = directFir(huge);
    const SampleMatrix x = randomSignal(random, 1, 3000);
    for (double v : x[0]) {
        const double want = direct->filterSample(v);
        const double got = partitioned.filterSample(v);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof(double)), 0) << got << " vs " << want;
    }
}

// The grid of frames is counted from the stream's start, so a stream gives the same bits in one
// block, in uneven blocks, sample by sample, through the output-parameter form, through a
// multi-configuration bank and through each channel's own filter.
TEST(FirPartitions, AStreamGivesTheSameBitsWhateverItsBlocks) {
    std::mt19937_64 random(23);
    for (const int taps : {static_cast<int>(kPartitionedMinTaps), static_cast<int>(kPartitionedMinTaps) + 1, 1001, 4096}) {
        for (const std::size_t channels : {1u, 3u, 5u, 9u}) {
            SCOPED_TRACE("taps " + std::to_string(taps) + ", channels " + std::to_string(channels));
            const std::vector<double> h = randomTaps(random, taps);
            const std::size_t total = 2 * taps + 777;
            const SampleMatrix x = randomSignal(random, channels, total);
            FIRMultiChannelFilter whole(customConfig(h, static_cast<int>(channels)), 250.0);
            const SampleMatrix once = whole.filterSamples(x);
            FIRMultiChannelFilter uneven(customConfig(h, static_cast<int>(channels)), 250.0);
            expectBitsEqual(once, filterInBlocks(uneven, x, {250, 1, 37, 64, 500, 3}), "uneven blocks");
            if (taps <= 1001) {
                FIRMultiChannelFilter single(customConfig(h, static_cast<int>(channels)), 250.0);
                expectBitsEqual(once, filterInBlocks(single, x, {1}), "blocks of one sample");
            }
            FIRMultiChannelMultiFilter cascade({customConfig(h, static_cast<int>(channels))}, 250.0);
            SampleMatrix y(channels, std::vector<double>(total));
            ASSERT_TRUE(cascade.filterSamples(x, y));
            expectBitsEqual(once, y, "multi-configuration bank");
            SampleMatrix own(channels);
            for (std::size_t c = 0; c < channels; ++c) {
                Fir fir(h);
                for (double v : x[c]) own[c].push_back(fir.filterSample(v));
            }
            expectBitsEqual(once, own, "each channel's own filter");
        }
    }
}

// Resets and fresh designs start from rest: the same stream then gives the first run's bits.
TEST(FirPartitions, ResetsCopiesAndNewCoefficientsStartFromRest) {
    std::mt19937_64 random(29);
    const std::vector<double> h = randomTaps(random, 1001);
    const SampleMatrix x = randomSignal(random, 1, 3000);
    Fir fir(h);
    std::vector<double> first;
    for (double v : x[0]) first.push_back(fir.filterSample(v));
    const auto again = [&] {
        std::vector<double> y;
        for (double v : x[0]) y.push_back(fir.filterSample(v));
        return y;
    };
    // The delay line still holds every input.
    auto direct = directFir(h);
    for (double v : x[0]) direct->filterSample(v);
    EXPECT_EQ(fir.getTapInputPower(), direct->getTapInputPower());
    EXPECT_EQ(fir.writePosition, direct->writePosition);
    fir.bufferReset();
    expectBitsEqual({first}, {again()}, "after bufferReset");
    fir.initWithVector(h);
    expectBitsEqual({first}, {again()}, "after initWithVector");

    FIRMultiChannelFilter bank(customConfig(h, 1), 250.0);
    const SampleMatrix firstBank = bank.filterSamples(x);
    FIRMultiChannelFilter copy(bank);
    expectBitsEqual(firstBank, copy.filterSamples(x), "a copy");
    FIRMultiChannelFilter moved(std::move(copy));
    FIRMultiChannelFilter fresh(customConfig(h, 1), 250.0);
    fresh.filterSamples(x);
    expectBitsEqual(fresh.filterSamples(x), moved.filterSamples(x), "a move keeps the state");

    // Zeroed coefficients: the direct sum of zeros, so NaN still gives NaN and the rest 0.
    fir.coefficientsReset();
    EXPECT_EQ(fir.partitions, nullptr);
    EXPECT_EQ(fir.filterSample(1.0), 0.0);
    EXPECT_TRUE(std::isnan(fir.filterSample(std::numeric_limits<double>::quiet_NaN())));
}

// NaN, infinities and values so large a transform could overflow make their frames unclean: the
// outputs whose direct sum is NaN or infinite are the same, every other output stays within the
// bound, before the bad value (no output looks ahead) and after it has left the delay line.
TEST(FirPartitions, NonFiniteAndHugeInputsGiveWhatTheDirectSumGives) {
    onEveryPath([] {
    std::mt19937_64 random(31);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kMax = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        std::vector<double> values;  // placed from sample 1500 on, 300 samples apart
    };
    const std::vector<Case> cases = {
        {"NaN", {kNaN}},
        {"+inf", {kInf}},
        {"-inf then +inf", {-kInf, kInf}},
        {"1e300", {1e300, -1e300}},
        {"largest double", {kMax}},
        {"tiny", {1e-300, 4.9e-324}},
    };
    for (const int taps : {static_cast<int>(kPartitionedMinTaps), 1001}) {
        const std::vector<double> h = randomTaps(random, taps);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", taps " + std::to_string(taps));
            SampleMatrix x = randomSignal(random, 2, 5000);
            for (std::size_t k = 0; k < c.values.size(); ++k) x[1][1500 + 300 * k] = c.values[k];
            FIRMultiChannelFilter bank(customConfig(h, 2), 250.0);
            const SampleMatrix y = filterInBlocks(bank, x, {250, 17});
            for (std::size_t ch = 0; ch < 2; ++ch) {
                auto direct = directFir(h);
                for (std::size_t n = 0; n < x[ch].size(); ++n) {
                    const double want = direct->filterSample(x[ch][n]);
                    if (std::isnan(want)) {
                        ASSERT_TRUE(std::isnan(y[ch][n])) << "channel " << ch << " sample " << n;
                        continue;
                    }
                    if (std::isinf(want)) {
                        ASSERT_EQ(y[ch][n], want) << "channel " << ch << " sample " << n;
                        continue;
                    }
                    double magnitude = 0.0;
                    for (std::size_t j = 0; j < h.size() && j <= n; ++j) magnitude += std::abs(h[j] * x[ch][n - j]);
                    ASSERT_LE(std::abs(y[ch][n] - want), kUlps * ulpOf(magnitude))
                        << "channel " << ch << " sample " << n << ": " << y[ch][n] << " vs " << want;
                }
            }
        }
    }
    });
}

// A few inputs far above the signal (a spike, an electrode pop, a short burst) keep the fast
// convolution: the outputs after them stay within the bound of the exact sum while most of them
// are not the direct sum's bits (the frames a spike reaches are not summed directly). A burst too
// long to clip still gives outputs within the bound.
TEST(FirPartitions, SpikesKeepTheFastConvolutionWithinTheBound) {
    onEveryPath([] {
    std::mt19937_64 random(37);
    struct Case {
        const char* name;
        std::vector<double> values;  // placed one after the other from each spike's start
    };
    const std::vector<Case> cases = {
        {"50 times the signal", {2000.0}},
        {"negative", {-2000.0}},
        {"1e300", {1e300}},
        {"three samples", {900.0, -1500.0, 700.0}},
        {"a burst of 40", std::vector<double>(40, 3000.0)},
    };
    for (const int taps : {static_cast<int>(kPartitionedMinTaps), 1001, 4096}) {
        const std::vector<double> h = randomTaps(random, taps);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", taps " + std::to_string(taps));
            const std::size_t total = 3 * static_cast<std::size_t>(taps) + 3000;
            SampleMatrix x = randomSignal(random, 2, total);
            const std::size_t every = 1000;  // 4 s at 250 Hz
            for (std::size_t at = taps + 11; at + c.values.size() < total; at += every) {
                for (std::size_t k = 0; k < c.values.size(); ++k) x[1][at + k] = c.values[k];
            }
            FIRMultiChannelFilter bank(customConfig(h, 2), 250.0);
            const SampleMatrix y = filterInBlocks(bank, x, {250, 17});
            double worst = 0.0;
            double worstDirect = 0.0;
            for (std::size_t ch = 0; ch < 2; ++ch) {
                auto direct = directFir(h);
                std::size_t fast = 0;
                std::size_t counted = 0;
                for (std::size_t n = 0; n < total; ++n) {
                    const double want = direct->filterSample(x[ch][n]);
                    // Against the sum in long double: after a spike the direct sum's own
                    // rounding, at the spike's scale, is as large as the bound.
                    long double exact = 0.0L;
                    double magnitude = 0.0;
                    for (std::size_t j = 0; j < h.size() && j <= n; ++j) {
                        exact += static_cast<long double>(h[j]) * x[ch][n - j];
                        magnitude += std::abs(h[j] * x[ch][n - j]);
                    }
                    const double off = static_cast<double>(std::abs(y[ch][n] - exact));
                    ASSERT_LE(off, kUlps * ulpOf(magnitude))
                        << "channel " << ch << " sample " << n << ": " << y[ch][n] << " vs " << want;
                    worst = std::max(worst, off / ulpOf(magnitude));
                    worstDirect = std::max(worstDirect, static_cast<double>(std::abs(want - exact)) / ulpOf(magnitude));
                    if (n >= 2 * static_cast<std::size_t>(taps)) {
                        ++counted;
                        fast += y[ch][n] != want;
                    }
                }
                // Outputs a huge spike dominates round to the direct sum's bits.
                if (c.values.size() < 10 && c.values[0] < 1e100) {
                    EXPECT_GT(fast, counted / 4) << "channel " << ch;
                }
            }
            const std::string at = std::string(c.name) + "_" + std::to_string(taps);
            ::testing::Test::RecordProperty("worst_ulps_" + at, std::to_string(worst));
            ::testing::Test::RecordProperty("direct_sum_worst_ulps_" + at, std::to_string(worstDirect));
        }
    }
    });
}

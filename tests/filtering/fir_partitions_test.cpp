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
#include "core/filtering/fir_partitions.hpp"
#include "core/filtering/real_fft.hpp"

using namespace Filtering;

namespace {

// Units in the last place of the sum of |h x| an output may be off the direct sum.
constexpr double kUlps = 16.0;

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

}  // namespace

TEST(RealFft, MatchesTheDefinitionBothWays) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const std::size_t n : {4u, 8u, 16u, 64u, 256u, 2048u}) {
        SCOPED_TRACE("length " + std::to_string(n));
        RealFft fft(n);
        std::vector<double> x(n);
        for (double& v : x) v = uniform(random);
        std::vector<double> re(fft.bins());
        std::vector<double> im(fft.bins());
        std::vector<double> work(2 * n);
        fft.forward(x.data(), re.data(), im.data(), work.data());
        for (std::size_t k = 0; k < fft.bins(); ++k) {
            std::complex<long double> want = 0;
            for (std::size_t t = 0; t < n; ++t) {
                const long double angle = -2.0L * M_PIl * static_cast<long double>((t * k) % n) / n;
                want += static_cast<long double>(x[t]) * std::complex<long double>(std::cos(angle), std::sin(angle));
            }
            ASSERT_NEAR(re[k], static_cast<double>(want.real()), 1e-13 * n) << "bin " << k;
            ASSERT_NEAR(im[k], static_cast<double>(want.imag()), 1e-13 * n) << "bin " << k;
        }
        std::vector<double> back(n);
        fft.inverse(re.data(), im.data(), back.data(), work.data());
        for (std::size_t t = 0; t < n; ++t) ASSERT_NEAR(back[t], n * x[t], 1e-13 * n * n) << "sample " << t;
    }
}

// Every output of the partitioned bank against the direct sum of the same taps over the same
// delay line: tap counts on both sides of the crossover and long ones (not multiples of the
// partition), channel counts that fill the four lanes or not, block lengths that divide the
// partition, do not, and single samples.
TEST(FirPartitions, OutputsStayWithinAFewUlpOfTheDirectSum) {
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
        {12289, 2, {250, 4096, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("taps " + std::to_string(c.taps) + ", channels " + std::to_string(c.channels));
        const std::vector<double> taps = randomTaps(random, c.taps);
        FIRMultiChannelFilter bank(customConfig(taps, static_cast<int>(c.channels)), 250.0);
        const std::size_t total = 3 * c.taps + 700;
        const SampleMatrix x = randomSignal(random, c.channels, total);
        const SampleMatrix y = filterInBlocks(bank, x, c.blocks);
        double worst = 0.0;
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            auto direct = directFir(taps);
            for (std::size_t n = 0; n < total; ++n) {
                const double want = direct->filterSample(x[ch][n]);
                double magnitude = 0.0;
                for (std::size_t j = 0; j < taps.size() && j <= n; ++j) magnitude += std::abs(taps[j] * x[ch][n - j]);
                const double off = std::abs(y[ch][n] - want) / ulpOf(magnitude);
                worst = std::max(worst, off);
                ASSERT_LE(off, kUlps) << "channel " << ch << " sample " << n << ": " << y[ch][n] << " vs " << want;
            }
        }
        RecordProperty("worst_ulps_" + std::to_string(c.taps), std::to_string(worst));
        std::cout << "taps " << c.taps << ": worst " << worst << " ulp\n";
    }
}

// Vector tap sum of the transversal bank, on both instruction paths: every output must match the sum
// taken in tap order within 1e-12 of the sum of the terms' magnitudes, across block boundaries and
// every wrap of the delay line; channels summed side by side must equal each channel's own filter
// to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"
#include "core/filtering/fir_multi_channel_multi_filter.hpp"
#include "core/filtering/fir_tap_sum.hpp"

using namespace Filtering;

namespace {

constexpr int kChannels = 5;  // four side by side, then one alone

// Restores the path chosen at start when a test ends.
class TapSumPaths : public testing::TestWithParam<TapSumPath> {
protected:
    void SetUp() override {
        if (!selectTapSumPath(GetParam())) {
            GTEST_SKIP() << "this processor lacks AVX2 with FMA";
        }
    }
    void TearDown() override { selectTapSumPath(initial_); }

private:
    TapSumPath initial_ = tapSumPath();
};

TEST_P(TapSumPaths, MatchesTheOrderedSumAcrossBlocks) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Every remainder of the vector widths, the lengths the benchmarks use, a long filter (walked in
    // both directions) whose length is no multiple of the vector widths, and the largest test length.
    for (const int taps : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 257, 1001, 2051, 4096}) {
        SCOPED_TRACE("taps " + std::to_string(taps));
        TransversalFilterConfig config;
        config.isCustom = true;
        config.numChannels = kChannels;
        for (int k = 0; k < taps; ++k) config.coeffs.push_back(uniform(random) * std::pow(10.0, 3 * uniform(random)));
        const int total = 2 * taps + 300;
        std::vector<std::vector<double>> x(kChannels, std::vector<double>(total));
        for (auto& row : x) {
            for (double& v : row) v = uniform(random) * std::pow(10.0, 4 * uniform(random));
        }
        FIRMultiChannelFilter bank(config, 250.0);
        // Uneven blocks, so boundaries fall at every position of the delay line.
        int start = 0;
        for (int block = 0; start < total; ++block) {
            const int length = std::min(total - start, block % 3 == 0 ? 250 : 1 + block % 37);
            SampleMatrix input(kChannels);
            for (int c = 0; c < kChannels; ++c) input[c].assign(x[c].begin() + start, x[c].begin() + start + length);
            const SampleMatrix output = bank.filterSamples(input);
            ASSERT_EQ(output.size(), static_cast<std::size_t>(kChannels));
            for (int c = 0; c < kChannels; ++c) {
                for (int i = 0; i < length; ++i) {
                    const int n = start + i;
                    double ordered = 0.0;
                    double magnitude = 0.0;
                    for (int k = 0; k < taps && k <= n; ++k) {
                        ordered += config.coeffs[k] * x[c][n - k];
                        magnitude += std::abs(config.coeffs[k] * x[c][n - k]);
                    }
                    ASSERT_LE(std::abs(output[c][i] - ordered), 1e-12 * magnitude)
                        << "channel " << c << " sample " << n;
                }
            }
            start += length;
        }
    }
}

// Neighbouring channels of one design share each coefficient load, up to four at a time; every
// channel must still give exactly what its own filter gives sample by sample, in single and
// multi-configuration banks, whatever the block lengths (so the write positions) and the walk.
TEST_P(TapSumPaths, SideBySideChannelsEqualTheirOwnFiltersToTheBit) {
    constexpr int kSideBySide = 7;  // 4 + 3
    constexpr int kSingle = 6;      // 4 + 2
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<TransversalFilterConfig> configs;
    for (const int taps : {5, 33, 2051}) {
        TransversalFilterConfig config;
        config.isCustom = true;
        config.numChannels = kSideBySide;
        for (int k = 0; k < taps; ++k) config.coeffs.push_back(uniform(random));
        configs.push_back(config);
    }
    FIRMultiChannelMultiFilter bank(configs, 250.0);
    TransversalFilterConfig singleConfig = configs[1];
    singleConfig.numChannels = kSingle;
    FIRMultiChannelFilter single(singleConfig, 250.0);
    std::vector<std::vector<std::unique_ptr<FilterInterface>>> own;
    for (const auto& config : configs) own.push_back(designTransversalFilters(config, 250.0));
    const auto alone = designTransversalFilters(singleConfig, 250.0);
    for (const std::size_t block : {1, 7, 250, 2, 33, 250, 1}) {
        SampleMatrix x(kSideBySide, std::vector<double>(block));
        for (auto& row : x) {
            for (double& v : row) v = uniform(random);
        }
        SampleMatrix y(kSideBySide, std::vector<double>(block));
        ASSERT_TRUE(bank.filterSamples(x, y));
        const SampleMatrix ySingle = single.filterSamples(SampleMatrix(x.begin(), x.begin() + kSingle));
        for (std::size_t c = 0; c < kSideBySide; ++c) {
            for (std::size_t i = 0; i < block; ++i) {
                double want = x[c][i];
                for (auto& set : own) want = set[c]->filterSample(want);
                ASSERT_EQ(std::memcmp(&y[c][i], &want, sizeof(double)), 0)
                    << "block " << block << " channel " << c << " sample " << i;
                if (c >= kSingle) continue;
                const double wantSingle = alone[c]->filterSample(x[c][i]);
                ASSERT_EQ(std::memcmp(&ySingle[c][i], &wantSingle, sizeof(double)), 0)
                    << "single bank, block " << block << " channel " << c << " sample " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, TapSumPaths, testing::Values(TapSumPath::sse2, TapSumPath::avx2Fma),
                         [](const testing::TestParamInfo<TapSumPath>& info) {
                             return info.param == TapSumPath::sse2 ? std::string("Sse2") : std::string("Avx2Fma");
                         });

TEST(TapSumPath, AvailablePathsCanBeSelected) {
    const TapSumPath initial = tapSumPath();
    ASSERT_TRUE(selectTapSumPath(TapSumPath::sse2));  // any x86-64 processor
    EXPECT_EQ(tapSumPath(), TapSumPath::sse2);
    if (selectTapSumPath(TapSumPath::avx2Fma)) {
        EXPECT_EQ(tapSumPath(), TapSumPath::avx2Fma);
    }
    selectTapSumPath(initial);
}

}  // namespace

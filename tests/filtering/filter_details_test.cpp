// Filter details: units, property names and the measured magnitude and group-delay responses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/filtering/fir_multi_channel_filter.hpp"
#include "core/filtering/fir_multi_channel_multi_filter.hpp"
#include "core/filtering/iir_multi_channel_filter.hpp"
#include "core/filtering/iir_multi_channel_multi_filter.hpp"

using namespace Filtering;

namespace {

// Builds small transversal and recursive filter banks whose behaviour is known in closed form,
// then compares what they report about themselves with those answers. Responses are read through
// getFilterDetails, which adds units, property names and the configuration, or directly through
// calculateFreqResponses. Expected values rest on one frequency grid, sampling rate / 1024 per
// bin, and on a transform that scales a unit gain to 1/32. Tests build their own banks, so only
// the constants and helpers here are shared.
constexpr double kFs = 250.0;

// isCustom makes the bank take coeffs as given instead of designing taps from a window and
// transition frequencies.
TransversalFilterConfig customTaps(std::vector<double> taps) {
    TransversalFilterConfig c;
    c.isCustom = true;
    c.numChannels = 2;
    c.coeffs = std::move(taps);
    return c;
}

// k zeros followed by a single one, so the output is the input k samples late: k = 3 gives {0, 0,
// 0, 1}.
std::vector<double> delayTaps(std::size_t k) {
    std::vector<double> taps(k + 1, 0.0);
    taps[k] = 1.0;
    return taps;
}

// A std::map iterates in key order, so the pairs come out sorted and can be compared with a
// literal list written in that order.
std::vector<std::pair<std::string, std::string>> entries(const std::map<std::string, std::string>& m) {
    return {m.begin(), m.end()};
}

// Must stay sorted by key, because it is compared with the output of entries(). Both filter kinds
// are expected to report this same table.
const std::vector<std::pair<std::string, std::string>> kUnits{
    {"Bandwidth", "Hz"}, {"Frequency", "Hz"}, {"GroupDelay", "seconds"}, {"MagnitudeResponse", "gain/DB"},
    {"Ripple", "DB"}};

}  // namespace

// A single tap of 1 passes the input unchanged, so what remains in the magnitude is the
// transform's own factor: 1/32 = 1/sqrt(1024), about -30.1 dB at every bin. The 501 frequencies
// stop at 500 * 250 / 1024, about 122.07 Hz, just short of the 125 Hz Nyquist limit.
TEST(FilterDetails, UnitTapReportsTheTransformScalingOnTheBinGrid) {
    FIRMultiChannelFilter bank(customTaps({1.0}), kFs);
    const FilterResponses r = bank.getFilterDetails().responses;
    ASSERT_EQ(r.frequencies.size(), 501u);
    ASSERT_EQ(r.magnitudeResponse.size(), 501u);
    // One value fewer than the frequencies: a delay belongs to the step between two neighbouring
    // bins.
    ASSERT_EQ(r.groupDelay.size(), 500u);
    for (std::size_t j = 0; j < 501; ++j) {
        EXPECT_NEAR(r.magnitudeResponse[j], 20.0 * std::log10(1.0 / 32.0), 1e-9) << j;
        EXPECT_DOUBLE_EQ(r.frequencies[j], j * kFs / 1024.0) << j;
    }
    for (double d : r.groupDelay) {
        EXPECT_NEAR(d, 0.0, 1e-9);
    }
}

TEST(FilterDetails, PureDelaysReportTheirDelayAtEveryBin) {
    // A delay of k samples turns the phase by 2 pi k / 1024 per bin. For k = 100 that is about
    // 0.61 rad, well under pi, so the step is unambiguous, yet over the whole grid the phase
    // passes through many full turns that must not show up as jumps.
    for (std::size_t k : {1u, 3u, 17u, 100u}) {
        for (double fs : {250.0, 1000.0}) {
            FIRMultiChannelFilter bank(customTaps(delayTaps(k)), fs);
            const FilterResponses r = bank.calculateFreqResponses();
            ASSERT_EQ(r.groupDelay.size(), 500u);
            for (std::size_t j = 0; j < r.groupDelay.size(); ++j) {
                // The result is in seconds, so the rate matters: k = 100 gives 0.4 at 250 Hz and
                // 0.1 at 1000 Hz.
                ASSERT_NEAR(r.groupDelay[j], k / fs, 1e-9) << "k " << k << " bin " << j;
            }
        }
    }
}

TEST(FilterDetails, LinearPhaseDesignDelaysByHalfItsLengthInThePassBand) {
    TransversalFilterConfig c;
    c.windowType = FIRWindowType::HAMMING;
    // Symmetric taps delay by (41 - 1) / 2 = 20 samples, which is 0.08 s at 250 Hz.
    c.numTaps = 41;
    c.transFreq1 = 40.0;
    FIRMultiChannelFilter bank(c, kFs);
    const FilterResponses r = bank.calculateFreqResponses();
    // Tests bin j + 1 because groupDelay[j] reaches up to it. Stopping at 30 Hz keeps clear of the
    // transition around 40 Hz.
    for (std::size_t j = 0; r.frequencies[j + 1] < 30.0; ++j) {
        EXPECT_NEAR(r.groupDelay[j], 20.0 / kFs, 1e-9) << j;
        // The looser 0.1 dB leaves room for the window design's pass-band ripple around unit gain.
        EXPECT_NEAR(r.magnitudeResponse[j], 20.0 * std::log10(1.0 / 32.0), 0.1) << j;
    }

    RecursiveFilterConfig butter;  // fourth-order Butterworth low-pass at 50 Hz
    IIRMultiChannelFilter iir(butter, kFs);
    const FilterResponses ri = iir.calculateFreqResponses();
    // A recursive filter's delay varies with frequency, so it is only bounded: positive and under
    // 0.05 s, or 12.5 samples.
    for (std::size_t j = 0; ri.frequencies[j + 1] < 40.0; ++j) {
        EXPECT_GT(ri.groupDelay[j], 0.0) << j;
        EXPECT_LT(ri.groupDelay[j], 0.05) << j;
    }
}

TEST(FilterDetails, UnitsAndPropertiesNameTheConfiguration) {
    TransversalFilterConfig fir;
    // The names are matched letter for letter, including "Bartletts" and "BlackMan". The value 9
    // lies outside the listed windows and checks the fallback name.
    const std::vector<std::pair<FIRWindowType, std::string>> windows{
        {FIRWindowType::RECTANGULAR, "Rectangular"}, {FIRWindowType::BARTLETT, "Bartletts"},
        {FIRWindowType::HANNING, "Hanning"},         {FIRWindowType::HAMMING, "Hamming"},
        {FIRWindowType::BLACKMAN, "BlackMan"},       {FIRWindowType::KAISER, "Kaiser"},
        {static_cast<FIRWindowType>(9), "Unknown"}};
    const std::vector<std::pair<FilterType, std::string>> types{{FilterType::lowpass, "LowPass"},
                                                                {FilterType::highpass, "HighPass"},
                                                                {FilterType::bandpass, "BandPass"},
                                                                {FilterType::bandstop, "BandStop"},
                                                                {static_cast<FilterType>(-1), "Unknown"}};
    // Keeps anything the banks print out of the test log; the captured text is dropped unchecked.
    testing::internal::CaptureStdout();
    for (const auto& [window, windowName] : windows) {
        for (const auto& [type, typeName] : types) {
            fir.windowType = window;
            fir.type = type;
            const FilterDetails d = FIRMultiChannelFilter(fir, kFs).getFilterDetails();
            EXPECT_EQ(entries(d.units), kUnits);
            EXPECT_EQ(entries(d.properties),
                      (std::vector<std::pair<std::string, std::string>>{{"FilterType", typeName},
                                                                         {"WindowType", windowName}}));
            EXPECT_EQ(d.transversalConfig.windowType, window);
            EXPECT_EQ(d.transversalConfig.type, type);
        }
    }
    testing::internal::GetCapturedStdout();

    // rbj shares the name "Unknown" with the out-of-range value 7, so recursiveConfig.family is
    // what tells the two apart.
    const std::vector<std::pair<IIRFamilyType, std::string>> families{
        {IIRFamilyType::rbj, "Unknown"},
        {IIRFamilyType::butterworth, "Butterworth"},
        {IIRFamilyType::chebyshev1, "ChebyshevI"},
        {IIRFamilyType::chebyshev2, "ChebyshevII"},
        {static_cast<IIRFamilyType>(7), "Unknown"}};
    for (const auto& [family, name] : families) {
        RecursiveFilterConfig iir;
        iir.family = family;
        iir.type = FilterType::highpass;
        iir.cutOff = 5.0;
        const std::vector<FilterDetails> all = IIRMultiChannelMultiFilter({iir}, kFs).getFilterDetails();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(entries(all[0].units), kUnits);
        EXPECT_EQ(entries(all[0].properties),
                  (std::vector<std::pair<std::string, std::string>>{{"ApproximationType", name},
                                                                     {"FilterType", "HighPass"}}));
        EXPECT_EQ(all[0].recursiveConfig.family, family);
        // The other kind's configuration stays default.
        EXPECT_FALSE(all[0].transversalConfig.isCustom);
        EXPECT_EQ(all[0].transversalConfig.numTaps, 64);
    }
}

TEST(FilterDetails, MultiBankDescribesEachConfigurationAlone) {
    RecursiveFilterConfig low;
    RecursiveFilterConfig high;
    high.type = FilterType::highpass;
    high.cutOff = 2.0;
    RecursiveFilterConfig cheby;
    cheby.family = IIRFamilyType::chebyshev1;
    cheby.cutOff = 30.0;
    const std::vector<RecursiveFilterConfig> configs{low, high, cheby};
    const std::vector<FilterDetails> details = IIRMultiChannelMultiFilter(configs, kFs).getFilterDetails();
    ASSERT_EQ(details.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const FilterResponses alone = IIRMultiChannelFilter(configs[k], kFs).calculateFreqResponses();
        // Compared exactly, without a tolerance: measuring inside a multi bank must give the same
        // numbers as a bank holding that configuration alone, in the order the configurations were
        // passed.
        EXPECT_EQ(details[k].responses.magnitudeResponse, alone.magnitudeResponse) << k;
        EXPECT_EQ(details[k].responses.groupDelay, alone.groupDelay) << k;
        EXPECT_EQ(details[k].recursiveConfig.cutOff, configs[k].cutOff) << k;
    }

    const std::vector<TransversalFilterConfig> firConfigs{customTaps({1.0}), customTaps(delayTaps(4))};
    FIRMultiChannelMultiFilter fir(firConfigs, kFs);
    const auto firDetails = fir.getFilterDetails();
    ASSERT_EQ(firDetails.size(), 2u);
    // Any bin would do, since a pure delay is flat over frequency: 4 / 250 = 0.016 s.
    EXPECT_NEAR(firDetails[1].responses.groupDelay[7], 4 / kFs, 1e-9);
    EXPECT_EQ(firDetails[1].transversalConfig.coeffs, delayTaps(4));
    EXPECT_TRUE(fir.calculateFreqResponses(2).frequencies.empty());  // out of range: nothing to measure
}

TEST(FilterDetails, DescribingDoesNotDisturbFiltering) {
    RecursiveFilterConfig low;
    IIRMultiChannelMultiFilter described({low}, kFs);
    IIRMultiChannelMultiFilter plain({low}, kFs);
    SampleMatrix x{{1, 0.5, -0.25, 2}};
    // Runs both banks first so that they hold history. A description that cleared or advanced that
    // state would then change the second block's output.
    EXPECT_EQ(described.filterSamples(x), plain.filterSamples(x));
    described.getFilterDetails();
    EXPECT_EQ(described.filterSamples(x), plain.filterSamples(x));
}

// Three ways to end up with nothing to measure: no channels, a refused design and an unknown
// family. The responses come back empty, while the units are still filled in.
TEST(FilterDetails, NoChannelZeroFilterGivesEmptyResponses) {
    TransversalFilterConfig noChannels = customTaps({1.0});
    noChannels.numChannels = 0;
    RecursiveFilterConfig refused;
    refused.type = FilterType::bandpass;  // bandwidth -1 is refused
    RecursiveFilterConfig unknownFamily;
    unknownFamily.family = static_cast<IIRFamilyType>(7);

    testing::internal::CaptureStderr();
    const FilterDetails a = FIRMultiChannelFilter(noChannels, kFs).getFilterDetails();
    const FilterDetails b = IIRMultiChannelFilter(refused, kFs).getFilterDetails();
    const FilterDetails c = IIRMultiChannelFilter(unknownFamily, kFs).getFilterDetails();
    testing::internal::GetCapturedStderr();
    for (const FilterDetails* d : {&a, &b, &c}) {
        EXPECT_TRUE(d->responses.magnitudeResponse.empty());
        EXPECT_TRUE(d->responses.groupDelay.empty());
        EXPECT_TRUE(d->responses.frequencies.empty());
        EXPECT_EQ(entries(d->units), kUnits);
    }
}

// Unlike a missing filter, one with no taps is still measured over the full grid. Its gain is
// zero, and 20 * log10(0) is minus infinity.
TEST(FilterDetails, ZeroTapFilterMeasuresMinusInfinity) {
    FIRMultiChannelFilter bank(customTaps({}), kFs);
    const FilterResponses r = bank.calculateFreqResponses();
    ASSERT_EQ(r.magnitudeResponse.size(), 501u);
    EXPECT_TRUE(std::isinf(r.magnitudeResponse[0]) && r.magnitudeResponse[0] < 0);
}

// Multi-channel banks, recursive and transversal: block splitting, cascades, copies and moves, and
// the refusals of bad input (which must never read or write out of bounds).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/filtering/filter_factory.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"
#include "core/filtering/fir_multi_channel_multi_filter.hpp"
#include "core/filtering/iir_multi_channel_filter.hpp"
#include "core/filtering/iir_multi_channel_multi_filter.hpp"

using namespace Filtering;

namespace {

// These texts are compared with the whole captured stderr, so the trailing newline counts and any
// additional output fails the test.
const std::string kFailed = "[filterSamples] There is a problem on filters, cannot perform filtering\n";
const std::string kInvalid = "[filterSamples] Invalid input encountered\n";
const std::string kCount = "[filterSamples] Number of channels in input data is not equal to number of filters\n";
const std::string kCountFloat =
    "[filterSamples] Number of channels in input data is not equal to number of channel filters\n";

// The cut-off and transition frequencies used in these tests all lie below half this rate, 125.
constexpr double kFs = 250.0;

// The channel index enters both the sine and the cosine, so swapped or mixed channels show up as
// wrong values. Sample numbering starts at 0 on each call, which makes a shorter signal a prefix
// of a longer one with the same channels.
SampleMatrix signal(std::size_t channels, std::size_t samples) {
    SampleMatrix x(channels, std::vector<double>(samples));
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < samples; ++i) {
            x[c][i] = std::sin(0.05 * (c + 1) * i) + 0.3 * std::cos(1.7 * i + c) + (i % 7 == 0 ? 1.0 : 0.0);
        }
    }
    return x;
}

// Rows are narrowed one by one, so ragged and empty matrices keep their shape and can be used for
// the refusal cases too.
FloatSampleMatrix toFloat(const SampleMatrix& x) {
    FloatSampleMatrix f;
    for (const auto& row : x) {
        f.emplace_back(row.begin(), row.end());
    }
    return f;
}

// Cuts samples from the half-open range [from, to) out of each row. Nothing is checked here, so to
// must not exceed the length of any row.
template <typename T>
std::vector<std::vector<T>> columns(const std::vector<std::vector<T>>& x, std::size_t from, std::size_t to) {
    std::vector<std::vector<T>> part;
    for (const auto& row : x) {
        part.emplace_back(row.begin() + from, row.begin() + to);
    }
    return part;
}

// Appends row c of b to row c of a. The loop runs over the rows of a, so b must have at least as
// many.
template <typename T>
std::vector<std::vector<T>> joined(const std::vector<std::vector<T>>& a, const std::vector<std::vector<T>>& b) {
    auto out = a;
    for (std::size_t c = 0; c < out.size(); ++c) {
        out[c].insert(out[c].end(), b[c].begin(), b[c].end());
    }
    return out;
}

// With 31 taps an output sample depends on the current input and the 30 before it, so a bank that
// loses its history between blocks gives different results at the block border.
TransversalFilterConfig firConfig(FilterType type, double f1, int channels = 2) {
    TransversalFilterConfig c;
    c.numChannels = channels;
    c.windowType = FIRWindowType::HAMMING;
    c.type = type;
    c.numTaps = 31;
    c.transFreq1 = f1;
    return c;
}

// The bandwidth is left at its default, which the band designs refuse. Callers asking for bandpass
// or bandstop must set it themselves unless they want a refused design.
RecursiveFilterConfig iirConfig(FilterType type, double cutOff, int channels = 2) {
    RecursiveFilterConfig c;
    c.numChannels = channels;
    c.family = IIRFamilyType::butterworth;
    c.type = type;
    c.order = 4;
    c.cutOff = cutOff;
    return c;
}

// Every bank kind behind the two interfaces, built from a low-pass (and for the multi banks a
// following high-pass) configuration.
struct BankKind {
    const char* name;
    // Each call builds a new bank with no filter history, so two calls give independent banks with
    // the same design.
    std::function<std::unique_ptr<MultiChannelFilterInterface>()> single;
    std::function<std::unique_ptr<MultiChannelMultiFilterInterface>()> multi;
};

// The order matters: the cascade test takes index 0 as transversal and index 1 as recursive. The
// lambdas hold their own copy of the factory because they are called after this function has
// returned.
std::vector<BankKind> bankKinds() {
    FilterFactory factory;
    return {
        {"transversal",
         [factory] {
             std::unique_ptr<MultiChannelFilterInterface> b;
             factory.createFIRMultiChannelFilter(b, firConfig(FilterType::lowpass, 40.0), kFs);
             return b;
         },
         [factory] {
             std::unique_ptr<MultiChannelMultiFilterInterface> b;
             factory.createFIRMultiChannelMultiFilter(
                 b, {firConfig(FilterType::lowpass, 40.0), firConfig(FilterType::highpass, 5.0)}, kFs);
             return b;
         }},
        {"recursive",
         [factory] {
             std::unique_ptr<MultiChannelFilterInterface> b;
             factory.createIIRMultiChannelFilter(b, iirConfig(FilterType::lowpass, 40.0), kFs);
             return b;
         },
         [factory] {
             std::unique_ptr<MultiChannelMultiFilterInterface> b;
             factory.createIIRMultiChannelMultiFilter(
                 b, {iirConfig(FilterType::lowpass, 40.0), iirConfig(FilterType::highpass, 5.0)}, kFs);
             return b;
         }},
    };
}

// Runs the output-parameter form and hands back what it wrote. The output is sized from the first
// row, so x needs at least one row and should be rectangular. The returned flag is dropped; a
// refused call that leaves the output alone shows up as zeros.
template <typename Bank, typename T>
std::vector<std::vector<T>> intoForm(Bank& bank, const std::vector<std::vector<T>>& x) {
    std::vector<std::vector<T>> y(x.size(), std::vector<T>(x.front().size(), T(0)));
    bank.filterSamples(x, y);
    return y;
}

// Filters the same signal in one call and in two calls of 50 samples, then requires exactly equal
// results. This holds only if the filter history is carried over the border at sample 50. Rows of
// x need at least 100 samples, and should have no more, as later ones would be missing from the
// split result.
template <typename Bank, typename T>
void expectSplitInvariant(const std::function<std::unique_ptr<Bank>()>& make, const std::vector<std::vector<T>>& x,
                          const std::string& what) {
    auto whole = make();
    auto halves = make();
    const auto expected = whole->filterSamples(x);
    // The first half is stored in its own variable because the order in which function arguments
    // are evaluated is unspecified; nesting both calls inside joined could filter the second half
    // first.
    const auto firstHalf = halves->filterSamples(columns(x, 0, 50));
    const auto split = joined(firstHalf, halves->filterSamples(columns(x, 50, 100)));
    EXPECT_EQ(split, expected) << what << " returning";

    // New banks are needed here, since the first pair has already advanced by 100 samples and
    // would continue from there.
    auto whole2 = make();
    auto halves2 = make();
    const auto expected2 = intoForm(*whole2, x);
    const auto firstHalf2 = intoForm(*halves2, columns(x, 0, 50));
    const auto split2 = joined(firstHalf2, intoForm(*halves2, columns(x, 50, 100)));
    EXPECT_EQ(split2, expected2) << what << " output parameter";
    EXPECT_EQ(expected2, expected) << what << " both forms";
}

}  // namespace

TEST(FilterBank, OneCallEqualsTwoCallsOverTheHalves) {
    // The length must match the fixed split at 50 and 100 in expectSplitInvariant.
    const SampleMatrix x = signal(2, 100);
    for (const auto& kind : bankKinds()) {
        expectSplitInvariant(kind.single, x, std::string(kind.name) + " single double");
        expectSplitInvariant(kind.single, toFloat(x), std::string(kind.name) + " single float");
        expectSplitInvariant(kind.multi, x, std::string(kind.name) + " multi double");
        expectSplitInvariant(kind.multi, toFloat(x), std::string(kind.name) + " multi float");
    }
}

// A multi bank must feed the output of configuration 0 into configuration 1, and so on. The
// comparison is exact, so the low-pass has to run before the high-pass in the chained banks as
// well; swapping them could change the rounding even where the mathematical result is the same.
TEST(FilterBank, MultiConfigurationBankIsTheCascadeOfItsConfigurations) {
    const SampleMatrix x = signal(2, 300);
    FilterFactory factory;
    std::unique_ptr<MultiChannelFilterInterface> firLow, firHigh, iirLow, iirHigh;
    factory.createFIRMultiChannelFilter(firLow, firConfig(FilterType::lowpass, 40.0), kFs);
    factory.createFIRMultiChannelFilter(firHigh, firConfig(FilterType::highpass, 5.0), kFs);
    factory.createIIRMultiChannelFilter(iirLow, iirConfig(FilterType::lowpass, 40.0), kFs);
    factory.createIIRMultiChannelFilter(iirHigh, iirConfig(FilterType::highpass, 5.0), kFs);
    const auto kinds = bankKinds();
    EXPECT_EQ(kinds[0].multi()->filterSamples(x), firHigh->filterSamples(firLow->filterSamples(x)));
    EXPECT_EQ(kinds[1].multi()->filterSamples(x), iirHigh->filterSamples(iirLow->filterSamples(x)));

    // Float forms round after every configuration, exactly like chaining float single banks.
    const FloatSampleMatrix xf = toFloat(x);
    // The recursive single banks are built again because the double comparison above left 300
    // samples of history in them, while multi() supplies a new bank.
    factory.createIIRMultiChannelFilter(iirLow, iirConfig(FilterType::lowpass, 40.0), kFs);
    factory.createIIRMultiChannelFilter(iirHigh, iirConfig(FilterType::highpass, 5.0), kFs);
    EXPECT_EQ(kinds[1].multi()->filterSamples(xf), iirHigh->filterSamples(iirLow->filterSamples(xf)));
}

// The block of 12 samples is shorter than the 31 taps of the transversal filters. It must still
// count as filtered, with the missing history not treated as an error.
TEST(FilterBank, OutputFormReportsAFilteredBlock) {
    const SampleMatrix x = signal(2, 12);
    for (const auto& kind : bankKinds()) {
        SampleMatrix out(2, std::vector<double>(12));
        FloatSampleMatrix fout(2, std::vector<float>(12));
        EXPECT_TRUE(kind.single()->filterSamples(x, out)) << kind.name;
        EXPECT_TRUE(kind.multi()->filterSamples(x, out)) << kind.name;
        EXPECT_TRUE(kind.single()->filterSamples(toFloat(x), fout)) << kind.name;
        EXPECT_TRUE(kind.multi()->filterSamples(toFloat(x), fout)) << kind.name;
    }
}

// Cascades of neighbouring channels run side by side in lane vectors (eight, four and two at a
// time, in chunks, short blocks sample by sample); the result must be that of each channel's own
// filters, sample by sample, to the bit, across block lengths on both sides of the chunk size and
// of the short-block length.
TEST(FilterBank, SideBySideChannelsEqualTheirOwnFiltersToTheBit) {
    constexpr int kChannels = 15;  // 8 + 4 + 2 + 1
    auto configs = [] {
        RecursiveFilterConfig band = iirConfig(FilterType::bandpass, 20.0, kChannels);
        band.order = 8;
        // A bandpass needs an explicit bandwidth, as the default one is refused and the bank would
        // then have no usable cascade to compare.
        band.bandwidth = 10.0;
        RecursiveFilterConfig rbj = iirConfig(FilterType::lowpass, 60.0, kChannels);
        rbj.family = IIRFamilyType::rbj;
        RecursiveFilterConfig cheby = iirConfig(FilterType::highpass, 3.0, kChannels);
        cheby.family = IIRFamilyType::chebyshev1;
        cheby.order = 3;
        return std::vector<RecursiveFilterConfig>{band, rbj, cheby};
    }();
    IIRMultiChannelMultiFilter bank(configs, kFs);
    // own[k][c] is the filter of configuration k for channel c. These filters are designed
    // separately from the bank, so the two sides share no state.
    std::vector<std::vector<std::unique_ptr<FilterInterface>>> own(configs.size());
    for (std::size_t k = 0; k < configs.size(); ++k) {
        own[k] = designRecursiveFilters(configs[k], kFs);
    }
    // Neither the bank nor the reference filters are reset between blocks. State left wrong by one
    // block therefore surfaces in the next, for example when 65 follows 64 or single steps follow
    // 250. The signal restarts at sample 0 each time, which is harmless because both sides get the
    // same input.
    for (std::size_t block : {1, 63, 64, 65, 250, 7, 4, 5, 2}) {
        const SampleMatrix x = signal(kChannels, block);
        SampleMatrix y(kChannels, std::vector<double>(block));
        ASSERT_TRUE(bank.filterSamples(x, y));
        for (std::size_t c = 0; c < kChannels; ++c) {
            for (std::size_t i = 0; i < block; ++i) {
                double want = x[c][i];
                // The value passes through the configurations in order, each taking the previous
                // one's result, without rounding to float in between.
                for (auto& set : own) want = set[c]->filterSample(want);
                // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
                ASSERT_EQ(std::memcmp(&y[c][i], &want, sizeof(double)), 0) << "block " << block << " channel " << c
                                                                            << " sample " << i;
            }
        }
    }
}

// Channels run side by side keep one state each: the float forms, which filter channel by
// channel, go on from where a double block left off and the reverse, block after block.
TEST(FilterBank, DoubleAndFloatFormsContinueOneStreamPerChannel) {
    constexpr int kChannels = 11;  // 8 + 2 + 1
    IIRMultiChannelFilter bank(iirConfig(FilterType::lowpass, 30.0, kChannels), kFs);
    const auto own = designRecursiveFilters(iirConfig(FilterType::lowpass, 30.0, kChannels), kFs);
    for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t block : {1, 9, 70}) {
            const SampleMatrix x = signal(kChannels, block);
            SampleMatrix y(kChannels, std::vector<double>(block));
            ASSERT_TRUE(bank.filterSamples(x, y));
            // The float block is one sample longer than the double one, giving lengths 2, 10 and
            // 71 beside 1, 9 and 70. One round thus moves each channel on by 80 + 83 = 163
            // samples.
            const FloatSampleMatrix xf = toFloat(signal(kChannels, block + 1));
            const FloatSampleMatrix yf = bank.filterSamples(xf);
            ASSERT_EQ(yf.size(), static_cast<std::size_t>(kChannels));
            // The reference filters must see the double block first and the float block second, as
            // the bank did, or their state would no longer match.
            for (std::size_t c = 0; c < kChannels; ++c) {
                for (std::size_t i = 0; i < block; ++i) {
                    const double want = own[c]->filterSample(x[c][i]);
                    ASSERT_EQ(std::memcmp(&y[c][i], &want, sizeof(double)), 0)
                        << "round " << round << " block " << block << " channel " << c << " sample " << i;
                }
                for (std::size_t i = 0; i < block + 1; ++i) {
                    // The float form is expected to widen the sample, filter in double and round
                    // only the result. The rounded value does not enter the filter state, so the
                    // next double block still matches to the bit.
                    const float want = static_cast<float>(own[c]->filterSample(static_cast<double>(xf[c][i])));
                    ASSERT_EQ(yf[c][i], want)
                        << "round " << round << " float block " << block << " channel " << c << " sample " << i;
                }
            }
        }
    }
}

// A stream of single samples (an inlet handing over one sample at a time) takes a path of its
// own for a few channels: each channel must go on exactly as its own filters would, through
// every configuration, when single samples and longer blocks alternate.
TEST(FilterBank, SingleSampleBlocksContinueEachChannelsStreamToTheBit) {
    for (const int channels : {1, 2, 3, 5, 9}) {
        RecursiveFilterConfig band = iirConfig(FilterType::bandpass, 20.0, channels);
        band.order = 8;
        band.bandwidth = 10.0;
        const std::vector<RecursiveFilterConfig> configs{band, iirConfig(FilterType::highpass, 2.0, channels)};
        IIRMultiChannelMultiFilter bank(configs, kFs);
        std::vector<std::vector<std::unique_ptr<FilterInterface>>> own(configs.size());
        for (std::size_t k = 0; k < configs.size(); ++k) {
            own[k] = designRecursiveFilters(configs[k], kFs);
        }
        const auto nc = static_cast<std::size_t>(channels);
        // Runs of single samples are broken by blocks of 6, 9 and 20, so the state is handed over
        // in both directions between the two kinds of call.
        const std::vector<std::size_t> blocks{1, 1, 1, 6, 1, 9, 1, 1, 20};
        // One signal of 41 samples covers all blocks. The typed zero makes the sum run in
        // std::size_t instead of int.
        const SampleMatrix x = signal(nc, std::accumulate(blocks.begin(), blocks.end(), std::size_t{0}));
        std::size_t at = 0;
        for (const std::size_t block : blocks) {
            // Each block is the next slice of that signal: after lengths 1, 1, 1 and 6 the next
            // one starts at sample 9.
            const SampleMatrix in = columns(x, at, at + block);
            SampleMatrix out(nc, std::vector<double>(block));
            ASSERT_TRUE(bank.filterSamples(in, out));
            for (std::size_t c = 0; c < nc; ++c) {
                for (std::size_t i = 0; i < block; ++i) {
                    double want = in[c][i];
                    for (auto& set : own) want = set[c]->filterSample(want);
                    ASSERT_EQ(std::memcmp(&out[c][i], &want, sizeof(double)), 0)
                        << channels << " channels, sample " << at + i << ", channel " << c;
                }
            }
            at += block;
        }
    }
}

TEST(FilterBank, RefusesMalformedInputWithTheExactTextAndLeavesOutputAlone) {
    struct Case {
        const char* name;
        SampleMatrix input;
        SampleMatrix output;  // for the output-parameter form
        std::string text;
    };
    // The value 9 fills the output beforehand, so a refused call that writes anything before
    // returning is noticed.
    const SampleMatrix sentinel(2, std::vector<double>(4, 9.0));
    const std::vector<Case> cases{
        {"no rows", {}, sentinel, kInvalid},
        {"first row empty", {{}, {1.0}}, sentinel, kInvalid},
        {"ragged, second row short", {{1, 2, 3, 4}, {1, 2}}, sentinel, kInvalid},
        {"ragged, second row long", {{1, 2}, {1, 2, 3, 4, 5, 6}}, sentinel, kInvalid},
        {"three channels for two filters", {{1}, {2}, {3}}, sentinel, kCount},
        {"output has too few rows", {{1, 2}, {3, 4}}, {{9, 9}}, kInvalid},
        {"output row too short", {{1, 2, 3}, {3, 4, 5}}, {{9, 9, 9}, {9, 9}}, kInvalid},
    };
    for (const auto& kind : bankKinds()) {
        for (const auto& c : cases) {
            const std::string what = std::string(kind.name) + ": " + c.name;
            // One bank of each sort serves all the calls of a case; this works because a refusal
            // leaves it ready to check the next input.
            auto single = kind.single();
            auto multi = kind.multi();
            SampleMatrix out = c.output;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(single->filterSamples(c.input, out)) << what;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << what;
            EXPECT_EQ(out, c.output) << what;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(multi->filterSamples(c.input, out)) << what;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << what;
            EXPECT_EQ(out, c.output) << what;

            // True only for the two cases whose input is sound and whose output is at fault: two
            // rows of equal, non-zero length. Three rows fail the first test, and ragged rows fail
            // the second.
            const bool outputCase = c.input.size() == 2 && c.input[0].size() == c.input[1].size() &&
                                    !c.input[0].empty();
            if (outputCase) {
                continue;  // the returning forms have no output to mis-size
            }
            testing::internal::CaptureStderr();
            EXPECT_TRUE(single->filterSamples(c.input).empty()) << what;
            EXPECT_TRUE(multi->filterSamples(c.input).empty()) << what;
            // Two refused calls were captured together, so the text must appear twice with nothing
            // between.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text + c.text) << what;

            // Float forms: the single bank's output-parameter form names the channel filters.
            const FloatSampleMatrix fin = toFloat(c.input);
            FloatSampleMatrix fout = toFloat(c.output);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(single->filterSamples(fin, fout)) << what;
            // Only this form words the channel count differently. The three float calls below,
            // from the returning forms and the multi bank, use the common text.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text == kCount ? kCountFloat : c.text) << what;
            testing::internal::CaptureStderr();
            EXPECT_TRUE(single->filterSamples(fin).empty()) << what;
            EXPECT_FALSE(multi->filterSamples(fin, fout)) << what;
            EXPECT_TRUE(multi->filterSamples(fin).empty()) << what;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text + c.text + c.text) << what;
            EXPECT_EQ(fout, toFloat(c.output)) << what;
        }
    }
}

// The output-parameter forms take an output of at least the input's rows and samples: a larger
// one gets the input's channels filtered, in every configuration of a cascade, and nothing else
// touched (the later configurations must not read the output's extra rows as channels).
TEST(FilterBank, LargerOutputsGetOnlyTheInputsChannelsFiltered) {
    constexpr double kUntouched = 7.0;
    const SampleMatrix x = signal(2, 20);
    const SampleMatrix larger(3, std::vector<double>(25, kUntouched));
    // Checks each output position: inside the shape of want it must hold the filtered value,
    // elsewhere the fill value. With want of 2 by 20 and an output of 3 by 25, 40 samples are
    // filtered and 35 stay at 7.
    auto expectFilteredInto = [&](const auto& want, auto out, const std::string& what) {
        for (std::size_t c = 0; c < out.size(); ++c) {
            for (std::size_t i = 0; i < out[c].size(); ++i) {
                const bool filtered = c < want.size() && i < want[c].size();
                EXPECT_EQ(out[c][i], filtered ? want[c][i] : kUntouched) << what << " row " << c << " sample " << i;
            }
        }
    };
    for (const auto& kind : bankKinds()) {
        const std::string name = kind.name;
        for (const bool multi : {false, true}) {
            const std::string what = name + (multi ? " multi" : " single");
            // The output is taken by value, so larger keeps its fill for the next pass. The bank
            // is built inside the call, which gives it the same empty history as the one in want.
            auto fill = [&](const auto& input, auto out) {
                const bool ok = multi ? kind.multi()->filterSamples(input, out) : kind.single()->filterSamples(input, out);
                EXPECT_TRUE(ok) << what;
                return out;
            };
            auto want = [&](const auto& input) {
                return multi ? kind.multi()->filterSamples(input) : kind.single()->filterSamples(input);
            };
            expectFilteredInto(want(x), fill(x, larger), what + " double");
            expectFilteredInto(want(toFloat(x)), fill(toFloat(x), toFloat(larger)), what + " float");
        }
    }
}

// Both rows must be checked before either is filtered. If the first row {1, 2, 3} were run before
// the short second row was noticed, channel 0 would start the real signal with leftover history
// and differ from the unused bank.
TEST(FilterBank, RefusedInputDoesNotAdvanceTheFilters) {
    for (const auto& kind : bankKinds()) {
        auto bank = kind.single();
        auto fresh = kind.single();
        // The refusal text is captured only to keep it out of the test output; its wording is
        // checked elsewhere.
        testing::internal::CaptureStderr();
        bank->filterSamples(SampleMatrix{{1, 2, 3}, {4}});
        testing::internal::GetCapturedStderr();
        const SampleMatrix x = signal(2, 20);
        EXPECT_EQ(bank->filterSamples(x), fresh->filterSamples(x)) << kind.name;
    }
}

TEST(FilterBank, MultiBankWithoutSoundFiltersRefusesEveryCall) {
    const SampleMatrix x = signal(2, 10);
    RecursiveFilterConfig badBand = iirConfig(FilterType::bandpass, 40.0);  // bandwidth -1: refused
    testing::internal::CaptureStderr();
    // The first configuration is sound, so this shows that one refused configuration disables the
    // whole cascade. The bandwidth text is expected twice, matching the two channels of the
    // refused one.
    IIRMultiChannelMultiFilter failed({iirConfig(FilterType::lowpass, 40.0), badBand}, kFs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[createButterworthFilter] Negative bandwidth encountered\n"
              "[createButterworthFilter] Negative bandwidth encountered\n"
              "[IIRMultiChannelMultiFilter Constructor] Filter configuration is failed\n");
    IIRMultiChannelMultiFilter emptyIir({}, kFs);
    FIRMultiChannelMultiFilter emptyFir({}, kFs);
    // The pointers only refer to the local banks, letting one loop check a failed design and two
    // banks without any configuration through the common interface.
    for (MultiChannelMultiFilterInterface* bank :
         std::vector<MultiChannelMultiFilterInterface*>{&failed, &emptyIir, &emptyFir}) {
        SampleMatrix out(2, std::vector<double>(10, 9.0));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(bank->filterSamples(x, out));
        EXPECT_TRUE(bank->filterSamples(x).empty());
        EXPECT_FALSE(bank->filterSamples(SampleMatrix{}, out));  // the filter problem is reported first
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kFailed + kFailed + kFailed);
        EXPECT_EQ(out, SampleMatrix(2, std::vector<double>(10, 9.0)));
    }
    EXPECT_TRUE(emptyFir.getFilterDetails().empty());

    // A copy re-checks its fresh filters and reports again.
    testing::internal::CaptureStderr();
    IIRMultiChannelMultiFilter copy(failed);
    const std::string copied = testing::internal::GetCapturedStderr();
    EXPECT_NE(copied.find("[IIRMultiChannelMultiFilter Constructor] Filter configuration is failed\n"),
              std::string::npos);
}

// The input has two channels, matching the first configuration of both banks, while the second has
// one or three. The mismatch must be found before filtering starts, since otherwise the first
// configuration could already have written to the output. It is reported as invalid input, not as
// a wrong channel count.
TEST(FilterBank, ConfigurationSetsOfDifferentSizesAreInvalidInput) {
    const SampleMatrix x = signal(2, 10);
    FIRMultiChannelMultiFilter fir({firConfig(FilterType::lowpass, 40.0, 2), firConfig(FilterType::highpass, 5.0, 1)},
                                   kFs);
    IIRMultiChannelMultiFilter iir({iirConfig(FilterType::lowpass, 40.0, 2), iirConfig(FilterType::highpass, 5.0, 3)},
                                   kFs);
    for (MultiChannelMultiFilterInterface* bank : std::vector<MultiChannelMultiFilterInterface*>{&fir, &iir}) {
        SampleMatrix out(2, std::vector<double>(10, 9.0));
        testing::internal::CaptureStderr();
        bank->filterSamples(x, out);
        EXPECT_TRUE(bank->filterSamples(x).empty());
        EXPECT_TRUE(bank->filterSamples(toFloat(x)).empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kInvalid + kInvalid + kInvalid);
        EXPECT_EQ(out, SampleMatrix(2, std::vector<double>(10, 9.0)));
    }
}

TEST(FilterBank, RefusedRecursiveDesignsLeaveChannelsUnfiltered) {
    // The bandwidth is not set, so the bandstop design is refused for both channels, yet the bank
    // still accepts two-channel input.
    RecursiveFilterConfig badBand = iirConfig(FilterType::bandstop, 40.0);
    testing::internal::CaptureStderr();
    IIRMultiChannelFilter bank(badBand, kFs);
    testing::internal::GetCapturedStderr();
    const SampleMatrix x = signal(2, 8);
    SampleMatrix out(2, std::vector<double>(8, 9.0));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bank.filterSamples(x, out));  // nothing was filtered, and the caller is told
    // The returning form has no flag to report with: it gives zeros in the shape of the input,
    // while the form above returns false and leaves its output as it was. Neither prints anything
    // at this point, as the design has already reported.
    EXPECT_EQ(bank.filterSamples(x), SampleMatrix(2, std::vector<double>(8, 0.0)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, SampleMatrix(2, std::vector<double>(8, 9.0)));

    // No channels at all: every call reports the channel count.
    IIRMultiChannelFilter none(iirConfig(FilterType::lowpass, 40.0, 0), kFs);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(none.filterSamples(x).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kCount);

    RecursiveFilterConfig custom;
    custom.isCustom = true;
    custom.numChannels = 2;
    testing::internal::CaptureStderr();
    // The first bank has no coefficient rows at all; the next has a second row of three numbers
    // where six are needed. Each constructor reports once, although two channels are asked for.
    IIRMultiChannelFilter noRows(custom, kFs);
    custom.sosCoeffs = {{1, 0, 0, 1, 0, 0}, {1, 0, 0}};
    IIRMultiChannelFilter shortRow(custom, kFs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[createCustomFilter] Invalid input arguments\n[createCustomFilter] Invalid input arguments\n");
    testing::internal::CaptureStderr();
    // A refused custom design leaves the bank with no filters, so two input channels are compared
    // with zero and the count text appears.
    EXPECT_TRUE(noRows.filterSamples(x).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kCount);

    custom.sosCoeffs = {{2, 0, 0, 1, 0, 0}, {1, 1, 0, 1, 0, 0}};
    IIRMultiChannelFilter twoSections(custom, kFs);
    const auto y = twoSections.filterSamples(SampleMatrix{{1, 0, 0}, {0, 1, 0}});
    // The first section doubles the input and the second adds the previous sample to the current
    // one. {1, 0, 0} becomes {2, 0, 0} and then {2, 2, 0}; {0, 1, 0} becomes {0, 2, 0} and then
    // {0, 2, 2}.
    EXPECT_EQ(y, (SampleMatrix{{2, 2, 0}, {0, 2, 2}}));
}

TEST(FilterBank, CopiesStartFreshAndMovesKeepTheState) {
    const SampleMatrix x = signal(2, 60);
    const SampleMatrix first = columns(x, 0, 30);
    const SampleMatrix second = columns(x, 30, 60);

    FIRMultiChannelFilter fir(firConfig(FilterType::lowpass, 30.0), kFs);
    IIRMultiChannelMultiFilter iir({iirConfig(FilterType::lowpass, 40.0), iirConfig(FilterType::highpass, 5.0)}, kFs);
    // The references are copied before any sample is filtered, and they supply the expected output
    // for an uninterrupted run over all 60 samples.
    FIRMultiChannelFilter firReference(fir);
    IIRMultiChannelMultiFilter iirReference(iir);
    const SampleMatrix firWhole = firReference.filterSamples(x);
    const SampleMatrix iirWhole = iirReference.filterSamples(x);
    fir.filterSamples(first);
    iir.filterSamples(first);

    // The sources have 30 samples of history here. A copy that took it over would differ from the
    // reference at the start of the signal.
    FIRMultiChannelFilter firCopy(fir);
    IIRMultiChannelMultiFilter iirCopy(iir);
    EXPECT_EQ(firCopy.filterSamples(x), firWhole);
    EXPECT_EQ(iirCopy.filterSamples(x), iirWhole);

    // The target differs in filter type, channel count and sampling rate, so the assignment must
    // replace all three for the two-channel comparison to succeed.
    FIRMultiChannelFilter firAssigned(firConfig(FilterType::highpass, 5.0, 1), 500.0);
    firAssigned = fir;
    EXPECT_EQ(firAssigned.filterSamples(x), firWhole);
    firAssigned = firAssigned;  // self-assignment designs afresh
    EXPECT_EQ(firAssigned.filterSamples(x), firWhole);

    // The moves come after the copies and assignments because those still need intact sources. The
    // moved banks go on at sample 30, so only the second half of the reference output fits.
    FIRMultiChannelFilter firMoved(std::move(fir));
    IIRMultiChannelMultiFilter iirMoved(std::move(iir));
    EXPECT_EQ(firMoved.filterSamples(second), columns(firWhole, 30, 60));
    EXPECT_EQ(iirMoved.filterSamples(second), columns(iirWhole, 30, 60));

    testing::internal::CaptureStderr();
    EXPECT_TRUE(fir.filterSamples(x).empty());  // NOLINT(bugprone-use-after-move): the source keeps no filters
    const std::string sourceText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sourceText, kCount);

    // The target starts without configurations and would refuse every call, so any output at all
    // has to come from the filters moved into it.
    IIRMultiChannelMultiFilter iirAssigned({}, kFs);
    iirAssigned = std::move(iirMoved);
    SampleMatrix tail(2, std::vector<double>(30));
    iirAssigned.filterSamples(columns(x, 0, 30), tail);  // continues after sample 60
    // iirReference has history by now, but a copy starts fresh. Running it over all 60 samples
    // first brings it to the same point as the moved bank, which took 30 before its first move and
    // 30 after.
    IIRMultiChannelMultiFilter iirCheck(iirReference);
    iirCheck.filterSamples(x);
    EXPECT_EQ(tail, iirCheck.filterSamples(columns(x, 0, 30)));
}

// The factory must overwrite a pointer that already owns a bank, even when the new one is of the
// other filter kind and has another channel count.
TEST(FilterFactory, ReplacesTheBankThePointerHeld) {
    FilterFactory factory;
    std::unique_ptr<MultiChannelFilterInterface> bank;
    factory.createFIRMultiChannelFilter(bank, firConfig(FilterType::lowpass, 40.0, 1), kFs);
    // This raw pointer serves only for comparing addresses and must not be dereferenced once the
    // factory has replaced the bank.
    MultiChannelFilterInterface* before = bank.get();
    factory.createIIRMultiChannelFilter(bank, iirConfig(FilterType::lowpass, 40.0, 3), kFs);
    EXPECT_NE(bank.get(), before);
    // Three rows come back only if the new three-channel bank is in place; the old one had a
    // single channel and would refuse this input.
    EXPECT_EQ(bank->filterSamples(signal(3, 5)).size(), 3u);

    std::unique_ptr<MultiChannelMultiFilterInterface> multi;
    // An empty configuration list still produces a bank, so the pointer can be used, but filtering
    // with it reports the filter problem and returns nothing.
    factory.createFIRMultiChannelMultiFilter(multi, {}, kFs);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(multi->filterSamples(signal(1, 5)).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kFailed);
}

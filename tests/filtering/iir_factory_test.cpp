// Single-channel recursive factories: dispatch, refusals with their exact texts, the custom
// section checks, the apply helpers and state carried across blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/filtering/butterworth.hpp"
#include "core/filtering/chebyshev.hpp"
#include "core/filtering/custom_sos_cascade.hpp"
#include "core/filtering/filter_configs.hpp"
#include "core/filtering/rbj_biquads.hpp"
#include "core/filtering/recursive_filter_factory.hpp"

using namespace Filtering;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string lines(std::initializer_list<const char*> texts, int times = 1) {
    std::string out;
    for (int t = 0; t < times; ++t) {
        for (const char* s : texts) out += std::string(s) + "\n";
    }
    return out;
}

const char* const kRbjOnly = "Only 'IIRFamilyType::rbj' family can be designed with (cutOff, QFactor) parameters";
const char* const kChebyshevOnly =
    "Only 'IIRFamilyType::chebyshev1' and 'IIRFamilyType::chebyshev2' families can be designed with "
    "(order, cutOff, ripple) parameters";
const char* const kCustomInvalid = "[createCustomFilter] Invalid input arguments";

std::vector<double> randomSignal(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x) v = d(gen);
    return x;
}

}  // namespace

TEST(IirConfig, DefaultRecursiveConfigIsAFourthOrderButterworthLowPass) {
    const RecursiveFilterConfig c;
    EXPECT_FALSE(c.isCustom);
    EXPECT_EQ(c.numChannels, 1);
    EXPECT_EQ(c.family, IIRFamilyType::butterworth);
    EXPECT_EQ(c.type, FilterType::lowpass);
    EXPECT_EQ(c.order, 4);
    EXPECT_EQ(c.cutOff, 50.0);
    EXPECT_EQ(c.bandwidth, -1.0);
    EXPECT_EQ(c.ripple, 1.0);
    EXPECT_EQ(c.qFactor, 0.707);
    EXPECT_TRUE(c.sosCoeffs.empty());
    EXPECT_EQ(static_cast<int>(IIRFamilyType::chebyshev2), 3);
    EXPECT_EQ(static_cast<int>(FilterType::bandstop), 3);
    EXPECT_EQ(static_cast<int>(FIRWindowType::KAISER), 5);
}

TEST(IirFactory, DispatchBuildsTheRequestedClass) {
    const double fs = 250.0;
    EXPECT_NE(dynamic_cast<Butterworth::LowPass*>(
                  createIIRFilter(IIRFamilyType::butterworth, FilterType::lowpass, 4, fs, 30.0, 1.0, -1.0).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<ChebyshevI::HighPass*>(
                  createIIRFilter(IIRFamilyType::chebyshev1, FilterType::highpass, 3, fs, 30.0, 1.0, -1.0).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<ChebyshevII::BandPass*>(
                  createIIRFilter(IIRFamilyType::chebyshev2, FilterType::bandpass, 3, fs, 30.0, 40.0, 10.0).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<Butterworth::BandStop*>(
                  createIIRFilter(IIRFamilyType::butterworth, FilterType::bandstop, 2, fs, 50.0, 1.0, 4.0).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<RBJ::LowPass*>(
                  createIIRFilter(IIRFamilyType::rbj, FilterType::lowpass, fs, 30.0, 0.707, -1.0).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<RBJ::BandPass1*>(
                  createIIRFilter(IIRFamilyType::rbj, FilterType::bandpass, fs, 30.0, 0.707, 2.0).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<RBJ::BandStop*>(
                  createIIRFilter(IIRFamilyType::rbj, FilterType::bandstop, fs, 30.0, 0.707, 2.0).get()),
              nullptr);
    // The family argument of the Butterworth factory is not consulted.
    EXPECT_NE(dynamic_cast<Butterworth::HighPass*>(
                  createButterworthFilter(IIRFamilyType::chebyshev1, FilterType::highpass, 2, -1.0, fs, 20.0).get()),
              nullptr);
}

TEST(IirFactory, FrequenciesAreDividedByTheSamplingRate) {
    auto made = createIIRFilter(IIRFamilyType::butterworth, FilterType::bandpass, 2, 1000.0, 100.0, 1.0, 50.0);
    Butterworth::BandPass direct(2);
    direct.setup(2, 0.1, 0.05);
    const auto* bp = dynamic_cast<Butterworth::BandPass*>(made.get());
    ASSERT_NE(bp, nullptr);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ((*bp)[i].getB0(), direct[i].getB0());
        EXPECT_EQ((*bp)[i].getA1(), direct[i].getA1());
    }
    // The RBJ band width is passed unchanged.
    auto rbj = createRBJFilter(FilterType::bandpass, 2.0, 0.5, 1000.0, 100.0);
    RBJ::BandPass1 ref;
    ref.setupN(0.1, 2.0);
    EXPECT_EQ(dynamic_cast<RBJ::BandPass1*>(rbj.get())->getB0(), ref.getB0());
}

struct Refusal {
    const char* name;
    std::function<FilterPtr()> call;
    std::string text;  // empty: refused without a message
};

TEST(IirFactory, RefusalsPrintTheirTextAndReturnNothing) {
    const double fs = 250.0;
    const auto bad = static_cast<FilterType>(9);
    const auto badFamily = static_cast<IIRFamilyType>(7);
    const std::vector<Refusal> cases = {
        {"rbj form with butterworth", [&] { return createIIRFilter(IIRFamilyType::butterworth, FilterType::lowpass, fs, 10.0, 0.7, 1.0); }, kRbjOnly},
        {"order form with rbj", [&] { return createIIRFilter(IIRFamilyType::rbj, FilterType::lowpass, 4, fs, 10.0, 1.0, 1.0); }, kChebyshevOnly},
        {"order form with family 7", [&] { return createIIRFilter(badFamily, FilterType::lowpass, 4, fs, 10.0, 1.0, 1.0); }, ""},
        {"rbj negative Q", [&] { return createRBJFilter(FilterType::highpass, 1.0, -0.1, fs, 10.0); }, "[createRBJFilter] Negative QFactor encountered"},
        {"rbj negative bandwidth", [&] { return createRBJFilter(FilterType::bandstop, -1.0, 0.7, fs, 10.0); }, "[createRBJFilter] Negative bandwidth encountered"},
        {"rbj bad type", [&] { return createRBJFilter(bad, 1.0, 0.7, fs, 10.0); }, "[createRBJFilter] Invalid filter type"},
        {"chebyshev negative ripple first", [&] { return createChebyshevFilter(IIRFamilyType::chebyshev1, bad, 4, -1.0, -0.5, fs, 10.0); }, "[createChebyshevIFilter] Negative rippleDB is not allowed for Chebyshev filters"},
        {"chebyshev negative bandwidth", [&] { return createChebyshevFilter(IIRFamilyType::chebyshev2, FilterType::bandpass, 4, -1.0, 20.0, fs, 10.0); }, "[createChebyshevIFilter] Negative bandwidth encountered"},
        {"chebyshev bad type", [&] { return createChebyshevFilter(IIRFamilyType::chebyshev1, bad, 4, 1.0, 1.0, fs, 10.0); }, "[createChebyshevIFilter] Invalid filter type"},
        {"chebyshev with butterworth family", [&] { return createChebyshevFilter(IIRFamilyType::butterworth, FilterType::lowpass, 4, 1.0, 1.0, fs, 10.0); }, "[createChebyshevIFilter] Invalid filter type"},
        {"chebyshev negative order", [&] { return createChebyshevFilter(IIRFamilyType::chebyshev2, FilterType::lowpass, -1, 1.0, 1.0, fs, 10.0); }, "[createChebyshevIFilter] Negative order encountered"},
        {"butterworth negative bandwidth", [&] { return createButterworthFilter(IIRFamilyType::butterworth, FilterType::bandpass, 4, -2.0, fs, 10.0); }, "[createButterworthFilter] Negative bandwidth encountered"},
        {"butterworth bad type", [&] { return createButterworthFilter(IIRFamilyType::butterworth, bad, 4, 1.0, fs, 10.0); }, "[createButterworthFilter] Invalid filter type"},
        {"butterworth negative order", [&] { return createIIRFilter(IIRFamilyType::butterworth, FilterType::bandpass, -2, fs, 10.0, 1.0, 4.0); }, "[createButterworthFilter] Negative order encountered"},
        {"custom without sections", [&] { return createCustomFilter(0, nullptr); }, kCustomInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        const FilterPtr f = c.call();
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(err, c.text.empty() ? "" : c.text + "\n");
    }
}

TEST(IirFactory, ZeroParametersAndNegativeWidthsOfNonBandTypesPass) {
    const double fs = 250.0;
    CaptureStderr();
    EXPECT_NE(createRBJFilter(FilterType::lowpass, -1.0, 0.01, fs, 10.0), nullptr);
    EXPECT_NE(createRBJFilter(FilterType::bandstop, 0.5, -1.0, fs, 10.0), nullptr);
    EXPECT_NE(createIIRFilter(IIRFamilyType::chebyshev1, FilterType::highpass, 4, fs, 10.0, 0.5, -3.0), nullptr);
    EXPECT_NE(createIIRFilter(IIRFamilyType::butterworth, FilterType::lowpass, 0, fs, 10.0, 0.5, -3.0), nullptr);
    EXPECT_NE(createIIRFilter(IIRFamilyType::chebyshev2, FilterType::bandstop, 2, fs, 60.0, 30.0, 0.0), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// An RBJ Q (or band width, which enters as Q) of 0 makes a0 infinite and the section NaN: refused,
// as are designs and custom sections with a pole outside the unit circle.
TEST(IirFactory, DesignsThatCannotRunAreRefused) {
    struct Case {
        const char* name;
        std::function<FilterPtr()> make;
        std::string text;
    };
    const double fs = 250.0;
    const std::vector<double> unstable{1, 0, 0, 1, -2.5, 1.5};  // poles at 1 and 1.5
    const std::vector<double> grows{1, 0, 0, 1, 0, 1.01};     // a pair at radius 1.005
    const std::vector<double> onCircle{1, 0, 0, 1, -1, 0};    // an accumulator: kept
    const std::vector<Case> cases{
        {"rbj lowpass Q 0", [&] { return createRBJFilter(FilterType::lowpass, 1.0, 0.0, fs, 10.0); },
         "[createRBJFilter] Zero QFactor encountered"},
        {"rbj highpass Q 0", [&] { return createRBJFilter(FilterType::highpass, 1.0, 0.0, fs, 10.0); },
         "[createRBJFilter] Zero QFactor encountered"},
        {"rbj bandpass width 0", [&] { return createRBJFilter(FilterType::bandpass, 0.0, 0.7, fs, 10.0); },
         "[createRBJFilter] Zero bandwidth encountered"},
        {"rbj bandstop width 0", [&] { return createRBJFilter(FilterType::bandstop, 0.0, 0.7, fs, 10.0); },
         "[createRBJFilter] Zero bandwidth encountered"},
        {"rbj above Nyquist", [&] { return createRBJFilter(FilterType::lowpass, 1.0, 0.7, fs, 200.0); },
         "[createRBJFilter] Unstable design refused"},
        {"rbj small Q", [&] { return createRBJFilter(FilterType::highpass, 1.0, 0.01, fs, 10.0); }, ""},
        {"custom poles outside", [&] { return createCustomFilter(1, unstable.data()); },
         "[createCustomFilter] Section with poles outside the unit circle encountered"},
        {"custom second section grows",
         [&] {
             std::vector<double> two(onCircle);
             two.insert(two.end(), grows.begin(), grows.end());
             return createCustomFilter(2, two.data());
         },
         "[createCustomFilter] Section with poles outside the unit circle encountered"},
        {"custom on the circle", [&] { return createCustomFilter(1, onCircle.data()); }, ""},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        const FilterPtr f = c.make();
        const std::string err = GetCapturedStderr();
        if (c.text.empty()) {
            EXPECT_NE(f, nullptr) << c.name;
            EXPECT_EQ(err, "") << c.name;
        } else {
            EXPECT_EQ(f, nullptr) << c.name;
            EXPECT_EQ(err, c.text + "\n") << c.name;
        }
    }
    // Per channel in the multi-channel forms, once per call in the custom ones.
    CaptureStderr();
    const auto rbj = createIIRFilter(2, IIRFamilyType::rbj, FilterType::lowpass, fs, 20.0, 0.0, 0.0);
    const auto custom = createCustomFilter(3, std::vector<std::vector<double>>{unstable});
    EXPECT_EQ(GetCapturedStderr(), lines({"[createRBJFilter] Zero QFactor encountered"}, 2) +
                                       "[createCustomFilter] Section with poles outside the unit circle encountered\n");
    ASSERT_EQ(rbj.size(), 2u);
    EXPECT_EQ(rbj[0], nullptr);
    EXPECT_TRUE(custom.empty());
}

TEST(IirFactory, DesignExceptionsPassThrough) {
    // The factories check no frequency; the transform refuses one at or above Nyquist.
    try {
        (void)createIIRFilter(IIRFamilyType::butterworth, FilterType::lowpass, 4, 250.0, 125.0, 1.0, -1.0);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The cutoff frequency needs to be below the Nyquist frequency.");
    }
    EXPECT_THROW((void)createIIRFilter(3, IIRFamilyType::chebyshev1, FilterType::highpass, 4, 250.0, -5.0, 1.0, -1.0),
                 std::invalid_argument);
}

TEST(IirFactory, MultiChannelFormsBuildOneFilterPerChannel) {
    CaptureStderr();
    auto rbj = createIIRFilter(3, IIRFamilyType::rbj, FilterType::lowpass, 250.0, 20.0, -1.0, 0.0);
    EXPECT_EQ(GetCapturedStderr(), lines({"[createRBJFilter] Negative QFactor encountered"}, 3));
    ASSERT_EQ(rbj.size(), 3u);
    for (const auto& f : rbj) EXPECT_EQ(f, nullptr);

    auto ok = createIIRFilter(3, IIRFamilyType::rbj, FilterType::lowpass, 250.0, 20.0, 0.3, 0.0);
    ASSERT_EQ(ok.size(), 3u);
    for (const auto& f : ok) EXPECT_NE(f, nullptr);

    CaptureStderr();
    EXPECT_TRUE(createIIRFilter(2, IIRFamilyType::butterworth, FilterType::lowpass, 250.0, 20.0, 1.0, 0.0).empty());
    EXPECT_TRUE(createIIRFilter(2, IIRFamilyType::rbj, FilterType::lowpass, 4, 250.0, 20.0, 1.0, 0.0).empty());
    EXPECT_TRUE(createIIRFilter(2, static_cast<IIRFamilyType>(7), FilterType::lowpass, 4, 250.0, 20.0, 1.0, 0.0).empty());
    EXPECT_TRUE(createIIRFilter(0, IIRFamilyType::butterworth, FilterType::lowpass, 4, 250.0, 20.0, 1.0, 0.0).empty());
    EXPECT_TRUE(createIIRFilter(-1, IIRFamilyType::rbj, FilterType::lowpass, 250.0, 20.0, 1.0, 0.0).empty());
    EXPECT_EQ(GetCapturedStderr(), lines({kRbjOnly, kChebyshevOnly}));

    CaptureStderr();
    auto cheb = createIIRFilter(2, IIRFamilyType::chebyshev2, FilterType::bandpass, 4, 250.0, 20.0, 30.0, -1.0);
    EXPECT_EQ(GetCapturedStderr(), lines({"[createChebyshevIFilter] Negative bandwidth encountered"}, 2));
    ASSERT_EQ(cheb.size(), 2u);
    EXPECT_EQ(cheb[0], nullptr);
    EXPECT_EQ(cheb[1], nullptr);

    // Separate objects with separate state.
    auto two = createIIRFilter(2, IIRFamilyType::chebyshev1, FilterType::lowpass, 4, 250.0, 20.0, 1.0, -1.0);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(two[0].get(), two[1].get());
    const double y0 = two[0]->filterSample(1.0);
    two[0]->filterSample(1.0);
    EXPECT_EQ(two[1]->filterSample(1.0), y0);
}

TEST(IirCustomFactory, RowsEqualTheFlatArray) {
    const std::vector<std::vector<double>> rows = {{0.2, 0.4, 0.2, 1.0, -0.5, 0.25}, {1.0, -2.0, 1.0, 2.0, -0.6, 0.3}};
    std::vector<double> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    auto fromRows = createCustomFilter(2, rows);
    auto fromFlat = createCustomFilter(2, 2, flat.data());
    ASSERT_EQ(fromRows.size(), 2u);
    ASSERT_EQ(fromFlat.size(), 2u);
    const auto x = randomSignal(64, 3);
    for (double v : x) {
        const double a = fromRows[1]->filterSample(v);
        EXPECT_EQ(a, fromFlat[1]->filterSample(v));
    }
    EXPECT_NE(dynamic_cast<Custom::SOSCascade*>(fromRows[0].get()), nullptr);
}

TEST(IirCustomFactory, MalformedSectionsAreRefused) {
    const std::vector<std::vector<std::vector<double>>> bad = {
        {},                                                    // no rows
        {{1, 0, 0, 1, 0}},                                     // five numbers
        {{1, 0, 0, 1, 0, 0, 7}},                               // seven numbers
        {{1, 0, 0, 1, 0, 0}, {1, 0, 0}},                       // a short second row
        {{1, 0, 0, 0, 0.5, 0}},                                // a0 == 0
        {{1, 0, 0, 1, 0, 0}, {kInf, 0, 0, 1, 0, 0}},           // infinite value
        {{1, 0, 0, 1e-320, 1, 0}},                             // a1/a0 overflows
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        CaptureStderr();
        const auto filters = createCustomFilter(3, bad[i]);
        EXPECT_EQ(GetCapturedStderr(), lines({kCustomInvalid}));
        EXPECT_TRUE(filters.empty());
    }
    const double zeroA0[6] = {1, 0, 0, 0, 0, 0};
    CaptureStderr();
    EXPECT_EQ(createCustomFilter(1, zeroA0), nullptr);
    EXPECT_TRUE(createCustomFilter(2, 1, zeroA0).empty());
    EXPECT_TRUE(createCustomFilter(2, 0, zeroA0).empty());
    EXPECT_TRUE(createCustomFilter(2, 1, nullptr).empty());
    EXPECT_EQ(GetCapturedStderr(), lines({kCustomInvalid}, 4));

    // No channels: nothing, and no message once the sections are sound.
    CaptureStderr();
    EXPECT_TRUE(createCustomFilter(0, {{1, 0, 0, 1, 0, 0}}).empty());
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(IirCustomFactory, NaNCoefficientThrowsTheSectionText) {
    const std::vector<std::vector<double>> rows = {{1, 0, 0, 1, 0, 0}, {1, 0, 0, 1, kNaN, 0}};
    try {
        (void)createCustomFilter(2, rows);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "a1 is NaN");
    }
}

TEST(IirApply, MultiChannelChecksAndOutput) {
    auto filters = createIIRFilter(3, IIRFamilyType::butterworth, FilterType::lowpass, 2, 100.0, 10.0, 1.0, -1.0);
    std::vector<std::vector<double>> out = {{9.0}};
    CaptureStderr();
    applyFilters2MultiChannelSamples(filters, {}, out);
    applyFilters2MultiChannelSamples(filters, {{}, {1.0}, {1.0}}, out);
    applyFilters2MultiChannelSamples(filters, {{1.0}, {2.0}}, out);
    applyFilters2MultiChannelSamples(filters, {{1.0, 2.0}, {2.0}, {3.0, 4.0}}, out);  // short channel
    EXPECT_EQ(GetCapturedStderr(),
              lines({"[applyFilter2MultiChannelSamples] Invalid input encountered",
                     "[applyFilter2MultiChannelSamples] Invalid input encountered",
                     "[applyFilter2MultiChannelSamples] Number of channels in input data is not equal to number of filters",
                     "[applyFilter2MultiChannelSamples] Invalid input encountered"}));
    EXPECT_EQ(out, (std::vector<std::vector<double>>{{9.0}}));

    filters[1].reset();  // a refused channel leaves zeros
    const std::vector<std::vector<double>> in = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10}};
    applyFilters2MultiChannelSamples(filters, in, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(out[2].size(), 3u);  // channel 0's length for every channel
    Butterworth::LowPass ref(2);
    ref.setup(2, 0.1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[0][static_cast<std::size_t>(i)], ref.filterSample(in[0][static_cast<std::size_t>(i)]));

    std::vector<double> single = {5.0};
    applyFilter2MultiSamples(nullptr, {1, 2, 3, 4}, single);
    EXPECT_EQ(single.size(), 4u);
}

TEST(IirApply, UnevenBlocksMatchOneCallBitForBit) {
    const auto x = randomSignal(5000, 11);
    const std::vector<std::size_t> blockSizes = {1, 7, 250, 3, 64, 1000, 13};
    struct Design {
        IIRFamilyType family;
        FilterType type;
        int order;
        double ripple;
        double bandwidth;
    };
    const std::vector<Design> designs = {{IIRFamilyType::butterworth, FilterType::bandpass, 8, 1.0, 20.0},
                                         {IIRFamilyType::chebyshev1, FilterType::highpass, 5, 0.5, -1.0},
                                         {IIRFamilyType::chebyshev2, FilterType::bandstop, 3, 40.0, 10.0}};
    for (const auto& d : designs) {
        auto whole = createIIRFilter(d.family, d.type, d.order, 250.0, 40.0, d.ripple, d.bandwidth);
        auto parts = createIIRFilter(d.family, d.type, d.order, 250.0, 40.0, d.ripple, d.bandwidth);
        std::vector<double> once;
        applyFilter2MultiSamples(whole, x, once);
        std::vector<double> pieces;
        std::size_t at = 0;
        for (std::size_t k = 0; at < x.size(); ++k) {
            const std::size_t len = std::min(blockSizes[k % blockSizes.size()], x.size() - at);
            std::vector<double> out;
            applyFilter2MultiSamples(parts, std::vector<double>(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + len)), out);
            pieces.insert(pieces.end(), out.begin(), out.end());
            at += len;
        }
        ASSERT_EQ(pieces.size(), once.size());
        for (std::size_t i = 0; i < once.size(); ++i) {
            ASSERT_EQ(std::memcmp(&pieces[i], &once[i], sizeof(double)), 0) << "sample " << i;
        }
    }
}

TEST(IirApply, ChannelsRunSideBySideGiveTheSameSamples) {
    // Cascades of equal size are run in pairs on long blocks; every sample must equal a separate
    // run of the same filter, bit for bit, whatever the neighbours are.
    const double fs = 250.0;
    auto make = [&] {
        FilterPtrs f;
        f.push_back(createIIRFilter(IIRFamilyType::butterworth, FilterType::bandpass, 4, fs, 20.0, 1.0, 10.0));
        f.push_back(createIIRFilter(IIRFamilyType::chebyshev1, FilterType::bandstop, 4, fs, 50.0, 0.5, 6.0));
        f.push_back(createIIRFilter(IIRFamilyType::rbj, FilterType::lowpass, fs, 30.0, 0.7, -1.0));
        f.push_back(createIIRFilter(IIRFamilyType::chebyshev2, FilterType::highpass, 7, fs, 5.0, 40.0, -1.0));
        f.push_back(createIIRFilter(IIRFamilyType::butterworth, FilterType::lowpass, 8, fs, 40.0, 1.0, -1.0));
        f.push_back(createIIRFilter(IIRFamilyType::butterworth, FilterType::lowpass, 3, fs, 40.0, 1.0, -1.0));
        return f;
    };
    const FilterPtrs together = make();
    const FilterPtrs alone = make();
    for (int block : {300, 5, 64}) {
        std::vector<std::vector<double>> in;
        for (unsigned c = 0; c < together.size(); ++c) in.push_back(randomSignal(static_cast<std::size_t>(block), 100 + c + static_cast<unsigned>(block)));
        std::vector<std::vector<double>> out;
        applyFilters2MultiChannelSamples(together, in, out);
        for (std::size_t c = 0; c < in.size(); ++c) {
            for (std::size_t i = 0; i < in[c].size(); ++i) {
                const double want = alone[c]->filterSample(in[c][i]);
                ASSERT_EQ(std::memcmp(&out[c][i], &want, sizeof(double)), 0) << "channel " << c << " sample " << i;
            }
        }
    }
}

TEST(IirApply, PairRunRefusesUnequalCascades) {
    Butterworth::LowPass a(4);
    Butterworth::LowPass b(6);
    a.setup(4, 0.1);
    b.setup(6, 0.1);
    const double x[3] = {1, 2, 3};
    double ya[3] = {7, 7, 7};
    double yb[3] = {7, 7, 7};
    CascadeStages* both[2] = {&a, &b};
    const double* in[2] = {x, x};
    double* out[2] = {ya, yb};
    EXPECT_FALSE(CascadeStages::processLanes(both, 2, in, out, 3));
    EXPECT_EQ(ya[0], 7.0);
    Butterworth::LowPass fresh(4);  // the refused run left a's state untouched
    fresh.setup(4, 0.1);
    EXPECT_EQ(a.filterSample(1.0), fresh.filterSample(1.0));
}

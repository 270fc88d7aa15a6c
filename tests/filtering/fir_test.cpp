// Transversal filter: delay line, design messages, degenerate designs and the per-channel factory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/filtering/fir.hpp"
#include "core/filtering/fir_design.hpp"
#include "core/filtering/transversal_filter_factory.hpp"

using namespace Filtering;
using testing::HasSubstr;

namespace {

// These texts are compared whole with the captured output, so spaces, the blank before a newline
// and even the absence of one (kInvalidWindow ends without it) are part of what the design code
// must print. Cases that expect several messages join the constants in printing order.
const std::string kKaiserMisuse =
    "Error: Use the methods with (ripple, transWidth) parameters for KAISER window type design \n";
const std::string kInvalidWindow =
    "createWindow: Invalid window type. It should be one among - RECTANGULAR, BARTLETT, HANNING, HAMMING, BLACKMAN";
const std::string kNotKaiser = "Error: Only KAISER window can be created with (ripple, transWidth) parameters \n";
const std::string kSingleTypeWindowed =
    "Error: Only LOW_PASS, HIGH_PASS types can be designed with a single 'transFreq' parameter \n";
const std::string kSingleTypeKaiser =
    "Error: Only LOWPASS, HIGHPASS types can be designed with a single 'transFreq' parameter \n";
const std::string kBandTypes =
    "Error: Only BANDPASS, BANDSTOP types are to be designed with two transition frequencies (transFreq1, "
    "transFreq1) \n";
const std::string kSinc1Type =
    "create1TransSinc: Bad filter type, should be either FilterType::lowpass of FilterType::highpass\n";
const std::string kSinc1Freq =
    "create1TransSinc: Transition frequencies should be less than half of sampling frequency\n";
const std::string kSinc1Odd = "create1TransSinc: For FilterType::highpass filter, window length must be odd\n";
const std::string kSinc2Type =
    "create2TransSinc: Bad filter type, should be either FilterType::bandpass of FilterType::bandstop\n";
const std::string kSinc2Order =
    "create2TransSinc: Second transition frequency (transFreq2) should be greater than the first transition "
    "frequency (transFreq1)\n";
const std::string kSinc2Freq =
    "create2TransSinc: Both Transition frequencies should be less than half of sampling frequency\n";
const std::string kSinc2Odd =
    "create2TransSinc: For FilterType::bandpass and FilterType::bandstop filters, window length must be odd\n";

// Takes the filter by reference, so the delay line still holds the last samples of x afterwards.
// Callers rely on that when they check the tap power or feed a second batch.
std::vector<double> run(Fir& fir, const std::vector<double>& x) {
    std::vector<double> y;
    for (double v : x) {
        y.push_back(fir.filterSample(v));
    }
    return y;
}

}  // namespace

// The position is read before each sample, so it names the slot about to be written. With three
// taps it runs 0, 1, 2 and returns to 0 on the fourth call, by which time the impulse has left the
// line and the output is 0.
TEST(Fir, ImpulseWalksTheCoefficientsAndThePositionCycles) {
    Fir fir({1.0, 2.0, 3.0});
    std::vector<unsigned> positions;
    std::vector<double> y;
    for (double x : {1.0, 0.0, 0.0, 0.0}) {
        positions.push_back(fir.writePosition);
        y.push_back(fir.filterSample(x));
    }
    EXPECT_EQ(y, (std::vector<double>{1.0, 2.0, 3.0, 0.0}));
    EXPECT_EQ(positions, (std::vector<unsigned>{0, 1, 2, 0}));
}

// Nine samples through four taps overwrite the delay line more than twice. The reference is the
// plain convolution, for example at n = 4: 0.5*5 - 1*4 + 2*3 + 0.25*2 = 5.
TEST(Fir, ConvolvesAcrossTheWrapOfTheDelayLine) {
    Fir fir({0.5, -1.0, 2.0, 0.25});
    const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<double> c = fir.getCoefficients();
    EXPECT_EQ(c, (std::vector<double>{0.5, -1.0, 2.0, 0.25}));  // in tap order, whatever the storage
    const std::vector<double> y = run(fir, x);
    for (std::size_t n = 0; n < x.size(); ++n) {
        double expected = 0.0;
        // The bound j <= n treats samples before the start as zero, which is what a fresh delay
        // line must hold.
        for (std::size_t j = 0; j < c.size() && j <= n; ++j) {
            expected += c[j] * x[n - j];
        }
        // Compared within a few units in the last place, so the filter may add its products in
        // another order than this loop.
        EXPECT_DOUBLE_EQ(y[n], expected) << n;
    }
}

// The two resets are separate: bufferReset clears the samples and keeps the coefficients,
// coefficientsReset does the opposite. The power is the sum of squares in the line, here 1 + 4 + 9
// = 14.
TEST(Fir, ResetsPowerAndLearningRate) {
    Fir fir({1.0, 1.0, 1.0});
    run(fir, {1.0, 2.0, 3.0});
    EXPECT_DOUBLE_EQ(fir.getTapInputPower(), 14.0);
    fir.bufferReset();
    EXPECT_DOUBLE_EQ(fir.getTapInputPower(), 0.0);
    EXPECT_EQ(fir.writePosition, 0u);
    EXPECT_EQ(fir.getCoefficients(), (std::vector<double>{1.0, 1.0, 1.0}));

    // Only two samples follow the reset, so the third slot is still zero and the power is 16 + 25
    // = 41.
    run(fir, {4.0, 5.0});
    fir.coefficientsReset();
    EXPECT_EQ(fir.getCoefficients(), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_DOUBLE_EQ(fir.getTapInputPower(), 41.0);  // the delay line stays
    EXPECT_EQ(fir.filterSample(7.0), 0.0);

    EXPECT_EQ(fir.getLearningRate(), 0.0);
    fir.setLearningRate(0.25);
    EXPECT_EQ(fir.getLearningRate(), 0.25);
    // Loading a new vector changes the number of taps from three to one but must leave the
    // learning rate alone. The output is then just 2 * 3 = 6.
    fir.initWithVector({2.0});
    EXPECT_EQ(fir.getTaps(), 1u);
    EXPECT_EQ(fir.getLearningRate(), 0.25);
    EXPECT_EQ(fir.filterSample(3.0), 6.0);
}

// An empty coefficient vector is a valid filter. Wrapping the write position or indexing the line
// must therefore cope with a length of zero.
TEST(Fir, NoTapsOutputsZero) {
    Fir fir(std::vector<double>{});
    EXPECT_EQ(fir.getTaps(), 0u);
    EXPECT_EQ(fir.filterSample(5.0), 0.0);
    EXPECT_EQ(fir.getTapInputPower(), 0.0);
    fir.bufferReset();
    fir.coefficientsReset();
    EXPECT_TRUE(fir.getCoefficients().empty());
}

// A valid design prints nothing. For 31 taps the centre is index 15, where the sinc has its limit
// 2 * 40 / 250 = 0.32. Mirrored taps are compared exactly, so both halves must come out as equal
// values, not merely close ones.
TEST(FirDesign, OddLowpassIsSymmetricWithTheScaledCentreTap) {
    testing::internal::CaptureStdout();
    Fir fir(250.0, 31, 40.0, FIRWindowType::HAMMING, FilterType::lowpass);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto c = fir.getCoefficients();
    ASSERT_EQ(c.size(), 31u);
    EXPECT_NEAR(c[15], 2.0 * 40.0 / 250.0, 1e-15);  // Hamming centre value is 1
    for (std::size_t n = 0; n < c.size(); ++n) {
        EXPECT_EQ(c[n], c[30 - n]);
    }
}

// An even length has no centre tap to carry the highpass term 1 - 2f/fs, so the result is the
// lowpass with every sign flipped. The message is a warning only: all 16 taps are still produced.
TEST(FirDesign, EvenHighpassComplainsAndNegatesTheLowpass) {
    Fir lowpass(250.0, 16, 40.0, FIRWindowType::RECTANGULAR, FilterType::lowpass);
    testing::internal::CaptureStdout();
    Fir highpass(250.0, 16, 40.0, FIRWindowType::RECTANGULAR, FilterType::highpass);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kSinc1Odd);
    const auto lp = lowpass.getCoefficients();
    const auto hp = highpass.getCoefficients();
    ASSERT_EQ(hp.size(), 16u);
    for (std::size_t n = 0; n < hp.size(); ++n) {
        EXPECT_DOUBLE_EQ(hp[n], -lp[n]);
    }
}

// One misuse and everything it prints. The callable builds a temporary filter and drops it, since
// only the text on standard output matters here.
struct MessageCase {
    const char* name;
    std::function<void()> design;
    std::string expected;
};


TEST(FirDesign, MisusePrintsTheTextsInOrderAndStillDesigns) {
    // The second argument picks between constructors that otherwise take the same number of
    // arguments: an integer such as 11 is a length, a double such as 0.01 is a Kaiser ripple.
    // Complaints about the type or window come before those of the sinc or window builder. The
    // swapped band breaks three rules at once: 140 > 30, 140 is above 125, and 10 is even.
    const std::vector<MessageCase> cases{
        {"single transition asked for bandpass",
         [] { Fir(250.0, 11, 40.0, FIRWindowType::HAMMING, FilterType::bandpass); }, kSingleTypeWindowed + kSinc1Type},
        {"two transitions asked for lowpass",
         [] { Fir(250.0, 11, 10.0, 30.0, FIRWindowType::HAMMING, FilterType::lowpass); }, kBandTypes + kSinc2Type},
        {"windowed asked for KAISER",
         [] { Fir(250.0, 11, 40.0, FIRWindowType::KAISER, FilterType::lowpass); }, kKaiserMisuse + kInvalidWindow},
        {"transition above half the rate",
         [] { Fir(250.0, 11, 130.0, FIRWindowType::HAMMING, FilterType::lowpass); }, kSinc1Freq},
        {"half the rate exactly passes",
         [] { Fir(250.0, 11, 125.0, FIRWindowType::HAMMING, FilterType::lowpass); }, ""},
        {"band edges swapped and too high, even length",
         [] { Fir(250.0, 10, 140.0, 30.0, FIRWindowType::HANNING, FilterType::bandstop); },
         kSinc2Order + kSinc2Freq + kSinc2Odd},
        {"Kaiser with another window",
         [] { Fir(250.0, 0.01, 10.0, 40.0, FIRWindowType::HAMMING, FilterType::lowpass); }, kNotKaiser},
        {"Kaiser single transition asked for bandstop",
         [] { Fir(250.0, 0.01, 10.0, 40.0, FIRWindowType::KAISER, FilterType::bandstop); },
         kSingleTypeKaiser + kSinc1Type},
        {"Kaiser two transitions asked for highpass",
         [] { Fir(250.0, 0.01, 10.0, 10.0, 30.0, FIRWindowType::KAISER, FilterType::highpass); },
         kBandTypes + kSinc2Type},
        {"unknown type value",
         [] { Fir(250.0, 11, 40.0, FIRWindowType::HAMMING, static_cast<FilterType>(-1)); },
         kSingleTypeWindowed + kSinc1Type},
    };
    for (const auto& c : cases) {
        // Each row has its own capture, closed before the next begins, so text cannot leak from
        // one case into another.
        testing::internal::CaptureStdout();
        c.design();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.name;
    }
}

TEST(FirDesign, MisusedDesignsFallBackAsDocumented) {
    testing::internal::CaptureStdout();
    Fir asBandpass(250.0, 11, 40.0, FIRWindowType::HAMMING, FilterType::bandpass);
    Fir lowpass(250.0, 11, 40.0, FIRWindowType::HAMMING, FilterType::lowpass);
    Fir asLowpass(250.0, 11, 10.0, 30.0, FIRWindowType::HAMMING, FilterType::lowpass);
    Fir bandpass(250.0, 11, 10.0, 30.0, FIRWindowType::HAMMING, FilterType::bandpass);
    Fir kaiserWindowed(250.0, 11, 40.0, FIRWindowType::KAISER, FilterType::lowpass);
    Fir kaiserOtherWindow(250.0, 0.01, 10.0, 40.0, FIRWindowType::BLACKMAN, FilterType::lowpass);
    Fir kaiser(250.0, 0.01, 10.0, 40.0, FIRWindowType::KAISER, FilterType::lowpass);
    // Ends the capture and discards the text, which the preceding test checks. Google Test allows
    // only one capture of standard output at a time.
    testing::internal::GetCapturedStdout();
    // A type that doesn't fit the number of transitions falls back to lowpass for one and to
    // bandpass for two.
    EXPECT_EQ(asBandpass.getCoefficients(), lowpass.getCoefficients());
    EXPECT_EQ(asLowpass.getCoefficients(), bandpass.getCoefficients());
    // KAISER without a ripple keeps the requested length but gets all-zero taps, so the filter is
    // silent rather than empty.
    EXPECT_EQ(kaiserWindowed.getCoefficients(), std::vector<double>(11, 0.0));
    EXPECT_EQ(kaiserWindowed.filterSample(1.0), 0.0);
    // The ripple constructors use the Kaiser window whatever window was named, so BLACKMAN changes
    // nothing in the coefficients.
    EXPECT_EQ(kaiserOtherWindow.getCoefficients(), kaiser.getCoefficients());
    EXPECT_EQ(kaiser.getTaps(), 57u);
}

TEST(FirDesign, WindowExamplesAndDegenerateLengths) {
    std::vector<double> w;
    createWindow(w, 5, FIRWindowType::HAMMING);
    // From 0.54 - 0.46 cos(2 pi n / 4): n = 0 gives 0.08, n = 1 gives 0.54 and n = 2 gives 1.
    const std::vector<double> hamming{0.08, 0.54, 1.0, 0.54, 0.08};
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(w[i], hamming[i], 1e-15);
    }
    createWindow(w, 5, FIRWindowType::BARTLETT);
    EXPECT_EQ(w, (std::vector<double>{0.0, 0.5, 1.0, 0.5, 0.0}));

    for (auto type : {FIRWindowType::RECTANGULAR, FIRWindowType::BARTLETT, FIRWindowType::HANNING,
                      FIRWindowType::HAMMING, FIRWindowType::BLACKMAN}) {
        // The stale values show that the output vector is replaced, not appended to. Length 1
        // needs its own answer, because the usual window formulas divide by n - 1.
        w = {9.0, 9.0};
        createWindow(w, 1, type);
        EXPECT_EQ(w, std::vector<double>{1.0});
        // Negative lengths must end as an empty vector; converted to an unsigned size they would
        // ask for a huge allocation.
        for (int n : {0, -1, -1000}) {
            w = {9.0};
            createWindow(w, n, type);
            EXPECT_TRUE(w.empty());
        }
    }
    std::vector<double> sinc{1.0};
    create1TransSinc(sinc, -5, 250.0, 40.0, FilterType::lowpass);
    EXPECT_TRUE(sinc.empty());
    create2TransSinc(sinc, 0, 250.0, 10.0, 40.0, FilterType::bandpass);
    EXPECT_TRUE(sinc.empty());
    // A single highpass tap is the centre tap alone: 1 - 0.32 = 0.68.
    create1TransSinc(sinc, 1, 250.0, 40.0, FilterType::highpass);
    EXPECT_EQ(sinc, std::vector<double>{1.0 - 2.0 * 40.0 / 250.0});

    // The same limits hold through the constructor, without any message. With one tap the Blackman
    // window is 1, so the coefficient is the bare sinc centre, 0.32.
    testing::internal::CaptureStdout();
    Fir negative(250.0, -3, 40.0, FIRWindowType::HAMMING, FilterType::lowpass);
    Fir single(250.0, 1, 40.0, FIRWindowType::BLACKMAN, FilterType::lowpass);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(negative.getTaps(), 0u);
    EXPECT_EQ(negative.filterSample(1.0), 0.0);
    EXPECT_EQ(single.getCoefficients(), std::vector<double>{2.0 * 40.0 / 250.0});
}

TEST(FirDesign, KaiserExamplesFromTheDesignRule) {
    struct Case {
        double ripple;
        int taps;
        double beta;
    };
    // Ripple 0.01 is 40 dB of attenuation, for which Kaiser's formula gives beta = 0.5842 * 19^0.4
    // + 0.07886 * 19, about 3.395. Ripple 0.5 is only about 6 dB, below the 21 dB where beta
    // becomes 0.
    for (const Case& c : {Case{0.5, 25, 0.0}, Case{0.01, 57, 3.3953}, Case{0.001, 93, 5.65326}}) {
        int taps = -1;
        double beta = -1.0;
        calculateKaiserParams(250.0, c.ripple, 10.0, &taps, &beta);
        EXPECT_EQ(taps, c.taps) << c.ripple;
        EXPECT_NEAR(beta, c.beta, 5e-5) << c.ripple;
        std::vector<double> w;
        createKaiserWindow(w, 250.0, c.ripple, 10.0);
        ASSERT_EQ(w.size(), static_cast<std::size_t>(c.taps));
        // The expected lengths are all odd, so integer division finds the centre: 25 / 2 = 12.
        // With beta 0 the window is flat, hence the exact comparison with ones below.
        EXPECT_DOUBLE_EQ(w[c.taps / 2], 1.0);
        if (c.beta == 0.0) {
            EXPECT_EQ(w, std::vector<double>(25, 1.0));
        }
    }
    EXPECT_DOUBLE_EQ(modZeroBessel(0.0), 1.0);
    EXPECT_NEAR(modZeroBessel(1.0), 1.2660658777520082, 1e-15);
}

TEST(FirDesign, KaiserRefusesDegenerateParameters) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double fs, ripple, width;
    };
    // A width of 1e-9 is positive and finite, yet would need roughly 5.6e11 taps, far more than an
    // int can hold. It has to be refused like the zero, negative and NaN inputs.
    for (const Case& c : {Case{250, 0.0, 10}, Case{250, -0.5, 10}, Case{250, nan, 10}, Case{250, 0.01, 0.0},
                          Case{250, 0.01, -1.0}, Case{250, 0.01, nan}, Case{250, 0.01, 1e-9}, Case{-250, 0.01, 10},
                          Case{0, 0.01, 10}, Case{inf, 0.01, 10}, Case{nan, 0.01, 10}}) {
        // Starting from -1 shows that a refusal still writes zeros to both outputs instead of
        // leaving them untouched.
        int taps = -1;
        double beta = -1.0;
        testing::internal::CaptureStdout();
        calculateKaiserParams(c.fs, c.ripple, c.width, &taps, &beta);
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Kaiser design refused"));
        EXPECT_EQ(taps, 0);
        EXPECT_EQ(beta, 0.0);

        // A refused design must carry through both Kaiser constructors as a filter without taps
        // that outputs zero.
        testing::internal::CaptureStdout();
        Fir fir(c.fs, c.ripple, c.width, 40.0, FIRWindowType::KAISER, FilterType::lowpass);
        Fir band(c.fs, c.ripple, c.width, 10.0, 40.0, FIRWindowType::KAISER, FilterType::bandpass);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(fir.getTaps(), 0u);
        EXPECT_EQ(band.getTaps(), 0u);
        EXPECT_EQ(fir.filterSample(1.0), 0.0);
    }
    calculateKaiserParams(250.0, 0.01, 10.0, nullptr, nullptr);  // out pointers are optional
}

// Unequal lengths are reported on standard error, unlike the design messages, and leave the output
// as it was. Equal lengths resize it, here from one element to two.
TEST(FirDesign, ElementProductNeedsEqualLengths) {
    std::vector<double> out{7.0};
    testing::internal::CaptureStderr();
    VectorMultiplicationElementByElement({1.0, 2.0}, {3.0}, out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vector sizes are not equal\n");
    EXPECT_EQ(out, std::vector<double>{7.0});
    VectorMultiplicationElementByElement({1.0, 2.0}, {3.0, 4.0}, out);
    EXPECT_EQ(out, (std::vector<double>{3.0, 8.0}));
    EXPECT_TRUE(isEven(0));
    EXPECT_TRUE(isEven(-4));
    // In C++ -3 % 2 is -1, so a parity check that compares the remainder with 1 would get this
    // wrong.
    EXPECT_FALSE(isEven(-3));
}

TEST(TransversalFilterFactory, OneIndependentFilterPerChannel) {
    auto& factory = TransversalFilterFactory::instance();
    EXPECT_EQ(&factory, &TransversalFilterFactory::instance());

    // The bandpass request would print two complaints per design, so the empty output also shows
    // that no filter is designed when the channel count is zero or negative.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(factory.createCustomFilter(0, {1.0}).empty());
    EXPECT_TRUE(factory.createTransversalFilter(-2, 250.0, 11, 40.0, FIRWindowType::HAMMING, FilterType::bandpass)
                    .empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    auto filters = factory.createTransversalFilter(4, 250.0, 11, 40.0, FIRWindowType::HAMMING, FilterType::bandpass);
    // Four channels give four pairs of messages: the design runs once for each channel, and the
    // complaints repeat with it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              kSingleTypeWindowed + kSinc1Type + kSingleTypeWindowed + kSinc1Type + kSingleTypeWindowed +
                  kSinc1Type + kSingleTypeWindowed + kSinc1Type);
    ASSERT_EQ(filters.size(), 4u);

    auto custom = factory.createCustomFilter(2, {1.0, 1.0});
    EXPECT_EQ(custom[0]->filterSample(1.0), 1.0);
    EXPECT_EQ(custom[0]->filterSample(0.0), 1.0);
    EXPECT_EQ(custom[1]->filterSample(0.0), 0.0);  // its own delay line

    auto kaiser = factory.createTransversalFilter(3, 250.0, 0.001, 10.0, 10.0, 40.0, FIRWindowType::KAISER,
                                                  FilterType::bandstop);
    ASSERT_EQ(kaiser.size(), 3u);
    // The cast to a reference throws if the factory returns another filter type, which fails the
    // test. The 93 taps are the length the Kaiser rule gives for ripple 0.001 and width 10.
    EXPECT_EQ(dynamic_cast<Fir&>(*kaiser[2]).getTaps(), 93u);
    auto band = factory.createTransversalFilter(1, 250.0, 21, 10.0, 40.0, FIRWindowType::BLACKMAN,
                                                FilterType::bandpass);
    EXPECT_EQ(dynamic_cast<Fir&>(*band[0]).getCoefficients(),
              Fir(250.0, 21, 10.0, 40.0, FIRWindowType::BLACKMAN, FilterType::bandpass).getCoefficients());
}

// Sizes above the documented limits are refused with a message before anything is allocated for
// them; the largest accepted sizes still build.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/filtering/filter_limits.hpp"
#include "core/filtering/fir.hpp"
#include "core/filtering/fir_design.hpp"
#include "core/filtering/recursive_filter_factory.hpp"
#include "core/filtering/transversal_filter_factory.hpp"

using namespace Filtering;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A table of oversized requests is run with stdout and stderr captured around each one, then a
// second test builds at the accepted ceilings and expects silence. A refusal looks different from
// call to call (a null pointer, an empty vector, zero taps or an output vector left empty), so
// each row carries a lambda that reduces it to one bool. The recursive factories report on stderr,
// while the FIR design code and the transversal factory report on stdout.
constexpr double kFs = 250.0;
// Fits a 32-bit int, so it reaches the limit checks as a positive number; as a window of doubles
// it would need about 8 GB.
constexpr int kHuge = 1000000000;

struct Case {
    const char* name;
    std::function<bool()> refused;  // runs the request; true when nothing was built
    // Both texts are compared exactly; an empty one means that stream must stay silent.
    std::string err;
    std::string out;
};

}  // namespace

TEST(SizeLimits, OversizedRequestsAreRefusedWithAMessage) {
    // The same row is accepted in the test below, so the row count is the only ground for refusal.
    // The lambda holds this by reference, so it must outlive the table.
    const std::vector<std::vector<double>> tooManyRows(kMaxCustomSections + 1, {1, 0, 0, 1, 0, 0});
    // Some rows sit just past a limit (order 65, 1025 channels), others far beyond it. The kaiser
    // row passes no tap count: its length follows from the ripple and transition width, and values
    // this small push it over 65535.
    const std::vector<Case> cases{
        {"butterworth order", [] { return !createIIRFilter(IIRFamilyType::butterworth, FilterType::bandpass, kHuge, kFs, 20.0, 1.0, 4.0); },
         "[createButterworthFilter] Order above 64 is not supported\n", ""},
        {"chebyshev order", [] { return !createChebyshevFilter(IIRFamilyType::chebyshev1, FilterType::lowpass, 65, 0.0, 1.0, kFs, 20.0); },
         "[createChebyshevIFilter] Order above 64 is not supported\n", ""},
        {"recursive channels", [] { return createIIRFilter(kHuge, IIRFamilyType::butterworth, FilterType::lowpass, 4, kFs, 20.0, 1.0, -1.0).empty(); },
         "[createIIRFilter] Number of channels above 1024 is not supported\n", ""},
        {"rbj channels", [] { return createIIRFilter(1025, IIRFamilyType::rbj, FilterType::lowpass, kFs, 20.0, 0.7, -1.0).empty(); },
         "[createIIRFilter] Number of channels above 1024 is not supported\n", ""},
        {"custom sections", [&] { return createCustomFilter(2, tooManyRows).empty(); },
         "[createCustomFilter] Number of sections above 128 is not supported\n", ""},
        {"custom channels", [] { return createCustomFilter(kHuge, std::vector<std::vector<double>>{{1, 0, 0, 1, 0, 0}}).empty(); },
         "[createCustomFilter] Number of channels above 1024 is not supported\n", ""},
        {"windowed taps", [] { return Fir(kFs, kHuge, 20.0, FIRWindowType::HAMMING, FilterType::lowpass).getTaps() == 0; },
         "", "Error: Number of taps above 65535 is not supported \n"},
        {"band windowed taps", [] { return Fir(kFs, kMaxTransversalTaps + 2, 10.0, 20.0, FIRWindowType::HANNING, FilterType::bandpass).getTaps() == 0; },
         "", "Error: Number of taps above 65535 is not supported \n"},
        {"custom taps", [] { return Fir(std::vector<double>(kMaxTransversalTaps + 1, 0.5)).getTaps() == 0; },
         "", "Error: Number of taps above 65535 is not supported \n"},
        {"kaiser length", [] { return Fir(kFs, 0.001, 0.01, 20.0, FIRWindowType::KAISER, FilterType::lowpass).getTaps() == 0; },
         "", "calculateKaiserParams: Kaiser design refused, ripple and transWidth must be positive and give a finite "
             "length of at most 65535 taps\n"},
        {"window length", [] { std::vector<double> w; createWindow(w, kHuge, FIRWindowType::BLACKMAN); return w.empty(); },
         "", "createWindow: Window length above 65535 is not supported\n"},
        {"sinc length", [] { std::vector<double> w; create1TransSinc(w, kHuge, kFs, 20.0, FilterType::lowpass); return w.empty(); },
         "", "create1TransSinc: Window length above 65535 is not supported\n"},
        {"band sinc length", [] { std::vector<double> w; create2TransSinc(w, kHuge, kFs, 10.0, 20.0, FilterType::bandstop); return w.empty(); },
         "", "create2TransSinc: Window length above 65535 is not supported\n"},
        {"transversal channels", [] { return TransversalFilterFactory::instance().createCustomFilter(kHuge, {1.0}).empty(); },
         "", "[TransversalFilterFactory] Number of channels above 1024 is not supported\n"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        CaptureStdout();
        // An EXPECT lets the loop reach both reads below; leaving early would keep the captures
        // open, and gtest allows one per stream at a time. A failure here is printed into the
        // captured stdout, so the next check fails too.
        EXPECT_TRUE(c.refused()) << c.name;
        EXPECT_EQ(GetCapturedStdout(), c.out) << c.name;
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.name;
    }
}

TEST(SizeLimits, TheLargestSizesStillBuild) {
    CaptureStderr();
    CaptureStdout();
    EXPECT_NE(createIIRFilter(IIRFamilyType::butterworth, FilterType::lowpass, kMaxRecursiveOrder, kFs, 50.0, 1.0, -1.0), nullptr);
    // The limit must hold for the requested order, not for the doubled order a band transform
    // gives.
    EXPECT_NE(createIIRFilter(IIRFamilyType::chebyshev2, FilterType::bandstop, kMaxRecursiveOrder, kFs, 50.0, 40.0, 20.0), nullptr);
    // One filter per channel.
    EXPECT_EQ(createIIRFilter(kMaxChannels, IIRFamilyType::rbj, FilterType::lowpass, kFs, 20.0, 0.7, -1.0).size(),
              static_cast<std::size_t>(kMaxChannels));
    // All the sections go into the single channel's filter, hence a size of 1.
    EXPECT_EQ(createCustomFilter(1, std::vector<std::vector<double>>(kMaxCustomSections, {1, 0, 0, 1, 0, 0})).size(), 1u);
    // The exact count shows the length was neither refused nor cut.
    EXPECT_EQ(Fir(kFs, kMaxTransversalTaps, 20.0, FIRWindowType::HAMMING, FilterType::lowpass).getTaps(),
              static_cast<unsigned>(kMaxTransversalTaps));
    // One capture spans all the builds, so any message fails here without telling which call wrote
    // it.
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Recursive designs: known coefficients, gains at characteristic frequencies and the
// frequency checks of the transforms.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/filtering/butterworth.hpp"
#include "core/filtering/chebyshev.hpp"
#include "core/filtering/rbj_biquads.hpp"

using namespace Filtering;

namespace {

using Section = std::array<double, 5>;  // b0, b1, b2, a1, a2

// The expected values are given to ten decimals. The default tolerance of 5e-11 is half a unit in
// the last of them, so it allows for their rounding and little more.
void expectSection(const Biquad& s, const Section& want, double tol = 5e-11) {
    EXPECT_NEAR(s.getB0(), want[0], tol);
    EXPECT_NEAR(s.getB1(), want[1], tol);
    EXPECT_NEAR(s.getB2(), want[2], tol);
    EXPECT_NEAR(s.getA1(), want[3], tol);
    EXPECT_NEAR(s.getA2(), want[4], tol);
}

void expectStages(const Cascade& c, const std::vector<Section>& want) {
    // A wrong stage count returns from this helper before any stage is indexed, so a design that
    // is too short cannot be read past its end. The calling test still goes on.
    ASSERT_EQ(c.getNumStages(), static_cast<int>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("stage " + std::to_string(i));
        expectSection(c[static_cast<int>(i)], want[i]);
    }
}

// Frequencies are fractions of the sample rate: 0 is DC and 0.5 is Nyquist. The magnitude hides
// the sign, so tests that care about the sign use response directly.
double gainAt(const Cascade& c, double f) { return std::abs(c.response(f)); }

template <class F>
void expectInvalid(F&& f, const std::string& text) {
    try {
        f();
        FAIL() << "expected std::invalid_argument: " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace

TEST(IirDesign, ButterworthLowPassOrder2) {
    Butterworth::LowPass f(2);
    f.setup(2, 0.25);
    expectStages(f, {{0.2928932188, 0.5857864376, 0.2928932188, 0.0, 0.1715728753}});
    // At a quarter of the sample rate the prewarped cutoff tan(pi/4) is 1 and the middle
    // denominator term cancels. The test asks for much less rounding residue than the table's
    // tolerance would allow.
    EXPECT_NEAR(f[0].getA1(), 0.0, 1e-15);
    EXPECT_NEAR(gainAt(f, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(gainAt(f, 0.25), 0.7071067812, 1e-10);
    EXPECT_NEAR(gainAt(f, 0.5), 0.0, 1e-12);
}

TEST(IirDesign, ButterworthHighPassOrder3KeepsTheSignalsSign) {
    Butterworth::HighPass f(3);
    f.setup(3, 0.1);
    // The overall gain sits on the first stage. The second is the odd order's first-order section,
    // 1 - z^-1 over its pole, with b2 and a2 at 0.
    expectStages(f, {{0.5276243825, -1.0552487650, 0.5276243825, -1.2505164308, 0.5457233155},
                     {1.0, -1.0, 0.0, -0.5095254495, 0.0}});
    // +1 at Nyquist, as the response of the same design in any reference (scipy's butter).
    const complex_t nyquist = f.response(0.5);
    EXPECT_NEAR(nyquist.real(), 1.0, 1e-12);
    EXPECT_NEAR(nyquist.imag(), 0.0, 1e-12);
    // For order 3 the analog prototype at its cutoff, s = i, gives s^3 / ((s + 1)(s^2 + s + 1)) =
    // -1 / (1 + i) = -0.5 + 0.5i. The magnitude is the usual 0.7071, and the two parts also fix
    // the phase.
    const complex_t atCutoff = f.response(0.1);
    EXPECT_NEAR(atCutoff.real(), -0.5, 1e-10);
    EXPECT_NEAR(atCutoff.imag(), 0.5, 1e-10);
}

TEST(IirDesign, ChebyshevILowPassGainsFollowTheRipple) {
    ChebyshevI::LowPass even(2);
    even.setup(2, 0.1, 1.0);
    expectStages(even, {{0.0704224576, 0.1408449151, 0.0704224576, -1.1996775682, 0.5157387562}});
    // One decibel of ripple is 10^(-1/20) = 0.89125. An even order starts at the bottom of the
    // ripple at DC and an odd one at 1, while both are at the bottom at the cutoff.
    EXPECT_NEAR(gainAt(even, 0.0), 0.8912509381, 1e-10);
    EXPECT_NEAR(gainAt(even, 0.1), 0.8912509381, 1e-10);

    ChebyshevI::LowPass odd(3);
    odd.setup(3, 0.1, 1.0);
    EXPECT_NEAR(gainAt(odd, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(gainAt(odd, 0.1), 0.8912509381, 1e-10);
}

TEST(IirDesign, ChebyshevIILowPassCutoffIsTheStopBandEdge) {
    ChebyshevII::LowPass f(2);
    f.setup(2, 0.1, 40.0);
    expectStages(f, {{0.0113533939, -0.0147895916, 0.0113533939, -1.8708603776, 0.8787775738}});
    EXPECT_NEAR(gainAt(f, 0.0), 1.0, 1e-12);
    // 40 dB of attenuation is 10^(-40/20) = 0.01. It is already reached at the given frequency,
    // unlike the other families, where that frequency ends the pass band.
    EXPECT_NEAR(gainAt(f, 0.1), 0.01, 1e-10);
    EXPECT_NEAR(gainAt(f, 0.5), 0.01, 1e-10);
}

TEST(IirDesign, ButterworthBandDesigns) {
    Butterworth::BandPass bp(2);
    bp.setup(2, 0.1, 0.05);
    // The arguments are order, centre and width. The band transform doubles the poles, so order 2
    // gives two full sections; one holds both zeros at Nyquist and the other both at DC.
    expectStages(bp, {{0.0200833656, 0.0401667311, 0.0200833656, -1.3165713378, 0.7727009233},
                      {1.0, -2.0, 1.0, -1.6002638846, 0.8300126461}});

    Butterworth::BandPass bp1(1);
    bp1.setup(1, 0.1, 0.05);
    ASSERT_EQ(bp1.getNumStages(), 1);
    // Order 1 leaves one zero at DC and one at Nyquist. Their product is 1 - z^-2, hence no middle
    // term and a last coefficient equal to -b0.
    EXPECT_EQ(bp1[0].getB1(), 0.0);
    EXPECT_DOUBLE_EQ(bp1[0].getB2(), -bp1[0].getB0());

    Butterworth::BandStop bs1(1);
    bs1.setup(1, 0.1, 0.05);
    // In a single notch section b1 equals a1, and b0 = b2 = (1 + a2) / 2 = (1 + 0.7265425280) / 2
    // = 0.8632712640.
    expectStages(bs1, {{0.8632712640, -1.4142135624, 0.8632712640, -1.4142135624, 0.7265425280}});
    EXPECT_NEAR(gainAt(bs1, 0.5), 1.0, 1e-12);
}

TEST(IirDesign, ButterworthLowShelfEqualsTheCookbookShelf) {
    PoleFilter<Butterworth::LowShelfBase> shelf(2, 2);
    shelf.setup(2, 0.1, 6.0);
    const Section want{1.1600444348, -1.1644920653, 0.4126289514, -1.2662950923, 0.4708703593};
    expectStages(shelf, {want});
    EXPECT_NEAR(gainAt(shelf, 0.0), 1.9952623150, 1e-9);
    EXPECT_NEAR(gainAt(shelf, 0.5), 1.0, 1e-12);

    RBJ::LowShelf rbj;
    // With 1.0 as the last argument the cookbook formula meets the order 2 Butterworth shelf, so
    // one table checks two independent ways of computing it.
    rbj.setupN(0.1, 6.0, 1.0);
    expectSection(rbj, want);
}

TEST(IirDesign, ShelvesReachTheirGains) {
    // Low shelves: gain at DC, unity at Nyquist; high shelves the other way round.
    PoleFilter<ChebyshevI::LowShelfBase> c1(3, 3);
    c1.setup(3, 0.1, 6.0, 1.0);
    EXPECT_NEAR(gainAt(c1, 0.5), 1.0, 1e-12);
    // The gain argument is in decibels of amplitude, so 6 dB is 10^(6/20), about 1.995. The
    // Chebyshev ripple must not shift it at DC for this odd order.
    EXPECT_NEAR(gainAt(c1, 0.0), std::pow(10.0, 6.0 / 20.0), 1e-9);

    PoleFilter<Butterworth::HighShelfBase> hs(3, 3);
    hs.setup(3, 0.2, -6.0);
    EXPECT_NEAR(gainAt(hs, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(gainAt(hs, 0.5), std::pow(10.0, -6.0 / 20.0), 1e-9);

    // Order 2 needs room for four digital poles, the second constructor argument, because the band
    // transform doubles them.
    PoleFilter<ChebyshevII::BandShelfBase> band(2, 4);
    band.setup(2, 0.1, 0.04, 6.0, 1.0);
    EXPECT_EQ(band.getNumStages(), 2);
    EXPECT_NEAR(gainAt(band, 0.5), 1.0, 1e-12);  // normalised at Nyquist: centre below 0.25
}

TEST(IirDesign, FrequencyChecksOfEveryTransform) {
    const std::string nyquist = "The cutoff frequency needs to be below the Nyquist frequency.";
    const std::string negative = "Cutoff frequency is negative.";
    Butterworth::LowPass lp(2);
    Butterworth::HighPass hp(2);
    Butterworth::BandPass bp(2);
    Butterworth::BandStop bs(2);
    // The limit itself is refused, so the usable range runs from 0 up to but not including 0.5.
    expectInvalid([&] { lp.setup(2, 0.5); }, nyquist);
    // Comparisons with NaN are false, so a plain test for f >= 0.5 would let it through. The check
    // has to ask whether f is below the limit and refuse everything else.
    expectInvalid([&] { lp.setup(2, std::nan("")); }, nyquist);
    expectInvalid([&] { lp.setup(2, -0.01); }, negative);
    expectInvalid([&] { hp.setup(2, 0.7); }, nyquist);
    expectInvalid([&] { hp.setup(2, -0.01); }, negative);
    expectInvalid([&] { bp.setup(2, 0.5, 0.01); }, nyquist);
    expectInvalid([&] { bs.setup(2, -0.1, 0.01); }, negative);
    // A refused frequency leaves the filter passing its input through.
    EXPECT_EQ(lp.filterSample(0.25), 0.25);
}

TEST(IirDesign, BandEdgesAreClampedInsideTheSpectrum) {
    Butterworth::BandPass bp(2);
    bp.setup(2, 0.3, 0.5);  // upper edge beyond Nyquist
    EXPECT_EQ(bp.getNumStages(), 2);
    for (int i = 0; i < bp.getNumStages(); ++i) {
        EXPECT_TRUE(std::isfinite(bp[i].getB0()));
        EXPECT_TRUE(std::isfinite(bp[i].getA1()));
    }
    const double wu = 3.141592653589793 - 1e-8;
    // The lower edge is 0.3 - 0.5/2 = 0.05 of the sample rate and stays as it is. The upper one
    // would be 0.55, so the design is expected to use the value just under pi set above.
    const double wl = 2.0 * 3.141592653589793 * 0.3 - 3.141592653589793 * 0.5;
    // The bilinear transform warps frequency, so the centre of the band is the geometric mean of
    // the edges after taking the tangent, not the midpoint of 0.05 and 0.5. The gain must be 1
    // there.
    const double centre = 2.0 * std::atan(std::sqrt(std::tan(wu / 2.0) * std::tan(wl / 2.0)));
    EXPECT_NEAR(gainAt(bp, centre / (2.0 * 3.141592653589793)), 1.0, 1e-9);
}

TEST(IirDesign, BandStopReferenceSide) {
    Butterworth::BandStop below(2);
    // The gain is set at the end of the spectrum farther from the notch. For 0.2 that is Nyquist,
    // 0.3 away, and not DC, 0.2 away.
    below.setup(2, 0.2, 0.05);
    EXPECT_NEAR(gainAt(below, 0.5), 1.0, 1e-12);
    Butterworth::BandStop atQuarter(2);
    atQuarter.setup(2, 0.25, 0.05);  // strictly below 0.25 picks Nyquist; 0.25 picks DC
    EXPECT_NEAR(gainAt(atQuarter, 0.0), 1.0, 1e-12);
}

TEST(IirDesign, RepeatedSetupKeepsCoefficientsAndState) {
    ChebyshevI::BandPass f(3);
    f.setup(3, 0.1, 0.04, 0.5);
    std::vector<double> first;
    for (int i = 0; i < f.getNumStages(); ++i) first.push_back(f[i].getB0());

    // A second filter with the same design that is never set up again. Comparing against it shows
    // whether the repeated setup disturbs the running one.
    ChebyshevI::BandPass ref(3);
    ref.setup(3, 0.1, 0.04, 0.5);
    for (int n = 0; n < 50; ++n) {
        const double x = std::sin(0.3 * n);
        ASSERT_EQ(f.filterSample(x), ref.filterSample(x));
    }
    f.setup(3, 0.1, 0.04, 0.5);  // same parameters on a running filter
    for (int i = 0; i < f.getNumStages(); ++i) EXPECT_EQ(f[i].getB0(), first[static_cast<std::size_t>(i)]);
    // From here the outputs depend on the first 50 samples. Had the second setup cleared the delay
    // values, the comparison would fail at or soon after sample 50.
    for (int n = 50; n < 100; ++n) {
        const double x = std::sin(0.3 * n);
        ASSERT_EQ(f.filterSample(x), ref.filterSample(x)) << "sample " << n;
    }
}

TEST(IirDesign, NewFrequencyReusesTheAnalogDesign) {
    ChebyshevII::HighPass changed(4);
    changed.setup(4, 0.1, 30.0);
    // Only the frequency changes, so the analog prototype, which depends on order and attenuation,
    // can be kept. Exact equality with a filter built straight at 0.2 shows that nothing of the
    // 0.1 design remains.
    changed.setup(4, 0.2, 30.0);
    ChebyshevII::HighPass fresh(4);
    fresh.setup(4, 0.2, 30.0);
    for (int i = 0; i < fresh.getNumStages(); ++i) {
        EXPECT_EQ(changed[i].getB0(), fresh[i].getB0());
        EXPECT_EQ(changed[i].getA1(), fresh[i].getA1());
        EXPECT_EQ(changed[i].getA2(), fresh[i].getA2());
    }
}

TEST(IirDesign, StageCountsPerType) {
    Butterworth::LowPass lp5(5);
    ChebyshevI::HighPass hp4(4);
    ChebyshevII::BandPass bp3(3);
    Butterworth::BandStop bs4(4);
    lp5.setup(5, 0.1);
    hp4.setup(4, 0.1, 1.0);
    bp3.setup(3, 0.2, 0.05, 40.0);
    bs4.setup(4, 0.3, 0.05);
    // Two poles share a stage and an odd one takes its own: order 5 gives 3 stages and order 4
    // gives 2. Band types have twice the poles, so their stage count equals the order.
    EXPECT_EQ(lp5.getNumStages(), 3);
    EXPECT_EQ(lp5.getStageCount(), 3);
    EXPECT_EQ(hp4.getNumStages(), 2);
    EXPECT_EQ(bp3.getNumStages(), 3);
    EXPECT_EQ(bs4.getNumStages(), 4);
    // The last stage of an odd low-pass is first order.
    EXPECT_EQ(lp5[2].getA2(), 0.0);
    EXPECT_EQ(lp5[2].getB2(), 0.0);
}

TEST(IirDesign, OrderZeroPassesThrough) {
    // Order 0 means no poles and no stages. Construction and setup must both accept it, and the
    // sample comes back unchanged.
    Butterworth::LowPass lp(0);
    lp.setup(0, 0.1);
    EXPECT_EQ(lp.getNumStages(), 0);
    EXPECT_EQ(lp.filterSample(1.5), 1.5);
    ChebyshevI::BandPass bp(0);
    bp.setup(0, 0.1, 0.02, 1.0);
    EXPECT_EQ(bp.filterSample(-2.0), -2.0);
}

TEST(IirDesign, NegativeOrderIsRefusedWithoutTouchingMemory) {
    expectInvalid([] { Butterworth::LowPass f(-1); }, "Filter order is negative.");
    expectInvalid([] { ChebyshevII::BandStop f(-3); }, "Filter order is negative.");
    // A filter built for a smaller order cannot be set up past its slots.
    Butterworth::LowPass small(2);
    // The order given to setup may not exceed the one the filter was built for, because the slots
    // are fixed at construction. After the refusal the filter still passes its input through.
    expectInvalid([&] { small.setup(5, 0.1); }, "Number of poles is larger than the layout capacity.");
    EXPECT_EQ(small.filterSample(0.75), 0.75);
}

TEST(IirDesign, BuiltButNeverSetUpPassesThrough) {
    ChebyshevI::BandStop f(4);
    // Counts the stages held in storage, which exist from construction on. They start as
    // identities, so running all four before any setup returns exactly the input.
    EXPECT_EQ(f.getStageCount(), 4);
    for (double x : {1.0, -0.5, 3.25}) EXPECT_EQ(f.filterSample(x), x);
}

TEST(IirDesign, ZeroDecibelChebyshevIIsRefusedNotRunWithInfinities) {
    // 0 dB of ripple puts the analog poles at infinity in the left half-plane (not the zero
    // at +infinity): the transform yields NaN and the design is refused.
    ChebyshevI::LowPass f(3);
    expectInvalid([&] { f.setup(3, 0.1, 0.0); }, "Pole to add is NaN.");
    EXPECT_EQ(f.filterSample(2.0), 2.0);
}

namespace {

// The response at f is real and positive (a shelf's magnitude there depends on its ripple).
void expectPositiveGain(const Cascade& c, double f) {
    const complex_t h = c.response(f);
    EXPECT_GT(h.real(), 0.0) << "at " << f;
    EXPECT_NEAR(h.imag(), 0.0, 1e-9 * std::abs(h)) << "at " << f;
}

// Base bundles the three shelf types of one family. The trailing db values are empty for
// Butterworth and hold one decibel figure for the Chebyshev families, so a single body serves the
// different setup signatures.
template <class Base, class... Db>
void expectShelfSigns(int order, double f, double gainDb, Db... db) {
    SCOPED_TRACE("order " + std::to_string(order));
    PoleFilter<typename Base::Low> low(order, order);
    low.setup(order, f, gainDb, db...);
    PoleFilter<typename Base::High> high(order, order);
    high.setup(order, f, gainDb, db...);
    // The band shelf has twice as many digital poles as its order, while the low and high shelves
    // have as many as their order.
    PoleFilter<typename Base::Band> band(order, 2 * order);
    band.setup(order, f, 0.05, gainDb, db...);
    // The three filters are different types; casting to the common Cascade base lets one loop
    // check them. The pointers refer to locals that outlive the loop.
    for (const Cascade* shelf : {static_cast<const Cascade*>(&low), static_cast<const Cascade*>(&high),
                                 static_cast<const Cascade*>(&band)}) {
        expectPositiveGain(*shelf, 0.0);
        expectPositiveGain(*shelf, 0.5);
    }
}

template <class L, class H, class B>
struct Shelves {
    using Low = L;
    using High = H;
    using Band = B;
};

}  // namespace

TEST(IirDesign, ShelvesOfEveryOrderKeepTheSignalsSignAtBothEnds) {
    // An odd order ends with a first-order stage: its zero must be the design's own, so that the
    // gain is positive at DC and at Nyquist alike (the magnitude alone would allow either sign).
    using B = Shelves<Butterworth::LowShelfBase, Butterworth::HighShelfBase, Butterworth::BandShelfBase>;
    using C1 = Shelves<ChebyshevI::LowShelfBase, ChebyshevI::HighShelfBase, ChebyshevI::BandShelfBase>;
    using C2 = Shelves<ChebyshevII::LowShelfBase, ChebyshevII::HighShelfBase, ChebyshevII::BandShelfBase>;
    // Orders 1 to 6 cover sections with and without a final first-order stage, and the two gains
    // cover a boost and a cut. A zero placed at its reciprocal would flip the sign at one end for
    // some of these.
    for (int order = 1; order <= 6; ++order) {
        for (double gainDb : {6.0, -9.0}) {
            expectShelfSigns<B>(order, 0.1, gainDb);
            expectShelfSigns<C1>(order, 0.15, gainDb, 1.0);
            expectShelfSigns<C2>(order, 0.2, gainDb, 3.0);
        }
    }
}

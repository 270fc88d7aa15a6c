// Sections, layouts and cascades: setters, factorisation, the add checks and setLayout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/filtering/biquad.hpp"
#include "core/filtering/cascade.hpp"
#include "core/filtering/custom_sos_cascade.hpp"
#include "core/filtering/layout.hpp"

using namespace Filtering;

namespace {

// Passes only if f throws std::invalid_argument with exactly this text; an exception of another
// type leaves the helper and fails the whole test. FAIL() returns from this helper alone, so the
// calling test goes on with its next check.
template <class F>
void expectInvalid(F&& f, const std::string& text) {
    try {
        f();
        FAIL() << "expected std::invalid_argument: " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Storage for a cascade of a fixed number of stages.
struct CascadeFixture {
    explicit CascadeFixture(int stages) : storage(stages) {
        // The cascade works directly on the stages that storage owns. That is why tests can set a
        // layout through cascade and then inspect or run the result through storage.
        cascade.setCascadeStorage({storage.getStageCount(), storage.getStageArray()});
    }
    // Declared before cascade so that it is constructed first and destroyed last; the cascade
    // holds no stages of its own.
    CascadeStages storage;
    Cascade cascade;
};

}  // namespace

TEST(IirBiquad, SetCoefficientsNormalisesAndKeepsA0) {
    Biquad b;
    // The arguments run a0, a1, a2, b0, b1, b2. Dividing by a0 = 2 gives a1 = 1/2, a2 = 0.5/2, b0
    // = 4/2 and so on, while getA0 still returns the original 2. Powers of two divide exactly,
    // hence the exact comparisons.
    b.setCoefficients(2, 1, 0.5, 4, 2, 1);
    EXPECT_EQ(b.getA0(), 2.0);
    EXPECT_EQ(b.getA1(), 0.5);
    EXPECT_EQ(b.getA2(), 0.25);
    EXPECT_EQ(b.getB0(), 2.0);
    EXPECT_EQ(b.getB1(), 1.0);
    EXPECT_EQ(b.getB2(), 0.5);

    // Both polynomials reduce to z^2 + 0.5z + 0.25, whose roots are -0.25 ± i·sqrt(0.75)/2, about
    // 0.433. The test also fixes the order of the roots, the one with the negative imaginary part
    // first, and the gain, which is the normalised b0.
    const BiquadPoleState s(b);
    EXPECT_EQ(s.gain, 2.0);
    EXPECT_NEAR(s.poles.first.real(), -0.25, 1e-12);
    EXPECT_NEAR(s.poles.first.imag(), -0.4330127019, 1e-10);
    EXPECT_NEAR(s.poles.second.imag(), 0.4330127019, 1e-10);
    EXPECT_NEAR(s.zeros.first.real(), -0.25, 1e-12);
    EXPECT_NEAR(s.zeros.first.imag(), -0.4330127019, 1e-10);
    EXPECT_NEAR(s.zeros.second.imag(), 0.4330127019, 1e-10);
}

TEST(IirBiquad, NaNCoefficientsAreNamedInOrder) {
    const char* names[] = {"a0 is NaN", "a1 is NaN", "a2 is NaN", "b0 is NaN", "b1 is NaN", "b2 is NaN"};
    for (int k = 0; k < 6; ++k) {
        double v[6] = {1, 0.1, 0.2, 1, 0.3, 0.4};
        v[k] = kNaN;
        if (k < 5) v[5] = kNaN;  // a later NaN must not mask the first
        Biquad b;
        expectInvalid([&] { b.setCoefficients(v[0], v[1], v[2], v[3], v[4], v[5]); }, names[k]);
        // The checks have to finish before anything is stored: after a refusal the section must
        // still pass its input through, even when the bad value was the last argument.
        EXPECT_EQ(b.getB0(), 1.0);  // unchanged identity
        EXPECT_EQ(b.getA1(), 0.0);
    }
}

TEST(IirBiquad, OnePoleNumeratorIsOneMinusZDelay) {
    Biquad b;
    b.setOnePole({0.3, 0.0}, {1.0, 0.0});
    EXPECT_EQ(b.getB0(), 1.0);  // 1 - z^-1: the high-pass stage keeps the signal's sign
    EXPECT_EQ(b.getB1(), -1.0);
    EXPECT_EQ(b.getA1(), -0.3);
    // A first-order section has one real pole and one real zero. A complex root without its
    // conjugate would need complex coefficients, so it is refused.
    expectInvalid([&] { b.setOnePole({0.3, 0.1}, {1.0, 0.0}); }, "Imaginary part of pole is non-zero.");
    expectInvalid([&] { b.setOnePole({0.3, 0.0}, {1.0, 0.1}); }, "Imaginary part of zero is non-zero.");

    Biquad c;
    c.setOnePole({0.5, 0.0}, {-1.0, 0.0});
    // Factorising a first-order section fills the unused second pole and zero with 0, and the
    // roots come back exactly, not merely within a tolerance.
    const BiquadPoleState s(c);
    EXPECT_EQ(s.poles.first, complex_t(0.5, 0.0));
    EXPECT_EQ(s.zeros.first, complex_t(-1.0, 0.0));
    EXPECT_EQ(s.poles.second, complex_t(0.0, 0.0));
    EXPECT_EQ(s.zeros.second, complex_t(0.0, 0.0));
    EXPECT_EQ(s.gain, 1.0);
}

TEST(IirBiquad, OnePoleRootIsTheZeroGivenAndSurvivesTheRoundTrip) {
    // A zero off the unit circle (an odd shelf's) stays where the design put it, not at 1/z.
    Biquad b;
    b.setOnePole({0.2, 0.0}, {0.5, 0.0});
    EXPECT_EQ(b.getB0(), 1.0);
    EXPECT_EQ(b.getB1(), -0.5);
    // At DC the response is the sum of the numerator over the sum of the denominator: (1 - 0.5) /
    // (1 - 0.2) = 0.625.
    EXPECT_NEAR(std::abs(b.response(0.0) - complex_t(0.5 / 0.8, 0.0)), 0.0, 1e-15);
    // Scaling multiplies the numerator to b0 = 3 and b1 = -1.5. The zero must then be found as 1.5
    // / 3 = 0.5, with the factor 3 moving into the gain; reading it from b1 alone would give 1.5.
    b.applyScale(3.0);
    const BiquadPoleState s(b);
    EXPECT_EQ(s.zeros.first, complex_t(0.5, 0.0));
    EXPECT_EQ(s.poles.first, complex_t(0.2, 0.0));
    EXPECT_EQ(s.gain, 3.0);
    Biquad again;
    again.setPoleZeroForm(s);
    EXPECT_EQ(again.getB0(), b.getB0());
    EXPECT_EQ(again.getB1(), b.getB1());
    EXPECT_EQ(again.getA1(), b.getA1());
}

TEST(IirBiquad, TwoPoleRules) {
    Biquad b;
    // The arguments alternate pole, zero, pole, zero. The three refused calls cover imaginary
    // parts of different size, one real pole beside a complex one, and the same mismatch among the
    // zeros.
    expectInvalid([&] { b.setTwoPole({0.5, 0.5}, {1, 0}, {0.5, -0.4}, {1, 0}); },
                  "imaginary parts of both poles need to be 0 or complex conjugate");
    expectInvalid([&] { b.setTwoPole({0.5, 0.0}, {1, 0}, {0.5, 0.1}, {1, 0}); },
                  "imaginary parts of both poles need to be 0 or complex conjugate");
    expectInvalid([&] { b.setTwoPole({0.5, 0.5}, {1, 1}, {0.5, -0.5}, {1, 0}); },
                  "imaginary parts of both zeros need to be 0 or complex conjugate");
    EXPECT_EQ(b.getB0(), 1.0);

    // Conjugate poles may go with two different real zeros. The zeros give -(2 + 3) = -5 and 2 · 3
    // = 6; the poles give -(0.5 + 0.5) = -1 and 0.25 + 0.25 = 0.5.
    b.setTwoPole({0.5, 0.5}, {2, 0}, {0.5, -0.5}, {3, 0});
    EXPECT_EQ(b.getB1(), -5.0);
    EXPECT_EQ(b.getB2(), 6.0);
    EXPECT_EQ(b.getA1(), -1.0);
    EXPECT_EQ(b.getA2(), 0.5);

    // Infinite poles are not refused by the pair check. The product of the poles is a2, so it
    // becomes infinite too.
    b.setTwoPole(kInfinity, {1, 0}, kInfinity, {1, 0});
    EXPECT_TRUE(std::isinf(b.getA2()));
}

TEST(IirBiquad, PoleZeroFormRoundTrip) {
    Biquad b;
    // With a0 = 1.5 both normalised polynomials have a negative discriminant, so the round trip
    // goes through complex roots for poles and zeros alike. The square roots involved are why a
    // tolerance is used here.
    b.setCoefficients(1.5, -0.9, 0.4, 0.7, 0.2, 0.1);
    Biquad c;
    c.setPoleZeroForm(BiquadPoleState(b));
    EXPECT_NEAR(c.getA1(), b.getA1(), 1e-12);
    EXPECT_NEAR(c.getA2(), b.getA2(), 1e-12);
    EXPECT_NEAR(c.getB0(), b.getB0(), 1e-12);
    EXPECT_NEAR(c.getB1(), b.getB1(), 1e-12);
    EXPECT_NEAR(c.getB2(), b.getB2(), 1e-12);
    const auto pz = b.getPoleZeros();
    ASSERT_EQ(pz.size(), 1u);
}

TEST(IirBiquad, ComplexPairAndPoleZeroPair) {
    expectInvalid([] { ComplexPair p(complex_t(1, 1)); }, "A single complex number needs to be real.");
    EXPECT_TRUE(ComplexPair(complex_t(1, 2), complex_t(1, -2)).isMatchedPair());
    EXPECT_FALSE(ComplexPair(complex_t(1, 2), complex_t(1, 2)).isMatchedPair());
    // Two real values count as matched even when they differ, but not when one of them is 0, as
    // the next check shows. A zero second member marks a first-order entry, so it must not pass
    // for a pair.
    EXPECT_TRUE(ComplexPair(complex_t(-1, 0), complex_t(1, 0)).isMatchedPair());
    EXPECT_FALSE(ComplexPair(complex_t(0, 0), complex_t(1, 0)).isMatchedPair());
    EXPECT_TRUE(PoleZeroPair(complex_t(0.5, 0), complex_t(-1, 0)).isSinglePole());
    EXPECT_FALSE(PoleZeroPair(complex_t(0.5, 0.1), complex_t(-1, 0), complex_t(0.5, -0.1), complex_t(-1, 0))
                     .isSinglePole());
}

TEST(IirLayout, AddChecksRunInOrderAndStoreNothingOnFailure) {
    Layout storage(4);
    LayoutBase layout;
    layout.setStorage(storage);
    // Pole and zero are both NaN here, and the message names the pole, so the pole is checked
    // first.
    expectInvalid([&] { layout.add(complex_t(kNaN, 0), complex_t(kNaN, 0)); }, "Pole to add is NaN.");
    expectInvalid([&] { layout.add(complex_t(0.5, 0), complex_t(0, kNaN)); }, "Zero to add is NaN.");
    expectInvalid([&] { layout.add(complex_t(0.5, 0.1), complex_t(1, 0)); }, "A single complex number needs to be real.");
    expectInvalid([&] { layout.add(complex_t(0.5, 0), complex_t(1, 0.1)); }, "A single complex number needs to be real.");
    expectInvalid([&] { layout.addPoleZeroConjugatePairs(complex_t(kNaN, 1), kInfinity); }, "Pole to add is NaN.");
    expectInvalid([&] { layout.addPoleZeroConjugatePairs(complex_t(0.1, 1), complex_t(kNaN, 0)); },
                  "Zero to add is NaN.");
    expectInvalid([&] { layout.add(ComplexPair(complex_t(0.1, 1), complex_t(0.1, 1)), ComplexPair()); },
                  "Poles not complex conjugate.");
    // The poles are conjugates this time, which lets the call get as far as the zeros. A default
    // ComplexPair does not count as matched, so they are refused.
    expectInvalid([&] { layout.add(ComplexPair(complex_t(0.1, 1), complex_t(0.1, -1)), ComplexPair()); },
                  "Zeros not complex conjugate.");
    EXPECT_EQ(layout.getNumPoles(), 0);

    // One real pole makes the count odd and closes the layout. The three adds that follow must
    // fail for that reason, whichever overload is used.
    layout.add(complex_t(0.5, 0), complex_t(-1, 0));
    EXPECT_EQ(layout.getNumPoles(), 1);
    expectInvalid([&] { layout.add(complex_t(0.5, 0), complex_t(-1, 0)); },
                  "Can't add 2nd order after a 1st order filter.");
    expectInvalid([&] { layout.addPoleZeroConjugatePairs(complex_t(0.5, 0.2), kInfinity); },
                  "Can't add 2nd order after a 1st order filter.");
    // The default zero pair would be refused as well, yet the order message wins: the test for an
    // earlier first-order entry comes before the checks on the pairs.
    expectInvalid([&] { layout.add(ComplexPair(complex_t(1, 0), complex_t(2, 0)), ComplexPair()); },
                  "Can't add 2nd order after a 1st order filter.");
    expectInvalid([&] { (void)layout.getPair(1); }, "Pair index out of bounds.");
    expectInvalid([&] { (void)layout.getPair(-1); }, "Pair index out of bounds.");
    EXPECT_EQ(layout[0].poles.first, complex_t(0.5, 0));
}

TEST(IirLayout, AddsNeverGoPastTheCapacity) {
    Layout storage(3);  // two slots
    LayoutBase layout;
    layout.setStorage(storage);
    layout.addPoleZeroConjugatePairs(complex_t(0.1, 0.2), kInfinity);
    // Capacity counts poles, not slots. Two poles are stored and another pair would make 4, above
    // 3, although the second slot is still free; a single real pole fits and brings the count to
    // exactly 3.
    expectInvalid([&] { layout.addPoleZeroConjugatePairs(complex_t(0.1, 0.2), kInfinity); },
                  "Number of poles is larger than the layout capacity.");
    layout.add(complex_t(0.3, 0), complex_t(-1, 0));
    EXPECT_EQ(layout.getNumPoles(), 3);

    Layout none(0);
    LayoutBase empty;
    empty.setStorage(none);
    expectInvalid([&] { empty.add(complex_t(-1, 0), kInfinity); },
                  "Number of poles is larger than the layout capacity.");
    LayoutBase unbacked;  // default layout: capacity 0, no slots
    expectInvalid([&] { unbacked.add(complex_t(-1, 0), kInfinity); },
                  "Number of poles is larger than the layout capacity.");
    expectInvalid([] { Layout bad(-1); }, "Layout capacity is negative.");
}

TEST(IirCascade, SetLayoutBuildsStagesAndNormalisesOnStageZero) {
    CascadeFixture f(3);
    Layout storage(3);
    LayoutBase layout;
    layout.setStorage(storage);
    // This pair and the real pole that follows make three poles, so two of the three stages are
    // used: one second-order and one first-order.
    layout.addPoleZeroConjugatePairs(std::polar(0.8, 0.5), std::polar(1.0, 2.5));
    layout.add(complex_t(0.4, 0), complex_t(-1, 0));
    // Asks for a magnitude of 2 at frequency 0. The cascade must work out the factor from its own
    // response there, whatever gain the poles and zeros give by themselves.
    layout.setNormal(0.0, 2.0);
    f.cascade.setLayout(layout);
    ASSERT_EQ(f.cascade.getNumStages(), 2);
    EXPECT_EQ(f.cascade[1].getA2(), 0.0);
    EXPECT_EQ(f.cascade[1].getB2(), 0.0);
    EXPECT_EQ(f.cascade[1].getB0(), 1.0);  // the correction sits on stage 0 only
    EXPECT_NEAR(std::abs(f.cascade.response(0.0)), 2.0, 1e-12);
    // Stage 2 stays the identity and is still run.
    EXPECT_EQ(f.storage.getStage(2).getB0(), 1.0);
    EXPECT_EQ(f.cascade.getPoleZeros().size(), 2u);
}

TEST(IirCascade, EmptyLayoutPassesThrough) {
    CascadeFixture f(2);
    LayoutBase layout;
    // With no poles there is no stage to carry a gain, so the response is exactly 1 and running
    // the stored stages returns the sample unchanged.
    f.cascade.setLayout(layout);
    EXPECT_EQ(f.cascade.getNumStages(), 0);
    EXPECT_EQ(f.cascade.response(0.2), complex_t(1.0, 0.0));
    EXPECT_EQ(f.storage.process(0.625), 0.625);
}

TEST(IirCascade, TooManyStagesChangeNothing) {
    CascadeFixture f(1);
    Layout small(2);
    LayoutBase one;
    one.setStorage(small);
    one.addPoleZeroConjugatePairs(complex_t(0.5, 0.3), complex_t(-1.0, 0.0));
    f.cascade.setLayout(one);
    const double b0 = f.cascade[0].getB0();

    Layout big(4);
    LayoutBase two;
    two.setStorage(big);
    two.addPoleZeroConjugatePairs(complex_t(0.5, 0.3), kInfinity);
    two.addPoleZeroConjugatePairs(complex_t(0.2, 0.6), kInfinity);
    // Two conjugate pairs need two stages but the storage has one. The size check must come before
    // the first write, or stage 0 would already hold the new design when the exception leaves; the
    // saved count and b0 show that it does not.
    expectInvalid([&] { f.cascade.setLayout(two); }, "Number of stages is larger than the max stages.");
    EXPECT_EQ(f.cascade.getNumStages(), 1);
    EXPECT_EQ(f.cascade[0].getB0(), b0);
}

TEST(IirCascade, DirectFormTwoStep) {
    // Each section takes six numbers in the order b0, b1, b2, a0, a1, a2. The second has a0 = 2,
    // so the reference below must divide by it, giving for example b0 = 1 / 2.
    const double c[12] = {0.2, 0.4, 0.2, 1.0, -0.5, 0.25, 1.0, -1.0, 0.5, 2.0, 0.2, 0.1};
    Custom::SOSCascade f(2, c);
    double s[2][2] = {{0, 0}, {0, 0}};
    for (int n = 0; n < 100; ++n) {
        double x = std::sin(0.05 * n * n);
        // Kept apart because x is overwritten by each section's output, which is the next
        // section's input, while the filter under test needs the original sample.
        const double in = x;
        for (int k = 0; k < 2; ++k) {
            const double* q = c + 6 * k;
            const double a1 = q[4] / q[3], a2 = q[5] / q[3];
            const double b0 = q[0] / q[3], b1 = q[1] / q[3], b2 = q[2] / q[3];
            // Direct form II: w is the recursive part, and s[k] holds its last two values, newest
            // first. The result is compared exactly, so even the order of the additions matters;
            // regrouping the terms could change the last bit.
            const double w = x - a1 * s[k][0] - a2 * s[k][1];
            x = b0 * w + b1 * s[k][0] + b2 * s[k][1];
            // The older value has to be moved before the newer one is overwritten, otherwise both
            // slots would hold w.
            s[k][1] = s[k][0];
            s[k][0] = w;
        }
        ASSERT_EQ(f.filterSample(in), x) << "sample " << n;
    }
}

TEST(IirCustom, SectionIsNormalisedByItsOwnA0) {
    // Numerator first, unlike setCoefficients, which takes the a values first. The divisor is the
    // fourth number, 2: b1 = 2 / 2 = 1 and a2 = 0.25 / 2 = 0.125.
    const double c[6] = {1, 2, 1, 2, 0.5, 0.25};
    Custom::SOSCascade f(1, c);
    const Biquad& s = f.getStage(0);
    EXPECT_EQ(s.getB0(), 0.5);
    EXPECT_EQ(s.getB1(), 1.0);
    EXPECT_EQ(s.getB2(), 0.5);
    EXPECT_EQ(s.getA1(), 0.25);
    EXPECT_EQ(s.getA2(), 0.125);
    // The first section is valid and the fault sits in the second, so the constructor has to check
    // each section as it loads it.
    const double bad[12] = {1, 0, 0, 1, 0, 0, 1, kNaN, 0, 1, 0, 0};
    expectInvalid([&] { Custom::SOSCascade g(2, bad); }, "b1 is NaN");
}

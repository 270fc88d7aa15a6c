// Cookbook biquads: published coefficient values, state handling and the band-shelf check.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/filtering/rbj_biquads.hpp"

using namespace Filtering;

namespace {

struct RbjCase {
    const char* name;
    std::function<void(Biquad*&, FilterInterface*&)> make;
    std::array<double, 5> want;  // b0, b1, b2, a1, a2
};

template <class T, class... A>
std::function<void(Biquad*&, FilterInterface*&)> maker(A... args) {
    return [=](Biquad*& b, FilterInterface*& f) {
        auto* t = new T();
        t->setupN(args...);
        b = t;
        f = t;
    };
}

}  // namespace

TEST(IirRbj, CoefficientsAtOneTenthOfTheSamplingRate) {
    const double q = 0.7071067811865476;
    const std::vector<RbjCase> cases = {
        {"LowPass", maker<RBJ::LowPass>(0.1, q), {0.0674552739, 0.1349105478, 0.0674552739, -1.1429805025, 0.4128015981}},
        {"HighPass", maker<RBJ::HighPass>(0.1, q), {0.6389455252, -1.2778910503, 0.6389455252, -1.1429805025, 0.4128015981}},
        {"BandPass1", maker<RBJ::BandPass1>(0.1, 2.0), {0.2562392178, 0.0, -0.2562392178, -1.4107321069, 0.7437607822}},
        {"BandPass2", maker<RBJ::BandPass2>(0.1, 2.0), {0.1281196089, 0.0, -0.1281196089, -1.4107321069, 0.7437607822}},
        {"BandStop", maker<RBJ::BandStop>(0.1, 2.0), {0.8718803911, -1.4107321069, 0.8718803911, -1.4107321069, 0.7437607822}},
        {"AllPass", maker<RBJ::AllPass>(0.1, 2.0), {0.7437607822, -1.4107321069, 1.0, -1.4107321069, 0.7437607822}},
        {"IIRNotch", maker<RBJ::IIRNotch>(0.1, 2.0), {1.0, -1.6180339887, 1.0, -1.3828300946, 0.7304026910}},
        {"LowShelf", maker<RBJ::LowShelf>(0.1, 6.0, 1.0), {1.1600444348, -1.1644920653, 0.4126289514, -1.2662950923, 0.4708703593}},
        {"HighShelf", maker<RBJ::HighShelf>(0.1, 6.0, 1.0), {1.7199878341, -2.1780121531, 0.8098912895, -1.0038340174, 0.3557009879}},
        {"BandShelf", maker<RBJ::BandShelf>(0.1, 6.0, 1.0), {1.1355819271, -1.3976135398, 0.5919634145, -1.3976135398, 0.7275453415}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Biquad* b = nullptr;
        FilterInterface* f = nullptr;
        c.make(b, f);
        EXPECT_NEAR(b->getB0(), c.want[0], 5e-11);
        EXPECT_NEAR(b->getB1(), c.want[1], 5e-11);
        EXPECT_NEAR(b->getB2(), c.want[2], 5e-11);
        EXPECT_NEAR(b->getA1(), c.want[3], 5e-11);
        EXPECT_NEAR(b->getA2(), c.want[4], 5e-11);
        delete f;
    }
}

TEST(IirRbj, LowPassHasUnitGainAtDc) {
    RBJ::LowPass lp;
    lp.setupN(0.1, 0.7071067811865476);
    EXPECT_NEAR(std::abs(lp.response(0.0)), 1.0, 1e-12);
    double y = 0.0;
    for (int i = 0; i < 2000; ++i) y = lp.filterSample(1.0);
    EXPECT_NEAR(y, 1.0, 1e-12);
}

TEST(IirRbj, NeverSetUpPassesThrough) {
    RBJ::BandShelf f;
    for (double x : {1.0, -3.5, 0.25}) EXPECT_EQ(f.filterSample(x), x);
}

TEST(IirRbj, DirectFormOneStep) {
    RBJ::HighPass f;
    f.setupN(0.05, 1.2);
    const double b0 = f.getB0(), b1 = f.getB1(), b2 = f.getB2(), a1 = f.getA1(), a2 = f.getA2();
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int n = 0; n < 200; ++n) {
        const double x = std::cos(0.7 * n) + 0.1 * n;
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        y2 = y1;
        x1 = x;
        y1 = y;
        ASSERT_EQ(f.filterSample(x), y) << "sample " << n;
    }
}

TEST(IirRbj, SetupKeepsTheState) {
    RBJ::LowPass a;
    RBJ::LowPass b;
    a.setupN(0.1, 0.7);
    b.setupN(0.1, 0.7);
    for (int n = 0; n < 20; ++n) {
        a.filterSample(n);
        b.filterSample(n);
    }
    a.setupN(0.2, 0.9);
    b.setupN(0.2, 0.9);
    RBJ::LowPass fresh;
    fresh.setupN(0.2, 0.9);
    EXPECT_EQ(a.filterSample(1.0), b.filterSample(1.0));
    EXPECT_NE(a.filterSample(1.0), fresh.filterSample(1.0));
}

TEST(IirRbj, BandShelfWithoutSolutionIsRefused) {
    RBJ::BandShelf f;
    try {
        f.setupN(0.0, 6.0, 1.0);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "No solution available for these parameters.\n");
    }
    EXPECT_EQ(f.getB0(), 1.0);  // left as it was
    EXPECT_EQ(f.getA1(), 0.0);
}

TEST(IirRbj, NaNParameterIsReportedByTheSection) {
    RBJ::LowPass f;
    try {
        f.setupN(0.1, std::nan(""));
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "a0 is NaN");
    }
}

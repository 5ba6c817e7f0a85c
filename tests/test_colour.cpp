// The colour room with numbers alone: the targets, the spectral locus that
// bounds every colour of light, what an instrument's XYZ must be to be
// light, and the colour temperature where it is defined.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "colour.h"

namespace {

using colour::Chromaticity;

// CIE 1960 (u, v), where the temperature and its distance are measured.
struct Uv {
    double u, v;
};
Uv uv_of(const Chromaticity& c) {
    const double d = -2 * c.x + 12 * c.y + 3;
    return {4 * c.x / d, 6 * c.y / d};
}
Chromaticity xy_of(const Uv& p) {
    const double d = 2 * p.u - 8 * p.v + 4;
    return {3 * p.u / d, 2 * p.v / d};
}

TEST(WhitePoints, TargetsAndTemperatures) {
    struct Case {
        const char* text;
        double x, y;
    } const cases[] = {
        {"9300K", 0.2848, 0.2932}, {"9300k", 0.2848, 0.2932}, {"6500K", 0.3135, 0.3237},
        {"D65", 0.3127, 0.3290},   {"d50", 0.3457, 0.3585},   {"D93", 0.2831, 0.2971},
        {"0.31,0.33", 0.31, 0.33},
    };
    for (const Case& c : cases) {
        colour::Target t;
        std::string error;
        ASSERT_TRUE(colour::parse_target(c.text, t, error)) << c.text << ": " << error;
        // The locus's spline holds the published points to 0.0002.
        EXPECT_NEAR(t.xy.x, c.x, 0.0002) << c.text;
        EXPECT_NEAR(t.xy.y, c.y, 0.0002) << c.text;
    }
    for (const char* bad : {"", "D60", "1000K", "30000K", "K", "0.3", "x,y", "9300 K",
                            "0.3,0.3,0.3", "0x0.5p0,0.3", "nan,0.3"}) {
        colour::Target t;
        std::string error;
        EXPECT_FALSE(colour::parse_target(bad, t, error)) << bad;
        EXPECT_NE(error.find("D65"), std::string::npos) << "the message says what is accepted";
    }
    for (double k : {3000.0, 5000.0, 6500.0, 9300.0, 12000.0})
        EXPECT_NEAR(colour::cct_of(colour::planckian(k)), k, k * 0.001) << k;
    EXPECT_NEAR(colour::target_distance({0.30, 0.31}, {0.2848, 0.2932}), 0.0168, 1e-9)
        << "the larger of |dx|, |dy|";
}

// A chromaticity no light has is no target, and the refusal says so: past
// the red end, on the line x + y = 1, beyond the blue and green edges, below
// the purple line, or not above 0.
TEST(WhitePoints, ATargetOutsideTheSpectralLocusIsRefusedWithItsReason) {
    for (const char* outside :
         {"0.9,0.05", "0.5,0.5", "0.7,0.5", "0.1,0.1", "0.2,0.01", "0.0,0.6", "-0.1,0.3"}) {
        colour::Target t;
        std::string error;
        EXPECT_FALSE(colour::parse_target(outside, t, error)) << outside;
        EXPECT_NE(error.find("outside the spectral locus"), std::string::npos) << error;
    }
    colour::Target t;
    std::string error;
    EXPECT_TRUE(colour::parse_target("0.64,0.33", t, error)) << "a CRT's red: " << error;
    EXPECT_TRUE(colour::parse_target("0.05,0.6", t, error)) << "a deep green: " << error;
}

// The locus's shape: just inside each wavelength's point, seen from the
// white, is light; just beyond it is not; and so along the purple line.
TEST(SpectralLocus, BoundsEveryColourOfLight) {
    const Chromaticity white{0.3127, 0.3290};
    const Chromaticity edge[] = {
        {0.1741, 0.0050}, {0.1566, 0.0177}, {0.0913, 0.1327}, {0.0082, 0.5384},
        {0.0743, 0.8338}, {0.3016, 0.6923}, {0.5125, 0.4866}, {0.6270, 0.3725},
        {0.7347, 0.2653}, {0.4544, 0.1352},  // the last on the purple line
    };
    for (const Chromaticity& e : edge) {
        const auto along = [&](double f) {
            return Chromaticity{white.x + f * (e.x - white.x), white.y + f * (e.y - white.y)};
        };
        EXPECT_TRUE(colour::in_spectral_locus(along(0.98))) << e.x << "," << e.y;
        EXPECT_FALSE(colour::in_spectral_locus(along(1.02))) << e.x << "," << e.y;
    }
    EXPECT_TRUE(colour::in_spectral_locus(colour::planckian(9300)));
    EXPECT_TRUE(colour::in_spectral_locus(colour::planckian(1667)));
}

// An instrument's numbers are light only when they can be; each refusal
// says why.
TEST(Readings, WhatCannotBeLightIsRefusedWithItsReason) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        colour::Xyz xyz;
        const char* why;  // nullptr: light
    } const cases[] = {
        {{95.0, 100.0, 108.0}, nullptr},
        {{1.9, 2.0, 2.6}, nullptr},
        {{-0.5, 100.0, 108.0}, "X is negative (-0.5)"},
        {{95.0, -1e-9, 108.0}, "Y is negative"},
        {{95.0, 100.0, nan}, "Z is not a finite number"},
        {{inf, 100.0, 108.0}, "X is not a finite number"},
        {{1e308, 1e308, 1e308}, "X + Y + Z overflows"},
        {{0, 0, 0}, "all 0"},
        {{0, 100, 0}, "x 0, y 1 lies outside the spectral locus"},
        {{90, 5, 5}, "lies outside the spectral locus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.xyz.X) + " " + std::to_string(c.xyz.Y) + " " +
                     std::to_string(c.xyz.Z));
        colour::Chromaticity xy;
        std::string why;
        EXPECT_EQ(colour::light_of(c.xyz, xy, why), c.why == nullptr) << why;
        if (c.why == nullptr) {
            EXPECT_NEAR(xy.x, c.xyz.X / (c.xyz.X + c.xyz.Y + c.xyz.Z), 1e-12);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// The temperature of a white is given within 0.05 of the Planckian locus in
// (u, v), with its signed distance; farther off, or past the locus's ends,
// there is only the distance.
TEST(Temperatures, DefinedOnlyNearThePlanckianLocus) {
    struct Case {
        double kelvin;
        double duv;  // off the locus, along its normal; positive towards green
        bool defined;
    } const cases[] = {
        {6500, 0.0, true},   {6500, 0.02, true},   {9300, -0.03, true},   {3000, 0.049, true},
        {6500, 0.06, false}, {9300, -0.07, false}, {2000, -0.051, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kelvin) + " K, duv " + std::to_string(c.duv));
        const Uv on = uv_of(colour::planckian(c.kelvin));
        const Uv a = uv_of(colour::planckian(c.kelvin - 10)),
                 b = uv_of(colour::planckian(c.kelvin + 10));
        Uv n{a.v - b.v, b.u - a.u};  // the normal of the locus's direction
        const double len = std::hypot(n.u, n.v) * (n.v < 0 ? -1 : 1);
        n = {n.u / len, n.v / len};
        const colour::Temperature t =
            colour::temperature_of(xy_of({on.u + c.duv * n.u, on.v + c.duv * n.v}));
        EXPECT_NEAR(t.duv, c.duv, 0.0005);
        EXPECT_EQ(t.defined, c.defined);
        if (c.defined) {
            EXPECT_NEAR(t.kelvin, c.kelvin, c.kelvin * 0.005);
        }
    }
    // Bluer than the locus's end at 25000 K: near the locus, yet no
    // temperature that the locus holds.
    const Uv end = uv_of(colour::planckian(25000)), before = uv_of(colour::planckian(20000));
    const colour::Temperature beyond =
        colour::temperature_of(xy_of({2 * end.u - before.u, 2 * end.v - before.v}));
    EXPECT_FALSE(beyond.defined);
}

}  // namespace

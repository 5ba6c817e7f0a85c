// Colour as an instrument gives it and an alignment aims at it: CIE 1931
// XYZ (2 degree observer) in cd/m2, its chromaticity, its correlated colour
// temperature, and the white points a monitor is aligned to.
#pragma once
#include <string>

namespace colour {

struct Xyz {
    double X = 0, Y = 0, Z = 0;
};

struct Chromaticity {
    double x = 0, y = 0;
};

// One reading of a window by an instrument.
struct Reading {
    bool ok = false;
    Xyz xyz;
    std::string error;  // a failed reading: what went wrong, in the operator's words
};

// x = X / (X + Y + Z), y = Y / (X + Y + Z); false for a sum that is not
// above 0 (no light, or nonsense from an instrument).
bool chromaticity_of(const Xyz& xyz, Chromaticity& xy);

// Whether a chromaticity is the colour of some light: within the CIE 1931
// spectral locus (380 nm to 700 nm) and the purple line that closes it.
bool in_spectral_locus(const Chromaticity& xy);

// Whether an instrument's XYZ can be light, its chromaticity in xy: false,
// with the reason in the operator's words, for a component that is negative
// or not finite, a sum that overflows or holds nothing, or a chromaticity
// outside the spectral locus.
bool light_of(const Xyz& xyz, Chromaticity& xy, std::string& why);

// The XYZ of a chromaticity at luminance Y.
Xyz xyz_of(const Chromaticity& xy, double Y);

// Correlated colour temperature in kelvin: the temperature of the nearest
// point of the Planckian locus (1667 K to 25000 K) in CIE 1960 (u, v).
double cct_of(const Chromaticity& xy);

// How far from the Planckian locus a correlated colour temperature still
// means something: beyond it the white has a tint, not a temperature.
constexpr double CCT_DUV_LIMIT = 0.05;

// A white's colour temperature where it is defined: duv is its distance
// from the Planckian locus in CIE 1960 (u, v), positive above the locus
// (towards green), negative below (towards magenta); the temperature is
// defined within CCT_DUV_LIMIT of the locus and between its ends.
struct Temperature {
    bool defined = false;
    double kelvin = 0;  // when defined
    double duv = 0;
};
Temperature temperature_of(const Chromaticity& xy);

// The Planckian locus at `kelvin`, 1667 K to 25000 K (Kim et al.'s cubic
// spline): 9300 K is x 0.2848, y 0.2932.
Chromaticity planckian(double kelvin);

// A white point to align to.
struct Target {
    std::string name;  // as the setting gave it, upper-cased: "D65", "9300K", "0.2848,0.2932"
    Chromaticity xy;
};

// "x,y" (a chromaticity within the spectral locus), "D50", "D65", "D93"
// (CIE daylight) or "NNNNK" (the Planckian locus, 1667 to 25000); letter
// case does not matter.  False with why in error: what is accepted, or that
// no light has that chromaticity.
bool parse_target(const std::string& text, Target& target, std::string& error);

// How far a chromaticity lies from a target: the larger of |dx| and |dy|.
double target_distance(const Chromaticity& xy, const Chromaticity& target);

}  // namespace colour

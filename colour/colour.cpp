// Colour science for the sensors and the targets: chromaticity, the
// spectral locus, the colour temperature, the Planckian locus and the CIE
// daylight points.
#include "colour.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace colour {
namespace {

// CIE daylight illuminants, x and y as CIE publishes them (D93 from the
// daylight locus at 9300 K).
struct Daylight {
    const char* name;
    Chromaticity xy;
};
const Daylight DAYLIGHT[] = {
    {"D50", {0.34567, 0.35850}},
    {"D65", {0.31271, 0.32902}},
    {"D93", {0.28315, 0.29711}},
};

constexpr double LOCUS_MIN_K = 1667, LOCUS_MAX_K = 25000;

// The CIE 1931 2 degree spectral locus every 5 nm, as CIE publishes its
// chromaticities; beyond 700 nm it stays at 700 nm's point.  With the
// purple line from 700 nm back to 380 nm it bounds every colour of light.
struct LocusPoint {
    int nm;
    Chromaticity xy;
};
const LocusPoint SPECTRAL_LOCUS[] = {
    {380, {0.1741, 0.0050}}, {385, {0.1740, 0.0050}}, {390, {0.1738, 0.0049}},
    {395, {0.1736, 0.0049}}, {400, {0.1733, 0.0048}}, {405, {0.1730, 0.0048}},
    {410, {0.1726, 0.0048}}, {415, {0.1721, 0.0048}}, {420, {0.1714, 0.0051}},
    {425, {0.1703, 0.0058}}, {430, {0.1689, 0.0069}}, {435, {0.1669, 0.0086}},
    {440, {0.1644, 0.0109}}, {445, {0.1611, 0.0138}}, {450, {0.1566, 0.0177}},
    {455, {0.1510, 0.0227}}, {460, {0.1440, 0.0297}}, {465, {0.1355, 0.0399}},
    {470, {0.1241, 0.0578}}, {475, {0.1096, 0.0868}}, {480, {0.0913, 0.1327}},
    {485, {0.0687, 0.2007}}, {490, {0.0454, 0.2950}}, {495, {0.0235, 0.4127}},
    {500, {0.0082, 0.5384}}, {505, {0.0039, 0.6548}}, {510, {0.0139, 0.7502}},
    {515, {0.0389, 0.8120}}, {520, {0.0743, 0.8338}}, {525, {0.1142, 0.8262}},
    {530, {0.1547, 0.8059}}, {535, {0.1929, 0.7816}}, {540, {0.2296, 0.7543}},
    {545, {0.2658, 0.7243}}, {550, {0.3016, 0.6923}}, {555, {0.3373, 0.6589}},
    {560, {0.3731, 0.6245}}, {565, {0.4087, 0.5896}}, {570, {0.4441, 0.5547}},
    {575, {0.4788, 0.5202}}, {580, {0.5125, 0.4866}}, {585, {0.5448, 0.4544}},
    {590, {0.5752, 0.4242}}, {595, {0.6029, 0.3965}}, {600, {0.6270, 0.3725}},
    {605, {0.6482, 0.3514}}, {610, {0.6658, 0.3340}}, {615, {0.6801, 0.3197}},
    {620, {0.6915, 0.3083}}, {625, {0.7006, 0.2993}}, {630, {0.7079, 0.2920}},
    {635, {0.7140, 0.2859}}, {640, {0.7190, 0.2809}}, {645, {0.7230, 0.2770}},
    {650, {0.7260, 0.2740}}, {655, {0.7283, 0.2717}}, {660, {0.7300, 0.2700}},
    {665, {0.7311, 0.2689}}, {670, {0.7320, 0.2680}}, {675, {0.7327, 0.2673}},
    {680, {0.7334, 0.2666}}, {685, {0.7340, 0.2660}}, {690, {0.7344, 0.2656}},
    {695, {0.7346, 0.2654}}, {700, {0.7347, 0.2653}},
};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A whole decimal number, nothing after it (no hexadecimal, no words such
// as "inf").
bool whole_number(const std::string& text, double& value) {
    if (text.empty() || text.find_first_not_of("0123456789.+-eE") != std::string::npos)
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

bool kelvin_target(const std::string& name, Target& target) {
    if (name.size() < 2 || name.back() != 'K') return false;
    const std::string digits = name.substr(0, name.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const double k = std::strtod(digits.c_str(), nullptr);
    if (k < LOCUS_MIN_K || k > LOCUS_MAX_K) return false;
    target.xy = planckian(k);
    return true;
}

bool xy_target(const std::string& text, Target& target) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    Chromaticity xy;
    if (!whole_number(text.substr(0, comma), xy.x) || !whole_number(text.substr(comma + 1), xy.y))
        return false;
    target.xy = xy;
    return true;
}

// A number for a message, as many places as a chromaticity needs.
std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Why one component of a reading cannot be light; empty when it can.
std::string component_fault(const char* name, double v) {
    if (!std::isfinite(v)) return std::string(name) + " is not a finite number";
    if (v < 0) return std::string(name) + " is negative (" + number_text(v) + ")";
    return "";
}

}  // namespace

bool chromaticity_of(const Xyz& c, Chromaticity& xy) {
    const double sum = c.X + c.Y + c.Z;
    if (!(sum > 0) || !std::isfinite(sum)) return false;
    xy = {c.X / sum, c.Y / sum};
    return true;
}

// Ray casting across the closed locus: a point inside crosses its edges an
// odd number of times on its way out to the right.
bool in_spectral_locus(const Chromaticity& p) {
    bool inside = false;
    const size_t n = std::size(SPECTRAL_LOCUS);
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const Chromaticity& a = SPECTRAL_LOCUS[i].xy;
        const Chromaticity& b = SPECTRAL_LOCUS[j].xy;
        if ((a.y > p.y) != (b.y > p.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y))
            inside = !inside;
    }
    return inside;
}

bool light_of(const Xyz& c, Chromaticity& xy, std::string& why) {
    const std::pair<const char*, double> parts[] = {{"X", c.X}, {"Y", c.Y}, {"Z", c.Z}};
    for (const auto& [name, v] : parts)
        if (why = component_fault(name, v); !why.empty()) return false;
    const double sum = c.X + c.Y + c.Z;
    if (!std::isfinite(sum)) why = "X + Y + Z overflows";
    else if (!(sum > 0)) why = "X, Y and Z are all 0 (no light came in)";
    else if (Chromaticity at{c.X / sum, c.Y / sum}; !in_spectral_locus(at))
        why = "its chromaticity x " + number_text(at.x) + ", y " + number_text(at.y) +
              " lies outside the spectral locus, where no light is";
    else xy = at;
    return why.empty();
}

Xyz xyz_of(const Chromaticity& xy, double Y) {
    return {xy.x / xy.y * Y, Y, (1 - xy.x - xy.y) / xy.y * Y};
}

namespace {

// CIE 1960 UCS, where the temperature's nearest point is measured.
struct Uv {
    double u, v;
};
Uv uv_of(const Chromaticity& c) {
    const double d = -2 * c.x + 12 * c.y + 3;
    return {4 * c.x / d, 6 * c.y / d};
}

double locus_distance(const Uv& at, double mired) {
    const Uv p = uv_of(planckian(1e6 / mired));
    return std::hypot(at.u - p.u, at.v - p.v);
}

}  // namespace

// The temperature whose Planckian point lies nearest in CIE 1960 (u, v),
// as the CCT is defined: a coarse walk along the locus in mireds, then a
// golden-section search in the best step.  McCamy's cubic, the usual
// shortcut, is some 80 K off at 9300 K.
double cct_of(const Chromaticity& xy) {
    const Uv at = uv_of(xy);
    const double lo_mired = 1e6 / LOCUS_MAX_K, hi_mired = 1e6 / LOCUS_MIN_K, step = 5;
    double best = lo_mired;
    for (double m = lo_mired; m <= hi_mired; m += step)
        if (locus_distance(at, m) < locus_distance(at, best)) best = m;
    double a = std::fmax(lo_mired, best - step), b = std::fmin(hi_mired, best + step);
    const double g = (std::sqrt(5.0) - 1) / 2;
    for (int i = 0; i < 60; ++i) {
        const double c = b - g * (b - a), d = a + g * (b - a);
        if (locus_distance(at, c) < locus_distance(at, d)) b = d;
        else a = c;
    }
    return 1e6 / ((a + b) / 2);
}

// The distance to the nearest Planckian point, signed by which side of the
// locus the white lies on; the temperature only when that point lies within
// the locus's ends, not at one of them.
Temperature temperature_of(const Chromaticity& xy) {
    Temperature t;
    const double k = cct_of(xy);
    const Uv at = uv_of(xy), p = uv_of(planckian(k));
    t.duv = std::copysign(std::hypot(at.u - p.u, at.v - p.v), at.v - p.v);
    constexpr double AT_END_K = 1;  // the search ends this close to an end it could not pass
    t.defined = std::fabs(t.duv) <= CCT_DUV_LIMIT && k > LOCUS_MIN_K + AT_END_K &&
                k < LOCUS_MAX_K - AT_END_K;
    if (t.defined) t.kelvin = k;
    return t;
}


Chromaticity planckian(double k) {
    const double t = 1e3 / k;  // in 1000 K units, as the spline's coefficients are
    const double x = k <= 4000 ? ((-0.2661239 * t - 0.2343589) * t + 0.8776956) * t + 0.179910
                               : ((-3.0258469 * t + 2.1070379) * t + 0.2226347) * t + 0.240390;
    double y;
    if (k <= 2222) y = ((-1.1063814 * x - 1.34811020) * x + 2.18555832) * x - 0.20219683;
    else if (k <= 4000) y = ((-0.9549476 * x - 1.37418593) * x + 2.09137015) * x - 0.16748867;
    else y = ((3.0817580 * x - 5.87338670) * x + 3.75112997) * x - 0.37001483;
    return {x, y};
}

bool parse_target(const std::string& text, Target& target, std::string& error) {
    Target t;
    t.name = upper(text);
    const bool xy = xy_target(t.name, t);
    bool known = xy || kelvin_target(t.name, t);
    for (const Daylight& d : DAYLIGHT)
        if (t.name == d.name) {
            t.xy = d.xy;
            known = true;
        }
    if (xy && !in_spectral_locus(t.xy)) {
        error = "'" + text +
                "' lies outside the spectral locus: no light has that chromaticity, so no "
                "monitor can show it (x,y within the CIE 1931 locus, such as 0.2848,0.2932)";
        return false;
    }
    if (!known) {
        error = "'" + text +
                "' is no target: x,y (such as 0.2848,0.2932), D50, D65, D93 or NNNNK "
                "(1667K to 25000K on the Planckian locus)";
        return false;
    }
    target = t;
    return true;
}

double target_distance(const Chromaticity& xy, const Chromaticity& target) {
    return std::fmax(std::fabs(xy.x - target.x), std::fabs(xy.y - target.y));
}

}  // namespace colour

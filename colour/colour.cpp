// Colour science for the sensors and the targets: chromaticity, McCamy's
// colour temperature, the Planckian locus and the CIE daylight points.
#include "colour.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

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

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A whole decimal number, nothing after it.
bool whole_number(const std::string& text, double& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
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
    if (xy.x <= 0 || xy.y <= 0 || xy.x + xy.y >= 1) return false;
    target.xy = xy;
    return true;
}

}  // namespace

bool chromaticity_of(const Xyz& c, Chromaticity& xy) {
    const double sum = c.X + c.Y + c.Z;
    if (!(sum > 0) || !std::isfinite(sum)) return false;
    xy = {c.X / sum, c.Y / sum};
    return true;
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
    bool known = xy_target(t.name, t) || kelvin_target(t.name, t);
    for (const Daylight& d : DAYLIGHT)
        if (t.name == d.name) {
            t.xy = d.xy;
            known = true;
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

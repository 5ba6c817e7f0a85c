// The simulated monitor's light: a colour CRT's three guns (P22 phosphors)
// behind the video amplifier that the monitor's controls set, as a colour
// analyser sees a small window (too small for the beam limiter to act).
//
// Per gun the amplifier gives the beam a drive (signal times the gun's gain
// and the contrast) on top of a black level (bias, brightness, sub bright,
// less the tube's cut-off); the phosphor's light follows the beam as a
// power of 2.4.  Green's drive and blue's bias are the monitor's own and
// fixed: R-DRIVE and B-DRIVE steer the white at full signal, R-BIAS and
// G-BIAS near black.
#include <cmath>
#include <cstdint>

#include "simmonitor.h"

namespace sim {
namespace {

// The monitor's video controls: its VCP code, its largest value and the
// value it keeps until one is set (the factory's 9300 K white).
struct VideoControl {
    uint8_t code;
    int max;
    int factory;
};
enum { CONTRAST, BRIGHTNESS, R_DRIVE, B_DRIVE, SUB_CONTRAST, R_BIAS, G_BIAS, SUB_BRIGHT, CONTROLS };
// clang-format off
const VideoControl VIDEO_CONTROLS[CONTROLS] = {
    {0x12, 100,  90},  // CONTRAST
    {0x10, 100,  50},  // BRIGHTNESS
    {0x16, 255, 200},  // R-DRIVE
    {0x1A, 255, 180},  // B-DRIVE
    {0xE1, 127,  80},  // SUB CONTRAST
    {0x6C, 255, 128},  // R-BIAS
    {0x6E, 255, 122},  // G-BIAS
    {0xE2, 127,  64},  // SUB BRIGHT
};
// clang-format on

// A gun's drive is its control over this (green's fixed drive is 1), so
// one step moves the gain by about half a per cent.
constexpr double DRIVE_UNIT = 192;
constexpr double BLUE_BIAS = 128.0 / 255;  // blue's bias, fixed at the middle
// How far the black level moves over each control's whole range.
constexpr double BIAS_RANGE = 0.2;
constexpr double BRIGHTNESS_RANGE = 0.2;
constexpr double SUB_BRIGHT_RANGE = 0.1;
constexpr double GAMMA = 2.4;
constexpr double LOW_SIGNAL = 0.2;

// P22 phosphors, x and y of red, green and blue.
constexpr double PHOSPHOR[3][2] = {{0.625, 0.340}, {0.280, 0.595}, {0.155, 0.070}};
// Each gun's light in cd/m2 for a beam of 1: the nominal tube with the
// factory's controls shows 9300 K at 100 cd/m2 at full signal.
constexpr double GUN_LIGHT[3] = {7.5446, 25.4141, 5.0976};

// Unit-to-unit spread.
constexpr double GAIN_SPREAD = 0.15;
constexpr double CUTOFF_SPREAD = 0.03;

// An instrument's noise: relative on each of X, Y, Z, and a floor in cd/m2.
constexpr double NOISE_HIGH = 0.0005;
constexpr double NOISE_LOW = 0.002;
constexpr double NOISE_FLOOR = 0.002;

// A control as a fraction of its range; never set keeps the factory value,
// anything above the largest counts as the largest.
double fraction(const int controls[256], int which) {
    const VideoControl& c = VIDEO_CONTROLS[which];
    int v = controls[c.code];
    if (v < 0) v = c.factory;
    if (v > c.max) v = c.max;
    return static_cast<double>(v) / c.max;
}

double raw(const int controls[256], int which) {
    return fraction(controls, which) * VIDEO_CONTROLS[which].max;
}

// splitmix64: a fixed stream of numbers from one seed.
uint64_t mix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Uniform in [-1, 1).
double spread(uint64_t& state) {
    return static_cast<double>(mix(state) >> 11) / 4503599627370496.0 - 1.0;
}

// Standard normal, by Box and Muller.
double gaussian(uint64_t& state) {
    const double u1 = (static_cast<double>(mix(state) >> 11) + 1.0) / 9007199254740993.0;
    const double u2 = static_cast<double>(mix(state) >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

}  // namespace

SimTube sim_tube(int64_t unit) {
    SimTube tube{{1, 1, 1}, {0, 0, 0}};
    if (unit <= 0) return tube;
    uint64_t state = static_cast<uint64_t>(unit) * 0x2545F4914F6CDD1DULL;
    for (int g = 0; g < 3; ++g) tube.gain[g] = 1 + GAIN_SPREAD * spread(state);
    for (int g = 0; g < 3; ++g) tube.cutoff[g] = CUTOFF_SPREAD * spread(state);
    return tube;
}

void sim_window_xyz(const int controls[256], const SimTube& tube, SimLevel level, double xyz[3]) {
    const double signal = level == SimLevel::High ? 1.0 : LOW_SIGNAL;
    const double contrast =
        (0.5 + fraction(controls, CONTRAST)) * (0.75 + 0.5 * fraction(controls, SUB_CONTRAST));
    const double drive[3] = {raw(controls, R_DRIVE) / DRIVE_UNIT, 1.0,
                             raw(controls, B_DRIVE) / DRIVE_UNIT};
    const double bias[3] = {fraction(controls, R_BIAS), fraction(controls, G_BIAS), BLUE_BIAS};
    const double lift = BRIGHTNESS_RANGE * (fraction(controls, BRIGHTNESS) - 0.5) +
                        SUB_BRIGHT_RANGE * (fraction(controls, SUB_BRIGHT) - 0.5);
    xyz[0] = xyz[1] = xyz[2] = 0;
    for (int g = 0; g < 3; ++g) {
        const double black = BIAS_RANGE * (bias[g] - 0.5) + lift - tube.cutoff[g];
        const double beam = std::fmax(0.0, drive[g] * contrast * signal + black);
        const double Y = GUN_LIGHT[g] * tube.gain[g] * std::pow(beam, GAMMA);
        const double x = PHOSPHOR[g][0], y = PHOSPHOR[g][1];
        xyz[0] += x / y * Y;
        xyz[1] += Y;
        xyz[2] += (1 - x - y) / y * Y;
    }
}

void add_reading_noise(double xyz[3], SimLevel level, int64_t unit, uint64_t serial) {
    uint64_t state = serial * 0xD1B54A32D192ED03ULL ^ static_cast<uint64_t>(unit + 1);
    const double relative = level == SimLevel::High ? NOISE_HIGH : NOISE_LOW;
    for (int i = 0; i < 3; ++i)
        xyz[i] = std::fmax(0.0, xyz[i] * (1 + relative * gaussian(state)) +
                                    NOISE_FLOOR * gaussian(state));
}

}  // namespace sim

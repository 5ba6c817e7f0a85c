// A colour CRT and an instrument of the tests' own, harder than the
// simulated monitor and its quiet colorimeter in every way a line meets:
// each gun's video leaks 2 to 3 % into the other two, every control goes
// through a 7-bit DAC whose steps are uneven by up to 0.4 of a step, the
// white moves while the tube warms up, the instrument's noise is 0.0005 in
// x and y at the bright window and five times that in the dark one, and one
// reading in 50 is 0.01 off.
//
// A reading is a pure function of the unit, the values, the level and the
// reading's number, so that a program run once per reading (the exec:
// instrument of tests/support/noisy_instrument.cpp) needs to keep only the
// count.  truth() is the same light without the instrument: what a unit
// really shows at that moment, warm-up included.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "colour.h"

namespace noisy {

constexpr int CONTROLS = 6;  // R-DRIVE, B-DRIVE, SUB CONTRAST, R-BIAS, G-BIAS, SUB BRIGHT
constexpr int LEVELS = 2;    // 0 the bright window, 1 the dark one
constexpr int MAX[CONTROLS] = {255, 255, 127, 255, 255, 127};
// The values the tube is balanced for: colour 1 of the demo model.
constexpr int NOMINAL[CONTROLS] = {200, 180, 80, 128, 122, 64};
constexpr int DAC_STEPS = 127;  // 7 bits

// The instrument's noise at 1: in x and y, and relative in Y.
constexpr double NOISE_XY[LEVELS] = {0.0005, 0.0025};
constexpr double NOISE_Y[LEVELS] = {0.002, 0.01};

// What the rig does beyond a quiet, steady tube.
struct Properties {
    double noise = 1;              // times NOISE_XY and NOISE_Y
    double warm_up = 0.003;        // how far the white moves while the tube warms up
    int warm_up_readings = 30;     // over this many readings, then it stays put
    int outlier_every = 50;        // one reading in this many, at random, is far off; 0: none
    std::vector<int> outliers_at;  // these readings (from 1) are far off as well
    double outlier = 0.01;         // how far off in x and y
    uint64_t seed = 1;             // another seed: other units, other noise
    double gain[3] = {0, 0, 0};    // a gun's gain instead of the unit's spread (0: the spread)
};

// splitmix64: a fixed stream of numbers from one seed.
inline uint64_t mix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}
// Uniform in [0, 1).
inline double uniform(uint64_t& state) {
    return static_cast<double>(mix(state) >> 11) / 9007199254740992.0;
}
// Standard normal, by Box and Muller.
inline double gaussian(uint64_t& state) {
    const double u1 = uniform(state) + 1e-300, u2 = uniform(state);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

class Tube {
public:
    Tube(int unit, const Properties& p) : p_(p), unit_(unit) {
        uint64_t s = seed_of(0x7475626500ULL);
        for (int g = 0; g < 3; ++g) gain_[g] = p.gain[g] > 0 ? p.gain[g] : 1 + 0.07 * span(s);
        for (int g = 0; g < 3; ++g) cutoff_[g] = 0.012 * span(s);
        for (auto& row : leak_)
            for (double& l : row) l = 0.02 + 0.01 * uniform(s);
        for (auto& control : inl_)
            for (double& e : control) e = 0.4 * span(s);
        drift_angle_ = 6.283185307179586 * uniform(s);
        balance();
    }

    // The window's light at the values, as the tube gives it once warm.
    colour::Xyz light(int level, const int values[CONTROLS]) const {
        return light_of(level, values, gain_, cutoff_, leak_);
    }
    // What the unit really shows at the values when the instrument takes
    // its `reading`-th reading (from 1): the light, the warm-up included.
    colour::Chromaticity truth(int level, const int values[CONTROLS], int reading) const {
        colour::Chromaticity xy;
        colour::chromaticity_of(light(level, values), xy);
        const double left =
            p_.warm_up * std::max(0.0, 1.0 - static_cast<double>(reading) / p_.warm_up_readings);
        return {xy.x + left * std::cos(drift_angle_), xy.y + left * std::sin(drift_angle_)};
    }
    // The instrument's `reading`-th reading (from 1) of the window.
    colour::Xyz read(int level, const int values[CONTROLS], int reading) const {
        colour::Chromaticity xy = truth(level, values, reading);
        double Y = light(level, values).Y;
        uint64_t s = seed_of(static_cast<uint64_t>(reading) * 0x100000001B3ULL);
        xy.x += p_.noise * NOISE_XY[level] * gaussian(s);
        xy.y += p_.noise * NOISE_XY[level] * gaussian(s);
        Y *= 1 + p_.noise * NOISE_Y[level] * gaussian(s);
        const bool random_outlier = p_.outlier_every > 0 && uniform(s) * p_.outlier_every < 1;
        const double angle = 6.283185307179586 * uniform(s);
        if (random_outlier || std::count(p_.outliers_at.begin(), p_.outliers_at.end(), reading)) {
            xy.x += p_.outlier * std::cos(angle);
            xy.y += p_.outlier * std::sin(angle);
        }
        return colour::xyz_of(xy, Y);
    }

private:
    uint64_t seed_of(uint64_t what) const {
        uint64_t s =
            p_.seed * 0xD1B54A32D192ED03ULL ^ static_cast<uint64_t>(unit_) * 0x2545F4914F6CDD1DULL;
        s ^= what;
        mix(s);
        return s;
    }
    static double span(uint64_t& s) { return 2 * uniform(s) - 1; }

    // A control's DAC output, 0 to 1: 7 bits, each step uneven.
    double dac(int c, int value) const {
        const int code = std::clamp(value, 0, MAX[c]) * DAC_STEPS / MAX[c];
        const double out = (code + (code > 0 && code < DAC_STEPS ? inl_[c][code] : 0)) / DAC_STEPS;
        return std::clamp(out, 0.0, 1.0);
    }
    // Each gun's beam: its video (drive, contrast, signal, and what the
    // other guns' video leaks into it) on top of its black level.
    void beams(int level, const int v[CONTROLS], const double gain[3], const double cutoff[3],
               const double leak[3][3], double beam[3]) const {
        const double signal = level == 0 ? 1.0 : 0.2;
        const double contrast = 0.8 + 0.4 * dac(2, v[2]);
        const double drive[3] = {0.6 + 0.6 * dac(0, v[0]), 1.0, 0.6 + 0.6 * dac(1, v[1])};
        const double bias[3] = {dac(3, v[3]), dac(4, v[4]), 0.5};
        double video[3];
        for (int g = 0; g < 3; ++g) video[g] = gain[g] * drive[g] * contrast * signal;
        for (int g = 0; g < 3; ++g) {
            double b = video[g] + 0.12 * (bias[g] - 0.5) + 0.1 * (dac(5, v[5]) - 0.5) - cutoff[g];
            for (int h = 0; h < 3; ++h)
                if (h != g) b += leak[g][h] * video[h];
            beam[g] = std::max(0.0, b);
        }
    }
    colour::Xyz light_of(int level, const int v[CONTROLS], const double gain[3],
                         const double cutoff[3], const double leak[3][3]) const {
        double beam[3];
        beams(level, v, gain, cutoff, leak, beam);
        colour::Xyz xyz;
        for (int g = 0; g < 3; ++g) {
            const double Y = gun_light_[g] * std::pow(beam[g], 2.4);
            xyz.X += PHOSPHOR[g][0] / PHOSPHOR[g][1] * Y;
            xyz.Y += Y;
            xyz.Z += (1 - PHOSPHOR[g][0] - PHOSPHOR[g][1]) / PHOSPHOR[g][1] * Y;
        }
        return xyz;
    }
    // Each gun's light, so that the nominal tube (no spread, 2.5 % leaks)
    // shows 9300 K at 100 cd/m2 at the bright window at NOMINAL.
    void balance() {
        const double one[3] = {1, 1, 1}, none[3] = {0, 0, 0};
        double leak[3][3], beam[3];
        for (auto& row : leak)
            for (double& l : row) l = 0.025;
        beams(0, NOMINAL, one, none, leak, beam);
        const colour::Xyz want = colour::xyz_of({0.2848, 0.2932}, 100);
        double m[3][3];
        for (int g = 0; g < 3; ++g) {
            m[0][g] = PHOSPHOR[g][0] / PHOSPHOR[g][1];
            m[1][g] = 1;
            m[2][g] = (1 - PHOSPHOR[g][0] - PHOSPHOR[g][1]) / PHOSPHOR[g][1];
        }
        const double w[3] = {want.X, want.Y, want.Z};
        const double det = det3(m);
        for (int g = 0; g < 3; ++g) {
            double mg[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) mg[r][c] = c == g ? w[r] : m[r][c];
            gun_light_[g] = det3(mg) / det / std::pow(beam[g], 2.4);
        }
    }
    static double det3(const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    }

    // SMPTE C phosphors, x and y of red, green and blue.
    static constexpr double PHOSPHOR[3][2] = {{0.630, 0.340}, {0.310, 0.595}, {0.155, 0.070}};
    Properties p_;
    int unit_;
    double gain_[3], cutoff_[3], leak_[3][3], gun_light_[3] = {};
    double inl_[CONTROLS][DAC_STEPS + 1];
    double drift_angle_;
};

}  // namespace noisy

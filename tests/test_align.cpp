// The white balance's search on monitors of the test's own: responses it
// has never seen (signs and roles swapped, the levels strongly coupled),
// from cold and from what an earlier unit taught, and every way it ends
// short of the target.  The monitor here is a few lines of arithmetic, so
// each case says exactly where the target lies.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "align.h"

namespace {

namespace align = colour::align;
using align::CONTROLS;

constexpr int MAX[CONTROLS] = {255, 255, 127, 255, 255, 127};
constexpr int START[CONTROLS] = {200, 180, 80, 128, 122, 64};

// A monitor whose x, y and ln Y at each level move linearly with the
// controls (with a touch of curvature, as a gun's gamma gives), read with
// a small noise of its own.
struct Monitor {
    double at_start[align::OUTPUTS];         // x, y, ln Y high, then low, at START
    double slope[align::OUTPUTS][CONTROLS];  // per step
    double curve = 0;                        // relative change of each slope per step
    int values[CONTROLS];
    uint64_t noise_state = 1;
    double noise = 0.0001;
    bool outside_range = false;  // a value outside 0..max was sent

    double output(int row) const {
        double f = at_start[row];
        for (int c = 0; c < CONTROLS; ++c) {
            const double d = values[c] - START[c];
            f += slope[row][c] * d * (1 + curve * d);
        }
        return f;
    }
    double jitter() {
        noise_state = noise_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return noise * (static_cast<double>(noise_state >> 11) / 9007199254740992.0 - 0.5);
    }
    colour::Reading read(int level) {
        const int row = level * align::OUTPUTS_PER_LEVEL;
        const double x = output(row) + jitter(), y = output(row + 1) + jitter();
        colour::Reading r;
        r.ok = true;
        r.xyz = colour::xyz_of({x, y}, std::exp(output(row + 2)));
        return r;
    }
    align::WhiteRig rig() {
        std::copy(START, START + CONTROLS, values);
        align::WhiteRig r;
        r.send = [this](int c, int v) {
            outside_range = outside_range || v < 0 || v > MAX[c];
            values[c] = v;
            return true;
        };
        r.read = [this](int level) { return read(level); };
        const char* names[CONTROLS] = {"R-DRIVE", "B-DRIVE", "SUB CONTRAST",
                                       "R-BIAS",  "G-BIAS",  "SUB BRIGHT"};
        std::copy(names, names + CONTROLS, r.names);
        return r;
    }
    // The larger distance of the two levels from the target at the values
    // the monitor holds, without the noise.
    double distance(int level, const colour::Chromaticity& target) const {
        const int row = level * align::OUTPUTS_PER_LEVEL;
        return colour::target_distance({output(row), output(row + 1)}, target);
    }
};

const colour::Chromaticity TARGET = {0.2848, 0.2932};

// A colour CRT's way: R-DRIVE x up, B-DRIVE y down, the cut-offs at the
// low level, each level feeling the other's controls.
Monitor crt() {
    Monitor m{{0.2950, 0.3050, std::log(100.0), 0.3010, 0.3150, std::log(2.0)},
              {{0.00078, -0.00030, 0, 0.00020, -0.00005, 0},
               {0.00015, -0.00140, 0, 0.00002, 0.00010, 0},
               {0.0040, 0.0010, 0.0089, 0.0010, 0.0015, 0.0020},
               {0.00060, -0.00025, 0, 0.00040, -0.00005, 0.00002},
               {0.00010, -0.00110, 0, 0.00002, 0.00060, 0.00001},
               {0.0040, 0.0010, 0.0080, 0.0030, 0.0040, 0.0060}},
              0.002,
              {}};
    return m;
}

// Nothing like it: the roles of the two controls of each level swapped and
// their signs turned, the low level pulled hard by the drives.
Monitor foreign() {
    Monitor m{{0.2700, 0.2650, std::log(140.0), 0.3100, 0.2800, std::log(3.0)},
              {{0, -0.00090, 0, 0, 0.00010, 0},
               {-0.00120, 0.00020, 0, 0.00010, 0, 0},
               {0, 0, -0.0060, 0, 0, 0},
               {-0.00080, 0.00050, 0, -0.00010, -0.00070, 0},
               {0.00040, -0.00060, 0, -0.00080, 0.00010, 0},
               {0, 0, 0, 0, 0, -0.0050}},
              0,
              {}};
    return m;
}

// Aligned, on the target at both levels as the monitor itself holds them,
// every value sent within its range.
void expect_aligned(const align::WhiteOutcome& o, const Monitor& m, const align::WhiteGoal& g) {
    EXPECT_EQ(o.result, align::WhiteResult::Aligned) << o.error;
    EXPECT_FALSE(m.outside_range);
    for (int level = 0; level < align::LEVELS; ++level) {
        EXPECT_TRUE(o.measured[level]);
        EXPECT_LE(m.distance(level, g.target), g.tolerance[level] + 0.0002) << "level " << level;
    }
    for (int c = 0; c < CONTROLS; ++c) EXPECT_EQ(o.values[c], m.values[c]) << "control " << c;
}

// From cold, then with what the first unit taught on a second unit of the
// same kind (its response a little off the first's): both aligned, the
// second with fewer readings.  What another kind of monitor taught misleads
// at first and is unlearned.
TEST(AlignWhite, LearnsResponsesItHasNeverSeen) {
    struct Case {
        const char* name;
        Monitor (*make)();
    } const cases[] = {{"colour CRT", crt}, {"foreign", foreign}};
    align::WhiteGoal goal;
    goal.target = TARGET;
    align::Response taught[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].name);
        Monitor first = cases[i].make();
        const align::WhiteOutcome cold =
            align::align_white(goal, START, MAX, align::Response{}, first.rig());
        expect_aligned(cold, first, goal);
        Monitor second = cases[i].make();
        for (auto& row : second.slope)
            for (double& s : row) s *= 1.1;
        second.at_start[0] += 0.004;
        const align::WhiteOutcome learned =
            align::align_white(goal, START, MAX, cold.learned, second.rig());
        expect_aligned(learned, second, goal);
        EXPECT_LT(learned.readings, cold.readings);
        taught[i] = learned.learned;
    }
    Monitor other = foreign();
    expect_aligned(align::align_white(goal, START, MAX, taught[0], other.rig()), other, goal);
}

// With luminances aimed at, SUB CONTRAST and SUB BRIGHT bring each level's
// Y there within 2 %, and x and y stay on the target.
TEST(AlignWhite, BringsTheLuminancesWhenAsked) {
    align::WhiteGoal goal;
    goal.target = TARGET;
    goal.luminance[0] = 90;
    goal.luminance[1] = 1.8;
    Monitor m = crt();
    const align::WhiteOutcome o = align::align_white(goal, START, MAX, align::Response{}, m.rig());
    expect_aligned(o, m, goal);
    EXPECT_NEAR(std::exp(m.output(2)), 90, 90 * 0.025);
    EXPECT_NEAR(std::exp(m.output(5)), 1.8, 1.8 * 0.025);
    EXPECT_NE(m.values[align::SUB_CONTRAST], START[align::SUB_CONTRAST]);
}

// Every way it ends short of the target: a target beyond a control's
// limit, a control that moves nothing, a reading that fails, a monitor
// that stops answering, the operator's stop.
TEST(AlignWhite, EndsShortOfTheTargetWithTheReason) {
    align::WhiteGoal goal;
    goal.target = TARGET;
    {
        // x would need R-DRIVE far above 255; the dark window's Y would
        // need SUB BRIGHT above 127.
        align::WhiteGoal far = goal, bright = goal;
        far.target = {0.3600, 0.3050};
        bright.luminance[0] = 90;
        bright.luminance[1] = 2.2;
        const struct {
            const align::WhiteGoal& goal;
            const char* error;
        } cases[] = {{far, "R-DRIVE at 255, its limit, before the target"},
                     {bright, "SUB BRIGHT at 127, its limit, before the target"}};
        for (const auto& c : cases) {
            Monitor m = crt();
            const align::WhiteOutcome o =
                align::align_white(c.goal, START, MAX, align::Response{}, m.rig());
            EXPECT_EQ(o.result, align::WhiteResult::OutOfRange);
            EXPECT_EQ(o.error, c.error);
            EXPECT_FALSE(m.outside_range);
        }
    }
    {
        // An instrument far noisier than the tolerance never settles.
        Monitor m = crt();
        m.noise = 0.05;
        const align::WhiteOutcome o =
            align::align_white(goal, START, MAX, align::Response{}, m.rig());
        EXPECT_EQ(o.result, align::WhiteResult::NotConverging);
        EXPECT_EQ(o.readings, align::READINGS_MAX);
        EXPECT_FALSE(m.outside_range);
    }
    {
        Monitor m = crt();
        align::WhiteRig rig = m.rig();
        int readings = 0;
        rig.read = [&](int level) {
            colour::Reading r = m.read(level);
            if (++readings == 3) r = colour::Reading{false, {}, "lamp failed"};
            return r;
        };
        const align::WhiteOutcome o = align::align_white(goal, START, MAX, align::Response{}, rig);
        EXPECT_EQ(o.result, align::WhiteResult::SensorFailed);
        EXPECT_EQ(o.error, "lamp failed");
        EXPECT_EQ(o.readings, 2);
    }
    {
        Monitor m = crt();
        align::WhiteRig rig = m.rig();
        rig.send = [](int, int) { return false; };
        const align::WhiteOutcome o = align::align_white(goal, START, MAX, align::Response{}, rig);
        EXPECT_EQ(o.result, align::WhiteResult::NoAnswer);
        EXPECT_EQ(o.error, "the monitor did not acknowledge R-DRIVE 208");
    }
    {
        Monitor m = crt();
        align::WhiteRig rig = m.rig();
        int seen = 0;
        rig.seen = [&](const align::ReadingSeen&) { ++seen; };
        rig.stopped = [&] { return seen >= 3; };
        const align::WhiteOutcome o = align::align_white(goal, START, MAX, align::Response{}, rig);
        EXPECT_EQ(o.result, align::WhiteResult::Interrupted);
        EXPECT_EQ(o.readings, 3);
    }
}

}  // namespace

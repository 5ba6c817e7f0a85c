// The white balance's search on monitors of the test's own: responses it
// has never seen (signs and roles swapped, the levels strongly coupled),
// from cold and from what an earlier unit taught, and every way it ends
// short of the target.  The monitor here is a few lines of arithmetic, so
// each case says exactly where the target lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "align.h"

namespace {

namespace align = colour::align;
using align::CONTROLS;

constexpr int MAX[CONTROLS] = {255, 255, 127, 255, 255, 127};
constexpr int START[CONTROLS] = {200, 180, 80, 128, 122, 64};

// A monitor whose x, y and ln Y at each level move linearly with the
// controls (with a touch of curvature, as a gun's gamma gives), read with a
// noise of its own: uniform and small by default, or Gaussian with a
// standard deviation per level; some readings far off, and a white that
// drifts over the first readings.
struct Monitor {
    double at_start[align::OUTPUTS];         // x, y, ln Y high, then low, at START
    double slope[align::OUTPUTS][CONTROLS];  // per step
    double curve = 0;                        // relative change of each slope per step
    int values[CONTROLS];
    uint64_t noise_state = 1;
    double noise = 0.0001;
    double gaussian[align::LEVELS] = {0, 0};  // instead of the uniform noise
    std::vector<int> outliers;                // readings (from 1) 0.01 off in x
    double drift = 0;                         // x and y per reading, over drift_readings
    int drift_readings = 0;
    int readings = 0;
    bool outside_range = false;  // a value outside 0..max was sent

    double output(int row) const {
        double f = at_start[row];
        for (int c = 0; c < CONTROLS; ++c) {
            const double d = values[c] - START[c];
            f += slope[row][c] * d * (1 + curve * d);
        }
        return f;
    }
    double uniform() {
        noise_state = noise_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(noise_state >> 11) / 9007199254740992.0;
    }
    double jitter(int level) {
        if (gaussian[level] <= 0) return noise * (uniform() - 0.5);
        const double u1 = uniform() + 1e-300, u2 = uniform();
        return gaussian[level] * std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    // The drift so far: it moves x and y alike while it lasts.
    double drifted() const { return drift * std::min(readings, drift_readings); }
    colour::Reading read(int level) {
        ++readings;
        const int row = level * align::OUTPUTS_PER_LEVEL;
        double x = output(row) + drifted() + jitter(level);
        const double y = output(row + 1) + drifted() + jitter(level);
        if (std::count(outliers.begin(), outliers.end(), readings)) x += 0.01;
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
        r.seconds = [this] { return static_cast<double>(readings); };  // a second a reading
        const char* names[CONTROLS] = {"R-DRIVE", "B-DRIVE", "SUB CONTRAST",
                                       "R-BIAS",  "G-BIAS",  "SUB BRIGHT"};
        std::copy(names, names + CONTROLS, r.names);
        return r;
    }
    // The distance of a level from the target at the values the monitor
    // holds, without the noise (the drift included).
    double distance(int level, const colour::Chromaticity& target) const {
        const int row = level * align::OUTPUTS_PER_LEVEL;
        return colour::target_distance({output(row) + drifted(), output(row + 1) + drifted()},
                                       target);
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
        EXPECT_GE(o.final[level].readings, 2) << "level " << level;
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
        // An instrument far noisier than the tolerance: the readings run
        // out, and the message says why.
        Monitor m = crt();
        m.gaussian[0] = m.gaussian[1] = 0.02;
        const align::WhiteOutcome o =
            align::align_white(goal, START, MAX, align::Response{}, m.rig());
        EXPECT_EQ(o.result, align::WhiteResult::NotConverging);
        EXPECT_EQ(o.readings, align::READINGS_MAX);
        EXPECT_NE(o.error.find("readings scatter by"), std::string::npos) << o.error;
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

// The readings of one level as the alignment was told of them.
struct Seen {
    std::vector<align::ReadingSeen> all;
    void watch(align::WhiteRig& rig) {
        rig.seen = [this](const align::ReadingSeen& r) { all.push_back(r); };
    }
    int with_note(const std::string& note) const {
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [&](const auto& r) { return std::string(r.note) == note; }));
    }
};

// Nobody tells the alignment how noisy the instrument is: it measures each
// level's scatter from readings repeated at unchanged values, reads the dark
// window, five times as noisy, more often, and confirms each level on a mean
// whose distance from the target and two of its standard errors lie within
// the tolerance; a quiet instrument needs no more than the three readings
// that show a white standing still.
TEST(AlignWhite, MeasuresTheScatterAndAveragesAsMuchAsItNeeds) {
    align::WhiteGoal goal;
    goal.target = TARGET;
    Monitor noisy = crt();
    noisy.gaussian[0] = 0.0004;
    noisy.gaussian[1] = 0.002;
    const align::WhiteOutcome o =
        align::align_white(goal, START, MAX, align::Response{}, noisy.rig());
    expect_aligned(o, noisy, goal);
    for (int level = 0; level < align::LEVELS; ++level) {
        SCOPED_TRACE(level);
        EXPECT_NEAR(o.noise[level][0], noisy.gaussian[level], noisy.gaussian[level] / 2);
        const align::LevelMean& m = o.final[level];
        const double xy[2] = {m.xy.x - TARGET.x, m.xy.y - TARGET.y};
        for (int k = 0; k < 2; ++k) {
            ASSERT_GT(m.se[k], 0);
            EXPECT_LE(std::fabs(xy[k]) + align::CONFIRM_SE * m.se[k], goal.tolerance[level]);
        }
    }
    EXPECT_GT(o.final[1].readings, o.final[0].readings) << "the dark window is averaged more";
    Monitor quiet = crt();
    const align::WhiteOutcome q =
        align::align_white(goal, START, MAX, align::Response{}, quiet.rig());
    expect_aligned(q, quiet, goal);
    EXPECT_LE(q.final[1].readings, 3);
    EXPECT_GT(o.final[1].readings, q.final[1].readings);
}

// A reading far off (0.01 in x) is read again before it counts: in the
// first readings, in a probe, among the confirming readings.  The unit is
// aligned all the same, the slopes it learned are the monitor's, and the
// outlier is left out.
TEST(AlignWhite, AnOutlierIsReadAgainAndLeftOut) {
    align::WhiteGoal goal;
    goal.target = TARGET;
    Monitor clean = crt();
    const align::WhiteOutcome reference =
        align::align_white(goal, START, MAX, align::Response{}, clean.rig());
    ASSERT_EQ(reference.result, align::WhiteResult::Aligned);
    const struct {
        const char* where;
        int reading;
    } cases[] = {
        {"a first reading", 2}, {"a probe's", 3}, {"a confirming one", reference.readings - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Monitor m = crt();
        m.outliers = {c.reading};
        align::WhiteRig rig = m.rig();
        const align::WhiteOutcome o = align::align_white(goal, START, MAX, align::Response{}, rig);
        expect_aligned(o, m, goal);
        EXPECT_GE(o.outliers, 1);
        const double learned = o.learned.slope[0][align::R_DRIVE];
        EXPECT_NEAR(learned, clean.slope[0][align::R_DRIVE], 0.25 * clean.slope[0][align::R_DRIVE]);
    }
}

// A white that moves with the values unchanged (a warming tube) is never
// stored while it moves: without a warm-up allowed the alignment ends "not
// settled"; with one, it reads the white until it stops and aligns it then.
TEST(AlignWhite, AWarmingWhiteIsWaitedForOrNotSettled) {
    align::WhiteGoal goal;
    goal.target = TARGET;
    Monitor cold_tube = crt();
    cold_tube.drift = 0.001;
    cold_tube.drift_readings = 40;
    const align::WhiteOutcome o =
        align::align_white(goal, START, MAX, align::Response{}, cold_tube.rig());
    EXPECT_EQ(o.result, align::WhiteResult::NotSettled);
    EXPECT_NE(o.error.find("window moves with the values unchanged"), std::string::npos) << o.error;

    goal.warm_up = 60;  // seconds; the test's rig takes a second a reading
    Monitor warming = crt();
    warming.drift = 0.001;
    warming.drift_readings = 40;
    align::WhiteRig rig = warming.rig();
    Seen seen;
    seen.watch(rig);
    const align::WhiteOutcome waited = align::align_white(goal, START, MAX, align::Response{}, rig);
    expect_aligned(waited, warming, goal);
    EXPECT_GT(seen.with_note("waiting for the white to settle"), 0);
    EXPECT_GT(warming.readings, warming.drift_readings) << "aligned once the white stood still";
}

// A cold start that finds R-DRIVE at its limit before the bright window's
// target tries the cut-offs too (R-BIAS lifts red at full signal as well):
// the unit is aligned with R-DRIVE at 255.  A target out of every
// control's reach is out of range only on two readings at the limit.
TEST(AlignWhite, OutOfRangeOnlyOnceTheCutOffsWereTried) {
    align::WhiteGoal goal;
    goal.target = TARGET;
    // R-DRIVE's 55 steps to its limit leave the bright window's x 0.002
    // short; R-BIAS 7 steps up make it up, and put the dark window on the
    // target.
    Monitor m{{TARGET.x - 0.0008 * 55 - 0.002, TARGET.y, std::log(100.0), TARGET.x - 0.0028,
               TARGET.y - 0.0007, std::log(2.0)},
              {{0.0008, 0, 0, 0.0003, 0, 0},
               {0, -0.0014, 0, 0, 0.0001, 0},
               {0.004, 0.001, 0.009, 0.001, 0.001, 0.002},
               {0, 0, 0, 0.0004, -0.0004, 0},
               {0, 0, 0, 0.0001, 0.0006, 0},
               {0.004, 0.001, 0.008, 0.003, 0.004, 0.006}},
              0,
              {}};
    const align::WhiteOutcome o = align::align_white(goal, START, MAX, align::Response{}, m.rig());
    expect_aligned(o, m, goal);
    EXPECT_EQ(o.values[align::R_DRIVE], MAX[align::R_DRIVE]);
    EXPECT_GT(o.values[align::R_BIAS], START[align::R_BIAS]);

    goal.target = {0.3600, 0.3050};
    Monitor far = crt();
    align::WhiteRig rig = far.rig();
    Seen seen;
    seen.watch(rig);
    const align::WhiteOutcome out = align::align_white(goal, START, MAX, align::Response{}, rig);
    ASSERT_EQ(out.result, align::WhiteResult::OutOfRange);
    // Readings of the bright window at the values it ended with, R-DRIVE at
    // its limit.
    const int at_limit =
        static_cast<int>(std::count_if(seen.all.begin(), seen.all.end(), [&](const auto& r) {
            return r.level == 0 && std::equal(r.values, r.values + CONTROLS, out.values);
        }));
    EXPECT_EQ(out.values[align::R_DRIVE], MAX[align::R_DRIVE]);
    EXPECT_GE(at_limit, 2);
}

}  // namespace

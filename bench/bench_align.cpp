// align white over a line of units, on two rigs:
//
// - the simulated monitor's tube and its quiet colorimeter, 100 units of
//   its spread at 9300K (colour 1) and D65 (colour 2), beside a search that
//   turns one control at a time as an operator does on the screens;
// - the tests' own noisy rig (tests/support/noisy_tube.h: gun cross-talk, a
//   7-bit DAC with uneven steps, a warm-up, five times the scatter in the
//   dark window, one reading in 50 far off), 100 units at 9300K, at the
//   instrument's own noise and three times it, each with three seeds.
//
// Each unit starts from the demo model's stored values, cold and then with
// what the previous unit taught.  The alignment is never told a rig's
// noise.  For every unit called aligned the white is recomputed without
// the instrument at the values stored, at that moment (a warm-up
// included): an aligned off the target is false.  Readings count both
// levels and every reading of an average.  Only the number of readings
// counts here (no settling).  Ends with status 1 when a goal was missed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "globals.h"
#include "noisy_tube.h"
#include "simmonitor.h"
#include "white_controls.h"

namespace {

constexpr int UNITS = 100;
constexpr int GOAL_QUIET_LEARNED = 10;  // median readings with the learned start, quiet rig
constexpr int GOAL_NOISY = 20;          // median readings on the noisy rig, cold or learned
constexpr double GOAL_NOISY_ALIGNED = 0.95;
constexpr int SEEDS = 3;

// A rig under test: a unit's light at the values, read or as it truly is.
class Rig {
public:
    virtual ~Rig() = default;
    virtual colour::Xyz read(int level, const int values[align::CONTROLS]) = 0;
    // The white the unit really shows at the values now, without the
    // instrument.
    virtual colour::Chromaticity truth(int level, const int values[align::CONTROLS]) const = 0;
};

// The simulated monitor's tube and amplifier, read with its noise.
class SimRig : public Rig {
public:
    explicit SimRig(int unit) : unit_(unit) {
        for (int c = 0; c < align::CONTROLS; ++c) codes_[c] = FDATA.ADJ_Data[0][item_of(c)];
    }
    colour::Xyz read(int level, const int values[align::CONTROLS]) override {
        double xyz[3];
        light(level, values, xyz);
        sim::add_reading_noise(xyz, sim_level(level), unit_, ++serial_);
        return {xyz[0], xyz[1], xyz[2]};
    }
    colour::Chromaticity truth(int level, const int values[align::CONTROLS]) const override {
        double xyz[3];
        light(level, values, xyz);
        colour::Chromaticity xy;
        colour::chromaticity_of({xyz[0], xyz[1], xyz[2]}, xy);
        return xy;
    }

private:
    static sim::SimLevel sim_level(int level) {
        return level == 0 ? sim::SimLevel::High : sim::SimLevel::Low;
    }
    void light(int level, const int values[align::CONTROLS], double xyz[3]) const {
        int controls[256];
        std::fill(std::begin(controls), std::end(controls), -1);
        for (int c = 0; c < align::CONTROLS; ++c) controls[codes_[c]] = values[c];
        sim::sim_window_xyz(controls, sim::sim_tube(unit_), sim_level(level), xyz);
    }
    int unit_;
    uint64_t serial_ = 0;
    int codes_[align::CONTROLS];
};

// The tests' noisy tube and instrument; the reading count drives its
// warm-up and its noise.
class NoisyRig : public Rig {
public:
    NoisyRig(int unit, const noisy::Properties& p) : tube_(unit, p) {}
    colour::Xyz read(int level, const int values[align::CONTROLS]) override {
        return tube_.read(level, values, ++readings_);
    }
    colour::Chromaticity truth(int level, const int values[align::CONTROLS]) const override {
        return tube_.truth(level, values, readings_);
    }

private:
    noisy::Tube tube_;
    int readings_ = 0;
};

struct Start {
    int values[align::CONTROLS];
    int max[align::CONTROLS];
};

// The colour's stored values in the demo model and their maxima.
Start start_of(int colour) {
    Start s{};
    stored_values(colour, s.values, s.max);
    return s;
}

// The alignment's hold on a rig: values kept here, readings from the rig,
// a second of the clock per reading.
align::WhiteRig rig_for(Rig& rig, int values[align::CONTROLS], int& readings) {
    align::WhiteRig r;
    r.send = [values](int c, int v) {
        values[c] = v;
        return true;
    };
    r.read = [&rig, values, &readings](int level) {
        ++readings;
        return colour::Reading{true, rig.read(level, values), ""};
    };
    r.seconds = [&readings] { return static_cast<double>(readings); };
    for (int c = 0; c < align::CONTROLS; ++c) r.names[c] = control_name(c);
    return r;
}

// What became of the units of one row.
struct Tally {
    std::vector<int> readings;  // of the units aligned
    int units = 0, aligned = 0, false_aligned = 0, not_settled = 0, out_of_range = 0,
        not_converging = 0;
    int median() {
        std::sort(readings.begin(), readings.end());
        return readings.empty() ? -1 : readings[readings.size() / 2];
    }
    int worst() const {
        return readings.empty() ? -1 : *std::max_element(readings.begin(), readings.end());
    }
    double share_aligned() const { return units ? static_cast<double>(aligned) / units : 0; }
};

// Whether the unit's white, as it truly is at the values now, lies within
// the tolerance at both levels.
bool truly_on(const Rig& rig, const int values[align::CONTROLS], const align::WhiteGoal& goal) {
    for (int level = 0; level < align::LEVELS; ++level)
        if (colour::target_distance(rig.truth(level, values), goal.target) > goal.tolerance[level])
            return false;
    return true;
}

// One unit aligned on its rig and counted; what it taught becomes the
// start of the next unit when it was aligned.
void align_unit(Rig& rig, int colour, const align::WhiteGoal& goal, align::Response& taught,
                Tally& t) {
    const Start s = start_of(colour);
    int values[align::CONTROLS], readings = 0;
    std::copy(s.values, s.values + align::CONTROLS, values);
    const align::WhiteOutcome o =
        align::align_white(goal, s.values, s.max, taught, rig_for(rig, values, readings));
    ++t.units;
    switch (o.result) {
    case align::WhiteResult::Aligned:
        ++t.aligned;
        t.readings.push_back(o.readings);
        if (!truly_on(rig, values, goal)) ++t.false_aligned;
        taught = o.learned;
        return;
    case align::WhiteResult::NotSettled: ++t.not_settled; break;
    case align::WhiteResult::OutOfRange: ++t.out_of_range; break;
    default: ++t.not_converging; break;
    }
}

// The operator's way on the quiet rig: at each level one control after the
// other, each brought onto its own output (R-DRIVE and R-BIAS onto x,
// B-DRIVE and G-BIAS onto y) by a probe and then secant steps, round and
// round until the level holds; then the other level, and back until both
// hold.  Readings until both held, or -1.
class OneAtATime {
public:
    OneAtATime(Rig& rig, const align::WhiteGoal& goal, const Start& s)
        : rig_(rig), goal_(goal), s_(s) {
        std::copy(s.values, s.values + align::CONTROLS, u_);
    }
    int run() {
        for (int round = 0; round < 6; ++round) {
            const bool high_moved = level(0);
            const bool low_moved = level(1);
            if (readings_ > 200) return -1;
            if (round > 0 && !high_moved && !low_moved) return readings_;
        }
        return -1;
    }

private:
    // The level's x or y: a reading, unless the newest one is of this
    // level at these values.
    double axis(int level, int axis_no) {
        if (level != read_level_ || moved_) {
            colour::chromaticity_of(rig_.read(level, u_), last_);
            ++readings_;
            read_level_ = level;
            moved_ = false;
        }
        return axis_no == 0 ? last_.x : last_.y;
    }
    // Brings one control's output onto the target; true when it moved.
    bool turn(int c, int level, int axis_no) {
        const double want = axis_no == 0 ? goal_.target.x : goal_.target.y;
        const double tol = goal_.tolerance[level] * 0.8;
        double v = axis(level, axis_no);
        if (std::fabs(v - want) <= tol) return false;
        const int probe = level == 0 ? 8 : 16;
        int before = u_[c];
        double was = v;
        set(c, u_[c] + (u_[c] + probe <= s_.max[c] ? probe : -probe));
        v = axis(level, axis_no);
        double slope = (v - was) / (u_[c] - before);
        for (int i = 0; i < 12 && std::fabs(v - want) > tol && slope != 0; ++i) {
            before = u_[c];
            was = v;
            set(c, std::clamp(static_cast<int>(std::lround(u_[c] + (want - v) / slope)), 0,
                              s_.max[c]));
            if (u_[c] == before) break;
            v = axis(level, axis_no);
            slope = (v - was) / (u_[c] - before);
        }
        return true;
    }
    bool level(int level) {
        const int first = level == 0 ? align::R_DRIVE : align::R_BIAS;
        bool moved = false;
        for (int pass = 0; pass < 6; ++pass) {
            const bool a = turn(first, level, 0);
            const bool b = turn(first + 1, level, 1);
            moved = moved || a || b;
            if (!a && !b) break;
        }
        return moved;
    }
    void set(int c, int v) {
        moved_ = moved_ || v != u_[c];
        u_[c] = v;
    }

    Rig& rig_;
    const align::WhiteGoal& goal_;
    const Start& s_;
    int u_[align::CONTROLS];
    int readings_ = 0;
    int read_level_ = -1;
    bool moved_ = false;
    colour::Chromaticity last_;
};

// The goal of a target, with the default tolerances.
align::WhiteGoal goal_at(const char* target) {
    align::WhiteGoal goal;
    std::string error;
    colour::Target t;
    colour::parse_target(target, t, error);
    goal.target = t.xy;
    return goal;
}

// The table's header.
void header() {
    std::printf("%-16s %-7s %-4s %-8s %5s %8s %6s %5s %7s %6s %6s %6s\n", "rig", "target", "seed",
                "start", "units", "aligned", "false", "med", "worst", "unset", "range", "nconv");
}

void row(const char* rig, const char* target, const std::string& seed, const char* start,
         Tally& t) {
    std::printf("%-16s %-7s %-4s %-8s %5d %7.1f%% %6d %5d %7d %6d %6d %6d\n", rig, target,
                seed.c_str(), start, t.units, 100 * t.share_aligned(), t.false_aligned, t.median(),
                t.worst(), t.not_settled, t.out_of_range, t.not_converging);
}

// Both starts over the line of units that `make` gives, after a first unit
// of the line that teaches the learned start.
template <typename Make>
void line(Make make, int colour, const align::WhiteGoal& goal, Tally& cold, Tally& learned) {
    align::Response taught;
    {
        auto first = make(UNITS + 1);
        Tally ignored;
        align_unit(*first, colour, goal, taught, ignored);
    }
    for (int unit = 1; unit <= UNITS; ++unit) {
        align::Response none;
        auto a = make(unit);
        align_unit(*a, colour, goal, none, cold);
        auto b = make(unit);
        align_unit(*b, colour, goal, taught, learned);
    }
}

// What the lines showed against the goals.
struct Goals {
    int false_aligned = 0;
    bool quiet_all_aligned = true;
    int quiet_learned_median = 0;      // the larger of the two targets'
    double noisy_aligned[2] = {1, 1};  // cold, learned at the instrument's noise
    int noisy_median[2] = {0, 0};
};

// The quiet rig at both targets, with the one-control search beside it.
void quiet_rows(Goals& g) {
    struct Line {
        const char* target;
        int colour;
    } const lines[] = {{"9300K", 1}, {"D65", 2}};
    for (const Line& l : lines) {
        const align::WhiteGoal goal = goal_at(l.target);
        Tally cold, learned, one;
        line([](int unit) { return std::make_unique<SimRig>(unit); }, l.colour, goal, cold,
             learned);
        for (int unit = 1; unit <= UNITS; ++unit) {
            SimRig rig(unit);
            const int r = OneAtATime(rig, goal, start_of(l.colour)).run();
            ++one.units;
            if (r >= 0) {
                ++one.aligned;
                one.readings.push_back(r);
            } else {
                ++one.not_converging;
            }
        }
        row("quiet sim", l.target, "-", "cold", cold);
        row("quiet sim", l.target, "-", "learned", learned);
        row("quiet sim", l.target, "-", "one-by-one", one);
        g.false_aligned += cold.false_aligned + learned.false_aligned;
        g.quiet_all_aligned =
            g.quiet_all_aligned && cold.aligned == cold.units && learned.aligned == learned.units;
        g.quiet_learned_median = std::max(g.quiet_learned_median, learned.median());
    }
}

// Adds one tally to another.
void add(Tally& all, const Tally& t) {
    all.readings.insert(all.readings.end(), t.readings.begin(), t.readings.end());
    all.units += t.units;
    all.aligned += t.aligned;
    all.false_aligned += t.false_aligned;
    all.not_settled += t.not_settled;
    all.out_of_range += t.out_of_range;
    all.not_converging += t.not_converging;
}

// The noisy rig at a noise, each seed a line of its own, then all seeds
// together.  The goals of aligned units and readings hold at the
// instrument's own noise; no false aligned holds at every noise.
void noisy_rows(double noise, Goals& g) {
    const align::WhiteGoal goal = goal_at("9300K");
    const std::string name = "noisy x" + std::to_string(static_cast<int>(noise));
    Tally all[2];
    for (int seed = 1; seed <= SEEDS; ++seed) {
        noisy::Properties p;
        p.noise = noise;
        p.seed = static_cast<uint64_t>(seed);
        Tally cold, learned;
        line([&p](int unit) { return std::make_unique<NoisyRig>(unit, p); }, 1, goal, cold,
             learned);
        row(name.c_str(), "9300K", std::to_string(seed), "cold", cold);
        row(name.c_str(), "9300K", std::to_string(seed), "learned", learned);
        add(all[0], cold);
        add(all[1], learned);
    }
    row(name.c_str(), "9300K", "all", "cold", all[0]);
    row(name.c_str(), "9300K", "all", "learned", all[1]);
    for (int i = 0; i < 2; ++i) {
        g.false_aligned += all[i].false_aligned;
        if (noise != 1) continue;
        g.noisy_aligned[i] = all[i].share_aligned();
        g.noisy_median[i] = all[i].median();
    }
}

// One goal's line; whether it was met.
bool goal(const char* what, bool met, const std::string& found) {
    std::printf("goal: %-62s %s (%s)\n", what, met ? "met   " : "MISSED", found.c_str());
    return met;
}

// Every goal, a line each; whether all were met.
bool report_goals(const Goals& g) {
    char a[64], m[64], q[64];
    std::snprintf(a, sizeof a, "cold %.1f %%, learned %.1f %%", 100 * g.noisy_aligned[0],
                  100 * g.noisy_aligned[1]);
    std::snprintf(m, sizeof m, "cold %d, learned %d", g.noisy_median[0], g.noisy_median[1]);
    std::snprintf(q, sizeof q, "%s, median %d", g.quiet_all_aligned ? "all aligned" : "not all",
                  g.quiet_learned_median);
    bool met = goal("no false aligned on any rig", g.false_aligned == 0,
                    std::to_string(g.false_aligned) + " false");
    met = goal("at least 95 % aligned on the noisy rig (x1), cold and learned",
               std::min(g.noisy_aligned[0], g.noisy_aligned[1]) >= GOAL_NOISY_ALIGNED, a) &&
          met;
    met = goal("a median of at most 20 readings on the noisy rig (x1)",
               std::max(g.noisy_median[0], g.noisy_median[1]) <= GOAL_NOISY, m) &&
          met;
    return goal("every quiet unit aligned, a median of at most 10 learned",
                g.quiet_all_aligned && g.quiet_learned_median <= GOAL_QUIET_LEARNED, q) &&
           met;
}

}  // namespace

int main() {
    std::ifstream in(IIC_SOURCE_DIR "/demo/DEMO.SFD", std::ios::binary);
    in.read(reinterpret_cast<char*>(&FDATA), SFD_SIZE);
    if (in.gcount() != SFD_SIZE) {
        std::fprintf(stderr, "bench_align: demo/DEMO.SFD cannot be read\n");
        return 1;
    }
    std::printf("align white, %d units a line, readings for both levels together; false: "
                "aligned but off the target without the instrument's noise\n",
                UNITS);
    header();
    Goals g;
    quiet_rows(g);
    noisy_rows(1, g);
    noisy_rows(3, g);
    return report_goals(g) ? 0 : 1;
}

// align white over a line of units: 100 units of the simulated monitor's
// spread, read with its instrument's noise, at 9300K (colour 1) and D65
// (colour 2), each unit from the demo model's stored values.  Readings for
// both levels together, median and worst: the alignment from a cold start,
// the alignment with the start the previous unit taught, and a search that
// turns one control at a time (each control after its own output, as an
// operator does on the screens) on the same units.
//
// The monitor is the simulated one's tube and amplifier in this process,
// with no settling: only the number of readings counts here.  Ends with
// status 1 when a unit was not aligned or a goal was missed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "white_controls.h"
#include "globals.h"
#include "simmonitor.h"

namespace {

constexpr int UNITS = 100;
constexpr int GOAL_LEARNED = 10;  // median readings with the learned start
constexpr int GOAL_COLD = 16;     // median readings from cold

// One unit on the bench: the simulated tube and amplifier, read with noise.
struct BenchUnit {
    int unit;
    int controls[256];
    uint64_t serial = 0;
    int codes[align::CONTROLS];

    explicit BenchUnit(int n) : unit(n) {
        std::fill(std::begin(controls), std::end(controls), -1);
        for (int c = 0; c < align::CONTROLS; ++c) codes[c] = FDATA.ADJ_Data[0][item_of(c)];
    }
    colour::Reading read(int level) {
        const sim::SimLevel l = level == 0 ? sim::SimLevel::High : sim::SimLevel::Low;
        double xyz[3];
        sim::sim_window_xyz(controls, sim::sim_tube(unit), l, xyz);
        sim::add_reading_noise(xyz, l, unit, ++serial);
        colour::Reading r;
        r.ok = true;
        r.xyz = {xyz[0], xyz[1], xyz[2]};
        return r;
    }
    align::WhiteRig rig() {
        align::WhiteRig r;
        r.send = [this](int c, int v) {
            controls[codes[c]] = v;
            return true;
        };
        r.read = [this](int level) { return read(level); };
        for (int c = 0; c < align::CONTROLS; ++c) r.names[c] = control_name(c);
        return r;
    }
};

struct Start {
    int values[align::CONTROLS];
    int max[align::CONTROLS];
};

Start start_of(int colour) {
    Start s{};
    stored_values(colour, s.values, s.max);
    return s;
}

// The operator's way: at each level one control after the other, each
// brought onto its own output (R-DRIVE and R-BIAS onto x, B-DRIVE and
// G-BIAS onto y) by a probe and then secant steps, round and round until
// the level holds; then the other level, and back until both hold.
class OneAtATime {
public:
    OneAtATime(BenchUnit& unit, const align::WhiteGoal& goal, const Start& s)
        : unit_(unit), goal_(goal), s_(s) {
        std::copy(s.values, s.values + align::CONTROLS, u_);
        for (int c = 0; c < align::CONTROLS; ++c) unit_.controls[unit_.codes[c]] = u_[c];
    }
    // Readings until both levels held, or -1.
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
            const colour::Reading r = unit_.read(level);
            ++readings_;
            colour::chromaticity_of(r.xyz, last_);
            read_level_ = level;
            moved_ = false;
        }
        return last_axis(axis_no);
    }
    bool on(int level) const {
        return colour::target_distance(last_, goal_.target) <= goal_.tolerance[level];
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
    double last_axis(int axis_no) const { return axis_no == 0 ? last_.x : last_.y; }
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
        unit_.controls[unit_.codes[c]] = v;
    }

    BenchUnit& unit_;
    const align::WhiteGoal& goal_;
    const Start& s_;
    int u_[align::CONTROLS];
    int readings_ = 0;
    int read_level_ = -1;
    bool moved_ = false;
    colour::Chromaticity last_;
};

struct Tally {
    std::vector<int> readings;
    int failed = 0;
    int median() {
        std::sort(readings.begin(), readings.end());
        return readings.empty() ? -1 : readings[readings.size() / 2];
    }
    int worst() const {
        return readings.empty() ? -1 : *std::max_element(readings.begin(), readings.end());
    }
};

// The alignment on one unit: its readings, or -1 when it failed.
int align_unit(int unit, int colour, const align::WhiteGoal& goal, align::Response& taught) {
    BenchUnit u(unit);
    const Start s = start_of(colour);
    for (int c = 0; c < align::CONTROLS; ++c) u.controls[u.codes[c]] = s.values[c];
    const align::WhiteOutcome o = align::align_white(goal, s.values, s.max, taught, u.rig());
    if (o.result != align::WhiteResult::Aligned) {
        std::fprintf(stderr, "unit %d, colour %d: %s: %s\n", unit, colour,
                     align::result_name(o.result), o.error.c_str());
        return -1;
    }
    taught = o.learned;
    return o.readings;
}

void count(Tally& t, int readings) {
    if (readings < 0) ++t.failed;
    else t.readings.push_back(readings);
}

}  // namespace

int main() {
    std::ifstream in(IIC_SOURCE_DIR "/demo/DEMO.SFD", std::ios::binary);
    in.read(reinterpret_cast<char*>(&FDATA), SFD_SIZE);
    if (in.gcount() != SFD_SIZE) {
        std::fprintf(stderr, "bench_align: demo/DEMO.SFD cannot be read\n");
        return 1;
    }
    struct Line {
        const char* target;
        int colour;
    } const lines[] = {{"9300K", 1}, {"D65", 2}};
    bool met = true;
    std::printf(
        "align white, %d units of the simulated spread, readings for both levels together\n",
        UNITS);
    std::printf("%-7s %-22s %7s %6s %7s\n", "target", "start", "median", "worst", "failed");
    for (const Line& line : lines) {
        align::WhiteGoal goal;
        std::string error;
        colour::Target t;
        colour::parse_target(line.target, t, error);
        goal.target = t.xy;
        Tally cold, learned, one;
        align::Response taught;
        align_unit(UNITS + 1, line.colour, goal, taught);  // the line's first unit, before these
        for (int unit = 1; unit <= UNITS; ++unit) {
            align::Response none;
            count(cold, align_unit(unit, line.colour, goal, none));
            count(learned, align_unit(unit, line.colour, goal, taught));
            BenchUnit u(unit);
            count(one, OneAtATime(u, goal, start_of(line.colour)).run());
        }
        const auto row = [&](const char* start, Tally& t) {
            std::printf("%-7s %-22s %7d %6d %7d\n", line.target, start, t.median(), t.worst(),
                        t.failed);
        };
        row("cold", cold);
        row("learned", learned);
        row("one control at a time", one);
        met = met && cold.failed == 0 && learned.failed == 0 && cold.median() <= GOAL_COLD &&
              learned.median() <= GOAL_LEARNED;
    }
    std::printf("goals: median at most %d readings with the learned start, at most %d cold, every "
                "unit aligned: %s\n",
                GOAL_LEARNED, GOAL_COLD, met ? "met" : "MISSED");
    return met ? 0 : 1;
}

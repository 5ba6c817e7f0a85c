// White balance by the instrument: probing steps where the response is
// unknown, then Newton steps over both levels at once, the Jacobian kept up
// to date by a Broyden update from every reading.
#include "align.h"

#include <algorithm>
#include <cmath>

namespace colour::align {
namespace {

// A probing step as a part of the control's range: the dark window reads
// noisier, so its cut-offs are probed further.
constexpr double PROBE_PART[LEVELS] = {1.0 / 32, 1.0 / 16};
// A reading moved less than this part of a probing step (in the probing
// steps' own measure) says more about the instrument's noise than about
// the monitor: it does not change the Jacobian.
constexpr double LEARN_MIN = 0.5;
// How much more of a reading's miss a column of the other level's controls
// takes than one of the level's own that a probe measured.
constexpr double CROSS_WEIGHT = 4;
// No Newton step moves a control by more than this part of its range: a
// Jacobian still wrong cannot throw the white far off.
constexpr double STEP_PART = 0.25;
// A control at its limit that the step still wants past it this many
// times in a row: the target is out of its reach.
constexpr int PUSHES_MAX = 2;
// A level read this many times in a row further from the target after a
// step of its own controls has a Jacobian that misleads: what was taught is
// dropped and the alignment goes on as from cold.
constexpr int WORSE_MAX = 2;

// The newest reading of a level and the values it was taken at.
struct LevelReading {
    bool have = false;
    double f[OUTPUTS_PER_LEVEL] = {};  // x, y, ln Y
    int u[CONTROLS] = {};
    Xyz xyz;
    Chromaticity xy;
    double miss = 0;  // the larger residual, in tolerances (1: at the edge)
};

// A small dense system, solved by Gaussian elimination with partial
// pivoting; n is at most the number of controls.
bool solve(double a[CONTROLS][CONTROLS], double b[CONTROLS], int n) {
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        if (std::fabs(a[pivot][col]) < 1e-300) return false;
        std::swap(a[pivot], a[col]);
        std::swap(b[pivot], b[col]);
        for (int r = col + 1; r < n; ++r) {
            const double m = a[r][col] / a[col][col];
            for (int c = col; c < n; ++c) a[r][c] -= m * a[col][c];
            b[r] -= m * b[col];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        for (int c = r + 1; c < n; ++c) b[r] -= a[r][c] * b[c];
        b[r] /= a[r][r];
    }
    return true;
}

// The weighted residuals of a step and their rows of the Jacobian.
struct Residuals {
    double rows[OUTPUTS][CONTROLS];
    double r[OUTPUTS];
    int m = 0;
};

bool least_squares(const Residuals& e, const int free[CONTROLS], int n, const double du[CONTROLS],
                   const double probe[CONTROLS], double b[CONTROLS]);
bool off_after(const Residuals& e, const double du[CONTROLS], const double probe[CONTROLS]);

class Alignment {
public:
    Alignment(const WhiteGoal& goal, const int start[CONTROLS], const int max[CONTROLS],
              const Response& prior, const WhiteRig& rig)
        : goal_(goal), max_(max), rig_(rig), j_(prior) {
        std::copy(start, start + CONTROLS, u_);
        for (int c = 0; c < CONTROLS; ++c)
            probe_[c] = std::max(1.0, std::round(max[c] * PROBE_PART[level_of(c)]));
    }
    WhiteOutcome run();

private:
    bool controlled(int c) const { return c % 3 != 2 || goal_.luminance[level_of(c)] > 0; }
    bool aimed(int level, int k) const { return k < 2 || goal_.luminance[level] > 0; }
    double target(int level, int k) const {
        return k == 0 ? goal_.target.x : k == 1 ? goal_.target.y : std::log(goal_.luminance[level]);
    }
    // How far an output may be off, in its own measure.
    double tolerance(int level, int k) const {
        return k < 2 ? goal_.tolerance[level] : std::log1p(LUMINANCE_TOLERANCE);
    }
    bool current(int level) const {
        return last_[level].have && std::equal(u_, u_ + CONTROLS, last_[level].u);
    }
    bool on_target(int level) const;
    double predicted(int level, int k) const;
    bool read(int level, bool probing = false);
    void learn(int level, const double f[OUTPUTS_PER_LEVEL]);
    bool probe(int c);
    int residuals(double rows[OUTPUTS][CONTROLS], double r[OUTPUTS]) const;
    int constrained_step(const Residuals& e, double du[CONTROLS]) const;
    bool send_step(const double du[CONTROLS]);
    bool step();
    bool next();
    bool move(int c, int value);
    bool finish(WhiteResult result, const std::string& error = "");

    const WhiteGoal& goal_;
    const int* max_;
    const WhiteRig& rig_;
    Response j_;
    int u_[CONTROLS];
    double probe_[CONTROLS];
    LevelReading last_[LEVELS];
    bool active_[LEVELS] = {true, false};
    int readings_ = 0;
    int pushes_ = 0;
    int worse_[LEVELS] = {};
    int steps_unread_[LEVELS] = {};  // steps taken since the level was last read
    WhiteOutcome out_;
};

bool Alignment::on_target(int level) const {
    const LevelReading& r = last_[level];
    if (target_distance(r.xy, goal_.target) > goal_.tolerance[level]) return false;
    const double aim = goal_.luminance[level];
    return aim <= 0 || std::fabs(r.xyz.Y / aim - 1) <= LUMINANCE_TOLERANCE;
}

// An output of the level at the values now, from its newest reading and the
// Jacobian.
double Alignment::predicted(int level, int k) const {
    const LevelReading& r = last_[level];
    double f = r.f[k];
    for (int c = 0; c < CONTROLS; ++c)
        f += j_.slope[level * OUTPUTS_PER_LEVEL + k][c] * (u_[c] - r.u[c]);
    return f;
}

// Broyden's update of the level's rows from the move between its last two
// readings, in the measure of the probing steps, so that a probe of one
// control sets exactly that control's column.
void Alignment::learn(int level, const double f[OUTPUTS_PER_LEVEL]) {
    const LevelReading& r = last_[level];
    double du[CONTROLS], size = 0, norm = 0, w[CONTROLS];
    for (int c = 0; c < CONTROLS; ++c) {
        du[c] = u_[c] - r.u[c];
        size += du[c] * du[c] / (probe_[c] * probe_[c]);
        // A column never measured takes more of the miss than one a probe
        // measured.
        w[c] = (level_of(c) == level && j_.known[c] ? 1.0 : CROSS_WEIGHT) / (probe_[c] * probe_[c]);
        norm += w[c] * du[c] * du[c];
    }
    if (size < LEARN_MIN * LEARN_MIN) return;
    for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k) {
        double* row = j_.slope[level * OUTPUTS_PER_LEVEL + k];
        double miss = f[k] - r.f[k];
        for (int c = 0; c < CONTROLS; ++c) miss -= row[c] * du[c];
        for (int c = 0; c < CONTROLS; ++c) row[c] += miss * w[c] * du[c] / norm;
    }
}

// One reading of the level, after a probe or any other move; false when
// the alignment has to end.
bool Alignment::read(int level, bool probing) {
    const Reading got = rig_.read(level);
    if (rig_.stopped()) return finish(WhiteResult::Interrupted, "interrupted");
    Chromaticity xy;
    if (!got.ok) return finish(WhiteResult::SensorFailed, got.error);
    if (!chromaticity_of(got.xyz, xy))
        return finish(WhiteResult::SensorFailed,
                      "the reading holds no light (X + Y + Z is not above 0)");
    ++readings_;
    const double f[OUTPUTS_PER_LEVEL] = {xy.x, xy.y, std::log(std::max(got.xyz.Y, 1e-9))};
    LevelReading& r = last_[level];
    double miss = 0;
    for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k)
        if (aimed(level, k))
            miss = std::max(miss, std::fabs(f[k] - target(level, k)) / tolerance(level, k));
    if (r.have) {
        learn(level, f);
        // Further off after a step of the level's own controls: once may be
        // the noise, twice is a Jacobian that points the wrong way.  A probe
        // goes where it goes; what the other level's controls do here is
        // learned, not held against its own.
        double own = 0;
        for (int c = 0; c < CONTROLS; ++c)
            if (level_of(c) == level)
                own += (u_[c] - r.u[c]) * (u_[c] - r.u[c]) / (probe_[c] * probe_[c]);
        if (!probing)
            worse_[level] =
                own >= LEARN_MIN * LEARN_MIN && miss > 1 && miss > r.miss ? worse_[level] + 1 : 0;
        if (worse_[level] >= WORSE_MAX) {
            // Taught by another monitor or instrument, most likely: both
            // levels start again as from cold.
            j_ = Response{};
            active_[1] = false;
            worse_[0] = worse_[1] = 0;
        }
    }
    r.have = true;
    steps_unread_[level] = 0;
    std::copy(f, f + OUTPUTS_PER_LEVEL, r.f);
    std::copy(u_, u_ + CONTROLS, r.u);
    r.xyz = got.xyz;
    r.xy = xy;
    r.miss = miss;
    out_.measured[level] = true;
    out_.final[level] = got.xyz;
    if (rig_.seen) {
        ReadingSeen seen{readings_,       level, {}, got.xyz, xy, target_distance(xy, goal_.target),
                         on_target(level)};
        std::copy(u_, u_ + CONTROLS, seen.values);
        rig_.seen(seen);
    }
    return true;
}

// Sends a control's new value; false when the alignment has to end.
bool Alignment::move(int c, int value) {
    if (value == u_[c]) return true;
    u_[c] = value;
    if (rig_.send(c, value)) return true;
    return finish(WhiteResult::NoAnswer, std::string("the monitor did not acknowledge ") +
                                             rig_.names[c] + " " + std::to_string(value));
}

// Moves one control by a probing step (away from the nearer limit) and
// reads its level: its column of the Jacobian.
bool Alignment::probe(int c) {
    if (max_[c] <= 0)
        return finish(WhiteResult::OutOfRange, rig_.names[c] + " has no range (its maximum is 0)");
    const int s = static_cast<int>(std::min<double>(probe_[c], max_[c]));
    if (!move(c, u_[c] + s <= max_[c] ? u_[c] + s : std::max(0, u_[c] - s)) ||
        !read(level_of(c), true))
        return false;
    j_.known[c] = true;
    return true;
}

// The residuals of the levels being aligned, weighted by their tolerances,
// from the newest readings carried to the values now, and their rows of
// the Jacobian in the probing steps' measure.  The number of rows.
int Alignment::residuals(double rows[OUTPUTS][CONTROLS], double r[OUTPUTS]) const {
    int m = 0;
    for (int level = 0; level < LEVELS; ++level) {
        if (!active_[level]) continue;
        for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k) {
            if (!aimed(level, k)) continue;
            const double w = tolerance(level, k);
            r[m] = (predicted(level, k) - target(level, k)) / w;
            for (int c = 0; c < CONTROLS; ++c)
                rows[m][c] = j_.slope[level * OUTPUTS_PER_LEVEL + k][c] * probe_[c] / w;
            ++m;
        }
    }
    return m;
}

// Least squares over the free controls, in the probing steps' measure, with
// the held ones' moves du already in; a touch of damping for a control
// that moves nothing.  False when the system has no solution.
bool least_squares(const Residuals& e, const int free[CONTROLS], int n, const double du[CONTROLS],
                   const double probe[CONTROLS], double b[CONTROLS]) {
    double a[CONTROLS][CONTROLS] = {}, scale = 0;
    for (int i = 0; i < n; ++i) {
        b[i] = 0;
        for (int row = 0; row < e.m; ++row) {
            double fixed = e.r[row];
            for (int c = 0; c < CONTROLS; ++c) fixed += e.rows[row][c] * du[c] / probe[c];
            b[i] -= e.rows[row][free[i]] * fixed;
            for (int k = 0; k < n; ++k) a[i][k] += e.rows[row][free[i]] * e.rows[row][free[k]];
        }
        scale = std::max(scale, a[i][i]);
    }
    for (int i = 0; i < n; ++i) a[i][i] += 1e-9 * scale + 1e-300;
    return solve(a, b, n);
}

// The step's moves du: each control within its range, one that would leave
// it held at its limit while the others solve again without it.  The
// control wanted past a limit it was read at, or -1.
int Alignment::constrained_step(const Residuals& e, double du[CONTROLS]) const {
    int free[CONTROLS], n = 0;
    for (int c = 0; c < CONTROLS; ++c)
        if (controlled(c) && active_[level_of(c)]) free[n++] = c;
    int pushed = -1;
    for (bool again = true; again && n > 0;) {
        again = false;
        double b[CONTROLS] = {};
        if (!least_squares(e, free, n, du, probe_, b)) break;
        for (int i = 0; i < n; ++i) {
            const int c = free[i];
            const double limit = STEP_PART * max_[c];
            const double want = u_[c] + std::clamp(b[i] * probe_[c], -limit, limit);
            if (want >= 0 && want <= max_[c]) {
                du[c] = want - u_[c];
                continue;
            }
            // Held at the limit; wanted past a limit it was read at: perhaps
            // out of reach.
            const int edge = want < 0 ? 0 : max_[c];
            const LevelReading& read_at = last_[level_of(c)];
            if (u_[c] == edge && read_at.have && read_at.u[c] == edge) pushed = c;
            du[c] = edge - u_[c];
            free[i] = free[--n];
            again = true;
            break;
        }
    }
    return pushed;
}

// Whether the residuals, after the moves du, are still off the target.
bool off_after(const Residuals& e, const double du[CONTROLS], const double probe[CONTROLS]) {
    double miss = 0;
    for (int row = 0; row < e.m; ++row) {
        double after = e.r[row];
        for (int c = 0; c < CONTROLS; ++c) after += e.rows[row][c] * du[c] / probe[c];
        miss = std::max(miss, std::fabs(after));
    }
    return miss > 1;
}

// Sends the step's moves, rounded to whole values; a step that rounds to
// nothing moves the control that wanted most by one.
bool Alignment::send_step(const double du[CONTROLS]) {
    int moves = 0, most = -1;
    for (int c = 0; c < CONTROLS; ++c) {
        const int to = std::clamp(static_cast<int>(std::lround(u_[c] + du[c])), 0, max_[c]);
        if (to != u_[c]) ++moves;
        if (du[c] != 0 &&
            (most < 0 || std::fabs(du[c] / probe_[c]) > std::fabs(du[most] / probe_[most])))
            most = c;
        if (!move(c, to)) return false;
    }
    if (moves == 0 && most >= 0)
        return move(most, std::clamp(u_[most] + (du[most] > 0 ? 1 : -1), 0, max_[most]));
    return true;
}

// A Newton step over the levels being aligned.  A control at its limit
// that the step still wants past it, with the rest of the step still off
// the target, twice in a row: the target is out of reach.
bool Alignment::step() {
    Residuals e;
    e.m = residuals(e.rows, e.r);
    double du[CONTROLS] = {};
    int pushed = constrained_step(e, du);
    if (pushed >= 0 && !off_after(e, du, probe_)) pushed = -1;
    pushes_ = pushed >= 0 ? pushes_ + 1 : 0;
    for (int level = 0; level < LEVELS; ++level) ++steps_unread_[level];
    if (pushes_ >= PUSHES_MAX)
        return finish(WhiteResult::OutOfRange, rig_.names[pushed] + " at " +
                                                   std::to_string(u_[pushed]) +
                                                   ", its limit, before the target");
    return send_step(du);
}

bool Alignment::finish(WhiteResult result, const std::string& error) {
    out_.result = result;
    out_.error = error;
    return false;
}

// One move of the alignment: every level being aligned read once, its
// unknown columns probed, then a step from a reading off the target, or a
// reading of a level not read since the last step.  A level is carried
// over two steps on its prediction at most, then read.  False when it ended.
bool Alignment::next() {
    for (int level = 0; level < LEVELS; ++level)
        if (active_[level] && !last_[level].have) return read(level);
    for (int c = 0; c < CONTROLS; ++c) {
        const int level = level_of(c);
        if (!active_[level] || !controlled(c) || j_.known[c]) continue;
        return current(level) ? probe(c) : read(level);
    }
    for (int level = 0; level < LEVELS; ++level)
        if (active_[level] && !current(level) && steps_unread_[level] > 1) return read(level);
    for (int level = 0; level < LEVELS; ++level)
        if (active_[level] && current(level) && !on_target(level)) return step();
    for (int level = 0; level < LEVELS; ++level)
        if (active_[level] && !current(level)) return read(level);
    return step();
}

WhiteOutcome Alignment::run() {
    // The dark window joins at once when its response is known; otherwise
    // the bright one is brought on first, then the dark one is probed.
    active_[1] = true;
    for (int c = R_BIAS; c < CONTROLS; ++c)
        if (controlled(c) && !j_.known[c]) active_[1] = false;
    for (bool going = true; going;) {
        if (rig_.stopped()) {
            finish(WhiteResult::Interrupted, "interrupted");
            break;
        }
        bool all_on = true;
        for (int level = 0; level < LEVELS; ++level)
            if (active_[level] && !(current(level) && on_target(level))) all_on = false;
        if (all_on && !active_[1]) {
            active_[1] = true;
            continue;
        }
        if (all_on) {
            finish(WhiteResult::Aligned);
            break;
        }
        if (readings_ >= READINGS_MAX) {
            finish(WhiteResult::NotConverging,
                   "not on the target within " + std::to_string(READINGS_MAX) + " readings");
            break;
        }
        going = next();
    }
    std::copy(u_, u_ + CONTROLS, out_.values);
    out_.readings = readings_;
    out_.learned = j_;
    return out_;
}

}  // namespace

const char* result_name(WhiteResult result) {
    switch (result) {
    case WhiteResult::Aligned: return "aligned";
    case WhiteResult::OutOfRange: return "out of range";
    case WhiteResult::NotConverging: return "not converging";
    case WhiteResult::SensorFailed: return "sensor failed";
    case WhiteResult::NoAnswer: return "no answer";
    case WhiteResult::Interrupted: return "interrupted";
    }
    return "";
}

WhiteOutcome align_white(const WhiteGoal& goal, const int start[CONTROLS], const int max[CONTROLS],
                         const Response& prior, const WhiteRig& rig) {
    return Alignment(goal, start, max, prior, rig).run();
}

}  // namespace colour::align

// White balance by the instrument: repeated readings measure the
// instrument's scatter, a local linear fit of every reading kept gives each
// level's white at the values now (with its uncertainty) and how it moves
// with each control, and least-squares steps over both levels go for the
// target.  A reading far from what was expected is read again before it
// counts; a unit is aligned only on readings after the last change.
#include "align.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace colour::align {
namespace {

// A probing step as a part of the control's range: the dark window reads
// noisier, so its cut-offs are probed further.  A level whose scatter is
// large against its tolerance is probed further still, up to PROBE_GROWTH
// times.
constexpr double PROBE_PART[LEVELS] = {1.0 / 32, 1.0 / 16};
constexpr double PROBE_GROWTH = 3;
// A probe's effect in x or y should stand this many standard errors clear
// of the scatter; until it does, its point is read again, PROBE_READS
// readings at most.
constexpr double PROBE_CLEAR = 4;
constexpr int PROBE_READS = 3;
// No step moves a control by more than this part of its range, nor by more
// than STEP_PROBES of its probing steps: a Jacobian still wrong cannot
// throw the white far off.
constexpr double STEP_PART = 0.25;
constexpr double STEP_PROBES = 4;
// A step is taken only where some level's estimate is off by more than
// STEP_Z of its own standard errors, and only when it saves readings: the
// readings the levels still need to be confirmed where they are, against
// those they would need after a step that lands within its estimate's
// uncertainty, STEP_COST more for the step itself.
constexpr double STEP_Z = 2;
constexpr double STEP_COST = 1;
// A step is taken to land within its estimate's standard error of the
// target, and no further than this (in tolerances): what is not known yet
// is read after it.
constexpr double LANDING_MAX = 0.5;
// A level is confirmed only with its mean within this part of the
// tolerance: aimed at the centre, not the edge, where a mean's chance
// error alone may put the white outside.
constexpr double CONFIRM_REACH = 0.6;
// A level that would need more than CONFIRM_BUDGET readings to be confirmed
// where it is is better stepped nearer the target.
constexpr double CONFIRM_BUDGET = 10;
// A confirmation holds at least CONFIRM_MIN readings of each level.  Its
// standard error is never taken from a scatter below OWN_FLOOR of its own
// readings' scatter.
constexpr int CONFIRM_MIN = 2;
constexpr double OWN_FLOOR = 0.8;
// A confirmation counts a level's readings only while they are among the
// run's newest: no more than CONFIRM_SPAN readings of the other level came
// after the oldest of them, QUICK_SPAN for the level that scatters less.  A white that creeps too slowly to show as
// moving cannot have gone far since.
constexpr int CONFIRM_SPAN = 6;
constexpr int QUICK_SPAN = 2;
// The first readings of a level: two, a third when those two differ by more
// than this part of the tolerance; a reading this many times further from
// the other two than they are from each other is an outlier.
constexpr double START_SPREAD = 0.5;
constexpr double ODD_RATIO = 5;
// A reading this far (the squared distance in x and y, in standard errors)
// from the others at the same values, or from what the fit predicts, is
// read again.
constexpr double OUTLIER_D2 = 12;
// A white moves when its drift over readings at unchanged values stands
// above SETTLE_PART of the tolerance per SETTLE_READINGS readings by more
// than SETTLE_Z (one-sided, 0.1 %) of its standard errors: it moves, and by
// enough to matter.  The drift is judged over the level's newest
// SETTLE_SPAN readings, or while waiting over the newest SETTLE_WINDOW; it
// is judged before a unit counts as aligned.
constexpr double SETTLE_Z = 3.09;
constexpr int DRIFT_OWN_DOF = 4;
constexpr double SETTLE_PART = 0.5;
constexpr double SETTLE_READINGS = 4;
constexpr int SETTLE_SPAN = 12;
constexpr int SETTLE_WINDOW = 6;
// After every reading a drift is judged as well, only one of SETTLE_EVERY
// times what matters: a white that runs away shows at once.  After
// STILL_EVERY steps with no level read STILL_READINGS times at unchanged
// values, the quick level is, before the next step.
constexpr double SETTLE_EVERY = 2;
constexpr int STILL_EVERY = 4;
constexpr int STILL_READINGS = 3;
// A response taught by an earlier unit is trusted to this part of each
// slope, and to this part of the row's largest slope at least.
constexpr double PRIOR_PART = 0.3;
constexpr double PRIOR_FLOOR = 0.1;
// How far a control's slope at the other level may be from what a CRT's
// physics suggests, as a part of its slope at its own level.
constexpr double CROSS_PART = 0.5;
// A slope nothing is known of: far wider than any monitor's.
constexpr double UNKNOWN_SLOPE_SD = 1;
// Carrying a reading to other values costs this part of the move predicted
// (the response bends), and this part of one step of each control moved
// (the steps of a control's DAC are uneven).
constexpr double LINEARITY = 0.1;
constexpr double DAC_STEP_ERROR = 1;
// A reading the fit leans on for more than (1 - LEVERAGE_LEFT) of its own
// weight cannot be judged by the others; at most MISFITS_MAX readings are
// left out of a fit at a time.
constexpr double LEVERAGE_LEFT = 0.1;
constexpr int MISFITS_MAX = 2;
// The scatter earlier units measured (the same instrument, as a line goes
// on) counts as this many degrees of freedom at most; it is left out once
// this unit's own readings (with NOISE_OWN_DOF degrees of freedom) show a
// variance NOISE_OTHER times as large; what is kept for the next unit
// holds NOISE_KEPT_DOF at most.
constexpr int NOISE_TAUGHT_DOF = 40;
constexpr int NOISE_OWN_DOF = 5;
constexpr double NOISE_OTHER = 4;
constexpr int NOISE_KEPT_DOF = 80;
// A reading this many robust deviations from its group's mean counts in no
// scatter; the robust scale is the readings' own once they give ROBUST_MIN
// deviations.
constexpr double GROSS = 3.5;
constexpr size_t ROBUST_MIN = 8;
// The scatter is never taken as less than this.
constexpr double NOISE_FLOOR = 1e-5;
// The parameters of a level's row: its value at the values now, then one
// slope per control.
constexpr int PARAMS = 1 + CONTROLS;

// One reading the alignment keeps.
struct Sample {
    int level = 0;
    int number = 0;  // in the run, from 1
    int change = 0;  // the changes sent before it: equal for readings at unchanged values
    int u[CONTROLS] = {};
    double f[OUTPUTS_PER_LEVEL] = {};  // x, y, ln Y
    Xyz xyz;
    bool left_out = false;  // an outlier, or taken before the white settled
    bool outlier = false;   // left out as an outlier
};

// The instrument's scatter at a level, per output, and how many degrees of
// freedom its estimate has.
struct Noise {
    double sd[OUTPUTS_PER_LEVEL] = {};
    int dof = 0;
    double robust[OUTPUTS_PER_LEVEL] = {};  // a scale no single reading moves much; 0 none
};

// A level at the values now, from every reading of it kept.
struct LevelFit {
    bool ok = false;
    double f[OUTPUTS_PER_LEVEL] = {};    // x, y, ln Y
    double var[OUTPUTS_PER_LEVEL] = {};  // their variances
    double slope[OUTPUTS_PER_LEVEL][CONTROLS] = {};
    double inv[OUTPUTS_PER_LEVEL][PARAMS][PARAMS] = {};  // the parameters' covariance
};

// The mean of the readings of one group.
struct GroupMean {
    int n = 0;
    double f[OUTPUTS_PER_LEVEL] = {};
    Xyz xyz;
};

// How a level's white drifts with the values unchanged: x and y per
// reading, with their standard errors.
struct Drift {
    double slope[2] = {};
    double se[2] = {};
    int dof = 0;  // 0: too few readings to tell
};

// A small dense system, solved by Gaussian elimination with partial
// pivoting; false when it is singular.
template <int N> bool solve(double a[N][N], double b[N], int n) {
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

// The solution of a x = b and a's inverse, by solving for each unit vector
// too; false when a is singular.
bool solve_with_inverse(const double a[PARAMS][PARAMS], const double b[PARAMS], double x[PARAMS],
                        double inv[PARAMS][PARAMS]) {
    double m[PARAMS][PARAMS], r[PARAMS];
    std::copy(&a[0][0], &a[0][0] + PARAMS * PARAMS, &m[0][0]);
    std::copy(b, b + PARAMS, r);
    if (!solve<PARAMS>(m, r, PARAMS)) return false;
    std::copy(r, r + PARAMS, x);
    for (int i = 0; i < PARAMS; ++i) {
        double e[PARAMS] = {};
        e[i] = 1;
        std::copy(&a[0][0], &a[0][0] + PARAMS * PARAMS, &m[0][0]);
        if (!solve<PARAMS>(m, e, PARAMS)) return false;
        for (int j = 0; j < PARAMS; ++j) inv[j][i] = e[j];
    }
    return true;
}

// The weighted residuals of a step and their rows of the Jacobian.
struct Residuals {
    double rows[OUTPUTS][CONTROLS];
    double r[OUTPUTS];
    double se[OUTPUTS];     // each residual's standard error, in the same measure
    double noise[OUTPUTS];  // a reading's scatter, in the same measure (as it is weighed)
    int level[OUTPUTS];
    bool fresh[OUTPUTS];  // its level was read since the last change
    int m = 0;
};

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
    return solve<CONTROLS>(a, b, n);
}

// Whether the residuals, after the moves du, are still further off than a
// confirmation reaches, by more than their own uncertainty.
bool off_after(const Residuals& e, const double du[CONTROLS], const double probe[CONTROLS]) {
    for (int row = 0; row < e.m; ++row) {
        double after = e.r[row];
        for (int c = 0; c < CONTROLS; ++c) after += e.rows[row][c] * du[c] / probe[c];
        if (std::fabs(after) > CONFIRM_REACH + STEP_Z * e.se[row]) return true;
    }
    return false;
}

// The scatter's estimate made safe for a confirmation: its upper bound at
// 95 % confidence, sd * sqrt(dof / chi2(5 %, dof)), with chi2 exact up to 10
// degrees of freedom and by Wilson and Hilferty above.  An estimate from few
// readings is often far too small.
double margin_sd(double sd, int dof) {
    static const double CHI2[] = {0.003932, 0.1026, 0.3518, 0.7107, 1.1455,
                                  1.6354,   2.1673, 2.7326, 3.3251, 3.9403};
    const double n = std::max(dof, 1);
    const double c = std::pow(1 - 2 / (9 * n) - 1.6449 * std::sqrt(2 / (9 * n)), 3);
    const double chi2 = dof <= 10 ? CHI2[std::max(dof, 1) - 1] : n * c;
    return sd * std::sqrt(n / chi2);
}

// The scatter's estimate for weighing readings: widened a little while it
// rests on few degrees of freedom.
double weighing_sd(double sd, int dof) { return sd * std::sqrt(1 + 2.0 / std::max(dof, 1)); }

// The squared distance in x and y between two readings' outputs, each
// difference over its standard deviation.
double distance2(const double a[], const double b[], const double var[]) {
    double d2 = 0;
    for (int k = 0; k < 2; ++k) d2 += (a[k] - b[k]) * (a[k] - b[k]) / var[k];
    return d2;
}

class Alignment {
public:
    Alignment(const WhiteGoal& goal, const int start[CONTROLS], const int max[CONTROLS],
              const Response& prior, const WhiteRig& rig)
        : goal_(goal), max_(max), rig_(rig), prior_(prior), j_(prior) {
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
    bool known(int c) const { return prior_.known[c] || probed_[c]; }

    // The readings and what they say.
    template <typename Fn> void each_kept(int level, Fn fn) const;
    GroupMean group(int level, bool recent = false) const;
    int recent_from(int level) const;
    Noise noise(int level, int except_change = -1) const;
    void pool_taught(int level, int k, double& ss, int& dof) const;
    double robust_scale(int level, int k, const std::vector<std::vector<const Sample*>>& groups,
                        const std::vector<double>& mean) const;
    void drop_far(int level);
    bool drop_far_in(std::vector<Sample*>& g, const double robust[]);
    double weight_sd(int level, int k) const;
    double carry_error(int level, int k, const Sample& s) const;
    double prior_sd(int level, int k, int c, double& mean) const;
    bool fit_row(int level, int k, LevelFit& fit) const;
    double misfit(const Sample& s) const;
    void drop_misfits(int level);
    void refit_level(int level);
    void refit();
    void surprised(int level);
    void forget_taught();
    Drift drift(int level, size_t span, bool waiting = false) const;
    bool moving(int level, bool waiting = false, double matters = 1) const;

    // Taking readings.
    bool take(int level, Sample& s);
    void keep(const Sample& s, const char* note);
    bool suspect(const Sample& s) const;
    bool read(int level);
    bool still(int level, double matters = 1);
    std::string unsettled(int level, const Drift& d) const;
    bool start_read(int level);
    void odd_one_out(int level);
    bool settle(int level);
    void forget_before_settled(int level);

    // Deciding and moving.
    bool confirmed(int level) const;
    double margin(int level, int k) const;
    double need(int level) const;
    bool started(int level) const;
    bool probe(int c);
    bool probe_clear(int c) const;
    int residuals(Residuals& e) const;
    int constrained_step(const Residuals& e, double du[CONTROLS]) const;
    bool worth_stepping(const Residuals& e) const;
    static bool near(const Residuals& e);
    bool send_step(const double du[CONTROLS]);
    bool step();
    bool out_of_range(int pushed, const Residuals& e, const double du[CONTROLS]);
    double scatter(int level) const;
    double predicted_sd(int level) const;
    int quick_level() const;
    bool read_most_needed();
    bool next();
    bool move(int c, int value);
    bool finish(WhiteResult result, const std::string& error = "");
    bool all_confirmed();
    std::string not_converging() const;
    LevelMean level_mean(int level) const;
    WhiteOutcome outcome();

    const WhiteGoal& goal_;
    const int* max_;
    const WhiteRig& rig_;
    Response prior_;  // what is trusted before this unit's readings: taught, or nothing
    Response j_;      // the response as fitted now
    int u_[CONTROLS];
    double probe_[CONTROLS];
    bool probed_[CONTROLS] = {};
    bool reprobed_[LEVELS] = {};
    bool check_still_[LEVELS] = {};         // to be read SETTLE_WINDOW times unchanged, then judged
    std::pair<int, int> nudged_ = {-1, 0};  // the control last moved by one alone, and which way
    int steps_unchecked_ = 0;  // steps since a level was last read STILL_READINGS times unchanged
    int settled_ = 0;          // how many times the alignment waited for a white to settle
    std::vector<Sample> samples_;
    LevelFit fits_[LEVELS];
    bool active_[LEVELS] = {true, false};
    int changes_ = 0;
    int readings_ = 0;  // every reading
    int counted_ = 0;   // those counted against READINGS_MAX
    int outliers_ = 0;
    double started_at_ = 0;
    bool waiting_ = false;
    WhiteOutcome out_;
};

// Calls fn for each reading of the level kept, oldest first.
template <typename Fn> void Alignment::each_kept(int level, Fn fn) const {
    for (const Sample& s : samples_)
        if (s.level == level && !s.left_out) fn(s);
}

// The mean of the level's readings kept since the last change; when
// `recent`, only those a confirmation counts.
GroupMean Alignment::group(int level, bool recent) const {
    GroupMean g;
    const int from = recent ? recent_from(level) : 0;
    each_kept(level, [&](const Sample& s) {
        if (s.change != changes_ || s.number < from) return;
        ++g.n;
        for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k) g.f[k] += s.f[k];
        g.xyz.X += s.xyz.X;
        g.xyz.Y += s.xyz.Y;
        g.xyz.Z += s.xyz.Z;
    });
    if (g.n == 0) return g;
    for (double& f : g.f) f /= g.n;
    g.xyz = {g.xyz.X / g.n, g.xyz.Y / g.n, g.xyz.Z / g.n};
    return g;
}

// The number of the oldest reading of the level a confirmation counts: its
// readings since the last change, newest first, while no more than
// CONFIRM_SPAN readings of the other level lie between the oldest and now.
int Alignment::recent_from(int level) const {
    // The level that scatters less is read last and cheaply: its readings
    // must be the freshest.
    const int span = scatter(level) < scatter(1 - level) ? QUICK_SPAN : CONFIRM_SPAN;
    int from = readings_ + 1, others = 0;
    for (auto s = samples_.rbegin(); s != samples_.rend(); ++s) {
        if (s->left_out || s->level != level) {
            others += !s->left_out;
            continue;
        }
        if (s->change != changes_ || others > span) break;
        from = s->number;
    }
    return from;
}

// The scatter of the level's readings about the mean of their group (the
// readings at unchanged values), pooled over the groups, with what earlier
// units measured (a white that creeps counts as scatter here, which keeps a
// confirmation's margin wide enough for it); one group may be left out, to judge it against the
// others.  Readings further from their group's mean than GROSS robust
// deviations are not counted, whether or not they were left out as
// outliers, so that neither an outlier nor a decision about a reading
// changes it much.
Noise Alignment::noise(int level, int except_change) const {
    std::vector<std::vector<const Sample*>> groups;
    for (const Sample& s : samples_) {
        if (s.level != level || (s.left_out && !s.outlier) || s.change == except_change) continue;
        if (groups.empty() || groups.back().front()->change != s.change) groups.emplace_back();
        groups.back().push_back(&s);
    }
    Noise n;
    std::vector<double> mean[OUTPUTS_PER_LEVEL];
    for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k) {
        mean[k].assign(groups.size(), 0);
        for (size_t g = 0; g < groups.size(); ++g)
            for (const Sample* s : groups[g])
                mean[k][g] += s->f[k] / static_cast<double>(groups[g].size());
        n.robust[k] = robust_scale(level, k, groups, mean[k]);
    }
    // A reading off in x or y counts in none of the outputs.
    const auto gross = [&](const Sample* s, size_t g) {
        for (int k = 0; k < 2; ++k)
            if (n.robust[k] > 0 && std::fabs(s->f[k] - mean[k][g]) > GROSS * n.robust[k])
                return true;
        return s->outlier;
    };
    for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k) {
        double ss = 0;
        int dof = 0;
        for (size_t g = 0; g < groups.size(); ++g) {
            double sum = 0, sum2 = 0;
            int m = 0;
            for (const Sample* s : groups[g]) {
                if (gross(s, g)) continue;
                sum += s->f[k];
                sum2 += s->f[k] * s->f[k];
                ++m;
            }
            if (m < 2) continue;
            ss += std::max(0.0, sum2 - sum * sum / m);
            dof += m - 1;
        }
        pool_taught(level, k, ss, dof);
        if (dof == 0) return Noise{};
        n.sd[k] = std::max(NOISE_FLOOR, std::sqrt(ss / dof));
        n.dof = k == 0 ? dof : std::min(n.dof, dof);
    }
    return n;
}

// A scale of the scatter no single reading can move much: the median
// deviation from the group means, once ROBUST_MIN readings give it; before,
// what earlier units measured.  0 when there is nothing to go by (a median
// of a few deviations may be far too small).
double Alignment::robust_scale(int level, int k,
                               const std::vector<std::vector<const Sample*>>& groups,
                               const std::vector<double>& mean) const {
    std::vector<double> dev;  // each reading's deviation, scaled to one reading's
    for (size_t g = 0; g < groups.size(); ++g) {
        const double size = static_cast<double>(groups[g].size());
        if (size < 2) continue;
        for (const Sample* s : groups[g])
            dev.push_back(std::fabs(s->f[k] - mean[g]) * std::sqrt(size / (size - 1)));
    }
    const double taught = prior_.noise_dof[level] > 0 ? prior_.noise[level][k] : 0;
    if (dev.size() < ROBUST_MIN) return taught;
    std::nth_element(dev.begin(), dev.begin() + static_cast<long>(dev.size() / 2), dev.end());
    return std::max(dev[dev.size() / 2] / 0.6745, NOISE_FLOOR);
}

// The scatter earlier units measured, pooled with this unit's own as up to
// NOISE_TAUGHT_DOF degrees of freedom; left out when this unit's readings
// scatter clearly more (another instrument).
void Alignment::pool_taught(int level, int k, double& ss, int& dof) const {
    const double taught = prior_.noise[level][k];
    const int taught_dof = std::min(prior_.noise_dof[level], NOISE_TAUGHT_DOF);
    if (taught <= 0 || taught_dof <= 0) return;
    if (dof >= NOISE_OWN_DOF && ss / dof > NOISE_OTHER * taught * taught) return;
    ss += taught * taught * taught_dof;
    dof += taught_dof;
}

// The scatter a reading of the level is weighed with: the estimate, wider
// while it rests on few readings, or a part of the tolerance while there is
// none.
double Alignment::weight_sd(int level, int k) const {
    const Noise n = noise(level);
    return n.dof > 0 ? weighing_sd(n.sd[k], n.dof) : tolerance(level, k) / 2;
}

// What carrying a reading from its values to the values now may add to its
// error: the response bends, and a DAC's steps are uneven.
double Alignment::carry_error(int level, int k, const Sample& s) const {
    const double* row = j_.slope[level * OUTPUTS_PER_LEVEL + k];
    double move = 0, steps = 0;
    for (int c = 0; c < CONTROLS; ++c) {
        move += row[c] * (u_[c] - s.u[c]);
        if (u_[c] != s.u[c]) steps += std::fabs(row[c]);
    }
    return LINEARITY * std::fabs(move) + DAC_STEP_ERROR * steps;
}

// The prior of one slope: what an earlier unit taught (within PRIOR_PART);
// for a control of the other level, what a CRT's physics suggests: a drive
// moves the dark window's white about as it moves the bright one's, a
// cut-off moves the bright window's little (within CROSS_PART of the
// control's slope at its own level); for a control of the level not yet
// probed, nothing.  Its standard deviation; its mean into `mean`.
double Alignment::prior_sd(int level, int k, int c, double& mean) const {
    const int row = level * OUTPUTS_PER_LEVEL + k;
    const auto largest = [&](const Response& r, bool own_only) {
        double most = 0;
        for (int i = 0; i < CONTROLS; ++i)
            if (known(i) && (!own_only || level_of(i) == level))
                most = std::max(most, std::fabs(r.slope[row][i]));
        return most;
    };
    mean = 0;
    if (prior_.known[c]) {
        mean = prior_.slope[row][c];
        return std::max(PRIOR_PART * std::fabs(mean) + PRIOR_FLOOR * largest(prior_, false), 1e-12);
    }
    const double floor = PRIOR_FLOOR * largest(j_, true);
    if (level_of(c) == level || !known(c) || floor <= 0) return UNKNOWN_SLOPE_SD;
    const double own = j_.slope[level_of(c) * OUTPUTS_PER_LEVEL + k][c];
    if (level == 1) mean = own;
    return CROSS_PART * std::fabs(own) + floor;
}

// One output of the level fitted to every reading of it kept: its value at
// the values now and its slopes, by weighted least squares with the prior.
bool Alignment::fit_row(int level, int k, LevelFit& fit) const {
    double a[PARAMS][PARAMS] = {}, b[PARAMS] = {};
    for (int c = 0; c < CONTROLS; ++c) {
        double mean;
        const double sd = prior_sd(level, k, c, mean);
        a[1 + c][1 + c] += 1 / (sd * sd);
        b[1 + c] += mean / (sd * sd);
    }
    const double sd = weight_sd(level, k);
    int n = 0;
    each_kept(level, [&](const Sample& s) {
        const double e = carry_error(level, k, s), w = 1 / (sd * sd + e * e);
        double h[PARAMS] = {1};
        for (int c = 0; c < CONTROLS; ++c) h[1 + c] = s.u[c] - u_[c];
        for (int i = 0; i < PARAMS; ++i) {
            b[i] += w * h[i] * s.f[k];
            for (int j = 0; j < PARAMS; ++j) a[i][j] += w * h[i] * h[j];
        }
        ++n;
    });
    double x[PARAMS];
    if (n == 0 || !solve_with_inverse(a, b, x, fit.inv[k])) return false;
    fit.f[k] = x[0];
    fit.var[k] = fit.inv[k][0][0];
    std::copy(x + 1, x + PARAMS, fit.slope[k]);
    return true;
}

// How far a kept reading lies from the fit of its level, in x and y: the
// squared residuals over their variances (what the reading's own weight
// leaves once the fit has leant on it).  Below 0 when the fit rests on that
// reading alone and cannot judge it.
double Alignment::misfit(const Sample& s) const {
    const LevelFit& fit = fits_[s.level];
    double d2 = 0;
    for (int k = 0; k < 2; ++k) {
        double h[PARAMS] = {1}, hph = 0, predicted = fit.f[k];
        for (int c = 0; c < CONTROLS; ++c) {
            h[1 + c] = s.u[c] - u_[c];
            predicted += fit.slope[k][c] * h[1 + c];
        }
        for (int i = 0; i < PARAMS; ++i)
            for (int j = 0; j < PARAMS; ++j) hph += h[i] * fit.inv[k][i][j] * h[j];
        const double sd = weight_sd(s.level, k), e = carry_error(s.level, k, s);
        const double own = sd * sd + e * e, left = own - hph;
        if (left < LEVERAGE_LEFT * own) return -1;
        d2 += (s.f[k] - predicted) * (s.f[k] - predicted) / left;
    }
    return d2;
}

// Readings kept that the fit of their level shows far off (once other
// readings can judge them) are outliers: the worst is left out and the
// level fitted again, as long as one stands out.
void Alignment::drop_misfits(int level) {
    for (int round = 0; round < MISFITS_MAX && fits_[level].ok; ++round) {
        Sample* worst = nullptr;
        double most = OUTLIER_D2;
        for (Sample& s : samples_) {
            if (s.level != level || s.left_out) continue;
            const double d2 = misfit(s);
            if (d2 > most) {
                most = d2;
                worst = &s;
            }
        }
        if (!worst) return;
        worst->left_out = worst->outlier = true;
        ++outliers_;
        refit_level(level);
    }
}

// A level fitted again at the values now; the response as fitted.
void Alignment::refit_level(int level) {
    LevelFit fit;
    fit.ok = true;
    for (int k = 0; k < OUTPUTS_PER_LEVEL && fit.ok; ++k) fit.ok = fit_row(level, k, fit);
    fits_[level] = fit;
    if (!fit.ok) return;
    for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k)
        std::copy(fit.slope[k], fit.slope[k] + CONTROLS, j_.slope[level * OUTPUTS_PER_LEVEL + k]);
}

// Both levels fitted again, readings far from the others at the same
// values or from the fits left out.
void Alignment::refit() {
    for (int level = 0; level < LEVELS; ++level) drop_far(level);
    for (int level = 0; level < LEVELS; ++level) refit_level(level);
    for (int level = 0; level < LEVELS; ++level) drop_misfits(level);
}

// In each group of three readings or more at unchanged values, the reading
// far from the others' mean by the robust scale (in x and y together) is
// an outlier, left out; one a group at a time, while one stands out.
void Alignment::drop_far(int level) {
    const Noise n = noise(level);
    if (n.robust[0] <= 0 || n.robust[1] <= 0) return;
    for (bool again = true; again;) {
        again = false;
        std::vector<Sample*> g;
        for (Sample& s : samples_) {
            if (s.level != level || s.left_out) continue;
            if (!g.empty() && g.front()->change != s.change) {
                again = again || drop_far_in(g, n.robust);
                g.clear();
            }
            g.push_back(&s);
        }
        again = again || drop_far_in(g, n.robust);
    }
}

// The reading of one group furthest from the others' mean, left out when
// it lies more than OUTLIER_D2 (squared, in robust deviations) off.  True
// when one was.
bool Alignment::drop_far_in(std::vector<Sample*>& g, const double robust[]) {
    const size_t n = g.size();
    if (n < 3) return false;
    Sample* worst = nullptr;
    double most = OUTLIER_D2;
    for (size_t i = 0; i < n; ++i) {
        double d2 = 0;
        for (int k = 0; k < 2; ++k) {
            double others = 0;
            for (size_t j = 0; j < n; ++j)
                if (j != i) others += g[j]->f[k] / static_cast<double>(n - 1);
            const double var = robust[k] * robust[k] * (1 + 1.0 / static_cast<double>(n - 1));
            d2 += (g[i]->f[k] - others) * (g[i]->f[k] - others) / var;
        }
        if (d2 > most) {
            most = d2;
            worst = g[i];
        }
    }
    if (!worst) return false;
    worst->left_out = worst->outlier = true;
    ++outliers_;
    return true;
}

// The drift of x and y per reading, from the level's newest `span` readings
// (while waiting, of its group at the values now only): the slope
// within their groups, common to them, its standard error and degrees of
// freedom (0 when there are too few readings to tell).
Drift Alignment::drift(int level, size_t span, bool waiting) const {
    std::vector<const Sample*> g;
    each_kept(level, [&](const Sample& s) {
        if (!waiting || s.change == changes_) g.push_back(&s);
    });
    if (g.size() > span) g.erase(g.begin(), g.end() - static_cast<long>(span));
    Drift d;
    for (int k = 0; k < 2; ++k) {
        double sxx = 0, sxy = 0, syy = 0;
        int dof = -1;
        for (size_t i = 0; i < g.size();) {
            size_t j = i;
            double t = 0, f = 0;
            for (; j < g.size() && g[j]->change == g[i]->change; ++j) {
                t += g[j]->number;
                f += g[j]->f[k];
            }
            t /= static_cast<double>(j - i);
            f /= static_cast<double>(j - i);
            for (size_t m = i; m < j; ++m) {
                sxx += (g[m]->number - t) * (g[m]->number - t);
                sxy += (g[m]->number - t) * (g[m]->f[k] - f);
                syy += (g[m]->f[k] - f) * (g[m]->f[k] - f);
            }
            dof += static_cast<int>(j - i) - 1;
            i = j;
        }
        if (dof < 1 || sxx <= 0) return Drift{};
        // The slope's error from these readings' scatter about it, widened
        // while few readings give it, and never below the scatter earlier
        // units measured (or, on a cold start and while fewer than
        // DRIFT_OWN_DOF degrees of freedom give it, this unit's whole
        // scatter, the drift in it): a few readings may scatter little by
        // chance.
        d.slope[k] = sxy / sxx;
        const double own = weighing_sd(std::sqrt(std::max(0.0, syy - d.slope[k] * sxy) / dof), dof);
        const double floor = prior_.noise_dof[level] > 0 ? prior_.noise[level][k]
                             : dof < DRIFT_OWN_DOF       ? weight_sd(level, k)
                                                         : 0;
        d.se[k] = std::max({own, floor, NOISE_FLOOR}) / std::sqrt(sxx);
        d.dof = dof;
    }
    return d;
}

// Whether the level's white moves while the values stay put: its drift
// stands above what matters (`matters` times SETTLE_PART of the tolerance
// per SETTLE_READINGS readings) by more than SETTLE_Z of its errors.
bool Alignment::moving(int level, bool waiting, double matters) const {
    const Drift d = drift(level, waiting ? SETTLE_WINDOW : SETTLE_SPAN, waiting);
    for (int k = 0; k < 2 && d.dof > 0; ++k) {
        const double most = matters * SETTLE_PART * tolerance(level, k) / SETTLE_READINGS;
        if (std::fabs(d.slope[k]) - SETTLE_Z * d.se[k] > most) return true;
    }
    return false;
}

// One reading from the rig; false when the alignment has to end.
bool Alignment::take(int level, Sample& s) {
    // Waiting for a warming white aside, no reading is taken past the cap.
    if (!waiting_ && counted_ >= READINGS_MAX)
        return finish(WhiteResult::NotConverging, not_converging());
    const Reading got = rig_.read(level);
    if (rig_.stopped()) return finish(WhiteResult::Interrupted, "interrupted");
    Chromaticity xy;
    if (!got.ok) return finish(WhiteResult::SensorFailed, got.error);
    if (!chromaticity_of(got.xyz, xy))
        return finish(WhiteResult::SensorFailed,
                      "the reading holds no light (X + Y + Z is not above 0)");
    ++readings_;
    if (!waiting_) ++counted_;
    s.level = level;
    s.number = readings_;
    s.change = changes_;
    std::copy(u_, u_ + CONTROLS, s.u);
    s.f[0] = xy.x;
    s.f[1] = xy.y;
    s.f[2] = std::log(std::max(got.xyz.Y, 1e-9));
    s.xyz = got.xyz;
    return true;
}

// Keeps a reading and tells of it.
void Alignment::keep(const Sample& s, const char* note) {
    samples_.push_back(s);
    if (group(s.level).n >= STILL_READINGS) steps_unchecked_ = 0;
    if (!rig_.seen) return;
    const Chromaticity xy{s.f[0], s.f[1]};
    bool on = target_distance(xy, goal_.target) <= goal_.tolerance[s.level];
    const double aim = goal_.luminance[s.level];
    if (aim > 0 && std::fabs(s.xyz.Y / aim - 1) > LUMINANCE_TOLERANCE) on = false;
    ReadingSeen seen{s.number, s.level, {}, s.xyz, xy, target_distance(xy, goal_.target), on, note};
    std::copy(s.u, s.u + CONTROLS, seen.values);
    rig_.seen(seen);
}

// Whether a reading is far from the others at the same values, or (the
// first after a change) from what the fit predicts, by far more than the
// scatter (half the tolerance while none is measured).  Without a scatter
// measured no reading is suspect among others; without a response to
// predict with, no first reading is.
bool Alignment::suspect(const Sample& s) const {
    const Noise n = noise(s.level);
    double sd[2], var[2];
    for (int k = 0; k < 2; ++k) sd[k] = weight_sd(s.level, k);
    const GroupMean g = group(s.level);
    if (g.n > 0) {
        if (n.dof < 1) return false;
        for (int k = 0; k < 2; ++k) var[k] = sd[k] * sd[k] * (1 + 1.0 / g.n);
        return distance2(s.f, g.f, var) > OUTLIER_D2;
    }
    const LevelFit& fit = fits_[s.level];
    for (int c = 0; c < CONTROLS; ++c)
        if (level_of(c) == s.level && controlled(c) && !known(c)) return false;
    if (!fit.ok) return false;
    for (int k = 0; k < 2; ++k) var[k] = fit.var[k] + sd[k] * sd[k];
    return distance2(s.f, fit.f, var) > OUTLIER_D2;
}

// One reading of the level at the values now.  A suspect one is read again:
// when the second agrees with what was expected and not with the first,
// the first is an outlier and left out; otherwise both count, the white
// being where they say.  False when the alignment has to end.
bool Alignment::read(int level) {
    Sample s;
    if (!take(level, s)) return false;
    if (suspect(s)) {
        Sample again;
        if (!take(level, again)) return false;
        double var[2];
        for (int k = 0; k < 2; ++k) var[k] = 2 * weight_sd(level, k) * weight_sd(level, k);
        const bool outlier = !suspect(again) && distance2(s.f, again.f, var) > OUTLIER_D2;
        const bool unexpected = !outlier && group(level).n == 0;
        s.left_out = s.outlier = outlier;
        outliers_ += outlier;
        keep(s, outlier ? "far off: left out" : "far from what was expected: read again");
        keep(again, unexpected ? "as read before: the response is learned again" : "");
        if (unexpected) surprised(level);
    } else {
        keep(s, "");
    }
    refit();
    return still(level, SETTLE_EVERY);
}

// What earlier units taught of the response is dropped; the scatter they
// measured is the instrument's and stays.
void Alignment::forget_taught() {
    Response none;
    std::copy(&prior_.noise[0][0], &prior_.noise[0][0] + LEVELS * OUTPUTS_PER_LEVEL,
              &none.noise[0][0]);
    std::copy(prior_.noise_dof, prior_.noise_dof + LEVELS, none.noise_dof);
    prior_ = none;
}

// Two readings agree that the level is far from what the response
// predicted: the response misleads (a probe's reading off, or taught by
// another monitor).  The level's columns are probed again, once in a run,
// and what was taught is dropped; a level surprised again is read at
// unchanged values until a moving white would show.
void Alignment::surprised(int level) {
    if (reprobed_[level]) {
        // Surprised again once relearned: perhaps the white itself moves.
        check_still_[level] = true;
        return;
    }
    reprobed_[level] = true;
    bool taught = false;
    for (int c = 0; c < CONTROLS; ++c) taught = taught || prior_.known[c];
    if (taught) {
        forget_taught();
        active_[1] = level == 1 && active_[1];
    }
    for (int c = 0; c < CONTROLS; ++c)
        if (level_of(c) == level) probed_[c] = false;
    refit();
}

// Whether the level's white stays put; a white that moves is waited for
// while the warm-up lasts, and then the alignment ends.  False when it
// ended.
bool Alignment::still(int level, double matters) {
    if (!moving(level, false, matters)) return true;
    if (rig_.seconds() - started_at_ < goal_.warm_up) return settle(level);
    return finish(WhiteResult::NotSettled, unsettled(level, drift(level, SETTLE_SPAN)));
}

// Why a white is not settled: the window, its drift, the warm-up waited.
std::string Alignment::unsettled(int level, const Drift& d) const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the white of the %s window moves with the values unchanged (x %+.4f, "
                  "y %+.4f a reading)",
                  level == 0 ? "bright" : "dark", d.slope[0], d.slope[1]);
    std::string why = text;
    if (goal_.warm_up > 0)
        why += ", still after a warm-up of " + std::to_string(std::lround(goal_.warm_up)) + " s";
    return why;
}

// A level's first readings: two, a third when they differ by much, and of
// three one far from the other two is an outlier.
bool Alignment::start_read(int level) {
    if (!read(level)) return false;
    if (group(level).n == 3) odd_one_out(level);
    return true;
}

// Of the level's three first readings, the one far from the other two,
// which agree, is left out.
void Alignment::odd_one_out(int level) {
    std::vector<Sample*> g;
    for (Sample& s : samples_)
        if (s.level == level && !s.left_out && s.change == changes_) g.push_back(&s);
    if (g.size() != 3) return;
    const auto d = [&](int i, int j) {
        return std::max(std::fabs(g[i]->f[0] - g[j]->f[0]) / tolerance(level, 0),
                        std::fabs(g[i]->f[1] - g[j]->f[1]) / tolerance(level, 1));
    };
    for (int odd = 0; odd < 3; ++odd) {
        const int a = (odd + 1) % 3, b = (odd + 2) % 3;
        const double pair = d(a, b), apart = std::min(d(odd, a), d(odd, b));
        if (apart > START_SPREAD && apart > ODD_RATIO * pair) {
            g[odd]->left_out = g[odd]->outlier = true;
            ++outliers_;
            refit();
            return;
        }
    }
}

// Whether the level's first readings are in: one where the response is
// known; where its controls are to be probed, two as the probes' base and a
// first measure of the scatter, a third when those two differ by much.
bool Alignment::started(int level) const {
    int n = 0;
    double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
    each_kept(level, [&](const Sample& s) {
        ++n;
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], s.f[k]);
            hi[k] = std::max(hi[k], s.f[k]);
        }
    });
    bool probing = false;
    for (int c = 0; c < CONTROLS; ++c)
        if (level_of(c) == level && controlled(c) && !known(c)) probing = true;
    if (n >= 3 || (n >= 1 && !probing)) return true;
    if (n < 2 || group(level).n < 2) return false;
    return hi[0] - lo[0] <= START_SPREAD * tolerance(level, 0) &&
           hi[1] - lo[1] <= START_SPREAD * tolerance(level, 1);
}

// Waits for the level's white to stop moving, reading it with a pause
// between readings (SETTLE_WINDOW of them at least, to tell) for what is
// left of the warm-up; then what was read while it moved is forgotten.
// False when it did not settle in time.
bool Alignment::settle(int level) {
    waiting_ = true;
    bool going = true;
    while (going && (group(level).n < SETTLE_WINDOW || moving(level, true))) {
        if (rig_.seconds() - started_at_ >= goal_.warm_up) {
            going = finish(WhiteResult::NotSettled,
                           unsettled(level, drift(level, SETTLE_WINDOW, true)));
            break;
        }
        rig_.pause();
        Sample s;
        going = take(level, s);
        if (going) keep(s, "waiting for the white to settle");
    }
    waiting_ = false;
    if (going) forget_before_settled(level);
    return going;
}

// Everything read before the white settled is left out, but the newest
// readings that show it still; so is what those readings taught of the
// response, learned while the white ran: the alignment goes on from what
// was trusted before the run, probing again what it had only learned.
void Alignment::forget_before_settled(int level) {
    const int keep_from = readings_ - SETTLE_WINDOW;
    for (Sample& s : samples_)
        if (s.number <= keep_from || s.level != level) s.left_out = true;
    j_ = prior_;
    std::fill(probed_, probed_ + CONTROLS, false);
    std::fill(reprobed_, reprobed_ + LEVELS, false);
    std::fill(check_still_, check_still_ + LEVELS, false);
    nudged_ = {-1, 0};
    steps_unchecked_ = 0;
    ++settled_;
    active_[1] = active_[1] && [this] {
        for (int c = R_BIAS; c < CONTROLS; ++c)
            if (controlled(c) && !known(c)) return false;
        return true;
    }();
    refit();
}

// The scatter a confirmation's standard error is taken from: the level's
// as measured, at its upper bound, and never below OWN_FLOOR of the
// confirming readings' own scatter about their mean once there are three of
// them: a scatter measured over many readings, earlier units' included,
// does not vouch for a mean whose own readings scatter more (one far off
// among them, not far enough to be left out).
double Alignment::margin(int level, int k) const {
    const Noise n = noise(level);
    if (n.dof < 1) return -1;
    const double measured = margin_sd(n.sd[k], n.dof);
    const GroupMean g = group(level, true);
    if (g.n < 3) return measured;
    const int from = recent_from(level);
    double ss = 0;
    each_kept(level, [&](const Sample& s) {
        if (s.change == changes_ && s.number >= from) ss += (s.f[k] - g.f[k]) * (s.f[k] - g.f[k]);
    });
    return std::max(measured, OWN_FLOOR * std::sqrt(ss / (g.n - 1)));
}

// Whether the level is confirmed on the target by its readings since the
// last change: their mean's distance plus CONFIRM_SE standard errors within
// the tolerance, in x, y and an aimed luminance, and its white still.
bool Alignment::confirmed(int level) const {
    const GroupMean g = group(level, true);
    if (g.n < CONFIRM_MIN || noise(level).dof < 1) return false;
    for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k) {
        if (!aimed(level, k)) continue;
        const double se = margin(level, k) / std::sqrt(g.n);
        // The fresh mean on the target with its margin, and it and the fit of
        // every reading (which carries what was read before the last change)
        // within the reach.
        const double off = std::fabs(g.f[k] - target(level, k));
        const double fitted = std::fabs(fits_[level].f[k] - target(level, k));
        if (std::max(off, fitted) > CONFIRM_REACH * tolerance(level, k) ||
            off + CONFIRM_SE * se > tolerance(level, k))
            return false;
    }
    return true;
}

// How far the level is from being confirmed: the largest of |mean - target|
// + the margin over the tolerance; above 1 it fails.  A level not read since
// the last change needs most.
double Alignment::need(int level) const {
    const GroupMean g = group(level, true);
    const Noise n = noise(level);
    if (g.n == 0) return 1e9;
    double most = 0;
    for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k) {
        if (!aimed(level, k)) continue;
        const double sd = n.dof > 0 ? margin_sd(n.sd[k], n.dof) : tolerance(level, k);
        most = std::max(most,
                        (std::fabs(g.f[k] - target(level, k)) + CONFIRM_SE * sd / std::sqrt(g.n)) /
                            tolerance(level, k));
    }
    return g.n < 2 ? std::max(most, 1.0 + 1.0 / g.n) : most;
}

// Sends a control's new value; false when the alignment has to end.
bool Alignment::move(int c, int value) {
    if (value == u_[c]) return true;
    u_[c] = value;
    ++changes_;
    if (rig_.send(c, value)) return true;
    return finish(WhiteResult::NoAnswer, std::string("the monitor did not acknowledge ") +
                                             rig_.names[c] + " " + std::to_string(value));
}

// Whether the probe of control c has shown its effect clear of the scatter.
bool Alignment::probe_clear(int c) const {
    const int level = level_of(c);
    const LevelFit& fit = fits_[level];
    if (!fit.ok) return false;
    const Noise n = noise(level);
    int before = 0, at = 0;
    each_kept(level, [&](const Sample& s) { (s.change == changes_ ? at : before) += 1; });
    for (int k = 0; k < 2; ++k) {
        const double effect = std::fabs(fit.slope[k][c]) * probe_[c];
        if (effect > PROBE_CLEAR * n.sd[k] * std::sqrt(1.0 / std::max(before, 1) + 1.0 / at))
            return true;
    }
    return false;
}

// Moves one control by a probing step (away from the nearer limit), grown
// for a level that scatters much, and reads its level until its effect
// shows: its column of the Jacobian.
bool Alignment::probe(int c) {
    if (max_[c] <= 0)
        return finish(WhiteResult::OutOfRange, rig_.names[c] + " has no range (its maximum is 0)");
    const int level = level_of(c);
    const Noise n = noise(level);
    double scatter = 0;
    for (int k = 0; k < 2; ++k) scatter = std::max(scatter, n.sd[k] / tolerance(level, k));
    const double grown = probe_[c] * std::clamp(scatter * 4, 1.0, PROBE_GROWTH);
    const int s = static_cast<int>(std::min<double>(std::round(grown), max_[c]));
    if (!move(c, u_[c] + s <= max_[c] ? u_[c] + s : std::max(0, u_[c] - s))) return false;
    probe_[c] = std::max(probe_[c], static_cast<double>(s));
    refit();
    const int settled = settled_;
    for (int reads = 0; reads < PROBE_READS; ++reads) {
        if (!read(level)) return false;
        if (settled_ != settled) return true;  // its base forgotten: probed again
        if (probe_clear(c)) break;
    }
    probed_[c] = true;
    return true;
}

// The residuals of the levels being aligned, weighted by their tolerances,
// from the fits at the values now, and their rows of the Jacobian in the
// probing steps' measure.  The number of rows.
int Alignment::residuals(Residuals& e) const {
    e.m = 0;
    for (int level = 0; level < LEVELS; ++level) {
        if (!active_[level] || !fits_[level].ok) continue;
        for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k) {
            if (!aimed(level, k)) continue;
            const double w = tolerance(level, k);
            e.r[e.m] = (fits_[level].f[k] - target(level, k)) / w;
            e.se[e.m] = std::sqrt(fits_[level].var[k]) / w;
            e.noise[e.m] = weight_sd(level, k) / w;
            e.level[e.m] = level;
            e.fresh[e.m] = group(level).n > 0;
            for (int c = 0; c < CONTROLS; ++c)
                e.rows[e.m][c] = j_.slope[level * OUTPUTS_PER_LEVEL + k][c] * probe_[c] / w;
            ++e.m;
        }
    }
    return e.m;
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
            const double limit = std::min(STEP_PART * max_[c], STEP_PROBES * probe_[c]);
            const double want = u_[c] + std::clamp(b[i] * probe_[c], -limit, limit);
            if (want >= 0 && want <= max_[c]) {
                du[c] = want - u_[c];
                continue;
            }
            // Held at the limit; wanted past a limit it was read at: perhaps
            // out of reach.
            const int edge = want < 0 ? 0 : max_[c];
            if (u_[c] == edge && group(level_of(c)).n > 0) pushed = c;
            du[c] = edge - u_[c];
            free[i] = free[--n];
            again = true;
            break;
        }
    }
    return pushed;
}

// The readings a level needs at an offset d from the target (in
// tolerances) to pass d + CONFIRM_SE standard errors within it, a reading
// scattering by `noise`: a great many when it cannot.
double readings_for(double d, double noise) {
    const double n = std::pow(CONFIRM_SE * noise / (1 - d), 2);
    if (d >= CONFIRM_REACH || n > CONFIRM_BUDGET) return 1e6;
    return std::max<double>(CONFIRM_MIN, n);
}

// Whether a step is worth its readings: some aimed output of a level read
// since the last change is off by more than STEP_Z of its standard errors,
// and the readings the levels still need where they are exceed those they
// would need after the step.  A level only predicted never calls for a
// step: two steps have a reading between them.
bool Alignment::worth_stepping(const Residuals& e) const {
    bool off = false;
    for (int row = 0; row < e.m; ++row)
        off = off || (e.fresh[row] && std::fabs(e.r[row]) > STEP_Z * e.se[row]);
    if (!off) return false;
    double here[LEVELS] = {}, after[LEVELS] = {};
    for (int row = 0; row < e.m; ++row) {
        // A level not read since the change is predicted only: it costs the
        // same either way.
        const int level = e.level[row];
        const double landing = readings_for(std::min(e.se[row], LANDING_MAX), e.noise[row]);
        const double at = e.fresh[row] ? readings_for(std::fabs(e.r[row]), e.noise[row]) : landing;
        here[level] = std::max(here[level], at);
        after[level] = std::max(after[level], landing);
    }
    double stay = 0, step = STEP_COST;
    for (int level = 0; level < LEVELS; ++level) {
        if (!active_[level]) continue;
        stay += std::max(0.0, here[level] - group(level, true).n);
        step += after[level];
    }
    if (stay < 1e6 || step < 1e6) return step < stay;
    // Neither can be confirmed yet (the scatter is known too little): a step
    // only for a level beyond the reach.
    for (int row = 0; row < e.m; ++row)
        if (e.fresh[row] && std::fabs(e.r[row]) > CONFIRM_REACH) return true;
    return false;
}

// Whether every aimed output is within LANDING_MAX of its tolerance from the
// target, as estimated now.
bool Alignment::near(const Residuals& e) {
    for (int row = 0; row < e.m; ++row)
        if (std::fabs(e.r[row]) > LANDING_MAX) return false;
    return true;
}

// Sends the step's moves, rounded to whole values; a step that rounds to
// nothing moves the control that wanted most by one, unless that undoes the
// last such nudge (the white sits between two of its steps).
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
    if (moves > 0) nudged_ = {-1, 0};
    if (moves > 0 || most < 0) return true;
    const int by = du[most] > 0 ? 1 : -1;
    if (nudged_.first == most && nudged_.second == -by) return true;
    nudged_ = {most, by};
    return move(most, std::clamp(u_[most] + by, 0, max_[most]));
}

// A control held at its limit with the rest of the step still off the
// target: on a cold start the cut-offs are tried first; with every control
// in play and STILL_READINGS readings at the limit that show the white
// standing still, the target is out of reach.
// False when the alignment ended so; `pushed` is then cleared when the
// alignment goes on.
bool Alignment::out_of_range(int pushed, const Residuals& e, const double du[CONTROLS]) {
    if (pushed < 0 || !off_after(e, du, probe_)) return true;
    if (!active_[1]) {
        active_[1] = true;
        return true;
    }
    // Never on one reading, nor while the white moves.
    const int level = level_of(pushed);
    if (group(level).n < STILL_READINGS) return true;
    if (moving(level)) return still(level);
    return finish(WhiteResult::OutOfRange, rig_.names[pushed] + " at " +
                                               std::to_string(u_[pushed]) +
                                               ", its limit, before the target");
}

// A step over the levels being aligned, when it is worth it; else the level
// that most needs a reading is read.
bool Alignment::step() {
    Residuals e;
    residuals(e);
    double du[CONTROLS] = {};
    const int pushed = constrained_step(e, du);
    if (!out_of_range(pushed, e, du)) return false;
    if (pushed >= 0 && group(level_of(pushed)).n < STILL_READINGS && off_after(e, du, probe_))
        return read(level_of(pushed));
    if (!active_[1] && group(0).n > 0 && (!worth_stepping(e) || near(e))) {
        // Near enough at the bright window: the dark one joins.
        active_[1] = true;
        return true;
    }
    if (!worth_stepping(e)) return read_most_needed();
    // A white that runs away is chased step after step and never read
    // twice at the same values: now and then the quick level is read
    // STILL_READINGS times before the next step, so that a drift shows.
    const int quick = quick_level();
    if (steps_unchecked_ >= STILL_EVERY && group(quick).n < STILL_READINGS) return read(quick);
    const int before = changes_;
    if (!send_step(du)) return false;
    refit();
    if (changes_ != before) ++steps_unchecked_;
    return changes_ != before || read_most_needed();
}

// How much the level's readings scatter against its tolerance: the larger,
// the more readings its confirmation takes.
double Alignment::scatter(int level) const {
    const Noise n = noise(level);
    if (n.dof < 1) return 1;
    return std::max(n.sd[0] / tolerance(level, 0), n.sd[1] / tolerance(level, 1));
}

// The level being aligned that scatters least against its tolerance.
int Alignment::quick_level() const {
    int quick = 0;
    for (int level = 1; level < LEVELS; ++level)
        if (active_[level] && scatter(level) < scatter(quick)) quick = level;
    return quick;
}

// How uncertain the fit of the level is at the values now, in tolerances.
double Alignment::predicted_sd(int level) const {
    const LevelFit& fit = fits_[level];
    if (!fit.ok) return 1e9;
    return std::max(std::sqrt(fit.var[0]) / tolerance(level, 0),
                    std::sqrt(fit.var[1]) / tolerance(level, 1));
}

// Reads the level that needs it: the one that scatters most first after a
// change; of those not yet confirmed, the one that scatters most, so that
// the quick one is read last and its readings are fresh; when both are
// confirmed, the quick one again, so that one of them holds three readings.
bool Alignment::read_most_needed() {
    int slow = -1, quick = -1;
    for (int level = 0; level < LEVELS; ++level) {
        if (!active_[level]) continue;
        if (quick < 0 || scatter(level) < scatter(quick)) quick = level;
        if (slow < 0 || scatter(level) > scatter(slow)) slow = level;
    }
    // After a change the slow level is read first; the quick one first only
    // when its prediction is too uncertain to go by until its turn.
    if (group(quick).n == 0 && predicted_sd(quick) > LANDING_MAX) return read(quick);
    if (group(slow).n == 0) return read(slow);
    slow = quick = -1;
    for (int level = 0; level < LEVELS; ++level) {
        if (!active_[level]) continue;
        if (quick < 0 || scatter(level) < scatter(quick)) quick = level;
        if (need(level) > 1 && (slow < 0 || scatter(level) > scatter(slow))) slow = level;
    }
    return read(slow >= 0 ? slow : quick);
}

// One move of the alignment: each level's first readings, a level to be
// seen still, its unknown columns probed, then a step or another reading.
// False when it ended.
bool Alignment::next() {
    for (int level = 0; level < LEVELS; ++level)
        if (active_[level] && !started(level)) return start_read(level);
    for (int level = 0; level < LEVELS; ++level) {
        if (!check_still_[level]) continue;
        if (group(level).n < SETTLE_WINDOW) return read(level);
        check_still_[level] = false;
        return still(level);
    }
    for (int c = 0; c < CONTROLS; ++c) {
        const int level = level_of(c);
        if (!active_[level] || !controlled(c) || known(c)) continue;
        return group(level).n > 0 ? probe(c) : read(level);
    }
    return step();
}

// Ends the alignment with its result and why; false, to stop what called it.
bool Alignment::finish(WhiteResult result, const std::string& error) {
    out_.result = result;
    out_.error = error;
    return false;
}

// Whether every level being aligned is confirmed.  Two readings of each
// do: whether the white moves is judged over the readings of the values
// before as well (the drift within each group of unchanged values).
bool Alignment::all_confirmed() {
    Residuals e;
    residuals(e);
    if (worth_stepping(e)) return false;
    for (int level = 0; level < LEVELS; ++level)
        if (active_[level] && !confirmed(level)) return false;
    return true;
}

// Why the readings ran out: a level whose scatter needs more readings than
// an alignment has to be confirmed even on the target is named.
std::string Alignment::not_converging() const {
    std::string why = "not on the target within " + std::to_string(READINGS_MAX) + " readings";
    for (int level = 0; level < LEVELS; ++level) {
        const Noise n = noise(level);
        if (!active_[level] || n.dof < 1) continue;
        const double sd = std::max(margin_sd(n.sd[0], n.dof), margin_sd(n.sd[1], n.dof));
        if (readings_for(0, sd / goal_.tolerance[level]) < 1e6) continue;
        char text[200];
        std::snprintf(text, sizeof text,
                      "; the %s window's readings scatter by %.4f, too much for a tolerance "
                      "of %.4f",
                      level == 0 ? "bright" : "dark", std::max(n.sd[0], n.sd[1]),
                      goal_.tolerance[level]);
        why += text;
    }
    return why;
}

// The alignment from its first reading to its end.
WhiteOutcome Alignment::run() {
    started_at_ = rig_.seconds();
    // The dark window joins at once when its response is known; otherwise
    // the bright one is brought on first, then the dark one is probed.
    active_[1] = true;
    for (int c = R_BIAS; c < CONTROLS; ++c)
        if (controlled(c) && !known(c)) active_[1] = false;
    for (bool going = true; going;) {
        if (rig_.stopped()) {
            finish(WhiteResult::Interrupted, "interrupted");
            break;
        }
        if (all_confirmed()) {
            // Before it counts, the white must stay put at every level.
            const int before = readings_;
            bool ok = true;
            for (int level = 0; level < LEVELS && ok; ++level) ok = !active_[level] || still(level);
            if (!ok) break;
            if (readings_ != before) continue;
            if (active_[1]) {
                finish(WhiteResult::Aligned);
                break;
            }
            active_[1] = true;
            continue;
        }
        if (counted_ >= READINGS_MAX) {
            finish(WhiteResult::NotConverging, not_converging());
            break;
        }
        going = next();
    }
    return outcome();
}

// The level's readings a confirmation counts, else its newest ones at
// unchanged values, as one mean.
LevelMean Alignment::level_mean(int level) const {
    int newest = -1;
    each_kept(level, [&](const Sample& s) { newest = s.change; });
    const int from = group(level, true).n > 0 ? recent_from(level) : 0;
    const int change = from > 0 ? changes_ : newest;
    LevelMean m;
    each_kept(level, [&](const Sample& s) {
        if (s.change != change || s.number < from) return;
        ++m.readings;
        m.xy = {m.xy.x + s.f[0], m.xy.y + s.f[1]};
        m.xyz = {m.xyz.X + s.xyz.X, m.xyz.Y + s.xyz.Y, m.xyz.Z + s.xyz.Z};
    });
    if (m.readings == 0) return m;
    const double r = m.readings;
    m.xy = {m.xy.x / r, m.xy.y / r};
    m.xyz = {m.xyz.X / r, m.xyz.Y / r, m.xyz.Z / r};
    // The standard errors a confirmation takes, for the readings it counts.
    const bool counted = from > 0;
    const Noise n = noise(level);
    for (int k = 0; k < 2 && n.dof > 0; ++k)
        m.se[k] = (counted ? margin(level, k) : margin_sd(n.sd[k], n.dof)) / std::sqrt(r);
    return m;
}

// The outcome: the values now, each level's newest readings as one mean,
// the scatter measured, what the readings taught.
WhiteOutcome Alignment::outcome() {
    std::copy(u_, u_ + CONTROLS, out_.values);
    out_.readings = readings_;
    out_.outliers = outliers_;
    for (int c = 0; c < CONTROLS; ++c) j_.known[c] = known(c);
    for (int level = 0; level < LEVELS; ++level) {
        out_.final[level] = level_mean(level);
        const Noise n = noise(level);
        for (int k = 0; k < OUTPUTS_PER_LEVEL; ++k) j_.noise[level][k] = n.sd[k];
        for (int k = 0; k < 2; ++k) out_.noise[level][k] = n.sd[k];
        j_.noise_dof[level] = std::min(n.dof, NOISE_KEPT_DOF);
    }
    out_.learned = j_;
    return out_;
}

}  // namespace

const char* result_name(WhiteResult result) {
    switch (result) {
    case WhiteResult::Aligned: return "aligned";
    case WhiteResult::OutOfRange: return "out of range";
    case WhiteResult::NotConverging: return "not converging";
    case WhiteResult::NotSettled: return "not settled";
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

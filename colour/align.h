// White balance by the instrument, as a factory's automatic system does it:
// the gains against the bright window, the cut-offs against the dark one,
// until both sit on the target.  Readings are what cost time (about a
// second each on a real instrument, plus the monitor's settling), so the
// alignment learns how x, y and Y move with each control from its own
// readings and steps straight at the target: a few probing steps where it
// knows nothing, then steps over a Jacobian fitted to every reading taken.
// What it learned starts the next unit of the same model.
//
// An instrument's readings scatter, more in the dark window, and now and
// then one is far off; a warming tube moves its white while the values
// stay put.  So the alignment measures the scatter itself from readings
// repeated at unchanged values, averages as many readings as the scatter
// requires, reads again a reading far from what it expected before using
// it, and calls a unit aligned only on fresh readings at both levels after
// the last change whose mean lies on the target by more than its own
// uncertainty.
//
// The alignment knows nothing of the bus, the sensor or the model file: a
// WhiteRig sends a value, takes a reading for it and names the controls.
#pragma once
#include <functional>
#include <string>

#include "colour.h"

namespace colour::align {

// The six controls, in the order of the drive screen's and the bias
// screen's lines: the high level's three, then the low level's.
enum Control { R_DRIVE, B_DRIVE, SUB_CONTRAST, R_BIAS, G_BIAS, SUB_BRIGHT, CONTROLS };
constexpr int LEVELS =
    2;  // 0 the high level (the drive screen's), 1 the low level (the bias screen's)
// x, y and the logarithm of Y per level: the rows of the Jacobian.
constexpr int OUTPUTS_PER_LEVEL = 3;
constexpr int OUTPUTS = LEVELS * OUTPUTS_PER_LEVEL;

// The level a control belongs to (0 high, 1 low).
constexpr int level_of(int control) { return control < R_BIAS ? 0 : 1; }

// The instrument's readings an alignment may take, both levels and every
// reading of an average counted; then it gives up.  Readings taken while
// it waits for a warming white (WhiteGoal::warm_up) come on top.
constexpr int READINGS_MAX = 80;
// A luminance aimed at is reached within this fraction.
constexpr double LUMINANCE_TOLERANCE = 0.02;
// The margin of the confirmation: the mean's distance from the target plus
// this many of its standard errors must be within the tolerance.
constexpr double CONFIRM_SE = 2;

// Where the white must go.
struct WhiteGoal {
    Chromaticity target;
    double tolerance[LEVELS] = {0.002, 0.004};  // |dx| and |dy| each
    double luminance[LEVELS] = {0, 0};          // cd/m2; 0: the level's sub control is left alone
    double warm_up = 0;  // seconds to wait for a white that moves while the values stay put
};

// What the alignment knows of the monitor's response: d(x, y, ln Y of a
// level) / d(control value), rows high x, y, ln Y then low x, y, ln Y, and
// which controls' columns were measured rather than unknown.  A column
// unknown is probed before it is used; the rows of the other level (how the
// drives move the dark window, how the cut-offs move the bright one) start
// at 0 and are learned as the alignment goes.
struct Response {
    double slope[OUTPUTS][CONTROLS] = {};
    bool known[CONTROLS] = {};
    // The instrument's scatter as measured so far, per level (x, y, ln Y),
    // and how many degrees of freedom that measure has (0: none).  A unit
    // starts from its predecessors' and goes on measuring its own.
    double noise[LEVELS][OUTPUTS_PER_LEVEL] = {};
    int noise_dof[LEVELS] = {};
};

// One reading as the progress shows it.
struct ReadingSeen {
    int number;  // 1 for the first reading of the run
    int level;   // 0 high, 1 low
    int values[CONTROLS];
    Xyz xyz;
    Chromaticity xy;
    double distance;   // from the target
    bool on_target;    // within the tolerance (and the luminance, where one is aimed at)
    const char* note;  // what the alignment made of it, or ""
};

// The alignment's hold on the monitor and the instrument.
struct WhiteRig {
    // Sends one control's value to the monitor; false when the monitor did
    // not take it.
    std::function<bool(int control, int value)> send;
    // One reading at the level (the rig waits for the monitor to settle
    // after a change first).
    std::function<Reading(int level)> read;
    // True when the operator asked to stop.
    std::function<bool()> stopped = [] { return false; };
    // Told of every reading; may be empty.
    std::function<void(const ReadingSeen&)> seen;
    // Seconds on a steady clock, and a pause between the readings of a
    // white waited for; needed only with a warm-up.
    std::function<double()> seconds = [] { return 0.0; };
    std::function<void()> pause = [] {};
    // Each control's name, for the messages ("R-DRIVE").
    std::string names[CONTROLS];
};

enum class WhiteResult {
    Aligned,
    OutOfRange,
    NotConverging,
    NotSettled,
    SensorFailed,
    NoAnswer,
    Interrupted
};
// "aligned", "out of range", "not converging", "not settled", "sensor
// failed", "no answer", "interrupted".
const char* result_name(WhiteResult result);

// A level's newest readings at unchanged values, as one mean.
struct LevelMean {
    int readings = 0;         // how many the mean holds (0: the level was never read)
    Xyz xyz;                  // the mean of X, Y and Z
    Chromaticity xy;          // the mean of x and of y
    double se[2] = {-1, -1};  // the standard error of x and of y; below 0 while unknown
};

struct WhiteOutcome {
    WhiteResult result = WhiteResult::NotConverging;
    int readings = 0;              // every reading taken, those waited for included
    int values[CONTROLS] = {};     // the values sent last (not sent back yet on a failure)
    LevelMean final[LEVELS];       // after the last change, or the newest readings of a level
    double noise[LEVELS][2] = {};  // the instrument's scatter in x and y as measured; 0 unknown
    int outliers = 0;              // readings read again and left out
    std::string error;             // why it failed: the sensor's message, the control at its limit
    Response learned;              // what the readings taught, to start the next unit
};

// Aligns from `start` (the values the monitor has now), every value within
// 0 to its `max`; `prior` is what an earlier unit taught (nothing known
// for a cold start).  It sends only changes and never the start values
// themselves; sending back on a failure is the caller's.
WhiteOutcome align_white(const WhiteGoal& goal, const int start[CONTROLS], const int max[CONTROLS],
                         const Response& prior, const WhiteRig& rig);

}  // namespace colour::align

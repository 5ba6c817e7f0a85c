// White balance by the instrument, as a factory's automatic system does it:
// the gains against the bright window, the cut-offs against the dark one,
// until both sit on the target.  Readings are what cost time (about a
// second each on a real instrument, plus the monitor's settling), so the
// alignment learns how x, y and Y move with each control from its own
// readings and steps straight at the target: a few probing steps where it
// knows nothing, then Newton steps over a Jacobian that a Broyden update
// keeps up to date from every reading.  What it learned starts the next
// unit of the same model.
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

// After this many readings without both levels on the target the
// alignment gives up.
constexpr int READINGS_MAX = 40;
// A luminance aimed at is reached within this fraction.
constexpr double LUMINANCE_TOLERANCE = 0.02;

// Where the white must go.
struct WhiteGoal {
    Chromaticity target;
    double tolerance[LEVELS] = {0.002, 0.004};  // the larger of |dx| and |dy|
    double luminance[LEVELS] = {0, 0};          // cd/m2; 0: the level's sub control is left alone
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
};

// One reading as the progress shows it.
struct ReadingSeen {
    int number;  // 1 for the first reading of the run
    int level;   // 0 high, 1 low
    int values[CONTROLS];
    Xyz xyz;
    Chromaticity xy;
    double distance;  // from the target
    bool on_target;   // within the tolerance (and the luminance, where one is aimed at)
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
    // Each control's name, for the messages ("R-DRIVE").
    std::string names[CONTROLS];
};

enum class WhiteResult { Aligned, OutOfRange, NotConverging, SensorFailed, NoAnswer, Interrupted };
// "aligned", "out of range", "not converging", "sensor failed", "no answer",
// "interrupted".
const char* result_name(WhiteResult result);

struct WhiteOutcome {
    WhiteResult result = WhiteResult::NotConverging;
    int readings = 0;
    int values[CONTROLS] = {};   // the values sent last (not sent back yet on a failure)
    bool measured[LEVELS] = {};  // a reading of the level is in final
    Xyz final[LEVELS];           // the newest reading of each level
    std::string error;           // why it failed: the sensor's message, the control at its limit
    Response learned;            // what the readings taught, to start the next unit
};

// Aligns from `start` (the values the monitor has now), every value within
// 0 to its `max`; `prior` is what an earlier unit taught (nothing known
// for a cold start).  It sends only changes and never the start values
// themselves; sending back on a failure is the caller's.
WhiteOutcome align_white(const WhiteGoal& goal, const int start[CONTROLS], const int max[CONTROLS],
                         const Response& prior, const WhiteRig& rig);

}  // namespace colour::align

// The instrument that reads the monitor's white: a colour analyser named
// by IICADJUST_SENSOR (or a command's --sensor), read at the high level (a
// window at full signal) or the low level (a dark grey window).  A reading
// is CIE XYZ in cd/m2.  A reading can be waited for (the commands), or run
// beside the program and looked at when it has news (the adjustment
// screens).  A real instrument is opened once and kept for the readings
// that follow with the same settings, until stop_reading or the end of the
// process.
#pragma once
#include <signal.h>

#include <functional>
#include <string>

#include "colour.h"

namespace plat {

enum class SensorLevel { High, Low };
// "high" or "low".
const char* level_name(SensorLevel level);

struct SensorSettings {
    enum class Kind { None, Sim, Argyll, Exec };
    Kind kind = Kind::None;
    std::string text;     // the setting as given
    int argyll_port = 1;  // argyll[:N]: spotread's instrument port
    std::string
        argyll_args;  // IICADJUST_SENSOR_ARGS: spotread's own options (-y, -X, -Y), split at spaces
    std::string command;  // exec:COMMAND
    std::string pattern;  // IICADJUST_PATTERN: the command that switches the window
};

// The sensor that `given` names, else IICADJUST_SENSOR (unset or empty: no
// sensor): sim, argyll[:N] or exec:COMMAND.  False with a message naming
// the setting, the word and what is accepted.
bool read_sensor_settings(const std::string& given, SensorSettings& settings, std::string& error);

// Every sensor setting of a full-screen run: IICADJUST_SENSOR,
// IICADJUST_TARGET_1 and IICADJUST_TARGET_2, and the port they need (the
// sim sensor reads the simulated monitor).  Empty, or the message refusing
// the first that cannot be used.
std::string sensor_settings_refusal(const std::string& port);

// The target of colour 1 or 2 (IICADJUST_TARGET_1, IICADJUST_TARGET_2);
// false when none is set or it is not understood.
bool colour_target(int colour, colour::Target& target);

using SensorReading = colour::Reading;

// A reading that takes longer than this has failed: the instrument's
// program is stopped.
constexpr int SENSOR_TIMEOUT_MS = 30000;

// Whether the operator has to show the level's window himself: a real
// instrument read through spotread with no pattern generator to switch it.
bool operator_shows_window(const SensorSettings& settings);

// One reading at the level, waited for: the pattern generator switched
// first when there is one.
SensorReading read_sensor(const SensorSettings& settings, SensorLevel level);

// A reading beside the program, one at a time: start_reading starts one (a
// reading still running is given up first), reading_done looks whether it
// is in without waiting (true with the result in `reading`), stop_reading
// stops it and closes the instrument.  The pattern generator is run when
// the level differs from the one it last showed.
void start_reading(const SensorSettings& settings, SensorLevel level);
bool reading_done(SensorReading& reading);
void stop_reading();
// start_reading `after_ms` from now (a sensor tried again after a failure),
// on the program's clock; reading_done gives nothing until then.
void start_reading_after(const SensorSettings& settings, SensorLevel level, int after_ms);
// True from start_reading until its result has been taken by reading_done
// or the reading stopped.
bool reading_pending();
// Sleeps until the reading beside the program has news (its output, its
// end, its time up) or a signal comes, with `during` as the signal mask
// meanwhile (nullptr: as it is), and takes the news in.  At once when no
// reading is pending.
void wait_reading(const sigset_t* during);

// The instrument of the last reading: spotread's instrument type and serial
// where it names them (else spotread and its port), the exec: command, or
// sim.  Empty before the first reading.
std::string instrument_identity();

// What the operator is asked while an instrument calibrates.
struct CalibrationSteps {
    // Tells the operator one step in the instrument's own words and waits
    // until he has done it; false to give up.
    std::function<bool(const std::string& instructions)> follow;
    // True once the command has been asked to stop (a signal).
    std::function<bool()> stopped;
};
// Opens the instrument of `settings` with its calibration allowed, each step
// it asks for told through `steps`, and keeps it open for the readings that
// follow with the same settings (which never calibrate by themselves).
// Only spotread's instruments calibrate; for the others it does nothing.
// Waits with `during` as the signal mask.  The steps done, or -1 with why
// in error ("interrupted" when stopped).
int calibrate_instrument(const SensorSettings& settings, const CalibrationSteps& steps,
                         const sigset_t* during, std::string& error);

// What an instrument's program printed, as the readings are parsed: the
// XYZ of spotread's " Result is XYZ: X Y Z, ..." line; the one line "X Y Z"
// of an exec: command, in decimal.  False with why in error, also for
// numbers that cannot be light (colour::light_of).
bool parse_spotread(const std::string& output, colour::Xyz& xyz, std::string& error);
bool parse_xyz_line(const std::string& output, colour::Xyz& xyz, std::string& error);

}  // namespace plat

// What the commands that read the instrument share: the sensor a command
// names and the port it needs, and the operator asked to show a window.
#pragma once
#include <string>

#include "report.h"
#include "sensor.h"

// The sensor that --sensor (`given`) or IICADJUST_SENSOR names, into
// `sensor`, on the port --port (`port`) or IICADJUST_PORT names.
// STATUS_DONE; else the report is ended with "bad setting" and status 2 (no
// sensor, one not understood, the sim sensor on a port other than sim) and
// that status is returned.  `verb` begins the messages.
int command_sensor(Report& report, const std::string& port, const std::string& given,
                   const std::string& verb, plat::SensorSettings& sensor);

// Why a reading of spotread cannot be taken when nobody shows its window.
constexpr const char* WINDOW_NOT_SHOWN = "spotread reads whatever the monitor shows: set "
                                         "IICADJUST_PATTERN to switch the window, or run at a "
                                         "terminal to be asked";

// A real instrument with nobody to switch its window: the operator shows
// the level's window, asked at the terminal.  False when there is no
// terminal to ask at, or when Ctrl-C (another ending signal) came instead.
bool operator_showed_window(plat::SensorLevel level);

// One reading at the level, taken beside the program so that Ctrl-C (or
// another ending signal) stops it at once: false when it was stopped so.
// It sleeps until the instrument has news; the instrument stays open for
// the next reading.
bool read_unless_interrupted(const plat::SensorSettings& sensor, plat::SensorLevel level,
                             plat::SensorReading& reading);

// The instrument calibrated as it asks, the operator told each step at the
// terminal (and Enter awaited), and kept open for the readings after.  The
// steps done; -1 with why in error: no terminal to tell the operator at, a
// calibration that failed, or "interrupted" (Ctrl-C).
int calibrate_with_operator(const plat::SensorSettings& sensor, std::string& error);

// The number with `decimals` places, as the commands print readings.
std::string fixed(double v, int decimals);

// measure: one reading of the sensor, at the high or the low level.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "colour.h"
#include "sensor.h"
#include "station_command.h"

namespace {

// The port the command runs on: --port, else IICADJUST_PORT.
std::string port_in_force(const std::string& given) {
    if (!given.empty()) return given;
    const char* env = std::getenv("IICADJUST_PORT");
    return env != nullptr && *env != '\0' ? env : "/dev/parport0";
}

// A real instrument with nobody to switch its window: the operator shows it,
// asked at the terminal.  False when there is no terminal to ask at.
bool operator_showed_window(plat::SensorLevel level) {
    if (::isatty(STDIN_FILENO) == 0) return false;
    std::fprintf(stderr, "Show the %s window on the monitor, put the instrument on it, then press Enter: ",
                 level == plat::SensorLevel::High ? "bright (full signal)" : "dark (20 % grey)");
    std::fflush(stderr);
    std::string answer;
    return static_cast<bool>(std::getline(std::cin, answer));
}

std::string fixed(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

int measure_command(const StationArgs& args, const std::string& sensor_text, const std::string& level_text) {
    StationReport report(args, "measure");
    const plat::SensorLevel level = level_text == "low" ? plat::SensorLevel::Low : plat::SensorLevel::High;
    report["level"] = plat::level_name(level);
    plat::SensorSettings sensor;
    std::string error;
    if (!plat::read_sensor_settings(sensor_text, sensor, error)) {
        report["result"] = "bad setting";
        return report.finish(STATUS_USAGE, error.substr(error.find(": ") + 2));
    }
    if (sensor.kind == plat::SensorSettings::Kind::None) {
        report["result"] = "bad setting";
        return report.finish(STATUS_USAGE, "measure: no sensor: set IICADJUST_SENSOR or give --sensor");
    }
    report["sensor"] = sensor.text;
    if (sensor.kind == plat::SensorSettings::Kind::Sim) {
        // The simulated monitor's own colorimeter reads the monitor this
        // process opens.
        if (port_in_force(args.port) != "sim") {
            report["result"] = "bad setting";
            return report.finish(STATUS_USAGE, "measure: the sim sensor reads the simulated monitor: it needs "
                                               "the port sim (--port sim or IICADJUST_PORT=sim)");
        }
        if (const int status = report.open_port(); status != STATUS_DONE) return status;
    }
    if (plat::operator_shows_window(sensor) && !operator_showed_window(level)) {
        report["result"] = "sensor failed";
        return report.finish(STATUS_FAILED, "measure: spotread reads whatever the monitor shows: set "
                                            "IICADJUST_PATTERN to switch the window, or run at a terminal to be asked");
    }
    const plat::SensorReading reading = plat::read_sensor(sensor, level);
    plat::Chromaticity xy;
    if (!reading.ok || !plat::chromaticity_of(reading.xyz, xy)) {
        report["result"] = "sensor failed";
        return report.finish(STATUS_FAILED, "measure: " + reading.error);
    }
    const double cct = std::round(plat::cct_of(xy));
    report["result"] = "measured";
    report["XYZ"] = {reading.xyz.X, reading.xyz.Y, reading.xyz.Z};
    report["xy"] = {xy.x, xy.y};
    report["luminance"] = reading.xyz.Y;
    report["cct"] = cct;
    report.say(std::string(plat::level_name(level)) + ": XYZ " + fixed(reading.xyz.X, 4) + " " +
               fixed(reading.xyz.Y, 4) + " " + fixed(reading.xyz.Z, 4) + "  xy " + fixed(xy.x, 4) + " " +
               fixed(xy.y, 4) + "  luminance " + fixed(reading.xyz.Y, 2) + " cd/m2  CCT " + fixed(cct, 0) + " K");
    return report.finish(STATUS_DONE);
}

}  // namespace

void add_measure_verbs(CLI::App& app, CommandLine& line) {
    CLI::App* measure = app.add_subcommand(
        "measure", "one reading of the sensor: the white's XYZ, x and y, luminance and colour temperature");
    const StationArgs args = add_station_options(measure, line);
    std::string& sensor = line.text();
    std::string& level = line.text();
    level = "high";
    measure->add_option("--sensor", sensor,
                        "the instrument: sim, argyll[:N] or exec:COMMAND (instead of IICADJUST_SENSOR)");
    measure->add_option("--level", level, "the window read: high (full signal, the default) or low (dark grey)")
        ->check(CLI::IsMember({"high", "low"}));
    measure->callback([&line, args, &sensor, &level] { line.status = measure_command(args, sensor, level); });
}

// measure: one reading of the sensor, at the high or the low level.
#include <cmath>

#include "colour.h"
#include "sensor.h"
#include "sensor_command.h"

namespace {

int measure_command(const StationArgs& args, const std::string& sensor_text,
                    const std::string& level_text) {
    StationReport report(args, "measure");
    const plat::SensorLevel level =
        level_text == "low" ? plat::SensorLevel::Low : plat::SensorLevel::High;
    report["level"] = plat::level_name(level);
    plat::SensorSettings sensor;
    if (const int status = command_sensor(report, args, sensor_text, "measure", sensor);
        status != STATUS_DONE)
        return status;
    if (sensor.kind == plat::SensorSettings::Kind::Sim)
        if (const int status = report.open_port(); status != STATUS_DONE) return status;
    if (plat::operator_shows_window(sensor) && !operator_showed_window(level)) {
        report["result"] = "sensor failed";
        return report.finish(STATUS_FAILED, std::string("measure: ") + WINDOW_NOT_SHOWN);
    }
    plat::SensorReading reading;
    if (!read_unless_interrupted(sensor, level, reading)) {
        report["result"] = "interrupted";
        return report.finish(STATUS_FAILED, "measure: interrupted; the reading was stopped");
    }
    colour::Chromaticity xy;
    if (!reading.ok || !colour::chromaticity_of(reading.xyz, xy)) {
        report["result"] = "sensor failed";
        return report.finish(STATUS_FAILED, "measure: " + reading.error);
    }
    const double cct = std::round(colour::cct_of(xy));
    report["result"] = "measured";
    report["XYZ"] = {reading.xyz.X, reading.xyz.Y, reading.xyz.Z};
    report["xy"] = {xy.x, xy.y};
    report["luminance"] = reading.xyz.Y;
    report["cct"] = cct;
    report.say(std::string(plat::level_name(level)) + ": XYZ " + fixed(reading.xyz.X, 4) + " " +
               fixed(reading.xyz.Y, 4) + " " + fixed(reading.xyz.Z, 4) + "  xy " + fixed(xy.x, 4) +
               " " + fixed(xy.y, 4) + "  luminance " + fixed(reading.xyz.Y, 2) + " cd/m2  CCT " +
               fixed(cct, 0) + " K");
    return report.finish(STATUS_DONE);
}

}  // namespace

void add_measure_verbs(CLI::App& app, CommandLine& line) {
    CLI::App* measure = app.add_subcommand(
        "measure",
        "one reading of the sensor: the white's XYZ, x and y, luminance and colour temperature");
    const StationArgs args = add_station_options(measure, line);
    std::string& sensor = line.text();
    std::string& level = line.text();
    level = "high";
    measure->add_option(
        "--sensor", sensor,
        "the instrument: sim, argyll[:N] or exec:COMMAND (instead of IICADJUST_SENSOR)");
    measure
        ->add_option("--level", level,
                     "the window read: high (full signal, the default) or low (dark grey)")
        ->check(CLI::IsMember({"high", "low"}));
    measure->callback(
        [&line, args, &sensor, &level] { line.status = measure_command(args, sensor, level); });
}

// measure: one reading of the sensor, at the high or the low level.
#include <cmath>

#include "colour.h"
#include "sensor.h"
#include "sensor_command.h"
#include "verbs.h"

namespace {

// One reading at the level, told with its chromaticity, luminance and
// colour temperature.
int run_measure(Job& job, const std::string& level_text) {
    Report& report = job.report;
    const plat::SensorLevel level =
        level_text == "low" ? plat::SensorLevel::Low : plat::SensorLevel::High;
    if (plat::operator_shows_window(job.sensor) && !operator_showed_window(level))
        return report.end("sensor failed", STATUS_FAILED,
                          std::string("measure: ") + WINDOW_NOT_SHOWN);
    plat::SensorReading reading;
    if (!read_unless_interrupted(job.sensor, level, reading))
        return report.end("interrupted", STATUS_FAILED,
                          "measure: interrupted; the reading was stopped");
    colour::Chromaticity xy;
    if (!reading.ok || !colour::chromaticity_of(reading.xyz, xy))
        return report.end("sensor failed", STATUS_FAILED, "measure: " + reading.error);
    const double cct = std::round(colour::cct_of(xy));
    report["XYZ"] = {reading.xyz.X, reading.xyz.Y, reading.xyz.Z};
    report["xy"] = {xy.x, xy.y};
    report["luminance"] = reading.xyz.Y;
    report["cct"] = cct;
    report.say(std::string(plat::level_name(level)) + ": XYZ " + fixed(reading.xyz.X, 4) + " " +
               fixed(reading.xyz.Y, 4) + " " + fixed(reading.xyz.Z, 4) + "  xy " + fixed(xy.x, 4) +
               " " + fixed(xy.y, 4) + "  luminance " + fixed(reading.xyz.Y, 2) + " cd/m2  CCT " +
               fixed(cct, 0) + " K");
    return report.end("measured", STATUS_DONE);
}

}  // namespace

Steps declare_measure(CLI::App& verb, CommandLine& line) {
    std::string& level = line.text();
    level = "high";
    verb.add_option("--level", level,
                    "the window read: high (full signal, the default) or low (dark grey)")
        ->check(CLI::IsMember({"high", "low"}));
    return {.check =
                [&level](Job& job) {
                    job.report["level"] = level;
                    return STATUS_DONE;
                },
            .run = [&level](Job& job) { return run_measure(job, level); }};
}

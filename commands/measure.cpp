// measure: one reading of the sensor, at the high or the low level, the
// instrument calibrated first when asked.
#include <cmath>

#include "colour.h"
#include "sensor.h"
#include "sensor_command.h"
#include "session.h"
#include "verbs.h"

namespace {

// What measure was asked.
struct MeasureJob {
    std::string level = "high";
    bool calibrate = false;
};

// The report's end for a reading that did not come: interrupted, or the
// sensor's failure.
int not_measured(Report& report, const std::string& why) {
    if (Session::interrupted() || why == "interrupted")
        return report.end("interrupted", STATUS_FAILED,
                          "measure: interrupted; the reading was stopped");
    return report.end("sensor failed", STATUS_FAILED, "measure: " + why);
}

// The reading told: XYZ, chromaticity, luminance, and the colour
// temperature where the white has one (else null), with its distance from
// the Planckian locus.
void tell_reading(Report& report, plat::SensorLevel level, const colour::Xyz& xyz,
                  const colour::Chromaticity& xy) {
    const colour::Temperature t = colour::temperature_of(xy);
    const double duv = std::round(t.duv * 10000) / 10000;
    report["XYZ"] = {xyz.X, xyz.Y, xyz.Z};
    report["xy"] = {xy.x, xy.y};
    report["luminance"] = xyz.Y;
    report["cct"] = t.defined ? nlohmann::json(std::round(t.kelvin)) : nlohmann::json(nullptr);
    report["duv"] = duv;
    const std::string temperature = t.defined ? "CCT " + fixed(std::round(t.kelvin), 0) + " K"
                                              : "no CCT (duv " + fixed(duv, 4) +
                                                    ", off the Planckian locus by more than " +
                                                    fixed(colour::CCT_DUV_LIMIT, 2) + ")";
    report.say(std::string(plat::level_name(level)) + ": XYZ " + fixed(xyz.X, 4) + " " +
               fixed(xyz.Y, 4) + " " + fixed(xyz.Z, 4) + "  xy " + fixed(xy.x, 4) + " " +
               fixed(xy.y, 4) + "  luminance " + fixed(xyz.Y, 2) + " cd/m2  " + temperature);
}

// The instrument calibrated as it asks, the steps told to the operator.
int calibrate(Job& job) {
    std::string error;
    const int steps = calibrate_with_operator(job.sensor, error);
    if (steps < 0) return not_measured(job.report, "calibration: " + error);
    job.report["calibration_steps"] = steps;
    return STATUS_DONE;
}

// One reading at the level, told with its chromaticity, luminance and
// colour temperature.
int run_measure(Job& job, const MeasureJob& mj) {
    Report& report = job.report;
    const plat::SensorLevel level =
        mj.level == "low" ? plat::SensorLevel::Low : plat::SensorLevel::High;
    if (mj.calibrate)
        if (const int status = calibrate(job); status != STATUS_DONE) return status;
    if (plat::operator_shows_window(job.sensor) && !operator_showed_window(level))
        return not_measured(report, WINDOW_NOT_SHOWN);
    plat::SensorReading reading;
    if (!read_unless_interrupted(job.sensor, level, reading))
        return not_measured(report, "interrupted");
    colour::Chromaticity xy;
    std::string why = reading.error;
    report["instrument"] = plat::instrument_identity();
    if (!reading.ok || !colour::light_of(reading.xyz, xy, why)) return not_measured(report, why);
    tell_reading(report, level, reading.xyz, xy);
    return report.end("measured", STATUS_DONE);
}

}  // namespace

Steps declare_measure(CLI::App& verb, CommandLine& line) {
    std::string& level = line.text();
    level = "high";
    bool& calibrate_asked = line.flag();
    verb.add_option("--level", level,
                    "the window read: high (full signal, the default) or low (dark grey)")
        ->check(CLI::IsMember({"high", "low"}));
    verb.add_flag("--calibrate", calibrate_asked,
                  "calibrate the instrument first, telling the operator each step it asks for; "
                  "later readings then skip calibration");
    return {.check =
                [&level](Job& job) {
                    job.report["level"] = level;
                    return STATUS_DONE;
                },
            .run =
                [&level, &calibrate_asked](Job& job) {
                    return run_measure(job, MeasureJob{level, calibrate_asked});
                }};
}

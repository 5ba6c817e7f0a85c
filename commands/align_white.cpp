// align white: a unit's white brought onto the target by the instrument,
// the drives against the bright window and the cut-offs against the dark
// one, then stored in the monitor and in the model as the drive and bias
// screens' Enter stores them.  What the readings taught is kept per model
// in the working folder, as the start for the next unit.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "white_controls.h"
#include "dataout.h"
#include "ddcout.h"
#include "dos.h"
#include "files.h"
#include "fixed_codes.h"
#include "globals.h"
#include "sensor_command.h"

namespace {

constexpr int SETTLE_INSTRUMENT_MS = 300;  // a real monitor's settling before a reading
constexpr int SETTLE_MAX_MS = 10000;
constexpr unsigned OPENING_WAIT_MS = 30;  // after each opening value, as the screens wait
constexpr unsigned STORE_WAIT_MS = 150;   // after the colour's store, as Enter waits
// What is kept of the readings: a few kilobytes; a file far larger is not one.
constexpr unsigned TAUGHT_MAX = 64 * 1024;
constexpr int TAUGHT_VERSION = 1;

struct WhiteArgs {
    std::string& colour;
    std::string& target;
    std::string& luminance;
    std::string& tolerance;
    std::string& settle;
    std::string& sensor;
    std::string& model;
};

// "HIGH" or "HIGH,LOW": numbers above 0 and at most `most`; LOW keeps its
// value when only HIGH is given.
bool parse_pair(const std::string& text, double most, double pair[align::LEVELS]) {
    const size_t comma = text.find(',');
    const std::string parts[2] = {text.substr(0, comma),
                                  comma == std::string::npos ? "" : text.substr(comma + 1)};
    for (int level = 0; level < align::LEVELS; ++level) {
        if (level == 1 && comma == std::string::npos) break;
        char* end = nullptr;
        const double v = std::strtod(parts[level].c_str(), &end);
        if (parts[level].empty() || *end != '\0' || !std::isfinite(v) || v <= 0 || v > most)
            return false;
        pair[level] = v;
    }
    return true;
}

// The file that keeps what the readings taught for the model: its name
// without the folder and the extension, in the working folder.
std::string taught_file(const std::string& model) {
    std::string base = model.substr(model.find_last_of('/') + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return base + ".align";
}

std::string colour_key(int colour) { return "colour " + std::to_string(colour); }

// Whether the document is one that align white keeps.
bool taught_document(const nlohmann::json& j) {
    return j.is_object() && j.contains("version") && j["version"].is_number_integer() &&
           j["version"].get<int>() == TAUGHT_VERSION;
}

// What an earlier unit taught for the colour; nothing known when there is
// no file or it is not what align white keeps (a note says so).
align::Response taught_for(const std::string& file, int colour) {
    align::Response r;
    char text[TAUGHT_MAX];
    const int got = read_regular_file(file.c_str(), text, sizeof text);
    if (got < 0) {
        if (errno != ENOENT)
            complain("note: " + file + ": " + file_error_text(errno) + "; starting cold");
        return r;
    }
    const nlohmann::json j = nlohmann::json::parse(text, text + got, nullptr, false);
    const auto column_ok = [](const nlohmann::json& v) {
        return v.is_number() && std::isfinite(v.get<double>());
    };
    bool ok = taught_document(j);
    if (ok && !j.contains(colour_key(colour))) return r;
    const nlohmann::json& c = ok ? j[colour_key(colour)] : j;
    ok = ok && c.contains("slopes") && c["slopes"].is_array() &&
         c["slopes"].size() == align::OUTPUTS && c.contains("known") && c["known"].is_array() &&
         c["known"].size() == align::CONTROLS;
    for (size_t row = 0; ok && row < align::OUTPUTS; ++row) {
        const nlohmann::json& s = c["slopes"][row];
        ok = s.is_array() && s.size() == align::CONTROLS &&
             std::all_of(s.begin(), s.end(), column_ok);
        for (size_t k = 0; ok && k < align::CONTROLS; ++k) r.slope[row][k] = s[k].get<double>();
    }
    for (size_t k = 0; ok && k < align::CONTROLS; ++k) {
        ok = c["known"][k].is_boolean();
        r.known[k] = ok && c["known"][k].get<bool>();
    }
    if (ok) return r;
    complain("note: " + file +
             " is not what align white keeps; starting cold (it is replaced once aligned)");
    return align::Response{};
}

// Keeps what the readings taught for the colour beside the other colour's.
void keep_taught(const std::string& file, int colour, const align::Response& r) {
    nlohmann::json j = nlohmann::json::object();
    char text[TAUGHT_MAX];
    const int got = read_regular_file(file.c_str(), text, sizeof text);
    if (got >= 0) j = nlohmann::json::parse(text, text + got, nullptr, false);
    if (!taught_document(j)) j = nlohmann::json::object();
    j["what"] = "how the white of this model's units answers R-DRIVE, B-DRIVE, SUB CONTRAST, "
                "R-BIAS, G-BIAS and SUB BRIGHT: d(x, y, ln Y) of the bright window, then of the "
                "dark one, per step; iicadjust align white starts the next unit from it";
    j["version"] = TAUGHT_VERSION;
    nlohmann::json slopes = nlohmann::json::array();
    for (const auto& row : r.slope) slopes.push_back(row);
    j[colour_key(colour)] = {{"slopes", slopes}, {"known", r.known}};
    const std::string out = j.dump(1) + "\n";
    if (replace_file(file.c_str(), out.data(), static_cast<unsigned>(out.size())) != 0)
        complain("note: " + file + ": " + file_error_text(errno) +
                 "; what this unit taught is not kept");
}

// "high R-DRIVE 196 B-DRIVE 178 SUB CONTRAST 80  x 0.2849 y 0.2931 Y 97.52  d 0.0002"
std::string level_line(int level, const int values[align::CONTROLS], const colour::Xyz& xyz,
                       const colour::Chromaticity& target) {
    std::string line = level == 0 ? "high" : "low ";
    for (int c = 0; c < align::CONTROLS; ++c)
        if (align::level_of(c) == level)
            line += " " + control_name(c) + " " + std::to_string(values[c]);
    colour::Chromaticity xy;
    colour::chromaticity_of(xyz, xy);
    return line + "  x " + fixed(xy.x, 4) + " y " + fixed(xy.y, 4) + " Y " + fixed(xyz.Y, 2) +
           "  d " + fixed(colour::target_distance(xy, target), 4);
}

// One control's value with its item's set command; false when the monitor
// did not acknowledge it.
bool send_control(int c, int value) {
    return set_vcp(FDATA.ADJ_Data[0][item_of(c)], static_cast<uint8_t>(value)) == 1;
}

// The monitor and the instrument as the alignment uses them: a value goes
// out as its item's set command, a reading waits for the monitor to settle
// after a change and stops at once for Ctrl-C.
class StationRig {
public:
    StationRig(const plat::SensorSettings& sensor, int settle_ms)
        : sensor_(sensor), settle_ms_(settle_ms) {}
    bool send(int c, int value) {
        changed_ = true;
        return send_control(c, value);
    }
    colour::Reading read(int level);

private:
    plat::SensorSettings sensor_;
    int settle_ms_;
    bool changed_ = true;
    int shown_ = -1;  // the level whose window the operator showed last
};

colour::Reading StationRig::read(int level) {
    plat::SensorReading r;
    if (changed_ && settle_ms_ > 0) delay(static_cast<unsigned>(settle_ms_));
    changed_ = false;
    if (plat::operator_shows_window(sensor_) && shown_ != level) {
        if (!operator_showed_window(sensor_level(level))) {
            r.error = WINDOW_NOT_SHOWN;
            return r;
        }
        shown_ = level;
    }
    read_unless_interrupted(sensor_, sensor_level(level), r);
    return r;
}

// Sends every control's value in screen order, each followed by the
// screens' wait.  False when the monitor did not acknowledge one.
bool send_values(const int values[align::CONTROLS]) {
    bool all = true;
    for (int c = 0; c < align::CONTROLS; ++c) {
        all = send_control(c, values[c]) && all;
        delay(OPENING_WAIT_MS);
    }
    return all;
}

struct WhiteJob {
    int colour = 1;
    colour::Target target;
    align::WhiteGoal goal;
    plat::SensorSettings sensor;
    int settle_ms = 0;
    std::string model;
};

// The options as the alignment takes them; STATUS_DONE, or the report
// finished with "bad input".
int read_job(StationReport& report, const StationArgs& station, const WhiteArgs& args,
             WhiteJob& job) {
    std::string error;
    job.colour = args.colour == "2" ? 2 : 1;
    report["colour"] = job.colour;
    if (!colour::parse_target(args.target, job.target, error)) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE, "align white: --target: " + error);
    }
    report["target"] = job.target.name;
    job.goal.target = job.target.xy;
    if (!args.luminance.empty() && !parse_pair(args.luminance, 10000, job.goal.luminance)) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE,
                             "align white: --luminance: '" + args.luminance +
                                 "' is not HIGH or HIGH,LOW in cd/m2 (numbers above 0)");
    }
    if (!args.tolerance.empty() && !parse_pair(args.tolerance, 0.1, job.goal.tolerance)) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE,
                             "align white: --tolerance: '" + args.tolerance +
                                 "' is not HIGH or HIGH,LOW (distances above 0, at most 0.1)");
    }
    if (const int status = command_sensor(report, station, args.sensor, "align white", job.sensor);
        status != STATUS_DONE)
        return status;
    const bool sim = job.sensor.kind == plat::SensorSettings::Kind::Sim;
    job.settle_ms = !args.settle.empty() ? std::atoi(args.settle.c_str())
                    : sim                ? 0
                                         : SETTLE_INSTRUMENT_MS;
    return STATUS_DONE;
}

// The report of a finished alignment: the values the monitor holds now,
// the newest reading of each level.
void report_outcome(StationReport& report, const WhiteJob& job, const align::WhiteOutcome& o,
                    const int values[align::CONTROLS]) {
    report["readings"] = o.readings;
    nlohmann::json named = nlohmann::json::object();
    for (int c = 0; c < align::CONTROLS; ++c) named[control_name(c)] = values[c];
    report["values"] = named;
    nlohmann::json final = nlohmann::json::object();
    for (int level = 0; level < align::LEVELS; ++level) {
        if (!o.measured[level]) continue;
        colour::Chromaticity xy;
        colour::chromaticity_of(o.final[level], xy);
        final[level == 0 ? "high" : "low"] = {{"xy", {xy.x, xy.y}},
                                              {"luminance", o.final[level].Y}};
    }
    report["final"] = final;
    if (o.result != align::WhiteResult::Aligned) return;
    for (int level = 0; level < align::LEVELS; ++level)
        report.say("  " + level_line(level, values, o.final[level], job.goal.target));
}

// The monitor's store of the colour, as the drive and bias screens' Enter
// sends it.  False when the monitor did not acknowledge it.
bool store_colour(int colour) {
    const bool stored = set_vcp(VCP_SAVE_COLOUR, static_cast<uint8_t>(colour)) == 1;
    delay(STORE_WAIT_MS);
    return stored;
}

// The values into the model where the screens' Enter stores them, and the
// model saved.  False, with a message, when it could not be written.
bool store_in_model(const WhiteJob& job, const int values[align::CONTROLS]) {
    for (int c = 0; c < align::CONTROLS; ++c)
        store_colour_item(static_cast<int16_t>(item_of(c)), job.colour,
                          static_cast<int16_t>(values[c]));
    ModelBytes record;
    std::memcpy(record.data(), &FDATA, SFD_SIZE);
    return save_model(job.model, record);
}

int align_white_command(const StationArgs& station, const WhiteArgs& args) {
    StationReport report(station, "align white");
    WhiteJob job;
    if (const int status = read_job(report, station, args, job); status != STATUS_DONE)
        return status;
    ModelBytes record;
    if (!model_name(args.model, job.model) || !load_model(job.model, record, false)) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE,
                             "align white: the model file could not be read; nothing was sent");
    }
    report["model"] = job.model;
    if (const int taken = take_model(job.model, record); taken != STATUS_DONE) {
        report["result"] = taken == STATUS_BUSY ? "model busy" : "bad input";
        return report.finish(taken, "align white: nothing was sent");
    }
    std::memcpy(&FDATA, record.data(), SFD_SIZE);
    NON_LINE_ADJ = FDATA.ADJ_Data[0][25] == 0xFF ? 0 : 1;
    const std::string taught = taught_file(job.model);
    claim_own_file(taught.c_str());
    const align::Response prior = taught_for(taught, job.colour);
    report["start"] =
        std::any_of(std::begin(prior.known), std::end(prior.known), [](bool k) { return k; })
            ? "learned"
            : "cold";
    report.keep_record("align white");
    if (const int status = report.open_port(job.model); status != STATUS_DONE) return status;
    if (const int status = report.bus_ready(); status != STATUS_DONE) return status;

    int start[align::CONTROLS], max[align::CONTROLS];
    stored_values(job.colour, start, max);
    align::WhiteOutcome o;
    const bool opened = send_values(start);
    if (opened) {
        StationRig station_rig(job.sensor, job.settle_ms);
        align::WhiteRig rig;
        rig.send = [&station_rig](int c, int v) { return station_rig.send(c, v); };
        rig.read = [&station_rig](int level) { return station_rig.read(level); };
        rig.stopped = [] { return StationReport::interrupted(); };
        for (int c = 0; c < align::CONTROLS; ++c) rig.names[c] = control_name(c);
        rig.seen = [&report, &job](const align::ReadingSeen& s) {
            const std::string number = (s.number < 10 ? " " : "") + std::to_string(s.number);
            progress(report, number + " " + level_line(s.level, s.values, s.xyz, job.goal.target),
                     true);
        };
        o = align::align_white(job.goal, start, max, prior, rig);
    } else {
        o.result = align::WhiteResult::NoAnswer;
        o.error = "the monitor did not acknowledge the colour's stored values";
    }
    const std::string what =
        "align white colour " + std::to_string(job.colour) + " to " + job.target.name;
    const std::string back = "; the values from before were sent back and nothing was stored";
    std::string failure;
    if (!opened) {
        report["result"] = align::result_name(o.result);
        failure =
            what + ": " + align::result_name(o.result) + ": " + o.error + "; nothing was stored";
    } else if (o.result != align::WhiteResult::Aligned) {
        report["result"] = align::result_name(o.result);
        failure = what + ": " + align::result_name(o.result) + ": " + o.error + back;
    } else if (StationReport::interrupted()) {
        // Ctrl-C after the last reading: nothing is stored all the same.
        o.result = align::WhiteResult::Interrupted;
        report["result"] = align::result_name(o.result);
        failure = what + ": interrupted" + back;
    } else if (!store_colour(job.colour)) {
        report["result"] = "no answer";
        failure = what + ": aligned, but the monitor did not acknowledge the colour's store (" +
                  hex_byte(VCP_SAVE_COLOUR) + " " + std::to_string(job.colour) + ")" + back;
    } else {
        keep_taught(taught, job.colour, o.learned);
        report["result"] = "aligned";
        report["stored"] = NON_LINE_ADJ != 0 ? "monitor and model" : "monitor";
        if (NON_LINE_ADJ != 0 && !store_in_model(job, o.values)) {
            // The monitor holds the colour already: it keeps the aligned
            // values.
            report["result"] = "not saved";
            report["stored"] = "monitor";
            failure = what + ": aligned and stored in the monitor, but " + job.model +
                      " could not be written";
        }
    }
    const bool stored = failure.empty() || report["result"] == "not saved";
    // A failure, a store the monitor did not take, Ctrl-C: the values from
    // before go back.
    if (!stored && opened) send_values(start);
    if (const int left = report.bus_left_idle(); left != STATUS_DONE) return left;
    report.note_transfer_error();
    if (failure.empty())
        report.say(what + ": aligned in " + std::to_string(o.readings) +
                   " readings; stored in the monitor" +
                   (NON_LINE_ADJ != 0 ? " and in " + job.model
                                      : ", not in " + job.model +
                                            " (its switch keeps the screens from storing)"));
    report_outcome(report, job, o, stored ? o.values : start);
    return report.finish(failure.empty() ? STATUS_DONE : STATUS_FAILED, failure);
}

}  // namespace

void add_align_verbs(CLI::App& app, CommandLine& line) {
    CLI::App* align = app.add_subcommand("align", "align a unit by the instrument: align white");
    align->require_subcommand(1);
    CLI::App* white = align->add_subcommand(
        "white",
        "bring colour 1 or 2 onto the target with the instrument: the drives at the bright "
        "window, the cut-offs at the dark one; stored in the monitor and the model when on it");
    const StationArgs station = add_station_options(white, line);
    const WhiteArgs args{line.text(), line.text(), line.text(), line.text(),
                         line.text(), line.text(), line.text()};
    white->add_option("--colour", args.colour, "the colour setting: 1 or 2")
        ->required()
        ->check(CLI::IsMember({"1", "2"}));
    white
        ->add_option("--target", args.target,
                     "the white: x,y, D50, D65, D93 or NNNNK (the Planckian locus, 9300K is x "
                     "0.2848, y 0.2932)")
        ->required();
    white->add_option(
        "--luminance", args.luminance,
        "HIGH[,LOW]: the luminance in cd/m2 that SUB CONTRAST (bright window) and SUB BRIGHT "
        "(dark window) bring the white to, within 2 %");
    white->add_option("--tolerance", args.tolerance,
                      "HIGH[,LOW]: the largest |dx| or |dy| on the target (default 0.002,0.004)");
    white
        ->add_option("--settle", args.settle,
                     "milliseconds to wait after a change before reading (default 300; 0 with the "
                     "sim sensor)")
        ->check(CLI::Range(0, SETTLE_MAX_MS));
    white->add_option(
        "--sensor", args.sensor,
        "the instrument: sim, argyll[:N] or exec:COMMAND (instead of IICADJUST_SENSOR)");
    white->add_option("FILE.SFD", args.model, "the model file (default: the one MNT.WRK names)");
    white->callback([&line, station, args] { line.status = align_white_command(station, args); });
}

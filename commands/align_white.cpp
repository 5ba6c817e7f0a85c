// align white: a unit's white brought onto the target by the instrument,
// the drives against the bright window and the cut-offs against the dark
// one, then stored in the monitor and in the model as the drive and bias
// screens' Enter stores them.  What the readings taught is kept per model
// in the working folder, as the start for the next unit.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "white_controls.h"
#include "dataout.h"
#include "ddcout.h"
#include "dos.h"
#include "files.h"
#include "fixed_codes.h"
#include "globals.h"
#include "fileio.h"
#include "sensor_command.h"
#include "text.h"
#include "unit_record.h"
#include "verbs.h"

namespace {

constexpr int SETTLE_INSTRUMENT_MS = 300;  // a real monitor's settling before a reading
constexpr int SETTLE_MAX_MS = 10000;
constexpr double WARM_UP_MAX_S = 3600;    // an hour: a cold tube is warm long before
constexpr int WARM_UP_PAUSE_MS = 250;     // between the readings of a white waited for
constexpr double LUMINANCE_MAX = 10000;   // cd/m2, far above any CRT's
constexpr unsigned OPENING_WAIT_MS = 30;  // after each opening value, as the screens wait
constexpr unsigned STORE_WAIT_MS = 150;   // after the colour's store, as Enter waits
// What is kept of the readings: a few kilobytes; a file far larger is not one.
constexpr unsigned TAUGHT_MAX = 64 * 1024;
constexpr int TAUGHT_VERSION = 1;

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

std::string colour_key(int colour) { return "colour " + std::to_string(colour); }

// Whether the document is one that align white keeps.
bool taught_document(const nlohmann::json& j) {
    return j.is_object() && j.contains("version") && j["version"].is_number_integer() &&
           j["version"].get<int>() == TAUGHT_VERSION;
}

// A number that is one (not infinite, not NaN).
bool finite_number(const nlohmann::json& v) {
    return v.is_number() && std::isfinite(v.get<double>());
}

// The slopes and the columns known, as keep_taught writes them.  False when
// they are not that.
bool read_slopes(const nlohmann::json& c, align::Response& r) {
    bool ok = c.contains("slopes") && c["slopes"].is_array() &&
              c["slopes"].size() == align::OUTPUTS && c.contains("known") &&
              c["known"].is_array() && c["known"].size() == align::CONTROLS;
    for (size_t row = 0; ok && row < align::OUTPUTS; ++row) {
        const nlohmann::json& s = c["slopes"][row];
        ok = s.is_array() && s.size() == align::CONTROLS &&
             std::all_of(s.begin(), s.end(), finite_number);
        for (size_t k = 0; ok && k < align::CONTROLS; ++k) r.slope[row][k] = s[k].get<double>();
    }
    for (size_t k = 0; ok && k < align::CONTROLS; ++k) {
        ok = c["known"][k].is_boolean();
        r.known[k] = ok && c["known"][k].get<bool>();
    }
    return ok;
}

// The instrument's scatter measured on earlier units, when the file holds
// it (files of earlier versions of the program do not).  False when it is
// there but not as keep_taught writes it.
bool read_noise(const nlohmann::json& c, align::Response& r) {
    if (!c.contains("noise")) return true;
    const nlohmann::json& n = c["noise"];
    for (int level = 0; level < align::LEVELS; ++level) {
        const char* key = level == 0 ? "high" : "low";
        if (!n.is_object() || !n.contains(key)) return false;
        const nlohmann::json& l = n[key];
        if (!l.is_object() || !l.contains("sd") || !l["sd"].is_array() ||
            l["sd"].size() != align::OUTPUTS_PER_LEVEL || !l.contains("dof") ||
            !l["dof"].is_number_integer() ||
            !std::all_of(l["sd"].begin(), l["sd"].end(), finite_number))
            return false;
        for (int k = 0; k < align::OUTPUTS_PER_LEVEL; ++k)
            r.noise[level][k] = l["sd"][static_cast<size_t>(k)].get<double>();
        r.noise_dof[level] = std::max(0, l["dof"].get<int>());
    }
    return true;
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
    if (taught_document(j) && !j.contains(colour_key(colour))) return r;
    if (taught_document(j) && read_slopes(j[colour_key(colour)], r) &&
        read_noise(j[colour_key(colour)], r))
        return r;
    complain("note: " + file +
             " is not what align white keeps; starting cold (it is replaced once aligned)");
    return align::Response{};
}

// The instrument's scatter per level, as taught_for reads it.
nlohmann::json noise_json(const align::Response& r) {
    nlohmann::json n = nlohmann::json::object();
    for (int level = 0; level < align::LEVELS; ++level)
        n[level == 0 ? "high" : "low"] = {{"sd", r.noise[level]}, {"dof", r.noise_dof[level]}};
    return n;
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
                "dark one, per step; and how much the instrument's readings of x, y and ln Y "
                "scatter; iicadjust align white starts the next unit from it";
    j["version"] = TAUGHT_VERSION;
    nlohmann::json slopes = nlohmann::json::array();
    for (const auto& row : r.slope) slopes.push_back(row);
    j[colour_key(colour)] = {{"slopes", slopes}, {"known", r.known}, {"noise", noise_json(r)}};
    const std::string out = j.dump(1) + "\n";
    if (replace_file(file.c_str(), out.data(), static_cast<unsigned>(out.size())) != 0)
        complain("note: " + file + ": " + file_error_text(errno) +
                 "; what this unit taught is not kept");
}

// Which values a reading's line shows, a line for each level, before the
// first reading: "   high: R-DRIVE B-DRIVE SUB CONTRAST".  The reading's
// lines then give the values alone, so that they fit 80 columns.
std::string legend_line(int level) {
    std::string line = level == 0 ? "   high:" : "   low: ";
    for (int c = 0; c < align::CONTROLS; ++c)
        if (align::level_of(c) == level) line += " " + control_name(c);
    return line;
}

// "high 194 189  80  x 0.2849 y 0.2932 Y 107.22 d 0.0001": the level, its
// values in the legend's order, the white and its distance from the target.
std::string level_line(int level, const int values[align::CONTROLS], const colour::Chromaticity& xy,
                       double Y, const colour::Chromaticity& target) {
    std::string line = level == 0 ? "high" : "low ";
    for (int c = 0; c < align::CONTROLS; ++c)
        if (align::level_of(c) == level) {
            const std::string value = std::to_string(values[c]);
            line += std::string(value.size() < 3 ? 4 - value.size() : 1, ' ') + value;
        }
    return line + "  x " + fixed(xy.x, 4) + " y " + fixed(xy.y, 4) + " Y " + fixed(Y, 2) + " d " +
           fixed(colour::target_distance(xy, target), 4);
}

// "  high 194 189  80  x 0.2849 y 0.2932 Y 107.22 d 0.0001  n 4 se 0.0001 0.0002"
std::string mean_line(int level, const int values[align::CONTROLS], const align::LevelMean& m,
                      const colour::Chromaticity& target) {
    std::string line = "  " + level_line(level, values, m.xy, m.xyz.Y, target) + "  n " +
                       std::to_string(m.readings);
    if (m.se[0] >= 0) line += " se " + fixed(m.se[0], 4) + " " + fixed(m.se[1], 4);
    return line;
}

// A reading's line, and what the alignment made of it after it, or on a
// line of its own where both would not fit 80 columns.
std::string reading_line(const align::ReadingSeen& s, const colour::Chromaticity& target) {
    const std::string number = (s.number < 10 ? " " : "") + std::to_string(s.number);
    std::string line = number + " " + level_line(s.level, s.values, s.xy, s.xyz.Y, target);
    if (*s.note == '\0') return line;
    const std::string note = s.note;
    return line + (line.size() + 2 + note.size() <= 80 ? "  " : "\n   ") + note;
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
    // Between the readings of a white waited for: the settling time, and
    // never less than a moment, so that a quick instrument does not take
    // its readings all at once.
    void pause() const { delay(static_cast<unsigned>(std::max(settle_ms_, WARM_UP_PAUSE_MS))); }

private:
    plat::SensorSettings sensor_;
    int settle_ms_;
    bool changed_ = true;
    int shown_ = -1;  // the level whose window the operator showed last
};

// One reading of the level's window: after a change the settling wait, the
// operator asked to show the window when nobody else switches it.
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

// One alignment as it goes: the options, what they mean, the prior.
struct WhiteJob {
    std::string colour_text, target_text, luminance, tolerance, settle;
    double warm_up = 0;
    int colour = 1;
    colour::Target target;
    align::WhiteGoal goal;
    int settle_ms = 0;
    std::string taught;     // the file that keeps what the readings taught
    align::Response prior;  // what an earlier unit taught
    UnitGiven unit;         // --unit; else read back from the monitor
};

// The target: --target, else the colour's IICADJUST_TARGET_1 or _2, as
// IICADJUST_SENSOR stands in for --sensor.  STATUS_DONE, or the report
// ended with "bad input" (the option) or "bad setting" (the variable).
int check_target(Report& report, WhiteJob& wj) {
    const std::string setting = "IICADJUST_TARGET_" + std::to_string(wj.colour);
    const char* set = std::getenv(setting.c_str());
    const bool given = !wj.target_text.empty();
    if (!given && (set == nullptr || *set == '\0'))
        return report.end("bad input", STATUS_USAGE,
                          "align white: no target: give --target or set " + setting);
    std::string error;
    if (!colour::parse_target(given ? wj.target_text : set, wj.target, error))
        return report.end(given ? "bad input" : "bad setting", STATUS_USAGE,
                          "align white: " + (given ? std::string("--target") : setting) + ": " +
                              error);
    report["target"] = wj.target.name;
    report["target_xy"] = {wj.target.xy.x, wj.target.xy.y};
    wj.goal.target = wj.target.xy;
    return STATUS_DONE;
}

// --luminance: each level's cd/m2 above 0 and at most LUMINANCE_MAX, the
// dark window's below the bright one's.  STATUS_DONE, or the report ended.
int check_luminance(Report& report, WhiteJob& wj) {
    if (wj.luminance.empty()) return STATUS_DONE;
    double* aim = wj.goal.luminance;
    if (!parse_pair(wj.luminance, LUMINANCE_MAX, aim))
        return report.end("bad input", STATUS_USAGE,
                          "align white: --luminance: '" + wj.luminance +
                              "' is not HIGH or HIGH,LOW in cd/m2: numbers above 0 and at most " +
                              fixed(LUMINANCE_MAX, 0) + ", LOW below HIGH");
    if (aim[1] > 0 && aim[1] >= aim[0])
        return report.end("bad input", STATUS_USAGE,
                          "align white: --luminance: the dark window's " + fixed(aim[1], 2) +
                              " cd/m2 is not below the bright window's " + fixed(aim[0], 2) +
                              " cd/m2");
    return STATUS_DONE;
}

// The options as the alignment takes them; STATUS_DONE, or the report ended
// with "bad input" or "bad setting".
int check_white(Report& report, WhiteJob& wj) {
    wj.colour = wj.colour_text == "2" ? 2 : 1;
    report["colour"] = wj.colour;
    if (const int status = check_target(report, wj); status != STATUS_DONE) return status;
    if (const int status = check_luminance(report, wj); status != STATUS_DONE) return status;
    if (!wj.tolerance.empty() && !parse_pair(wj.tolerance, 0.1, wj.goal.tolerance))
        return report.end("bad input", STATUS_USAGE,
                          "align white: --tolerance: '" + wj.tolerance +
                              "' is not HIGH or HIGH,LOW (distances above 0, at most 0.1)");
    report["tolerance"] = {wj.goal.tolerance[0], wj.goal.tolerance[1]};
    wj.goal.warm_up = wj.warm_up;
    return check_unit(report, wj.unit);
}

// The model in the program's record, the settling time for the instrument,
// and what the last unit of the model taught.
int prepare_white(Job& job, WhiteJob& wj) {
    model_from_bytes(job.record.data());
    name_given_unit(job, wj.unit, &job.record);
    const bool sim = job.sensor.kind == plat::SensorSettings::Kind::Sim;
    wj.settle_ms = !wj.settle.empty() ? std::atoi(wj.settle.c_str())
                   : sim              ? 0
                                      : SETTLE_INSTRUMENT_MS;
    wj.taught = taught_file(job.model);
    wj.prior = taught_for(wj.taught, wj.colour);
    const bool learned =
        std::any_of(std::begin(wj.prior.known), std::end(wj.prior.known), [](bool k) { return k; });
    job.report["start"] = learned ? "learned" : "cold";
    return STATUS_DONE;
}

// Each level's newest readings as the report keeps them: the mean x and y,
// its luminance, the standard errors (null while not known) and how many
// readings the mean holds.
nlohmann::json final_json(const align::WhiteOutcome& o) {
    nlohmann::json final = nlohmann::json::object();
    for (int level = 0; level < align::LEVELS; ++level) {
        const align::LevelMean& m = o.final[level];
        if (m.readings == 0) continue;
        nlohmann::json se = nlohmann::json::array();
        for (double e : m.se) se.push_back(e >= 0 ? nlohmann::json(e) : nlohmann::json());
        final[level == 0 ? "high" : "low"] = {
            {"xy", {m.xy.x, m.xy.y}}, {"luminance", m.xyz.Y}, {"se", se}, {"readings", m.readings}};
    }
    return final;
}

// The report of a finished alignment: the values the monitor holds now,
// each level's newest readings.
void report_outcome(Report& report, const WhiteJob& wj, const align::WhiteOutcome& o,
                    const int values[align::CONTROLS]) {
    report["readings"] = o.readings;
    report["outliers"] = o.outliers;
    nlohmann::json named = nlohmann::json::object();
    for (int c = 0; c < align::CONTROLS; ++c) named[control_name(c)] = values[c];
    report["values"] = named;
    report["final"] = final_json(o);
    if (o.result != align::WhiteResult::Aligned) return;
    for (int level = 0; level < align::LEVELS; ++level)
        report.say(mean_line(level, values, o.final[level], wj.goal.target));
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
bool store_in_model(const Job& job, const WhiteJob& wj, const int values[align::CONTROLS]) {
    for (int c = 0; c < align::CONTROLS; ++c)
        store_colour_item(static_cast<int16_t>(item_of(c)), wj.colour,
                          static_cast<int16_t>(values[c]));
    ModelBytes record;
    model_to_bytes(record.data());
    return save_model(job.model, record);
}

// The alignment itself, from the colour's stored values: its rig on the
// monitor and the instrument, its progress told reading by reading.
align::WhiteOutcome align_unit(Job& job, const WhiteJob& wj, const int start[align::CONTROLS],
                               const int max[align::CONTROLS]) {
    StationRig station_rig(job.sensor, wj.settle_ms);
    align::WhiteRig rig;
    rig.send = [&station_rig](int c, int v) { return station_rig.send(c, v); };
    rig.read = [&station_rig](int level) { return station_rig.read(level); };
    rig.stopped = [] { return Session::interrupted(); };
    rig.seconds = [] { return static_cast<double>(clock_ms()) / 1000; };
    rig.pause = [&station_rig] { station_rig.pause(); };
    for (int c = 0; c < align::CONTROLS; ++c) rig.names[c] = control_name(c);
    Report& report = job.report;
    rig.seen = [&report, &wj](const align::ReadingSeen& s) {
        progress(report, reading_line(s, wj.goal.target), true);
    };
    for (int level = 0; level < align::LEVELS; ++level) progress(report, legend_line(level), true);
    return align::align_white(wj.goal, start, max, wj.prior, rig);
}

// What became of an aligned unit: stored in the monitor (and the model), or
// why not.  The result word goes into `result`; the failure's message is
// returned ("" when stored).
std::string store_aligned(Job& job, const WhiteJob& wj, align::WhiteOutcome& o, std::string& result,
                          const std::string& what) {
    const std::string back = "; the values from before were sent back and nothing was stored";
    if (Session::interrupted()) {
        // Ctrl-C after the last reading: nothing is stored all the same.
        o.result = align::WhiteResult::Interrupted;
        result = align::result_name(o.result);
        return what + ": interrupted" + back;
    }
    if (!store_colour(wj.colour)) {
        result = "no answer";
        return what + ": aligned, but the monitor did not acknowledge the colour's store (" +
               hex_byte(VCP_SAVE_COLOUR) + " " + std::to_string(wj.colour) + ")" + back;
    }
    keep_taught(wj.taught, wj.colour, o.learned);
    result = "aligned";
    job.report["stored"] = NON_LINE_ADJ != 0 ? "monitor and model" : "monitor";
    if (NON_LINE_ADJ == 0 || store_in_model(job, wj, o.values)) return "";
    // The monitor holds the colour already: it keeps the aligned values.
    result = "not saved";
    job.report["stored"] = "monitor";
    return what + ": aligned and stored in the monitor, but " + job.model + " could not be written";
}

// The lines for people of an alignment stored, where it went on a line of
// its own to keep within 80 columns.
std::string aligned_line(const Job& job, const std::string& what, const align::WhiteOutcome& o) {
    return what + ": aligned in " + std::to_string(o.readings) +
           " readings\n  stored in the monitor" +
           (NON_LINE_ADJ != 0
                ? " and in " + job.model
                : ", not in " + job.model + " (its switch keeps the screens from storing)");
}

// The colour aligned from its stored values and stored where the screens
// store it; on any failure the values from before go back.
int run_white(Job& job, WhiteJob& wj) {
    int start[align::CONTROLS], max[align::CONTROLS];
    stored_values(wj.colour, start, max);
    const std::string what =
        "align white colour " + std::to_string(wj.colour) + " to " + wj.target.name;
    align::WhiteOutcome o;
    std::string result, failure;
    if (!wj.unit.given()) read_unit_back(job);
    const bool opened = send_values(start);
    if (!opened) {
        o.result = align::WhiteResult::NoAnswer;
        o.error = "the monitor did not acknowledge the colour's stored values";
        result = align::result_name(o.result);
        failure = what + ": " + result + ": " + o.error + "; nothing was stored";
    } else if (o = align_unit(job, wj, start, max); o.result != align::WhiteResult::Aligned) {
        result = align::result_name(o.result);
        failure = what + ": " + result + ": " + o.error +
                  "; the values from before were sent back and nothing was stored";
    } else {
        failure = store_aligned(job, wj, o, result, what);
    }
    // The record names what read the white: the instrument's type and
    // serial where it says them, else the command or the sim.
    if (opened) job.report["instrument"] = plat::instrument_identity();
    const bool stored = failure.empty() || result == "not saved";
    if (!stored && opened) send_values(start);
    if (const int left = job.session.bus_left_idle(); left != STATUS_DONE) return left;
    job.report.note_transfer_error();
    if (failure.empty()) job.report.say(aligned_line(job, what, o));
    report_outcome(job.report, wj, o, stored ? o.values : start);
    return job.report.end(result, failure.empty() ? STATUS_DONE : STATUS_FAILED, failure);
}

}  // namespace

Steps declare_align_white(CLI::App& verb, CommandLine&) {
    const auto wj = std::make_shared<WhiteJob>();
    verb.add_option("--colour", wj->colour_text, "the colour setting: 1 or 2")
        ->required()
        ->check(CLI::IsMember({"1", "2"}));
    verb.add_option("--target", wj->target_text,
                    "the white: x,y, D50, D65, D93 or NNNNK (the Planckian locus, 9300K is x "
                    "0.2848, y 0.2932); default IICADJUST_TARGET_1 or _2");
    verb.add_option(
        "--luminance", wj->luminance,
        "HIGH[,LOW]: the luminance in cd/m2 (above 0, at most 10000, LOW below HIGH) that SUB "
        "CONTRAST (bright window) and SUB BRIGHT (dark window) bring the white to, within 2 %");
    verb.add_option("--tolerance", wj->tolerance,
                    "HIGH[,LOW]: the largest |dx| or |dy| on the target (default 0.002,0.004)");
    verb.add_option("--settle", wj->settle,
                    "milliseconds to wait after a change before reading (default 300; 0 with "
                    "the sim sensor)")
        ->check(CLI::Range(0, SETTLE_MAX_MS));
    verb.add_option("--warm-up", wj->warm_up,
                    "seconds to wait for a white that moves with the values unchanged (a "
                    "warming tube) before it is 'not settled' (default 0: no wait)")
        ->check(CLI::Range(0.0, WARM_UP_MAX_S));
    add_unit_option(verb, wj->unit, true);
    return {.check = [wj](Job& job) { return check_white(job.report, *wj); },
            .prepare = [wj](Job& job) { return prepare_white(job, *wj); },
            .run = [wj](Job& job) { return run_white(job, *wj); }};
}

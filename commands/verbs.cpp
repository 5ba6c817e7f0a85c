// The verbs' table and the runner that opens what each needs, runs its job
// and ends the run.
#include "verbs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "files.h"
#include "globals.h"
#include "parts.h"
#include "sensor_command.h"
#include "station.h"
#include "station_records.h"

namespace {

// What most station verbs need: one report, on the port in force.
constexpr unsigned STATION = REPORT | PORT_OPTION;
// A job on the monitor: on record, the port open and the bus ready.
constexpr unsigned ON_THE_BUS = STATION | RECORD | OPEN_PORT | BUS_READY;
// A job that changes the monitor's memory: on record before the bus.
constexpr unsigned CHANGES_MEMORY = ON_THE_BUS | RECORD_FIRST;

// Every verb of the program, in the order --help lists them.
// clang-format off
const Verb VERBS[] = {
    {"model",         "the model file as text",                                0,      nullptr},
    {"model show",    "print the model as TOML on standard output",            0,      declare_model_show},
    {"model build",   "write the model file from a TOML text",                 0,      declare_model_build},
    {"edid",          "the model's EDID block as a .bin file",                 0,      nullptr},
    {"edid export",   "write the 128-byte block as stored: export [FILE.SFD] OUT.bin",
                                                                               0,      declare_edid_export},
    {"edid import",   "take a 128- or 256-byte .bin into the model: import IN.bin [FILE.SFD]",
                                                                               0,      declare_edid_import},
    {"view",          "draw the simulated monitor's picture live, next to the tool run with "
                      "IICADJUST_PORT=sim (Ctrl-C ends it)",                   0,      declare_view},
    {"ports",         "list the parallel ports and I2C adapters, and whether they may be opened",
                                                                               STATION, declare_ports},
    {"check",         "test the link step by step: the adapter, both lines, the pull-ups, the "
                      "monitor",                                               STATION | RECORD | OPEN_PORT,
                                                                                       declare_check},
    {"set",           "send VCP set commands: set CODE VALUE, set CODE=VALUE ..., or set - for "
                      "lines of CODE VALUE on standard input",                 ON_THE_BUS, declare_set},
    {"factory",       "a factory command of the COMMAND menu, or the EEPROM clear, by name: ",
                                                                               CHANGES_MEMORY, declare_factory},
    {"download",      "write the model's EDID block or manufacturer ID into the monitor and read "
                      "it back: download edid|id [FILE.SFD]",                  0,      nullptr},
    {"download edid", "the EDID block",                                        CHANGES_MEMORY | MODEL_WHOLE,
                                                                                       declare_download_edid},
    {"download id",   "the manufacturer ID",                                   CHANGES_MEMORY | MODEL_WHOLE,
                                                                                       declare_download_id},
    {"measure",       "one reading of the sensor: the white's XYZ, x and y, luminance and colour "
                      "temperature",                                           STATION | SENSOR, declare_measure},
    {"align",         "align a unit by the instrument: align white",           0,      nullptr},
    {"align white",   "bring colour 1 or 2 onto the target with the instrument: the drives at the "
                      "bright window, the cut-offs at the dark one; stored in the monitor and the "
                      "model when on it",                                      ON_THE_BUS | SENSOR | MODEL_TAKEN,
                                                                                       declare_align_white},
    {"records",       "list the station's records (IICADJUST_RECORDS): every download, factory "
                      "command, set and check, with its unit's serial",        REPORT, declare_records},
    {"serve",         "serve the records' page to a browser: yield, failures, white points and "
                      "their control charts, following new records (127.0.0.1:8080 unless "
                      "--listen; Ctrl-C ends it)",                             0,      declare_serve},
    {"report",        "write the records' page of a span as one HTML file, to send or keep",
                                                                               0,      declare_report},
};
// clang-format on

// The options the runner gives a verb for what it needs: --port and --json
// first, the sensor and the model file after the verb's own.
VerbArgs add_need_options(CLI::App& verb, CommandLine& line, unsigned needs) {
    VerbArgs args{line.text(), line.json_flag(), line.text(), line.text()};
    if (needs & PORT_OPTION)
        verb.add_option("--port", args.port,
                        "the monitor's port: /dev/parportN, /dev/i2c-N, i2c:NAME, drm:CONNECTOR, "
                        "the adapter's /sys/devices/... path, sim or none (instead of "
                        "IICADJUST_PORT)");
    if (needs & REPORT)
        verb.add_flag("--json", args.json, "print one JSON object for a logging system");
    return args;
}

void add_late_options(CLI::App& verb, const VerbArgs& args, unsigned needs) {
    if (needs & SENSOR)
        verb.add_option(
            "--sensor", args.sensor,
            "the instrument: sim, argyll[:N] or exec:COMMAND (instead of IICADJUST_SENSOR)");
    if (needs & (MODEL_WHOLE | MODEL_TAKEN))
        verb.add_option("FILE.SFD", args.model, "the model file (default: the one MNT.WRK names)");
}

// The sensor the verb names, else IICADJUST_SENSOR.
int open_sensor(Job& job) {
    return command_sensor(job.report, job.args.port, job.args.sensor,
                          job.report.fields()["command"].get<std::string>(), job.sensor);
}

// Why a model file is not exactly one record: a short file would send
// zeros for what it lacks, a longer one is something else.  A FIFO or a
// device is refused unread, so that nothing can hold the command up.
std::string not_one_record(int got) {
    if (got < 0) return errno == EINVAL ? "not a regular file" : std::strerror(errno);
    if (got > SFD_SIZE) return "longer than a model (" + std::to_string(SFD_SIZE) + " bytes)";
    return "holds " + std::to_string(got) + " bytes, not the " + std::to_string(SFD_SIZE) +
           " of a model";
}

// The model file read whole, as the downloads send it.
int read_whole_model(Job& job) {
    // "download: ...", as both downloads' messages begin.
    const std::string command = job.report.fields()["command"].get<std::string>();
    const std::string verb = command.substr(0, command.find(' '));
    if (!model_name(job.args.model, job.model))
        return job.report.end("bad input", STATUS_USAGE,
                              verb + ": the model file could not be read");
    job.report["model"] = job.model;
    uint8_t bytes[SFD_SIZE + 1];
    const int got = read_regular_file(job.model.c_str(), bytes, sizeof bytes);
    if (got == SFD_SIZE) {
        std::copy(bytes, bytes + SFD_SIZE, job.record.begin());
        return STATUS_DONE;
    }
    if (got >= 0) job.report["size"] = got;
    return job.report.end("bad input", STATUS_USAGE,
                          verb + ": " + job.model + ": " + not_one_record(got) +
                              "; nothing was sent");
}

// The model file taken for a change, as the full-screen tool holds it.
int take_model_for_change(Job& job) {
    const std::string verb = job.report.fields()["command"].get<std::string>();
    if (!model_name(job.args.model, job.model) || !load_model(job.model, job.record, false))
        return job.report.end("bad input", STATUS_USAGE,
                              verb + ": the model file could not be read; nothing was sent");
    job.report["model"] = job.model;
    if (const int taken = take_model(job.model, job.record); taken != STATUS_DONE)
        return job.report.end(taken == STATUS_BUSY ? "model busy" : "bad input", taken,
                              verb + ": nothing was sent");
    return STATUS_DONE;
}

// The job on record, the records opened.
int open_record(Job& job) {
    job.session.keep_record(job.record_job);
    if (!job.model.empty()) job.session.record()->model = job.model;
    return job.session.open_records();
}

// A signal that came before the bus: the run ends there, and the monitor
// is left as it was.
int stopped_before_bus(Job& job) {
    const std::string command = job.report.fields()["command"].get<std::string>();
    return job.report.end("interrupted", STATUS_FAILED,
                          command + ": stopped by a signal before anything was sent: nothing was "
                                    "sent to the monitor, which holds what it held");
}

// Opens, in the one order, what the verb needs, its own check first and
// its preparation once the records are open; a signal stops it between
// two steps, before anything reaches the port.
int open_needs(unsigned needs, const Steps& steps, Job& job) {
    int status = STATUS_DONE;
    const auto step = [&](bool wanted, const std::function<int(Job&)>& open) {
        if (status == STATUS_DONE && wanted && open) status = open(job);
        if (status == STATUS_DONE && Session::interrupted()) status = stopped_before_bus(job);
    };
    step(true, steps.check);
    step(needs & SENSOR, open_sensor);
    step(needs & MODEL_WHOLE, read_whole_model);
    step(needs & MODEL_TAKEN, take_model_for_change);
    step(needs & RECORD, open_record);
    step(true, steps.prepare);
    // The sim sensor is the simulated monitor's own colorimeter: it reads
    // the monitor this process opens.
    const bool sim = job.sensor.kind == plat::SensorSettings::Kind::Sim;
    step((needs & OPEN_PORT) || ((needs & SENSOR) && sim),
         [](Job& j) { return j.session.open_port(j.args.port, j.model); });
    step(needs & RECORD_FIRST, [](Job& j) {
        j.session.begin_record();
        return STATUS_DONE;
    });
    step(needs & BUS_READY, [](Job& j) { return j.session.bus_ready(); });
    return status;
}

// Runs one verb: what it needs opened, its job, and the run ended, on every
// path, by the session.
int run_verb(const Verb& verb, const Steps& steps, const VerbArgs& args) {
    rec::StationRecords records;
    records.parts_in(plat::part_folders());
    Report report(args.json, verb.words);
    Session session(report, records);
    Job job{args, report, session, verb.words};
    if (!(verb.needs & REPORT)) return steps.run(job);
    if (verb.needs & PORT_OPTION) session.catch_stopping_signals();
    if (verb.needs & OPEN_PORT) report["port"] = plat::port_in_force(args.port);
    int status = open_needs(verb.needs, steps, job);
    if (status == STATUS_DONE) status = steps.run(job);
    return session.finish(status);
}

// The subcommand for a verb's words, its group made first.
CLI::App* subcommand_for(CLI::App& app, std::map<std::string, CLI::App*>& made, const Verb& verb) {
    const std::string words = verb.words;
    const size_t space = words.rfind(' ');
    CLI::App* parent = space == std::string::npos ? &app : made.at(words.substr(0, space));
    CLI::App* sub = parent->add_subcommand(words.substr(space + 1), verb.help);
    made[words] = sub;
    if (verb.declare == nullptr) sub->require_subcommand(1);
    return sub;
}

}  // namespace

void add_verbs(CLI::App& app, CommandLine& line) {
    std::map<std::string, CLI::App*> made;
    for (const Verb& verb : VERBS) {
        CLI::App* sub = subcommand_for(app, made, verb);
        if (verb.declare == nullptr) continue;
        const VerbArgs args = add_need_options(*sub, line, verb.needs);
        const Steps steps = verb.declare(*sub, line);
        add_late_options(*sub, args, verb.needs);
        sub->callback([&line, &verb, steps, args] { line.status = run_verb(verb, steps, args); });
    }
}

const Verb* find_verb(const std::string& words) {
    for (const Verb& verb : VERBS)
        if (words == verb.words) return &verb;
    return nullptr;
}

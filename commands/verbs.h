// The verbs as one table.  Each verb says what it needs (the report, the
// port, the model, the records, the bus made ready, the instrument); one
// runner opens those in one order before the verb's job runs and ends every
// run the same way, whatever happened.  A verb's own code holds only its
// job.
#pragma once
#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "commands.h"
#include "report.h"
#include "sensor.h"
#include "session.h"

// What a verb needs, opened by the runner in this order.
enum Need : unsigned {
    REPORT = 1u << 0,        // --json; one report with a result word and an exit status
    PORT_OPTION = 1u << 1,   // --port; the port in force in every report; stopping signals caught
    SENSOR = 1u << 2,        // --sensor: the instrument (the sim one opens the port sim)
    MODEL_WHOLE = 1u << 3,   // FILE.SFD read whole: exactly one record
    MODEL_TAKEN = 1u << 4,   // FILE.SFD taken for a change: held until the run ends
    RECORD = 1u << 5,        // its job on the station's records (a records file refused stops it)
    OPEN_PORT = 1u << 6,     // the port opened, with the program's own files claimed
    RECORD_FIRST = 1u << 7,  // the record written as started before the bus is touched
    BUS_READY = 1u << 8,     // the bus idle (cleared when SDA is held) before the first message
};

// The options the runner adds for what a verb needs.
struct VerbArgs {
    std::string& port;
    bool& json;
    std::string& sensor;
    std::string& model;
};

// What a verb's steps work with: its report and session, and what the
// runner opened for it.
struct Job {
    const VerbArgs& args;
    Report& report;
    Session& session;
    std::string record_job;       // the record's job; the verb's words unless check names it
    std::string model;            // MODEL_*: the model file's name
    ModelBytes record{};          // MODEL_*: its bytes
    plat::SensorSettings sensor;  // SENSOR
};

// A verb's own steps.  Each returns STATUS_DONE to go on, or the status the
// report ended with.
struct Steps {
    std::function<int(Job&)> check;    // before anything is opened: the verb's own input
    std::function<int(Job&)> prepare;  // the records open, the port not yet (a serial)
    std::function<int(Job&)> run;      // everything the verb needs is open: its job
};

// Adds a verb's own options to its subcommand, bound to storage in `line`,
// and gives its steps.
using Declare = Steps (*)(CLI::App& verb, CommandLine& line);

struct Verb {
    const char* words;  // "set", "download edid"; a group when `declare` is null
    const char* help;
    unsigned needs;
    Declare declare;
};

// Adds every verb of the table to the command line.
void add_verbs(CLI::App& app, CommandLine& line);
// The verb of the table that the words name, nullptr for none.
const Verb* find_verb(const std::string& words);

// The verbs' declarations, in their files.
Steps declare_model_show(CLI::App& verb, CommandLine& line);
Steps declare_model_build(CLI::App& verb, CommandLine& line);
Steps declare_edid_export(CLI::App& verb, CommandLine& line);
Steps declare_edid_import(CLI::App& verb, CommandLine& line);
Steps declare_view(CLI::App& verb, CommandLine& line);
Steps declare_ports(CLI::App& verb, CommandLine& line);
Steps declare_check(CLI::App& verb, CommandLine& line);
Steps declare_set(CLI::App& verb, CommandLine& line);
Steps declare_factory(CLI::App& verb, CommandLine& line);
Steps declare_download_edid(CLI::App& verb, CommandLine& line);
Steps declare_download_id(CLI::App& verb, CommandLine& line);
Steps declare_measure(CLI::App& verb, CommandLine& line);
Steps declare_align_white(CLI::App& verb, CommandLine& line);
Steps declare_records(CLI::App& verb, CommandLine& line);
Steps declare_serve(CLI::App& verb, CommandLine& line);
Steps declare_report(CLI::App& verb, CommandLine& line);

// What the station commands share: --port and --json, opening the port for
// the command, the bus checks around its messages, and the one report each
// command gives (plain lines for people, or one JSON object for a line's
// logging system).
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "backend.h"
#include "commands.h"

// The options every station command takes.
struct StationArgs {
    std::string& port;
    bool& json;
};
StationArgs add_station_options(CLI::App* verb, CommandLine& line);

// What a command did and found.  Plain lines go to standard output as the
// command goes; with --json they are kept back and the object is printed
// once, at the end.
//
// For as long as it lives, Ctrl-C, SIGTERM and SIGHUP do not end the
// program: the command sees them (interrupted), stops at the next point
// where the bus is idle, reports, and finish then ends the program by the
// same signal, so that a shell loop around it stops too.
class StationReport {
public:
    StationReport(const StationArgs& args, const std::string& command);
    ~StationReport();
    StationReport(const StationReport&) = delete;
    StationReport& operator=(const StationReport&) = delete;

    // A line for people; nothing in JSON.
    void say(const std::string& line);
    // A field of the JSON object.
    nlohmann::json& operator[](const char* key) { return json_[key]; }
    // The transfer error of the link (an I2C adapter's errno), when there
    // was one, goes into the object as its name.
    void note_transfer_error();

    // The work file, the model it names and `model` are the program's own
    // files, which no trace, log or state file may overwrite.
    static void claim_program_files(const std::string& model = "");

    // Opens the port the options name, its own files claimed first.
    // STATUS_DONE, or the status to end with (the reason already told).
    int open_port(const std::string& model = "");

    // On a bit-level link, before anything is sent: both lines released
    // and the bus idle, after the standard bus clear when SDA is held low.
    // STATUS_DONE, or the status the report ended with (nothing was sent).
    int bus_ready();
    // After the last message: a line still held low means that what was
    // read meanwhile (every acknowledge) cannot be trusted.  STATUS_DONE,
    // or the status the report ended with.
    int bus_left_idle();
    // Ends the report for lines held low (BUS_SCL_LOW, BUS_SDA_LOW), before
    // the first message or after the last.
    int held_low(int held, bool before);

    // Prints the object (with --json) and gives the command's exit status.
    // A message for a failure goes to standard error, with the errno's
    // name where a transfer failed.  The
    // port is closed first; a trace or log that could not be written in
    // full, or a report that could not be written, makes a status of 0 a 1.
    // After a signal the program ends here by that signal.
    int finish(int status, const std::string& failure = "");

    bool json() const { return args_.json; }
    // A signal asked the command to stop.
    static bool interrupted();

    // The job goes on the station's records (IICADJUST_RECORDS): one record,
    // written when the report finishes (whole), or begun before the bus is
    // touched (begin_record) and finished then.  Its details are the
    // report's fields and those given to detail().
    void keep_record(const std::string& job);
    // The record kept, nullptr when none is.
    rec::Record* record() { return record_ ? &*record_ : nullptr; }
    // Opens the station's records for the record kept: STATUS_DONE (also
    // when they cannot be written: the job runs, and finish warns once),
    // or the status the report ended with (a records file refused).
    int open_records();
    // Writes the record as started.
    void begin_record();
    // A field of the record's details that is not in the report.
    nlohmann::json& detail(const char* key) { return details_[key]; }

private:
    // Fills in the record's end and writes it; a warning of the records
    // that failed goes to standard error once.
    void write_record();

    StationArgs args_;
    nlohmann::json json_;
    std::optional<rec::Record> record_;
    bool record_begun_ = false;
    nlohmann::json details_ = nlohmann::json::object();
};

// Writes a job that another command carried out whole as one record, as
// the station commands write theirs: `report` is its JSON object (command,
// result, status, errno and the rest as details).  The first records
// failure of the run is told on standard error once.
void record_finished_job(const std::string& job, const std::string& model,
                         const nlohmann::json& report);

// On a bit-level link: both lines released, and when only SDA is held low
// the standard bus clear tried (cleared tells).  Returns the lines still
// held (BUS_SCL_LOW, BUS_SDA_LOW), 0 when the bus is idle, as it always is
// on an adapter, whose driver owns the lines.
int bus_idle_after_clear(bool& cleared);
// After a message on a bit-level link: the lines still held low
// (BUS_SCL_LOW, BUS_SDA_LOW), 0 when the bus is idle, as it always is on an
// adapter.
int bus_held_after_message();
// "SDA held low", "SCL held low" or "SCL and SDA held low".
std::string held_lines(int held);

// A number from 0 to 255, decimal or 0x hexadecimal.  False when it is not.
bool parse_byte(const std::string& text, uint8_t& value);
// A number from 0 to 0xFF in hexadecimal, with or without 0x.
bool parse_hex_byte(const std::string& text, uint8_t& value);

// "0x%02X".
std::string hex_byte(unsigned value);

// Text from outside (a file name, a port, an adapter's or a monitor's name)
// as it may go to a terminal: bytes that are not UTF-8, and control
// characters but the line end, as \xNN.
std::string printable(const std::string& text);

// The one JSON document of a run: printed whole on standard output, bytes
// that are not UTF-8 as U+FFFD.  False, with a message on standard error,
// when standard output did not take it.
bool print_json(const nlohmann::json& document);

// Puts /dev/null where standard input, output or error is closed, so that
// no file the command opens (a trace, a port) takes their place and
// receives what was meant for them; a closed standard output is then told
// by output_complete.
void keep_standard_files_open();

// Ends the program's output: false, with a message on standard error, when
// standard output is closed or did not take everything written to it.
bool output_complete();

// Prints "\rTEXT" on standard error when it is a terminal (and not --json),
// for a command's progress; done ends the line.
void progress(const StationReport& report, const std::string& text, bool done = false);

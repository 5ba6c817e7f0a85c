// What a command holds while it runs: the stopping signals caught, the port
// opened with the program's own files claimed, the bus made ready and left
// idle, and its job on the station's records.  The runner opens what a verb
// needs through it and ends every run with finish.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "backend.h"
#include "report.h"
#include "station_records.h"

class Session {
public:
    Session(Report& report, rec::StationRecords& records);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // From here until the session ends, Ctrl-C, SIGTERM and SIGHUP do not
    // end the program: the command sees them (interrupted), stops at the
    // next point where the bus is idle, reports, and finish then ends the
    // program by the same signal, so that a shell loop around it stops too.
    void catch_stopping_signals();
    // A signal asked the command to stop.
    static bool interrupted();

    // The work file, the model it names and `model`, and what is kept for
    // those models (their .align), are the program's own files, which no
    // trace, log or state file may overwrite.
    static void claim_program_files(const std::string& model = "");

    // Opens the port `port` names (else IICADJUST_PORT), its own files
    // claimed first.  STATUS_DONE, or the status the report ended with.
    int open_port(const std::string& port, const std::string& model);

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

    // The job goes on the station's records: one record, written when the
    // run finishes (whole), or begun before the bus is touched
    // (begin_record) and finished then.  Its details are the report's
    // fields and those given to detail().
    void keep_record(const std::string& job);
    // The record kept, nullptr when none is.
    rec::Record* record() { return record_ ? &*record_ : nullptr; }
    // Opens the station's records for the record kept: STATUS_DONE (also
    // when they cannot be written: the job runs, and finish warns once),
    // or the status the report ended with (a records file refused).
    int open_records();
    // Writes the record as started, unless the preparation has (a serial's
    // reservation writes it with the serial).
    void begin_record();
    // The preparation wrote the record as started.
    void record_begun() { record_begun_ = true; }
    // A field of the record's details that is not in the report.
    nlohmann::json& detail(const char* key) { return details_[key]; }
    rec::StationRecords& records() { return records_; }

    // With --json, a member of the report too long to hold (the records
    // listed): the object is opened and the member's name written now, the
    // caller writes its value on standard output as it comes, and finish
    // closes the object with the report's other fields.
    void stream_json_member(const char* key);

    // Ends the run: the port closed, the platform's notes told (a trace or
    // log that lost output makes a status of 0 a 1), the status of a
    // signal that came, the record written, the report published.  A
    // report that could not be written makes a status of 0 a 1.  After a
    // signal the program ends here by that signal.
    int finish(int status);

private:
    // Fills in the record's end and writes it; a warning of the records
    // that failed goes to standard error once.
    void write_record();
    int take_notes(int status);
    // The report's end after a streamed member: its failure's message, and
    // its other fields closing the object.
    void publish_streamed();

    Report& report_;
    rec::StationRecords& records_;
    bool catching_ = false;
    std::optional<rec::Record> record_;
    bool record_begun_ = false;
    bool streamed_ = false;
    nlohmann::json details_ = nlohmann::json::object();
};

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

// The station's records as its jobs use them: opened once, by whoever runs
// the jobs (a command, the full-screen tool), by the setting
// IICADJUST_RECORDS; a job's record begun, finished or written whole, a
// serial handed out.  A records file that cannot be written never
// stops a job: the first failure is kept as one warning for the run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "origin.h"
#include "settings.h"

namespace rec {


// Where IICADJUST_RECORDS sends the records.
struct Setting {
    enum class Kind { sqlite, none, postgresql } kind = Kind::sqlite;
    std::string path;         // the SQLite file; with a server, its journal
    std::string uri;          // the server's connection URI
    bool is_default = false;  // unset: RECORDS_DEFAULT_FILE in the working folder
};
// Reads the setting's value (nullptr: unset).  False, with why in error.
bool read_setting(const char* value, Setting& setting, std::string& error);

// The files the setting keeps the records in (the SQLite file and the
// files SQLite keeps beside it), none for `none` or a setting not
// understood: the station's own, which no trace, log or state file may
// overwrite.
std::vector<std::string> records_files();

// A serial: a whole number from 1 to 4294967295, digits only.
bool read_serial_number(const std::string& text, uint32_t& value);

// IICADJUST_SERIAL_RANGE=FIRST-LAST (nullptr: unset, every serial from 1).
bool read_serial_range(const char* value, uint32_t& first, uint32_t& last, std::string& error);

// The state of the station's records once opened.
enum class State {
    off,  // IICADJUST_RECORDS=none
    ready,
    unavailable,  // cannot be made or written: jobs run, unrecorded, with one warning
    refused,      // a bad setting, or something there that is not a records database
};

class LineRecords;

class StationRecords {
public:
    // Opens the records by the setting, once; the state and, unless ready
    // or off, why in error().  Without `create` a records file that is not
    // there yet is not made: it is ready, and holds no records.
    State open(bool create = true);
    State state() const { return state_; }
    const std::string& error() const { return error_; }
    // The setting as it was read (valid once open() ran).
    const Setting& setting() const { return setting_; }

    // A record of `job` started now, with its id made; the station and the
    // user are filled in when it is written.
    static Record make(const std::string& job);

    // Writes the record as started (before the bus is touched).
    void begin(Record& record);
    // Writes its end; a record that was never begun is written whole.
    void finish(Record& record);
    // Hands out a serial in its own commit; the request's station and
    // record id are filled in.  False, with why in error.
    bool reserve(SerialRequest& request, const Record& record, uint32_t& serial,
                 std::string& error);
    // Lists the records; false with why in error.
    bool query(const Query& q, std::vector<Record>& records, std::string& error);

    // The line's server and its journal when the setting names a server
    // (valid once open() ran ready), nullptr otherwise.
    LineRecords* line() { return line_; }

    // The first failure to write a record, once ("" when there was none or
    // it was taken already).
    std::string take_warning();

    // Forgets the opened records (tests; a process that changes its setting).
    void reset();

private:
    // Writes the record by `how` (insert or finish), its station and user
    // filled in.
    void write(Record& record, bool (Backend::*how)(const Record&, std::string&));
    void note_failure(const std::string& why);
    // What the line's records have to tell (the server away, a record
    // refused), kept as the run's one warning.
    void take_line_notice();

    State state_ = State::off;
    bool opened_ = false;
    Setting setting_;
    std::string error_;
    std::unique_ptr<Backend> backend_;
    LineRecords* line_ = nullptr;  // backend_, when it is the line's
    std::string warning_;
    bool warned_ = false;
};

}  // namespace rec

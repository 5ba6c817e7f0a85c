// The station's records as its jobs use them: opened once, by whoever runs
// the jobs (a command, the full-screen tool), by the setting
// IICADJUST_RECORDS; a job's record begun, finished or written whole, a
// serial handed out with its started record.  A records file that cannot
// be written never stops a job but a serial's: the first failure is kept
// as one warning for the run.
#pragma once

#include <cstdint>
#include <functional>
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
    std::string path;                   // the SQLite file; with a server, its journal
    std::string uri;                    // the server's connection URI
    int wait_s = RECORDS_WAIT_DEFAULT;  // IICADJUST_RECORDS_WAIT, with a server
    bool is_default = false;            // unset: RECORDS_DEFAULT_FILE in the working folder
};
// Reads the setting's value (nullptr: unset).  False, with why in error.
bool read_setting(const char* value, Setting& setting, std::string& error);
// IICADJUST_RECORDS_WAIT=SECONDS (nullptr: unset, the default), a whole
// number from 1 to RECORDS_WAIT_MOST.
bool read_wait_setting(const char* value, int& seconds, std::string& error);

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
class Journal;

class StationRecords {
public:
    // Who is told when a job waits for a records file another process
    // holds (before open()).
    void on_wait(std::function<void(const std::string&)> tell) { on_wait_ = std::move(tell); }
    // What says that a stopping signal came, which ends a wait on a
    // line's server at once (nullptr: the signals end the program).
    void on_stop(std::function<bool()> stopped) { stopped_ = std::move(stopped); }
    // Where the program's own parts are (the line server's client), from
    // its own path: given by whoever opens the records (before open()).
    void parts_in(std::vector<std::string> folders) { folders_ = std::move(folders); }
    // Opens the records by the setting, once; the state and, unless ready
    // or off, why in error().  Without `create` (a listing) a records file
    // that is not there yet is not made: it is ready, and holds no
    // records; and a file that may be read but not written is read.
    State open(bool create = true);
    State state() const { return state_; }
    const std::string& error() const { return error_; }
    // The setting as it was read (valid once open() ran).
    const Setting& setting() const { return setting_; }

    // A record of `job` started now, with its id made; the station and the
    // user are filled in when it is written.
    static Record make(const std::string& job);

    // Writes the record as started (before the bus is touched); false
    // when it could not be (its end, written whole, may still be).
    bool begin(Record& record);
    // Writes its end, or the record whole where its start is not there.
    // `begun` (its start was written) says what a failure leaves.
    void finish(Record& record, bool begun);
    // Hands out a serial and writes the record as started with it, in one
    // commit; the request's station and record id are filled in, and
    // record.serial.  False, with why in error, and nothing written.
    bool reserve(SerialRequest& request, Record& record, std::string& error);
    // Lists the records, one at a time; false with why in error.
    bool query(const Query& q, const RecordSink& each, std::string& error);

    // The line's server and its journal when the setting names a server
    // (valid once open() ran ready), nullptr otherwise.
    LineRecords* line() { return line_; }
    // The station's SQLite file (the records, or the line's journal), once
    // open() ran ready; nullptr when there is none yet.
    Journal* file() { return file_; }

    // The first failure to write a record, once ("" when there was none or
    // it was taken already).
    std::string take_warning();

    // Forgets the opened records, keeping who is told, the stop and where
    // the parts are (tests; a process that changes its setting).
    void reset();

private:
    // The line's records over the journal (null: none yet), or why not.
    State open_line(std::unique_ptr<Journal> file);
    // Writes the record by `how` (insert or finish), its station and user
    // filled in; false with why.
    bool write(Record& record, bool (Backend::*how)(const Record&, std::string&), std::string& why);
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
    Journal* file_ = nullptr;      // backend_, or the line's journal
    std::function<void(const std::string&)> on_wait_;
    std::function<bool()> stopped_;
    std::vector<std::string> folders_;
    std::string warning_;
    bool warned_ = false;
};

}  // namespace rec

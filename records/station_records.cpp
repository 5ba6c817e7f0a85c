// The records of a command or of the tool: the setting read, the backend
// opened, each job written, a serial asked for, one warning kept.
#include "station_records.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "line_records.h"
#include "sqlite.h"

namespace rec {

// Digits only, ten at most, so strtoull never sees a sign or a space and cannot overflow its 64
// bits. Ten digits can still pass 32 bits: 4294967296 gets through the length test and is stopped
// by the range test. Zero is no serial; leading zeros are accepted, "0042" being 42. On false,
// value is left as it was.
bool read_serial_number(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    if (n == 0 || n > UINT32_MAX) return false;
    value = static_cast<uint32_t>(n);
    return true;
}


// An unset variable and an empty one differ: unset gives the default file, while "" matches no
// form and is an error. s is reset first, so nothing of an earlier reading stays in it.
bool read_setting(const char* value, Setting& s, std::string& error) {
    s = Setting{};
    if (value == nullptr) {
        s.path = RECORDS_DEFAULT_FILE;
        s.is_default = true;
        return true;
    }
    const std::string text = value;
    if (text == "none") {
        s.kind = Setting::Kind::none;
        return true;
    }
    // A bare "sqlite:" names no file; the size test sends it on to the error below.
    if (text.rfind("sqlite:", 0) == 0 && text.size() > 7) {
        s.path = text.substr(7);
        return true;
    }
    if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) {
        s.kind = Setting::Kind::postgresql;
        s.uri = text;
        s.path = RECORDS_DEFAULT_FILE;  // the journal
        return true;
    }
    error = std::string(RECORDS_SETTING) + "='" + text +
            "' is not understood: it takes sqlite:PATH, postgresql://... or none";
    return false;
}

// The names SQLite may use beside the database, whether or not they exist now. For a line's server
// they are those of the local journal. A setting that cannot be read gives an empty list, and its
// error is dropped here.
std::vector<std::string> records_files() {
    Setting s;
    std::string error;
    if (!read_setting(std::getenv(RECORDS_SETTING), s, error) || s.kind == Setting::Kind::none)
        return {};
    return {s.path, s.path + "-wal", s.path + "-shm", s.path + "-journal"};
}

bool read_wait_setting(const char* value, int& seconds, std::string& error) {
    seconds = RECORDS_WAIT_DEFAULT;
    if (value == nullptr) return true;
    const std::string text = value;
    // Four digits at most keep atoi within an int; "0" passes this test and fails the range below.
    // After a false return seconds may hold the number that was turned down.
    if (!text.empty() && text.size() <= 4 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
        seconds = std::atoi(value);
        if (seconds >= 1 && seconds <= RECORDS_WAIT_MOST) return true;
    }
    error = std::string(RECORDS_WAIT_SETTING) + "='" + text +
            "' is not understood: it takes the seconds a command waits on the records server at "
            "most for each step, a whole number from 1 to " +
            std::to_string(RECORDS_WAIT_MOST);
    return false;
}

// Split at the first dash, so in "1-2-3" the second half is "2-3", which is not all digits and
// fails. "9-5" reads well on both sides but fails the order, leaving 9 and 5 in first and last:
// they count only when this returns true.
bool read_serial_range(const char* value, uint32_t& first, uint32_t& last, std::string& error) {
    first = 1;
    last = UINT32_MAX;
    if (value == nullptr) return true;
    const std::string text = value;
    const size_t dash = text.find('-');
    if (dash != std::string::npos && read_serial_number(text.substr(0, dash), first) &&
        read_serial_number(text.substr(dash + 1), last) && first <= last)
        return true;
    error = std::string(SERIAL_RANGE_SETTING) + "='" + text +
            "' is not FIRST-LAST, two serials from 1 to 4294967295 with FIRST not above LAST";
    return false;
}

// The first call settles the state for every later one until reset(), so its `create` is the one
// that counts.
State StationRecords::open(bool create) {
    if (opened_) return state_;
    opened_ = true;
    if (!read_setting(std::getenv(RECORDS_SETTING), setting_, error_))
        return state_ = State::refused;
    if (setting_.kind == Setting::Kind::none) return state_ = State::off;
    const bool line = setting_.kind == Setting::Kind::postgresql;
    FileUse use{create ? FileUse::Mode::create : FileUse::Mode::existing,
                line ? "the journal" : "the records file", on_wait_};
    OpenFailure failure = OpenFailure::none;
    std::unique_ptr<Journal> file = open_sqlite(setting_.path, use, failure, error_);
    // A listing reads what it may not write.
    if (file == nullptr && !create && failure == OpenFailure::unavailable) {
        // Only an unavailable file is tried again; one that was refused would not become readable
        // by asking for less.
        use.mode = FileUse::Mode::read;
        file = open_sqlite(setting_.path, use, failure, error_);
    }
    // A missing file goes on, with file null: there are no records yet, which is no failure. The
    // state can thus be ready while backend_ is null, and the methods below test for both.
    if (file == nullptr && failure != OpenFailure::missing)
        return state_ = failure == OpenFailure::refused ? State::refused : State::unavailable;
    // Drops what a missing file, or a first try that reading then made good, left here.
    error_.clear();
    // A plain pointer, taken before the move: the journal itself is owned by backend_, directly or
    // through the line's records.
    file_ = file.get();
    if (line) return open_line(std::move(file));
    backend_ = std::move(file);
    return state_ = State::ready;
}

// A server named with no client to reach it, or a wait not understood, is
// refused before any job runs.
State StationRecords::open_line(std::unique_ptr<Journal> file) {
    if (!read_wait_setting(std::getenv(RECORDS_WAIT_SETTING), setting_.wait_s, error_))
        return state_ = State::refused;
    std::string looked;
    if (server_module_path(folders_, looked).empty()) {
        error_ = std::string(RECORDS_SETTING) + " names a line's server, and its client " +
                 SERVER_MODULE + " is not installed: looked for " + looked;
        return state_ = State::refused;
    }
    const ServerLink link{setting_.uri, setting_.wait_s,
                          stopped_,     on_wait_,
                          folders_,     sending_alone() ? "iicadjust sender" : "iicadjust"};
    auto records = std::make_unique<LineRecords>(std::move(file), link, setting_.path);
    // Kept beside backend_, which owns the same object, because take_line_notice() needs its own
    // type.
    line_ = records.get();
    backend_ = std::move(records);
    return state_ = State::ready;
}

// Station and user stay empty here; fill_origin() adds them when the record is written.
Record StationRecords::make(const std::string& job) {
    Record r;
    r.id = make_record_id();
    r.time = utc_now();
    r.job = job;
    r.result = "started";
    r.details = "{}";
    return r;
}

// The first reason is kept and later ones are dropped, as is any that comes once warned_ is set.
void StationRecords::note_failure(const std::string& why) {
    if (warning_.empty() && !warned_) warning_ = why;
}

void StationRecords::take_line_notice() {
    if (line_ == nullptr) return;
    // The notice is taken even when a warning already stands and it will be dropped.
    const std::string notice = line_->take_notice();
    if (!notice.empty() && warning_.empty() && !warned_) warning_ = notice;
}

// Who and where: looked up only for a record that is written (the user's
// name may take a look at the password database).
void fill_origin(Record& r) {
    // Fields already set are kept, so a second write of the same record looks nothing up.
    if (r.station.empty()) r.station = station_name();
    if (r.user.empty()) r.user = user_name();
}

// Nothing to write is no failure: records kept nowhere (none), or a run
// that the records' refusal ended.
bool StationRecords::write(Record& record, bool (Backend::*how)(const Record&, std::string&),
                           std::string& why) {
    if (open() != State::ready || backend_ == nullptr) {
        why = error_;
        return state_ != State::unavailable;
    }
    fill_origin(record);
    const bool written = ((*backend_).*how)(record, why);
    take_line_notice();
    return written;
}

// The reason is not kept as a warning here; the caller learns only whether the record was written.
bool StationRecords::begin(Record& record) {
    std::string why;
    return write(record, &Backend::insert, why);
}

// What a failure leaves is said with why: the job's record is what tells
// which unit got what, so that a missing or torn one is never silent.
void StationRecords::finish(Record& record, bool begun) {
    std::string why;
    if (write(record, &Backend::finish, why)) return;
    note_failure(why + (begun ? "; the record of this job stays as started"
                              : "; this job is not on record"));
}

bool StationRecords::reserve(SerialRequest& request, Record& record, std::string& error) {
    const State s = open();
    if (s == State::off) {
        error = std::string("no records are kept (") + RECORDS_SETTING +
                "=none), and a serial needs them";
        return false;
    }
    if (s != State::ready || backend_ == nullptr) {
        error = error_ + "; a serial needs the records";
        warned_ = true;  // said with the serial's refusal
        return false;
    }
    fill_origin(record);
    // Copied after fill_origin(), so that the serial's row names the same station and record as
    // the job's.
    request.station = record.station;
    request.record_id = record.id;
    const bool reserved = backend_->reserve_serial(request, record, error);
    take_line_notice();
    // The serial's refusal says why; the job's record then tells no more.
    if (!reserved) warned_ = true;
    return reserved;
}

bool StationRecords::query(const Query& q, const RecordSink& each, std::string& error) {
    if (open() != State::ready) {
        error = state_ == State::off
                    ? std::string("no records are kept (") + RECORDS_SETTING + "=none)"
                    : error_;
        return false;
    }
    // No file yet means no records: a success in which `each` is never called.
    return backend_ == nullptr || backend_->query(q, each, error);
}

// One warning at most until reset(): handing it out sets warned_, which silences the rest.
std::string StationRecords::take_warning() {
    if (warned_ || warning_.empty()) return "";
    warned_ = true;
    return "records: " + warning_;
}

void StationRecords::reset() {
    // What the caller supplied is carried over the assignment, which would otherwise wipe it along
    // with the state. The next open() then reads the environment afresh.
    auto tell = std::move(on_wait_);
    auto stopped = std::move(stopped_);
    auto folders = std::move(folders_);
    *this = StationRecords();
    on_wait_ = std::move(tell);
    stopped_ = std::move(stopped);
    folders_ = std::move(folders);
}

}  // namespace rec

// The SQLite backend, on SQLite's own C API: its schema brought up to date,
// its records written and read, its journal's marks.
#include <cstring>

#include "origin.h"
#include "schema.h"
#include "sqlite_db.h"

namespace rec {

namespace {

constexpr char RECORD_COLUMNS[] = "id, time, station, user_name, model, manufacturer, product, "
                                  "serial, job, result, status, errno_name, details";

// A row of RECORD_COLUMNS into `r`, whose strings keep their room.  A file
// of schema 1 or 2 wrote -1 and "" where NULL now stands: both read the same.
void read_record(const Statement& row, Record& r) {
    row.text(0, r.id);
    row.text(1, r.time);
    row.text(2, r.station);
    row.text(3, r.user);
    row.text(4, r.model);
    row.text(5, r.manufacturer);
    r.product = row.null(6) || row.integer(6) < 0 ? -1 : static_cast<int>(row.integer(6));
    r.serial.reset();
    if (!row.null(7)) r.serial = static_cast<uint32_t>(row.integer(7));
    row.text(8, r.job);
    row.text(9, r.result);
    r.status = row.null(10) || row.integer(10) < 0 ? -1 : static_cast<int>(row.integer(10));
    row.text(11, r.errno_name);
    row.text(12, r.details);
}

}  // namespace

std::string sqlite_message(sqlite3* db, int code) {
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        return "held by another process for more than " + std::to_string(SQLITE_BUSY_MS / 1000) +
               " s";
    const char* m = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return m != nullptr ? m : sqlite3_errstr(code);
}

bool run_sql(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    error = rc == SQLITE_BUSY || message == nullptr ? sqlite_message(db, rc) : message;
    sqlite3_free(message);
    return false;
}

bool SqliteBackend::roll_back(std::string&) {
    std::string ignored;
    run_sql(db_, "ROLLBACK", ignored);
    return false;
}

// The write lock, taken at once so that what is read next is what the
// commit changes.
bool SqliteBackend::begin_write(std::string& error) {
    if (run_sql(db_, "BEGIN IMMEDIATE", error)) return true;
    error = wait_->label + ": " + error;
    return false;
}

bool SqliteBackend::commit(std::string& error) {
    if (run_sql(db_, "COMMIT", error)) return true;
    error = wait_->label + ": " + error;
    return roll_back(error);
}

// -1 when there are no tables yet; the version otherwise; -2 on error.
int SqliteBackend::version(std::string& error) {
    // The table is looked up first because a SELECT from a table that does not exist fails to
    // prepare, which would look like any other error.
    Statement exists(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    exists.bind(std::string(VERSION_TABLE));
    int rc = exists.step();
    // The comma operator: fail() fills in error, and its false is dropped for -2.
    if (rc != SQLITE_ROW) return fail(rc, error), -2;
    if (exists.integer(0) == 0) return -1;
    Statement v(db_, std::string("SELECT version FROM ") + VERSION_TABLE);
    rc = v.step();
    // A version table without its row gives SQLITE_DONE here and counts as an error, not as a new
    // file.
    if (rc != SQLITE_ROW) return fail(rc, error), -2;
    return static_cast<int>(v.integer(0));
}

// The steps after the file's version, in one transaction.  Another process
// may be migrating the same file: the version is read again under the
// write lock.
bool SqliteBackend::migrate(std::string& error) {
    int at = version(error);
    if (at == -2) return false;
    if (at == SCHEMA_VERSION) return true;
    if (at > SCHEMA_VERSION) {
        error = wait_->label + " is of a newer iicadjust (schema version " + std::to_string(at) +
                ", this one knows " + std::to_string(SCHEMA_VERSION) + ")";
        return false;
    }
    if (!begin_write(error)) return false;
    at = version(error);
    if (at == -2) return roll_back(error);
    for (int i = 0; i < MIGRATION_COUNT; ++i) {
        const Migration& m = MIGRATIONS[i];
        if (m.version <= at) continue;
        for (const char* const* sql = m.statements; *sql != nullptr; ++sql)
            if (!run_sql(db_, *sql, error)) {
                error = wait_->label + ": " + error;
                return roll_back(error);
            }
        Statement set(db_, std::string("UPDATE ") + VERSION_TABLE + " SET version = ?");
        set.bind(int64_t{m.version});
        if (const int rc = set.step(); rc != SQLITE_DONE) return abort(rc, error);
    }
    return commit(error);
}

bool SqliteBackend::insert(const Record& r, std::string& error) {
    return upsert(r, "DO NOTHING", error);
}

// The started record of a serial's reservation: one begun before takes the
// serial; one finished already is no job to give a serial to.
bool SqliteBackend::write_started(const Record& r, std::string& error) {
    if (!upsert(r, "DO UPDATE SET serial = excluded.serial WHERE result = 'started'", error))
        return false;
    if (sqlite3_changes(db_) == 1) return true;
    error = "the record " + r.id + " is finished already";
    return false;
}

bool SqliteBackend::upsert(const Record& r, const char* on_conflict, std::string& error) {
    Statement add(db_, std::string("INSERT INTO records (") + RECORD_COLUMNS +
                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) " +
                           on_conflict);
    add.bind(r.id).bind(r.time).bind(r.station).bind(r.user).bind_or_null(r.model);
    add.bind_or_null(r.manufacturer).bind_or_null(r.product).bind(r.serial).bind(r.job);
    add.bind(r.result).bind_or_null(r.status).bind_or_null(r.errno_name).bind(r.details);
    const int rc = add.step();
    return rc == SQLITE_DONE || fail(rc, error);
}

// A record finished after it was sent waits to be sent again, with its end.
bool SqliteBackend::finish(const Record& r, std::string& error) {
    Statement end(
        db_, "UPDATE records SET result = ?, status = ?, errno_name = ?, details = ?, serial = ?, "
             "manufacturer = ?, product = ?, sent = NULL WHERE id = ?");
    end.bind(r.result).bind_or_null(r.status).bind_or_null(r.errno_name).bind(r.details);
    end.bind(r.serial).bind_or_null(r.manufacturer).bind_or_null(r.product).bind(r.id);
    const int rc = end.step();
    if (rc != SQLITE_DONE) return fail(rc, error);
    // A record whose start never reached the file is written whole.
    return sqlite3_changes(db_) == 1 || insert(r, error);
}

// Row by row, in the order of the time index (rowid within a second), so
// that nothing is sorted or held whatever the number of records.
bool SqliteBackend::query(const Query& q, const RecordSink& each, std::string& error) {
    std::string sql = std::string("SELECT ") + RECORD_COLUMNS + " FROM records WHERE 1 = 1";
    if (q.serial) sql += " AND serial = ?";
    if (!q.manufacturer.empty()) sql += " AND manufacturer = ?";
    if (q.product >= 0) sql += " AND product = ?";
    if (!q.since.empty()) sql += " AND time >= ?";
    sql += " ORDER BY time, rowid";
    Statement list(db_, sql);
    if (q.serial) list.bind(q.serial);
    if (!q.manufacturer.empty()) list.bind(q.manufacturer);
    if (q.product >= 0) list.bind(int64_t{q.product});
    if (!q.since.empty()) list.bind(q.since);
    Record r;
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) {
        read_record(list, r);
        if (!each(r)) return true;
    }
    return rc == SQLITE_DONE || fail(rc, error);
}

bool SqliteBackend::waiting(int limit, std::vector<Record>& records, std::string& error) {
    Statement list(
        db_, std::string("SELECT ") + RECORD_COLUMNS +
                 " FROM records WHERE sent IS NULL AND refused IS NULL ORDER BY rowid LIMIT ?");
    list.bind(int64_t{limit});
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) read_record(list, records.emplace_back());
    return rc == SQLITE_DONE || fail(rc, error);
}

// A record is marked only as it was sent: its result tells a started one
// from its end, the one change a record has.  The marks are committed
// without waiting for the disk: a mark that a power cut takes only sends
// its record once more, which the server keeps once, and the next full
// commit writes the marks down with it.
bool SqliteBackend::mark(const std::vector<Record>& records,
                         const std::vector<SendOutcome>& outcomes, int& marked,
                         std::string& error) {
    if (!run_sql(db_, "PRAGMA synchronous = NORMAL", error)) return false;
    const bool done = write_marks(records, outcomes, marked, error);
    std::string why;
    if (!run_sql(db_, "PRAGMA synchronous = FULL", why) && done) {
        error = why;
        return false;
    }
    return done;
}

bool SqliteBackend::write_marks(const std::vector<Record>& records,
                                const std::vector<SendOutcome>& outcomes, int& marked,
                                std::string& error) {
    marked = 0;
    if (!begin_write(error)) return false;
    const std::string now = utc_now();
    for (size_t i = 0; i < records.size() && i < outcomes.size(); ++i) {
        const bool refused = outcomes[i].failure == Failure::refused;
        if (!refused && outcomes[i].failure != Failure::none) continue;
        Statement set(
            db_, refused
                     ? "UPDATE records SET refused = ? WHERE id = ? AND result = ? AND sent IS NULL"
                     : "UPDATE records SET sent = ? WHERE id = ? AND result = ? AND sent IS NULL");
        set.bind(refused ? outcomes[i].why : now).bind(records[i].id).bind(records[i].result);
        if (const int rc = set.step(); rc != SQLITE_DONE) return abort(rc, error);
        marked += sqlite3_changes(db_);
    }
    return commit(error);
}

bool SqliteBackend::counts(long& waiting, long& refused, std::string& error) {
    Statement count(db_, "SELECT count(*) FILTER (WHERE sent IS NULL AND refused IS NULL), "
                         "count(*) FILTER (WHERE refused IS NOT NULL) FROM records");
    const int rc = count.step();
    if (rc != SQLITE_ROW) return fail(rc, error);
    waiting = static_cast<long>(count.integer(0));
    refused = static_cast<long>(count.integer(1));
    return true;
}

// The server holds the record as started with its serial: so it stands
// here too, marked sent, and the serial counts as joined when every one
// before it was.
bool SqliteBackend::took_serial(const SerialRequest& request, const Record& record,
                                std::string& error) {
    if (!record.serial) return true;
    if (!begin_write(error)) return false;
    Statement take(db_, "UPDATE records SET serial = ?, sent = ? WHERE id = ? AND result = ?");
    take.bind(record.serial).bind(utc_now()).bind(record.id).bind(record.result);
    if (const int rc = take.step(); rc != SQLITE_DONE) return abort(rc, error);
    long long joined = 0;
    if (!read_joined(joined, error) ||
        !enter_serial(request, *record.serial, "ON CONFLICT DO NOTHING", error))
        return roll_back(error);
    const long long row = sqlite3_changes(db_) == 1 ? sqlite3_last_insert_rowid(db_) : 0;
    if (row == joined + 1 && !write_joined(row, error)) return roll_back(error);
    return commit(error);
}

}  // namespace rec

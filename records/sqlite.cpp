// The SQLite backend, on SQLite's own C API.
#include "sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "schema.h"
#include "origin.h"

namespace rec {

namespace {

constexpr char SQLITE_MAGIC[16] = "SQLite format 3";  // with its NUL: the file's first 16 bytes

// One prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& bind(const std::string& text) {
        sqlite3_bind_text(stmt_, ++next_, text.c_str(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int64_t value) {
        sqlite3_bind_int64(stmt_, ++next_, value);
        return *this;
    }
    Statement& bind(const std::optional<uint32_t>& value) {
        if (value) return bind(static_cast<int64_t>(*value));
        sqlite3_bind_null(stmt_, ++next_);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ == nullptr ? sqlite3_errcode(db_) : sqlite3_step(stmt_); }

    bool null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return p == nullptr
                   ? std::string()
                   : std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int next_ = 0;
};

std::string message_of(sqlite3* db, int code) {
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        return "the records are held by another process for more than " +
               std::to_string(SQLITE_BUSY_MS / 1000) + " s";
    const char* m = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return m != nullptr ? m : sqlite3_errstr(code);
}

bool run(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    error = message != nullptr ? message : message_of(db, rc);
    if (rc == SQLITE_BUSY) error = message_of(db, rc);
    sqlite3_free(message);
    return false;
}

// What is at path, judged without opening it for SQLite and without
// waiting on it: a FIFO opened non-blocking returns at once.
OpenFailure judge_file(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return OpenFailure::missing;
        error = std::strerror(errno);
        return errno == ENXIO ? OpenFailure::refused
                              : OpenFailure::unavailable;  // a FIFO no one writes
    }
    struct stat st {};
    OpenFailure verdict = OpenFailure::none;
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        verdict = OpenFailure::unavailable;
    } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "a folder, not a records file"
                                    : "not a regular file (a device or a FIFO): it is left alone";
        verdict = OpenFailure::refused;
    } else if (st.st_size > 0) {
        char head[sizeof SQLITE_MAGIC] = {};
        const ssize_t n = ::pread(fd, head, sizeof head, 0);
        if (n != static_cast<ssize_t>(sizeof head) ||
            std::memcmp(head, SQLITE_MAGIC, sizeof head) != 0) {
            error = "not an SQLite database: it is left alone";
            verdict = OpenFailure::refused;
        }
    }
    ::close(fd);
    return verdict;
}

constexpr char RECORD_COLUMNS[] = "id, time, station, user_name, model, manufacturer, product, "
                                  "serial, job, result, status, errno_name, details";

// A row of RECORD_COLUMNS.
Record read_record(const Statement& row) {
    Record r;
    r.id = row.text(0);
    r.time = row.text(1);
    r.station = row.text(2);
    r.user = row.text(3);
    r.model = row.text(4);
    r.manufacturer = row.text(5);
    r.product = static_cast<int>(row.integer(6));
    if (!row.null(7)) r.serial = static_cast<uint32_t>(row.integer(7));
    r.job = row.text(8);
    r.result = row.text(9);
    r.status = static_cast<int>(row.integer(10));
    r.errno_name = row.text(11);
    r.details = row.text(12);
    return r;
}

class SqliteBackend : public Journal {
public:
    explicit SqliteBackend(sqlite3* db) : db_(db) {}
    ~SqliteBackend() override { sqlite3_close_v2(db_); }

    bool reserve_serial(const SerialRequest& request, uint32_t& serial,
                        std::string& error) override;
    bool insert(const Record& record, std::string& error) override;
    bool finish(const Record& record, std::string& error) override;
    bool query(const Query& query, std::vector<Record>& records, std::string& error) override;

    bool waiting(int limit, std::vector<Record>& records, std::string& error) override;
    bool mark(const std::vector<Record>& records, const std::vector<SendOutcome>& outcomes,
              int& marked, std::string& error) override;
    bool counts(long& waiting, long& refused, std::string& error) override;
    bool note_serial(const SerialRequest& request, uint32_t serial, std::string& error) override;

    // Brings the schema to this program's version.
    bool migrate(std::string& error);

private:
    bool fail(int code, std::string& error) {
        error = message_of(db_, code);
        return false;
    }
    // Ends a transaction begun by the caller that failed.
    bool roll_back(std::string& error, const std::string& why) {
        run(db_, "ROLLBACK", error);
        error = why;
        return false;
    }
    int version(std::string& error);
    bool write_marks(const std::vector<Record>& records, const std::vector<SendOutcome>& outcomes,
                     int& marked, std::string& error);

    sqlite3* db_;
};

// -1 when there are no tables yet; the version otherwise; -2 on error.
int SqliteBackend::version(std::string& error) {
    Statement exists(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    exists.bind(std::string(VERSION_TABLE));
    int rc = exists.step();
    if (rc != SQLITE_ROW) return fail(rc, error), -2;
    if (exists.integer(0) == 0) return -1;
    Statement v(db_, std::string("SELECT version FROM ") + VERSION_TABLE);
    rc = v.step();
    if (rc != SQLITE_ROW) return fail(rc, error), -2;
    return static_cast<int>(v.integer(0));
}

bool SqliteBackend::migrate(std::string& error) {
    int at = version(error);
    if (at == -2) return false;
    if (at == SCHEMA_VERSION) return true;
    if (at > SCHEMA_VERSION) {
        error = "the records file is of a newer iicadjust (schema version " + std::to_string(at) +
                ", this one knows " + std::to_string(SCHEMA_VERSION) + ")";
        return false;
    }
    // Another process may be migrating the same file: the version is read
    // again under the write lock.
    if (!run(db_, "BEGIN IMMEDIATE", error)) return false;
    at = version(error);
    if (at == -2) return roll_back(error, error);
    for (int i = 0; i < MIGRATION_COUNT; ++i) {
        const Migration& m = MIGRATIONS[i];
        if (m.version <= at) continue;
        for (const char* const* sql = m.statements; *sql != nullptr; ++sql)
            if (!run(db_, *sql, error)) return roll_back(error, error);
        const std::string set =
            std::string("UPDATE ") + VERSION_TABLE + " SET version = " + std::to_string(m.version);
        if (!run(db_, set.c_str(), error)) return roll_back(error, error);
    }
    return run(db_, "COMMIT", error) || roll_back(error, error);
}

bool SqliteBackend::reserve_serial(const SerialRequest& request, uint32_t& serial,
                                   std::string& error) {
    if (!run(db_, "BEGIN IMMEDIATE", error)) return false;
    const int64_t product = request.product;
    if (request.wanted) {
        Statement taken(db_, "SELECT reserved, station FROM serials WHERE manufacturer = ? AND "
                             "product = ? AND serial = ?");
        taken.bind(request.manufacturer).bind(product).bind(static_cast<int64_t>(*request.wanted));
        const int rc = taken.step();
        if (rc == SQLITE_ROW)
            return roll_back(error, "serial " + std::to_string(*request.wanted) +
                                        " was handed out already, on " + taken.text(0) + " at " +
                                        taken.text(1));
        if (rc != SQLITE_DONE) return roll_back(error, message_of(db_, rc));
        serial = *request.wanted;
    } else {
        Statement highest(db_, "SELECT max(serial) FROM serials WHERE manufacturer = ? AND product "
                               "= ? AND serial BETWEEN ? "
                               "AND ?");
        highest.bind(request.manufacturer).bind(product).bind(static_cast<int64_t>(request.first));
        highest.bind(static_cast<int64_t>(request.last));
        const int rc = highest.step();
        if (rc != SQLITE_ROW) return roll_back(error, message_of(db_, rc));
        if (highest.null(0)) {
            serial = request.first;
        } else if (highest.integer(0) >= static_cast<int64_t>(request.last)) {
            return roll_back(error, "every serial of the range " + std::to_string(request.first) +
                                        "-" + std::to_string(request.last) +
                                        " has been handed out");
        } else {
            serial = static_cast<uint32_t>(highest.integer(0) + 1);
        }
    }
    Statement add(db_, "INSERT INTO serials (manufacturer, product, serial, reserved, station, "
                       "record_id) VALUES (?, ?, ?, ?, "
                       "?, ?)");
    add.bind(request.manufacturer).bind(product).bind(static_cast<int64_t>(serial));
    add.bind(utc_now()).bind(request.station).bind(request.record_id);
    if (const int rc = add.step(); rc != SQLITE_DONE) return roll_back(error, message_of(db_, rc));
    return run(db_, "COMMIT", error) || roll_back(error, error);
}

bool SqliteBackend::insert(const Record& r, std::string& error) {
    Statement add(
        db_, std::string("INSERT INTO records (") + RECORD_COLUMNS +
                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING");
    add.bind(r.id).bind(r.time).bind(r.station).bind(r.user).bind(r.model).bind(r.manufacturer);
    add.bind(int64_t{r.product}).bind(r.serial).bind(r.job).bind(r.result).bind(int64_t{r.status});
    add.bind(r.errno_name).bind(r.details);
    const int rc = add.step();
    return rc == SQLITE_DONE || fail(rc, error);
}

// A record finished after it was sent waits to be sent again, with its end.
bool SqliteBackend::finish(const Record& r, std::string& error) {
    Statement end(
        db_, "UPDATE records SET result = ?, status = ?, errno_name = ?, details = ?, serial = ?, "
             "manufacturer = ?, product = ?, sent = NULL WHERE id = ?");
    end.bind(r.result).bind(int64_t{r.status}).bind(r.errno_name).bind(r.details).bind(r.serial);
    end.bind(r.manufacturer).bind(int64_t{r.product}).bind(r.id);
    const int rc = end.step();
    if (rc != SQLITE_DONE) return fail(rc, error);
    // A record whose start never reached the file is written whole.
    return sqlite3_changes(db_) == 1 || insert(r, error);
}

bool SqliteBackend::query(const Query& q, std::vector<Record>& records, std::string& error) {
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
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) records.push_back(read_record(list));
    return rc == SQLITE_DONE || fail(rc, error);
}

bool SqliteBackend::waiting(int limit, std::vector<Record>& records, std::string& error) {
    Statement list(
        db_, std::string("SELECT ") + RECORD_COLUMNS +
                 " FROM records WHERE sent IS NULL AND refused IS NULL ORDER BY rowid LIMIT ?");
    list.bind(int64_t{limit});
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) records.push_back(read_record(list));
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
    if (!run(db_, "PRAGMA synchronous = NORMAL", error)) return false;
    const bool done = write_marks(records, outcomes, marked, error);
    std::string why;
    if (!run(db_, "PRAGMA synchronous = FULL", why) && done) {
        error = why;
        return false;
    }
    return done;
}

bool SqliteBackend::write_marks(const std::vector<Record>& records,
                                const std::vector<SendOutcome>& outcomes, int& marked,
                                std::string& error) {
    marked = 0;
    if (!run(db_, "BEGIN IMMEDIATE", error)) return false;
    const std::string now = utc_now();
    for (size_t i = 0; i < records.size() && i < outcomes.size(); ++i) {
        const bool refused = outcomes[i].failure == Failure::refused;
        if (!refused && outcomes[i].failure != Failure::none) continue;
        Statement set(
            db_, refused
                     ? "UPDATE records SET refused = ? WHERE id = ? AND result = ? AND sent IS NULL"
                     : "UPDATE records SET sent = ? WHERE id = ? AND result = ? AND sent IS NULL");
        set.bind(refused ? outcomes[i].why : now).bind(records[i].id).bind(records[i].result);
        if (const int rc = set.step(); rc != SQLITE_DONE)
            return roll_back(error, message_of(db_, rc));
        marked += sqlite3_changes(db_);
    }
    return run(db_, "COMMIT", error) || roll_back(error, error);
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

bool SqliteBackend::note_serial(const SerialRequest& request, uint32_t serial, std::string& error) {
    Statement add(db_, "INSERT INTO serials (manufacturer, product, serial, reserved, station, "
                       "record_id) VALUES (?, ?, ?, ?, "
                       "?, ?) ON CONFLICT DO NOTHING");
    add.bind(request.manufacturer)
        .bind(int64_t{request.product})
        .bind(static_cast<int64_t>(serial));
    add.bind(utc_now()).bind(request.station).bind(request.record_id);
    const int rc = add.step();
    return rc == SQLITE_DONE || fail(rc, error);
}

// Write-ahead logging, so that readers never wait on a writer; the change
// needs a moment when no other process has the file, so a busy file is
// tried again for a while.
bool use_wal(sqlite3* db, std::string& error) {
    for (int tries = 0;; ++tries) {
        Statement mode(db, "PRAGMA journal_mode = WAL");
        const int rc = mode.step();
        if (rc == SQLITE_ROW && mode.text(0) == "wal") return true;
        if (rc == SQLITE_ROW) {
            error = "the records file cannot keep a write-ahead log (journal mode " + mode.text(0) +
                    ")";
            return false;
        }
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || tries * 10 >= SQLITE_BUSY_MS) {
            error = message_of(db, rc);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

OpenFailure failure_of(int code) {
    switch (code & 0xFF) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return OpenFailure::refused;
    default: return OpenFailure::unavailable;
    }
}

}  // namespace

std::unique_ptr<Journal> open_sqlite(const std::string& path, bool create, OpenFailure& failure,
                                     std::string& error) {
    failure = judge_file(path, error);
    if (failure == OpenFailure::missing && create) failure = OpenFailure::none;
    if (failure != OpenFailure::none) {
        if (failure == OpenFailure::missing) error = "no records file there";
        return nullptr;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
    if (rc != SQLITE_OK) {
        error = message_of(db, rc);
        failure = failure_of(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    auto backend = std::make_unique<SqliteBackend>(db);
    sqlite3_busy_timeout(db, SQLITE_BUSY_MS);
    // A station runs a process a job: the log is folded into the database
    // as it fills (every 1000 pages), not by every process on its way out,
    // which would sync the whole file once more per job.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (sqlite3_db_readonly(db, "main") == 1) {
        failure = OpenFailure::unavailable;
        error = "the records file cannot be written";
        return nullptr;
    }
    if (!use_wal(db, error) || !run(db, "PRAGMA synchronous = FULL", error) ||
        !backend->migrate(error)) {
        const int code = sqlite3_extended_errcode(db);
        failure = failure_of(code);
        if ((code & 0xFF) == SQLITE_NOTADB) error = "not an SQLite database: it is left alone";
        return nullptr;
    }
    return backend;
}

}  // namespace rec

// The station's SQLite file as the page reads it: opened for each request
// by the listing's own rules (read-only; as it lies where SQLite's -wal and
// -shm cannot be made), one read transaction, closed at once.  A page that
// holds no connection between requests keeps no snapshot alive, so the
// stations' log is checkpointed as if it were not there, and the last
// station to close the file still folds the log back.
#include <sqlite3.h>

#include <semaphore>

#include "database.h"
#include "read_only.h"

namespace serve {

namespace {

// Reads of the file at once.  A reader takes one of the log's few read
// marks for its snapshot; more readers than marks, while stations commit
// between them, would each wait in the lock's busy loop.  Requests beyond
// these wait their turn instead.
constexpr int READS_AT_ONCE = 3;

// The words of the shared form in SQLite's: rows in the order they were
// written, times as the records hold them, and the page's covering
// indexes named (the planner would pick the narrower time index and read
// every record's details instead).
const std::vector<std::pair<std::string, std::string>> SQLITE_WORDS = {
    {"{seq}", "rowid"},
    {"{time_text}", "time"},
    {"{jobs_index}", "INDEXED BY records_jobs"},
    {"{whites_index}", "INDEXED BY records_whites"},
    {"{bytes}", ""},
};

class SqliteRow final : public Row {
public:
    explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
    bool null(int c) const override { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
    int64_t integer(int c) const override { return sqlite3_column_int64(stmt_, c); }
    double real(int c) const override { return sqlite3_column_double(stmt_, c); }
    std::string text(int c) const override {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
        return p == nullptr ? std::string()
                            : std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
    }

private:
    sqlite3_stmt* stmt_;
};

// Binds each value whose name the statement has.
void bind(sqlite3_stmt* stmt, const Bindings& values) {
    for (const auto& [name, value] : values) {
        const int at = sqlite3_bind_parameter_index(stmt, name.c_str());
        if (at == 0) continue;
        if (const auto* text = std::get_if<std::string>(&value))
            sqlite3_bind_text(stmt, at, text->c_str(), static_cast<int>(text->size()),
                              SQLITE_TRANSIENT);
        else sqlite3_bind_int64(stmt, at, std::get<int64_t>(value));
    }
}

using Turns = std::counting_semaphore<READS_AT_ONCE>;

class SqliteRead final : public Read {
public:
    SqliteRead(std::unique_ptr<rec::ReadOnlyFile> file, std::string label, Turns& turns)
        : file_(std::move(file)), label_(std::move(label)), turns_(turns) {}
    ~SqliteRead() override {
        if (begun_) sqlite3_exec(file_->db(), "COMMIT", nullptr, nullptr, nullptr);
        file_.reset();
        turns_.release();
    }
    SqliteRead(const SqliteRead&) = delete;
    SqliteRead& operator=(const SqliteRead&) = delete;

    // The transaction begun: every statement of the request reads one
    // snapshot of the file.
    bool begin(std::string& error) {
        begun_ = sqlite3_exec(file_->db(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!begun_) error = label_ + ": " + sqlite3_errmsg(file_->db());
        return begun_;
    }
    bool rows(const Statement& statement, const Bindings& values,
              const std::function<void(const Row&)>& each, std::string& error) override;

private:
    std::unique_ptr<rec::ReadOnlyFile> file_;
    std::string label_;
    Turns& turns_;  // released once the file is closed
    bool begun_ = false;
};

bool SqliteRead::rows(const Statement& statement, const Bindings& values,
                      const std::function<void(const Row&)>& each, std::string& error) {
    sqlite3* db = file_->db();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, statement.sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        bind(stmt, values);
        const SqliteRow row(stmt);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) each(row);
    }
    const bool done = rc == SQLITE_DONE;
    if (!done) error = label_ + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return done;
}

class StationFile final : public Database {
public:
    explicit StationFile(std::string path) : path_(std::move(path)) {}
    Statement words(const std::string& shared) const override {
        return {with_words(shared, SQLITE_WORDS), {}};
    }
    std::unique_ptr<Read> read(bool& none_yet, std::string& error) override {
        turns_.acquire();
        rec::ReadFailure failure = rec::ReadFailure::none;
        auto file = rec::open_read_only(path_, failure, error);
        none_yet = failure == rec::ReadFailure::missing;
        if (file == nullptr) {
            turns_.release();
            if (none_yet) error.clear();
            return nullptr;
        }
        auto read =
            std::make_unique<SqliteRead>(std::move(file), "the records file " + path_, turns_);
        if (!read->begin(error)) return nullptr;
        return read;
    }

private:
    std::string path_;
    Turns turns_{READS_AT_ONCE};
};

}  // namespace

std::unique_ptr<Database> open_station_file(const std::string& path, std::string& error) {
    auto file = std::make_unique<StationFile>(path);
    bool none_yet = false;
    // Read once now, so that a file that cannot be read is said at start;
    // one not made yet is read once a station makes it.
    if (file->read(none_yet, error) == nullptr && !none_yet) return nullptr;
    return file;
}

}  // namespace serve

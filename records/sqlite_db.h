// The SQLite backend's own pieces, shared by its files and seen by nothing
// else: a prepared statement, the messages of SQLite's codes, and the
// backend itself (its records, its serials, its journal marks).
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sqlite.h"

namespace rec {

// One prepared statement, finalized when it goes.  Values are bound in
// the order of their placeholders; what a record does not know (""; -1)
// is bound as NULL by the *_or_null forms.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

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
        return bind_null();
    }
    Statement& bind_or_null(const std::string& text) {
        return text.empty() ? bind_null() : bind(text);
    }
    Statement& bind_or_null(int value) { return value < 0 ? bind_null() : bind(int64_t{value}); }
    Statement& bind_null() {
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
    // Into `into`, reusing its room (a listing reads a million rows).
    void text(int column, std::string& into) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        into.assign(p == nullptr ? "" : p,
                    p == nullptr ? 0 : static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int next_ = 0;
};

// The path as SQLite's URI of exactly that file, every byte but the
// unreserved ones percent-encoded: a path is a file name, never a URI of
// its own, whatever it holds ("file:x?mode=memory").  `parameters`
// ("mode=ro") are the program's own, or nullptr.
std::string file_uri(const std::string& path, const char* parameters);
// SQLite's words for a code; a lock held too long in the operator's.
std::string sqlite_message(sqlite3* db, int code);
// Runs statements without results; false with why in error.
bool run_sql(sqlite3* db, const char* sql, std::string& error);

// A lock another process holds: waited for up to SQLITE_BUSY_MS, and said
// once a wait has lasted a while.
struct LockWait {
    std::string label;                             // "the records file PATH"
    std::function<void(const std::string&)> tell;  // nullptr: nothing said
    int64_t since_ms = 0;
    bool told = false;
};

class SqliteBackend final : public Journal {
public:
    // The wait's label names the file in every message.
    SqliteBackend(sqlite3* db, std::unique_ptr<LockWait> wait) : db_(db), wait_(std::move(wait)) {}
    ~SqliteBackend() override { sqlite3_close_v2(db_); }

    bool reserve_serial(const SerialRequest& request, Record& record, std::string& error) override;
    bool insert(const Record& record, std::string& error) override;
    bool finish(const Record& record, std::string& error) override;
    bool query(const Query& query, const RecordSink& each, std::string& error) override;

    bool waiting(int limit, std::vector<Record>& records, std::string& error) override;
    bool mark(const std::vector<Record>& records, const std::vector<SendOutcome>& outcomes,
              int& marked, std::string& error) override;
    bool counts(long& waiting, long& refused, std::string& error) override;
    bool took_serial(const SerialRequest& request, const Record& record,
                     std::string& error) override;
    bool backup(const std::string& to, std::string& error) override;
    bool joined_through(long long& row, std::optional<HeldSerial>& last,
                        std::string& error) override;
    bool held_after(long long after, int limit, std::vector<HeldSerial>& held,
                    std::string& error) override;
    bool set_joined(long long row, std::string& error) override;
    bool counters(std::vector<RangeCounter>& counters, std::string& error) override;
    bool waiting_since(const std::string& before, const std::string& except, long& count,
                       std::string& oldest, std::string& error) override;

    // The schema's version: -1 with no tables yet, -2 (why in error) when
    // it cannot be read.
    int version(std::string& error);
    // Brings the schema to this program's version.
    bool migrate(std::string& error);
    sqlite3* db() { return db_; }

private:
    // Why a statement failed, naming the file.
    bool fail(int code, std::string& error) {
        error = wait_->label + ": " + sqlite_message(db_, code);
        return false;
    }
    // Ends a transaction that failed; why stays in error.  False.
    bool roll_back(std::string& error);
    // The same for a statement that failed with `code`.
    bool abort(int code, std::string& error) {
        fail(code, error);
        return roll_back(error);
    }
    bool begin_write(std::string& error);
    bool commit(std::string& error);
    // Inserts a whole record; `on_conflict` is what one with its id does.
    bool upsert(const Record& record, const char* on_conflict, std::string& error);
    bool write_started(const Record& record, std::string& error);
    bool write_marks(const std::vector<Record>& records, const std::vector<SendOutcome>& outcomes,
                     int& marked, std::string& error);
    // The serial a request gets, its serials row and counter written; false
    // with why (no transaction ended).
    bool take_serial(const SerialRequest& request, uint32_t& serial, std::string& error);
    bool wanted_is_free(const SerialRequest& request, std::string& error);
    bool next_free(const SerialRequest& request, uint32_t& serial, std::string& error);
    // The lowest serial from..to that is not out; none when all are.
    bool lowest_free(const SerialRequest& request, int64_t from, int64_t to,
                     std::optional<uint32_t>& free, std::string& error);
    bool enter_serial(const SerialRequest& request, uint32_t serial, const char* conflict,
                      std::string& error);
    bool advance_counter(const SerialRequest& request, uint32_t serial, std::string& error);
    // The joined mark, in the file's header; inside a write transaction to set.
    bool read_joined(long long& row, std::string& error);
    bool write_joined(long long row, std::string& error);

    sqlite3* db_;
    std::unique_ptr<LockWait> wait_;
};

}  // namespace rec

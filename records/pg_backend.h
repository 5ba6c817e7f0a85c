// The line's server as the module's files share it: the backend itself on
// its one connection, its schema's steps, and the words of its errors.
// Seen by nothing outside the module.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pg_connection.h"
#include "postgresql.h"

namespace rec {

// A refusal by the records' own rules, as opposed to a failure of the
// server: never tried again.
struct Refused {
    std::string why;
};

// The record's own fault (data the server cannot store, a constraint, a
// value past a limit): sending it again would be refused again.
bool refuses_for_good(const std::string& sqlstate);

// One step of the server's schema: the statements that bring it from
// version - 1 to version.
struct ServerMigration {
    int version;
    std::vector<const char*> statements;
};
// The steps, oldest first.
const std::vector<ServerMigration>& server_migrations();
int server_schema_latest();

// The columns a record is read by, its time in the records' own text.
extern const char* const SERVER_RECORD_COLUMNS;

class PostgresqlBackend final : public Server {
public:
    explicit PostgresqlBackend(const ServerLink& link) : conn_(link) {}

    // Connects, reads the schema's version, and makes the schema when there
    // is none; false with why when it is newer than this program's.
    bool prepare_schema(std::string& error);

    bool reserve_serial(const SerialRequest& request, Record& record, std::string& error) override {
        return attempt("to hand out a serial", error,
                       [&](Step& s) { reserve(s, request, record); });
    }
    bool insert(const Record& record, std::string& error) override {
        return attempt("to take a record", error, [&](Step& s) { write_record(s, record); });
    }
    bool finish(const Record& record, std::string& error) override {
        return attempt("to take a record's end", error, [&](Step& s) { finish_record(s, record); });
    }
    bool query(const Query& query, const RecordSink& each, std::string& error) override;
    Failure send(const std::vector<Record>& records, std::vector<SendOutcome>& outcomes,
                 std::string& error) override {
        return attempt("to take " + std::to_string(records.size()) + " records", error,
                       [&](Step& s) { outcomes = keep(s, records); })
                   ? Failure::none
                   : Failure::away;
    }
    bool join(const std::vector<HeldSerial>& serials, const std::vector<RangeCounter>& counters,
              std::vector<SerialConflict>& conflicts, std::string& error) override {
        return attempt("to take this station's serials", error,
                       [&](Step& s) { conflicts = enter_held(s, serials, counters); });
    }
    bool holds(const HeldSerial& serial, bool& held, std::string& error) override {
        return attempt("to look for this station's serials", error,
                       [&](Step& s) { held = holds_serial(s, serial); });
    }
    int schema_version() const override { return version_; }
    bool usable(std::string& why) const override;
    bool migrate(std::string& error) override;

private:
    // Runs one operation within one wait; a connection the server dropped
    // is made again once and the operation tried again (each is safe to
    // repeat: a record is kept once, and a reservation finds the serial its
    // record took in a commit whose answer was lost).
    template <class Fn> bool attempt(const std::string& doing, std::string& error, Fn fn) {
        Step s = conn_.step(doing);
        for (int round = 0;; ++round) {
            const bool was_open = conn_.is_open();
            try {
                conn_.ensure(s);
                fn(s);
                return true;
            } catch (const Refused& r) {
                conn_.settle(s, PgError::Kind::server);
                error = r.why;
                return false;
            } catch (const PgError& e) {
                conn_.settle(s, e.kind);
                if (e.kind == PgError::Kind::lost && was_open && round == 0) continue;
                error = describe(e);
                return false;
            }
        }
    }
    // What a failure means for the operator: the grant a role lacks, the
    // server's own bounds, a standby where a primary was wanted.
    std::string describe(const PgError& e) const;
    // Runs one statement.
    Rows run(Step& s, const std::string& sql, const std::vector<Value>& values = {}) {
        return conn_.run(s, sql, values);
    }
    // COMMIT, refused when the server could not say it is durable as
    // configured (a synchronous standby's wait cut short).
    void commit(Step& s, const std::string& what);

    int read_version(Step& s);
    std::string newer_schema() const;
    void run_steps(Step& s, int after);
    void make_schema(Step& s);
    void reserve(Step& s, const SerialRequest& request, Record& record);
    std::optional<uint32_t> serial_taken_by(Step& s, const Record& record);
    uint32_t reserve_next(Step& s, const SerialRequest& request);
    void reserve_wanted(Step& s, const SerialRequest& request, uint32_t wanted);
    std::optional<long long> lowest_free(Step& s, const SerialRequest& request, long long from,
                                         long long to);
    bool hand_out(Step& s, const SerialRequest& request, long long serial);
    // Inserts a whole record; `on_conflict` is what a record the server
    // holds with its id does.
    void upsert(Step& s, const Record& record, const char* on_conflict);
    void write_record(Step& s, const Record& record);
    void write_started(Step& s, const Record& record);
    void finish_record(Step& s, const Record& record);
    std::vector<SendOutcome> keep(Step& s, const std::vector<Record>& records);
    std::vector<SerialConflict> enter_held(Step& s, const std::vector<HeldSerial>& serials,
                                           const std::vector<RangeCounter>& counters);
    void raise_counters(Step& s, const std::vector<RangeCounter>& counters);
    bool holds_serial(Step& s, const HeldSerial& serial);
    void stream(Step& s, const Query& query, const RecordSink& each, bool& listed);

    PgConnection conn_;
    int version_ = 0;
};

}  // namespace rec

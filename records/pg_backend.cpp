// The line's server in the module: the entry the program calls, the words
// of the server's errors (the grant a station's role lacks named), and
// records written and sent in batches, each kept once.
#include <cstring>

#include "pg_backend.h"
#include "pg_module.h"

namespace rec {

// SQLSTATE classes 22, 23 and 54.  Every other error is the server's or
// the connection's, and the record waits.
bool refuses_for_good(const std::string& state) {
    return state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0 || state.rfind("54", 0) == 0;
}

const char* const SERVER_RECORD_COLUMNS =
    "id, to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), station, user_name, "
    "model, manufacturer, product, serial, job, result, status, errno_name, details::text";

namespace {

// What a station's role needs on each object of the schema, as the guide
// grants it: the statement for a permission the server denied.
struct Grant {
    const char* object;  // as the server's message names it
    const char* grant;
};
constexpr Grant STATION_GRANTS[] = {
    {"table records", "SELECT, INSERT, UPDATE ON records"},
    {"sequence records_seq_seq", "USAGE ON SEQUENCE records_seq_seq"},
    {"table serials", "SELECT, INSERT ON serials"},
    {"table serial_counters", "SELECT, INSERT, UPDATE ON serial_counters"},
    {"table schema_version", "SELECT ON schema_version"},
    {"schema public", "USAGE ON SCHEMA public"},
};

std::string grant_for(const std::string& message, const std::string& role) {
    for (const Grant& g : STATION_GRANTS)
        if (message.find(std::string("for ") + g.object) != std::string::npos)
            return "this station's role " + role + " lacks a grant, which the database's owner " +
                   "gives with: GRANT " + g.grant + " TO " + role;
    return "this station's role " + role + " lacks a grant (the guide's line chapter lists them)";
}

// A record's values in the order of insert_record's parameters: what the
// record does not know as NULL.
std::vector<Value> record_values(const Record& r) {
    return {text_of(r.id),
            text_of(r.time),
            text_of(r.station),
            text_of(r.user),
            r.model.empty() ? null_value() : text_of(r.model),
            r.manufacturer.empty() ? null_value() : text_of(r.manufacturer),
            r.product < 0 ? null_value() : number_of(r.product),
            r.serial ? number_of(*r.serial) : null_value(),
            text_of(r.job),
            text_of(r.result),
            r.status < 0 ? null_value() : number_of(r.status),
            r.errno_name.empty() ? null_value() : text_of(r.errno_name),
            text_of(r.details)};
}

// The insert of a whole record, and what it does when the server holds
// one with its id.
std::string insert_record(const char* on_conflict) {
    return "INSERT INTO records (id, time, station, user_name, model, manufacturer, product, "
           "serial, job, result, status, errno_name, details) VALUES ($1, CAST($2 AS "
           "timestamptz), $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, CAST($13 AS jsonb)) ON "
           "CONFLICT (id) " +
           std::string(on_conflict);
}

// A started record the server holds takes its end; a finished one is never
// changed, and a serial it holds is kept.
constexpr char TAKE_END[] =
    "DO UPDATE SET result = EXCLUDED.result, status = EXCLUDED.status, errno_name = "
    "EXCLUDED.errno_name, details = EXCLUDED.details, serial = COALESCE(EXCLUDED.serial, "
    "records.serial), manufacturer = EXCLUDED.manufacturer, product = EXCLUDED.product WHERE "
    "records.result = 'started' AND EXCLUDED.result <> 'started'";

}  // namespace

std::string PostgresqlBackend::describe(const PgError& e) const {
    if (e.kind != PgError::Kind::server) return e.message;
    const std::string head = "the records server " + conn_.name() + ": ";
    const std::string bound = std::to_string(conn_.wait_s()) + " s";
    if (e.sqlstate == "42501") return head + e.message + "; " + grant_for(e.message, conn_.role());
    if (e.sqlstate == "55P03")
        return head + "a lock there was held past " + bound + " (lock_timeout): " + e.message;
    if (e.sqlstate == "57014")
        return head + "a statement ran past " + bound + " (statement_timeout): " + e.message;
    if (e.sqlstate == "25006")
        return head +
               "it is a standby, which takes no writes (give the URI every host of the line "
               "and target_session_attrs=read-write): " +
               e.message;
    return head + e.message;
}

void PostgresqlBackend::commit(Step& s, const std::string& what) {
    run(s, "COMMIT");
    if (conn_.warnings().empty()) return;
    throw Refused{"the records server " + conn_.name() + " could not say that " + what +
                  " is kept as it is configured (" + conn_.warnings().front() + ")"};
}

void PostgresqlBackend::upsert(Step& s, const Record& r, const char* on_conflict) {
    run(s, insert_record(on_conflict), record_values(r));
}

void PostgresqlBackend::write_record(Step& s, const Record& r) { upsert(s, r, "DO NOTHING"); }

// The started record of a serial's reservation: one sent before (without
// its serial, from the journal) takes the serial.
void PostgresqlBackend::write_started(Step& s, const Record& r) {
    upsert(s, r, "DO UPDATE SET serial = EXCLUDED.serial WHERE records.result = 'started'");
}

void PostgresqlBackend::finish_record(Step& s, const Record& r) {
    const Rows done =
        run(s,
            "UPDATE records SET result = $1, status = $2, errno_name = $3, details = CAST($4 AS "
            "jsonb), serial = COALESCE($5, serial) WHERE id = $6",
            {text_of(r.result), r.status < 0 ? null_value() : number_of(r.status),
             r.errno_name.empty() ? null_value() : text_of(r.errno_name), text_of(r.details),
             r.serial ? number_of(*r.serial) : null_value(), text_of(r.id)});
    if (done.affected() == 0)
        throw Refused{"records server " + conn_.name() + " has no record " + r.id + " to finish"};
}

// Each record under a savepoint of its own, so that one the server refuses
// leaves the others in the commit.
std::vector<SendOutcome> PostgresqlBackend::keep(Step& s, const std::vector<Record>& records) {
    std::vector<SendOutcome> outcomes(records.size());
    run(s, "BEGIN");
    for (size_t i = 0; i < records.size(); ++i) {
        run(s, "SAVEPOINT one_record");
        try {
            upsert(s, records[i], TAKE_END);
        } catch (const PgError& e) {
            if (e.kind != PgError::Kind::server || !refuses_for_good(e.sqlstate)) throw;
            run(s, "ROLLBACK TO SAVEPOINT one_record");
            outcomes[i] = {Failure::refused, e.message};
        }
        run(s, "RELEASE SAVEPOINT one_record");
    }
    commit(s, std::to_string(records.size()) + " records");
    return outcomes;
}

}  // namespace rec

// The module's one entry.
extern "C" __attribute__((visibility("default"))) rec::Server*
iicadjust_postgresql_open(int abi, const rec::ServerLink& link, std::string& error) {
    if (abi != rec::SERVER_MODULE_ABI) {
        error = std::string("the line server's client ") + rec::SERVER_MODULE +
                " is of another iicadjust (interface " + std::to_string(rec::SERVER_MODULE_ABI) +
                ", the program's " + std::to_string(abi) + "): install iicadjust whole";
        return nullptr;
    }
    auto backend = std::make_unique<rec::PostgresqlBackend>(link);
    if (!backend->prepare_schema(error)) return nullptr;
    return backend.release();
}

static_assert(std::is_same_v<decltype(iicadjust_postgresql_open), rec::OpenServer>);

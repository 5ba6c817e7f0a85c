// The line's records listed row by row: libpq's single-row mode on the
// backend's own connection, so that any number of records is read in the
// room of one; each row waited for within the wait, which starts again
// with every row.
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>

#include "pg_backend.h"

namespace rec {

namespace {

// The statement and its values for a query; only what it asks for is in
// the WHERE clause, each value a parameter.
struct Listing {
    std::string sql = std::string("SELECT ") + SERVER_RECORD_COLUMNS + " FROM records WHERE true";
    std::vector<std::string> values;
    void where(const char* column_is, const char* type, std::string value) {
        values.push_back(std::move(value));
        sql +=
            std::string(" AND ") + column_is + " $" + std::to_string(values.size()) + "::" + type;
    }
};

Listing listing_of(const Query& q) {
    Listing l;
    if (q.serial) l.where("serial =", "bigint", std::to_string(*q.serial));
    if (!q.manufacturer.empty()) l.where("manufacturer =", "text", q.manufacturer);
    if (q.product >= 0) l.where("product =", "integer", std::to_string(q.product));
    if (!q.since.empty()) l.where("time >=", "timestamptz", q.since);
    l.sql += " ORDER BY time, seq";
    return l;
}

std::string field(const PGresult* row, int column) {
    return PQgetisnull(row, 0, column) ? "" : PQgetvalue(row, 0, column);
}
int number(const PGresult* row, int column) {
    return PQgetisnull(row, 0, column) ? -1 : std::atoi(PQgetvalue(row, 0, column));
}

// The details as the station's file holds them (compact, keys in order),
// not as jsonb prints them, so that a record reads the same from either.
std::string details_text(const std::string& jsonb) {
    const nlohmann::json details = nlohmann::json::parse(jsonb, nullptr, false);
    if (details.is_discarded()) return jsonb;
    return details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One row of SERVER_RECORD_COLUMNS.
void read_row(const PGresult* row, Record& r) {
    r.id = field(row, 0);
    r.time = field(row, 1);
    r.station = field(row, 2);
    r.user = field(row, 3);
    r.model = field(row, 4);
    r.manufacturer = field(row, 5);
    r.product = number(row, 6);
    r.serial.reset();
    if (!PQgetisnull(row, 0, 7))
        r.serial = static_cast<uint32_t>(std::strtoul(PQgetvalue(row, 0, 7), nullptr, 10));
    r.job = field(row, 8);
    r.result = field(row, 9);
    r.status = number(row, 10);
    r.errno_name = field(row, 11);
    r.details = details_text(field(row, 12));
}

}  // namespace

bool PostgresqlBackend::query(const Query& q, const RecordSink& each, std::string& error) {
    bool listed = false;
    return attempt("to list the records", error, [&](Step& s) { stream(s, q, each, listed); });
}

// Every result is read to the end, so that the connection is ready for
// the next statement; a reader that stops has the server asked to stop
// sending.  A failure before the first row may be tried again on a new
// connection; after it, never (the reader has those rows).
void PostgresqlBackend::stream(Step& s, const Query& q, const RecordSink& each, bool& listed) {
    const Listing l = listing_of(q);
    std::vector<Value> values;
    for (const std::string& v : l.values) values.push_back(text_of(v));
    conn_.send_rows(s, l.sql, values);
    std::string failure, state;
    bool stopped = false;
    Record r;
    for (Rows row(conn_.next_result(s)); row.get() != nullptr; row = Rows(conn_.next_result(s))) {
        const ExecStatusType status = PQresultStatus(row.get());
        if (status == PGRES_SINGLE_TUPLE && !stopped) {
            conn_.renew(s);
            read_row(row.get(), r);
            listed = true;
            if (!each(r)) {
                stopped = true;
                conn_.abandon();
                return;
            }
        } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && failure.empty()) {
            failure = PQresultErrorMessage(row.get());
            if (const char* code = PQresultErrorField(row.get(), PG_DIAG_SQLSTATE)) state = code;
        }
    }
    if (failure.empty()) return;
    const std::string why = clean_reason(failure, conn_.uri());
    if (listed) throw Refused{"records server " + conn_.name() + ": " + why};
    throw PgError{PgError::Kind::server, why, state};
}

}  // namespace rec

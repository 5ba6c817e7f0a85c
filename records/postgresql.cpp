// The line's server through SOCI: its connection and the names it goes by,
// the words of its errors, and records written and sent in batches, each
// kept once.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "pg_backend.h"

namespace rec {

namespace {

// Tests for the two URI schemes libpq accepts. Text that starts otherwise is handled as a
// key=value connection string and is not split into parts.
bool is_uri(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// The parts of a URI that matter here: where its user information ends and
// where its parameters begin (npos when it has none).
struct UriParts {
    size_t authority = 0;           // just past "://"
    size_t at = std::string::npos;  // the '@' ending the user information
    size_t query = std::string::npos;
};

UriParts split_uri(const std::string& uri) {
    UriParts p;
    p.authority = uri.find("://") + 3;
    p.query = uri.find('?', p.authority);
    // npos is the largest size_t, so min() picks whichever of '/' and '?' exists, and npos only
    // when neither does.
    const size_t end = std::min(uri.find('/', p.authority), p.query);
    // Searched backwards from the end of the authority, so that an '@' inside a password stays
    // part of it and one in the path or the parameters is not taken.
    const size_t at = uri.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= p.authority) p.at = at;
    return p;
}

// The URI's parameters as "key=value" texts.
std::vector<std::string> uri_parameters(const std::string& uri, const UriParts& p) {
    std::vector<std::string> params;
    if (p.query == std::string::npos) return params;
    // The last parameter ends at the text's size, which puts `from` one past it and ends the loop.
    // Empty pieces, as in "a=1&&b=2", are skipped.
    for (size_t from = p.query + 1; from <= uri.size();) {
        size_t amp = uri.find('&', from);
        if (amp == std::string::npos) amp = uri.size();
        if (amp > from) params.push_back(uri.substr(from, amp - from));
        from = amp + 1;
    }
    return params;
}

// The '=' belongs to the comparison, so that a longer key with the same beginning does not match.
bool is_key(const std::string& param, const std::string& key) {
    return param.rfind(key + "=", 0) == 0;
}

// The passwords a connection string carries, as given and percent-decoded.
std::vector<std::string> passwords_in(const std::string& uri) {
    std::vector<std::string> raw;
    if (!is_uri(uri)) return raw;
    const UriParts p = split_uri(uri);
    if (p.at != std::string::npos) {
        // The first colon counts only before the '@'; a later one introduces the port, and npos is
        // never below p.at.
        const size_t colon = uri.find(':', p.authority);
        if (colon < p.at) raw.push_back(uri.substr(colon + 1, p.at - colon - 1));
    }
    for (const std::string& param : uri_parameters(uri, p))
        if (is_key(param, "password")) raw.push_back(param.substr(9));
    std::vector<std::string> all;
    for (const std::string& r : raw) {
        // An empty password would be found at every position and keep the masking loop of
        // clean_reason() from ending.
        if (r.empty()) continue;
        // Both spellings are returned because a message may quote either: "p%40ss" gives "p%40ss"
        // and "p@ss".
        all.push_back(r);
        std::string decoded;
        for (size_t i = 0; i < r.size(); ++i) {
            unsigned byte = 0;
            // Both digits after the '%' must lie inside the text; a '%' too near the end is kept
            // as it is.
            if (r[i] == '%' && i + 2 < r.size() &&
                std::sscanf(r.c_str() + i + 1, "%2x", &byte) == 1) {
                decoded += static_cast<char>(byte);
                i += 2;
            } else {
                decoded += r[i];
            }
        }
        if (decoded != r) all.push_back(decoded);
    }
    return all;
}

}  // namespace

// libpq quotes the parts of a URI it cannot parse: its passwords are
// masked too.
std::string clean_reason(const std::string& text, const std::string& uri) {
    // Line breaks become "; " and runs of blanks one space. The space is held back until a visible
    // character follows, so none is left at the end: "a\n\n  b\n" becomes "a; b;" and then,
    // without its last semicolon, "a; b".
    std::string line;
    bool space = false;
    for (const char c : text) {
        if (c == '\n' && !line.empty() && line.back() != ';') {
            line += ";";
            space = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space = !line.empty();
        } else {
            if (space) line += ' ';
            line += c;
            space = false;
        }
    }
    if (!line.empty() && line.back() == ';') line.pop_back();
    // Drops SOCI's own opening words, which say nothing of the cause. The first has a semicolon
    // because its line break was turned into one above, so this must come after the joining.
    for (const char* soci_words : {"Cannot establish connection to the database.;",
                                   "Cannot execute query.", "Fatal error."}) {
        const std::string prefix = std::string(soci_words) + " ";
        if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
    }
    // The search goes on behind the three asterisks just written; otherwise a password such as "*"
    // would be found in its own mask for ever.
    for (const std::string& password : passwords_in(uri))
        for (size_t at = line.find(password); at != std::string::npos;
             at = line.find(password, at + 3))
            line.replace(at, password.size(), "***");
    return line;
}

std::string unreachable(const std::string& uri, const soci::soci_error& e) {
    return "cannot reach the records server " + postgresql_server_name(uri) + ": " +
           clean_reason(e.get_error_message(), uri);
}

// SQLSTATE classes 22, 23 and 54.  Every other error is the server's or
// the connection's, and the record waits.
bool refuses_for_good(const soci::soci_error& e) {
    // An error that does not come from SOCI's PostgreSQL backend carries no SQLSTATE, so it counts
    // as one that may pass.
    const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e);
    if (pg == nullptr) return false;
    const std::string state = pg->sqlstate();
    return state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0 || state.rfind("54", 0) == 0;
}

// Lists the columns in the order insert_record() names them. The time is put into UTC before it is
// formatted, so the text does not depend on the session's time zone.
const char* const SERVER_RECORD_COLUMNS =
    "id, to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), station, user_name, "
    "model, manufacturer, product, serial, job, result, status, errno_name, details::text";

namespace {

// A record's values as a statement binds them: what the record does not
// know as NULL.
struct Bound {
    // A NULL is told by its indicator alone: a missing serial is bound as 0 with i_null. Negative
    // products and statuses and empty texts stand for unknown. SOCI binds by reference, so the
    // Bound and its Record must outlive the statement's execution.
    explicit Bound(const Record& r)
        : serial(r.serial.value_or(0)), product(r.product), status(r.status),
          has_serial(r.serial ? soci::i_ok : soci::i_null),
          has_product(r.product < 0 ? soci::i_null : soci::i_ok),
          has_status(r.status < 0 ? soci::i_null : soci::i_ok),
          has_model(r.model.empty() ? soci::i_null : soci::i_ok),
          has_manufacturer(r.manufacturer.empty() ? soci::i_null : soci::i_ok),
          has_errno(r.errno_name.empty() ? soci::i_null : soci::i_ok) {}
    long long serial;
    int product, status;
    soci::indicator has_serial, has_product, has_status, has_model, has_manufacturer, has_errno;
};

// The insert of a whole record, and what it does when the server holds
// one with its id.
std::string insert_record(const char* on_conflict) {
    // Values are bound by position, so the order of the soci::use calls in upsert() must follow
    // the order of the placeholders here. `on_conflict` goes into the SQL as it stands and must be
    // a fixed text, not data.
    return "INSERT INTO records (id, time, station, user_name, model, manufacturer, product, "
           "serial, job, result, status, errno_name, details) VALUES (:id, CAST(:time AS "
           "timestamptz), :station, :user, :model, :manufacturer, :product, :serial, :job, "
           ":result, :status, :errno, CAST(:details AS jsonb)) ON CONFLICT (id) " +
           std::string(on_conflict);
}

}  // namespace

// Connects at once, so a server that cannot be reached shows as a soci_error thrown from here.
// uri_ keeps the password, which clean_reason() needs to mask it; name_ is the form for messages.
PostgresqlBackend::PostgresqlBackend(const std::string& uri)
    : uri_(uri), name_(postgresql_server_name(uri)),
      sql_(soci::postgresql, postgresql_connect_string(uri)) {}

void PostgresqlBackend::upsert(const Record& r, const char* on_conflict) {
    Bound b(r);
    run(insert_record(on_conflict), soci::use(r.id), soci::use(r.time), soci::use(r.station),
        soci::use(r.user), soci::use(r.model, b.has_model),
        soci::use(r.manufacturer, b.has_manufacturer), soci::use(b.product, b.has_product),
        soci::use(b.serial, b.has_serial), soci::use(r.job), soci::use(r.result),
        soci::use(b.status, b.has_status), soci::use(r.errno_name, b.has_errno),
        soci::use(r.details));
}

// A record whose id the server already holds is left untouched, and that is no error, so a
// repeated write does no harm.
void PostgresqlBackend::write_record(const Record& r) { upsert(r, "DO NOTHING"); }

// The started record of a serial's reservation: one sent before (without
// its serial, from the journal) takes the serial.
void PostgresqlBackend::write_started(const Record& r) {
    upsert(r, "DO UPDATE SET serial = EXCLUDED.serial WHERE records.result = 'started'");
}

void PostgresqlBackend::finish_record(const Record& r) {
    Bound b(r);
    // Made as a statement object for its count of affected rows: an UPDATE that matches no id is
    // no error in SQL, and only the count of 0 shows that the record is missing.
    soci::statement st =
        statement("UPDATE records SET result = :result, status = :status, errno_name = :errno, "
                  "details = CAST(:details AS jsonb), serial = :serial WHERE id = :id",
                  soci::use(r.result), soci::use(b.status, b.has_status),
                  soci::use(r.errno_name, b.has_errno), soci::use(r.details),
                  soci::use(b.serial, b.has_serial), soci::use(r.id));
    st.execute(true);
    if (st.get_affected_rows() == 0)
        throw Refused{"records server " + name_ + " has no record " + r.id + " to finish"};
}

// Each record under a savepoint of its own, so that one the server refuses
// leaves the others in the commit.  A started record the server holds
// takes its end; a finished one is never changed.
std::vector<SendOutcome> PostgresqlBackend::keep(const std::vector<Record>& records) {
    std::vector<SendOutcome> outcomes(records.size());
    // An exception that leaves this function before the commit rolls the whole batch back.
    soci::transaction tr(sql_);
    for (size_t i = 0; i < records.size(); ++i) {
        run("SAVEPOINT one_record");
        try {
            // The WHERE lets only an end replace a start: a start arriving late, or an end sent
            // twice, matches the id but changes nothing.
            upsert(records[i], "DO UPDATE SET result = EXCLUDED.result, status = EXCLUDED.status, "
                               "errno_name = EXCLUDED.errno_name, details = EXCLUDED.details, "
                               "serial = EXCLUDED.serial, manufacturer = EXCLUDED.manufacturer, "
                               "product = EXCLUDED.product "
                               "WHERE records.result = 'started' AND EXCLUDED.result <> 'started'");
        } catch (const soci::soci_error& e) {
            // Any other error ends the batch, to be sent again as a whole. For a refusal,
            // PostgreSQL takes no further statement in the transaction until it is rolled back to
            // the savepoint. With the second of three records refused, the first and third are
            // still committed.
            if (!refuses_for_good(e)) throw;
            run("ROLLBACK TO SAVEPOINT one_record");
            outcomes[i] = {Failure::refused, clean_reason(e.get_error_message(), uri_)};
        }
        // Reached on both paths, since rolling back to a savepoint leaves it in place.
        run("RELEASE SAVEPOINT one_record");
    }
    tr.commit();
    return outcomes;
}

// Without a connect_timeout libpq may wait indefinitely for a connection, so two seconds are added
// unless the string sets its own.
std::string postgresql_connect_string(const std::string& uri) {
    if (!is_uri(uri)) {
        if (uri.find("connect_timeout=") != std::string::npos) return uri;
        return uri + (uri.empty() ? "" : " ") + "connect_timeout=2";
    }
    const UriParts p = split_uri(uri);
    for (const std::string& param : uri_parameters(uri, p))
        if (is_key(param, "connect_timeout")) return uri;
    const bool none = p.query == std::string::npos;
    const bool open = !none && p.query + 1 < uri.size() && uri.back() != '&';
    return uri + (none ? "?" : open ? "&" : "") + "connect_timeout=2";
}

std::string postgresql_server_name(const std::string& uri) {
    if (!is_uri(uri)) return "(a connection string that is not a postgresql:// URI)";
    const UriParts p = split_uri(uri);
    std::string name = uri.substr(0, p.query);
    if (p.at != std::string::npos) {
        const size_t colon = uri.find(':', p.authority);
        // Erases from the colon up to the '@', which itself stays, so the user's name is still
        // shown.
        if (colon < p.at) name.erase(colon, p.at - colon);
    }
    std::string kept;
    for (const std::string& param : uri_parameters(uri, p))
        if (!is_key(param, "password")) kept += (kept.empty() ? "?" : "&") + param;
    return name + kept;
}

// Connecting and making the schema are caught apart, so that the message tells an unreachable
// server from one that answers but refuses the schema's statements. A null result comes with
// `error` set, and the backend is released on the way out.
std::unique_ptr<Server> open_postgresql(const std::string& uri, std::string& error) {
    std::unique_ptr<PostgresqlBackend> backend;
    try {
        backend = std::make_unique<PostgresqlBackend>(uri);
    } catch (const soci::soci_error& e) {
        error = unreachable(uri, e);
        return nullptr;
    }
    try {
        if (!backend->prepare_schema(error)) return nullptr;
    } catch (const soci::soci_error& e) {
        error = "cannot make the records' schema on the server " + postgresql_server_name(uri) +
                ": " + clean_reason(e.get_error_message(), uri) +
                "; its owner makes it with iicadjust records --migrate";
        return nullptr;
    }
    return backend;
}

}  // namespace rec

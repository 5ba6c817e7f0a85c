// The line's server through SOCI: its schema and migrations, serials from a
// locked counter, records sent in batches and kept once.
#include "postgresql.h"

// Debian's SOCI is built with Boost, which makes its headers want Boost's
// own; what they want it for (exchanging Boost's types) is templates this
// file never uses, so it is left out rather than made a build dependency.
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace rec {

namespace {

// The schema, as the steps that take a database from one version to the
// next.  A server made by an older program is brought up to date by the
// steps it lacks; one made by a newer program is refused, never written
// in a shape this program does not know.
struct Migration {
    int version;
    std::vector<const char*> statements;
};

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> list = {
        {1,
         {
             // One row per job.  `seq` orders the records of one second as
             // they arrived; `time` is the job's own UTC text, which sorts
             // as it reads.
             "CREATE TABLE records ("
             " seq bigserial NOT NULL,"
             " id text PRIMARY KEY,"
             " time text NOT NULL,"
             " station text NOT NULL,"
             " user_name text NOT NULL,"
             " model text NOT NULL,"
             " manufacturer text NOT NULL,"
             " product integer NOT NULL,"
             " serial bigint,"
             " job text NOT NULL,"
             " result text NOT NULL,"
             " status integer NOT NULL,"
             " errno_name text NOT NULL,"
             " details text NOT NULL)",
             "CREATE INDEX records_by_time ON records (time, seq)",
             "CREATE INDEX records_by_serial ON records (serial)",
             "CREATE INDEX records_by_model ON records (manufacturer, product)",
             // The highest serial ever handed out per manufacturer and
             // product: the row a reservation locks and advances.
             "CREATE TABLE serial_counters ("
             " manufacturer text NOT NULL,"
             " product integer NOT NULL,"
             " last_serial bigint NOT NULL,"
             " PRIMARY KEY (manufacturer, product))",
             // Every serial handed out.  Its key makes a second hand-out of
             // one serial impossible, whatever a program does.
             "CREATE TABLE serials ("
             " manufacturer text NOT NULL,"
             " product integer NOT NULL,"
             " serial bigint NOT NULL CHECK (serial BETWEEN 0 AND 4294967295),"
             " reserved_at timestamptz NOT NULL DEFAULT now(),"
             " PRIMARY KEY (manufacturer, product, serial))",
         }},
    };
    return list;
}

int latest_version() { return migrations().back().version; }

// Held while the schema is made or migrated, so that the stations of a
// line starting at once make it once and none of them fails.
constexpr long long SCHEMA_LOCK = 0x69696361646a;

constexpr const char* RECORD_COLUMNS =
    "id, time, station, user_name, model, manufacturer, product, serial, job, result, status, "
    "errno_name, details";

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
    const size_t end = std::min(uri.find('/', p.authority), p.query);
    const size_t at = uri.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= p.authority) p.at = at;
    return p;
}

// The URI's parameters as "key=value" texts.
std::vector<std::string> uri_parameters(const std::string& uri, const UriParts& p) {
    std::vector<std::string> params;
    if (p.query == std::string::npos) return params;
    for (size_t from = p.query + 1; from <= uri.size();) {
        size_t amp = uri.find('&', from);
        if (amp == std::string::npos) amp = uri.size();
        if (amp > from) params.push_back(uri.substr(from, amp - from));
        from = amp + 1;
    }
    return params;
}

bool is_key(const std::string& param, const std::string& key) {
    return param.rfind(key + "=", 0) == 0;
}

// The passwords a connection string carries, as given and percent-decoded.
std::vector<std::string> passwords_in(const std::string& uri) {
    std::vector<std::string> raw;
    if (!is_uri(uri)) return raw;
    const UriParts p = split_uri(uri);
    if (p.at != std::string::npos) {
        const size_t colon = uri.find(':', p.authority);
        if (colon < p.at) raw.push_back(uri.substr(colon + 1, p.at - colon - 1));
    }
    for (const std::string& param : uri_parameters(uri, p))
        if (is_key(param, "password")) raw.push_back(param.substr(9));
    std::vector<std::string> all;
    for (const std::string& r : raw) {
        if (r.empty()) continue;
        all.push_back(r);
        std::string decoded;
        for (size_t i = 0; i < r.size(); ++i) {
            unsigned byte = 0;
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

// A reason from libpq or the server on one line, without SOCI's own
// words around it, and with any password of the URI masked (libpq quotes
// the parts of a URI it cannot parse).
std::string clean_reason(const std::string& text, const std::string& uri) {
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
    for (const char* soci_words : {"Cannot establish connection to the database.;",
                                   "Cannot execute query.", "Fatal error."}) {
        const std::string prefix = std::string(soci_words) + " ";
        if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
    }
    for (const std::string& password : passwords_in(uri))
        for (size_t at = line.find(password); at != std::string::npos;
             at = line.find(password, at + 3))
            line.replace(at, password.size(), "***");
    return line;
}

std::string model_name(const std::string& manufacturer, int product) {
    char code[8];
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(product) & 0xFFFFu);
    return manufacturer + code;
}

// Why the server named by `uri` could not be connected to.
std::string unreachable(const std::string& uri, const soci::soci_error& e) {
    return "cannot reach the records server " + postgresql_server_name(uri) + ": " +
           clean_reason(e.get_error_message(), uri);
}

// A refusal by the records' own rules, as opposed to a failure of the server.
struct Refused {
    std::string why;
};

// SQLSTATE classes of errors that are the record's own (data the server
// cannot store, a constraint, a value past a limit): sending it again
// would be refused again.  Every other error is the server's or the
// connection's, and the record waits.
bool refuses_for_good(const soci::soci_error& e) {
    const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e);
    if (pg == nullptr) return false;
    const std::string state = pg->sqlstate();
    return state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0 || state.rfind("54", 0) == 0;
}

class PostgresqlBackend final : public Server {
public:
    PostgresqlBackend(const std::string& uri)
        : uri_(uri), name_(postgresql_server_name(uri)),
          sql_(soci::postgresql, postgresql_connect_string(uri)) {}

    // Makes the schema, or brings it up to date; false with why when the
    // server's is newer than this program's.
    bool prepare_schema(std::string& error);

    bool reserve_serial(const SerialRequest& request, uint32_t& serial,
                        std::string& error) override {
        return attempt(error, [&] { serial = reserve(request); });
    }
    bool insert(const Record& record, std::string& error) override {
        return attempt(error, [&] { write_record(record); });
    }
    bool finish(const Record& record, std::string& error) override {
        return attempt(error, [&] { finish_record(record); });
    }
    bool query(const Query& query, std::vector<Record>& records, std::string& error) override {
        return attempt(error, [&] { records = select(query); });
    }
    Failure send(const std::vector<Record>& records, std::vector<SendOutcome>& outcomes,
                 std::string& error) override {
        return attempt(error, [&] { outcomes = keep(records); }) ? Failure::none : Failure::away;
    }

private:
    // Runs one operation; a connection the server dropped is made again
    // once and the operation tried again (each is safe to repeat: a record
    // is kept once, and a reservation whose commit was lost costs one
    // serial that no one gets).
    template <class Fn> bool attempt(std::string& error, Fn fn) {
        for (int round = 0;; ++round) {
            try {
                fn();
                return true;
            } catch (const Refused& r) {
                error = r.why;
                return false;
            } catch (const soci::soci_error& e) {
                if (round > 0 || sql_.is_connected()) {
                    error = "records server " + name_ + ": " +
                            clean_reason(e.get_error_message(), uri_);
                    return false;
                }
            }
            try {
                sql_.reconnect();
            } catch (const soci::soci_error& e) {
                error = unreachable(uri_, e);
                return false;
            }
        }
    }

    // A statement with its values bound, run once, made by hand: SOCI's
    // shorthands (session << text, session.prepare << text) go through
    // classes that keep their type information inside the library, where
    // the sanitizers' check of virtual calls cannot see it.
    template <class... Binds> soci::statement statement(const std::string& text, Binds&&... binds) {
        soci::statement st(sql_);
        (st.exchange(std::forward<Binds>(binds)), ...);
        st.alloc();
        st.prepare(text, soci::details::st_one_time_query);  // sent with its values, never kept
        st.define_and_bind();
        return st;
    }
    // Runs one; true when it gave a row.
    template <class... Binds> bool run(const std::string& text, Binds&&... binds) {
        return statement(text, std::forward<Binds>(binds)...).execute(true);
    }

    uint32_t reserve(const SerialRequest& request);
    uint32_t reserve_next(const SerialRequest& request);
    void reserve_wanted(const SerialRequest& request, uint32_t wanted);
    bool hand_out(const SerialRequest& request, long long serial);
    void write_record(const Record& record);
    void finish_record(const Record& record);
    std::vector<SendOutcome> keep(const std::vector<Record>& records);
    std::vector<Record> select(const Query& query);

    std::string uri_, name_;
    soci::session sql_;
};

bool PostgresqlBackend::prepare_schema(std::string& error) {
    int have = 0;
    int exists = 0;
    // Read from the catalog as a table, with the statement's own snapshot:
    // a name lookup (to_regclass) may answer from a cache that has not yet
    // seen the table another station just made.
    const std::string made = "SELECT CAST(count(*) AS integer) FROM pg_catalog.pg_tables "
                             "WHERE schemaname = current_schema() AND tablename = 'schema_version'";
    const std::string current = "SELECT COALESCE(MAX(version), 0) FROM schema_version";
    run(made, soci::into(exists));
    if (exists != 0) run(current, soci::into(have));
    if (have != latest_version()) {
        soci::transaction tr(sql_);
        run("SELECT pg_advisory_xact_lock(" + std::to_string(SCHEMA_LOCK) + ")");
        // Looked at again under the lock: another station may have made it.
        run(made, soci::into(exists));
        if (exists == 0) run("CREATE TABLE schema_version (version integer NOT NULL)");
        run(current, soci::into(have));
        if (have > latest_version()) {
            error = "the records server " + name_ + " holds records of schema version " +
                    std::to_string(have) + ", newer than this iicadjust's " +
                    std::to_string(latest_version()) + "; update iicadjust on this station";
            return false;
        }
        for (const Migration& m : migrations()) {
            if (m.version <= have) continue;
            for (const char* step : m.statements) run(step);
        }
        if (have != latest_version()) {
            const int version = latest_version();
            run("DELETE FROM schema_version");
            run("INSERT INTO schema_version (version) VALUES (:v)", soci::use(version));
        }
        tr.commit();
    }
    return true;
}

uint32_t PostgresqlBackend::reserve(const SerialRequest& request) {
    soci::transaction tr(sql_);
    uint32_t serial = 0;
    if (request.wanted) {
        serial = *request.wanted;
        reserve_wanted(request, serial);
    } else {
        serial = reserve_next(request);
    }
    tr.commit();
    return serial;
}

// The counter row is locked first on both paths, so that reservations of
// one model wait for one another in one order and never deadlock.
void PostgresqlBackend::reserve_wanted(const SerialRequest& request, uint32_t wanted) {
    if (wanted < request.first || wanted > request.last)
        throw Refused{"serial " + std::to_string(wanted) + " is outside this station's range " +
                      std::to_string(request.first) + "-" + std::to_string(request.last)};
    const long long value = wanted;
    run("INSERT INTO serial_counters (manufacturer, product, last_serial) VALUES (:m, :p, :s) "
        "ON CONFLICT (manufacturer, product) DO UPDATE "
        "SET last_serial = GREATEST(serial_counters.last_serial, EXCLUDED.last_serial)",
        soci::use(request.manufacturer), soci::use(request.product), soci::use(value));
    if (!hand_out(request, value))
        throw Refused{"serial " + std::to_string(wanted) + " of " +
                      model_name(request.manufacturer, request.product) +
                      " was handed out already"};
}

// One more than the highest handed out, at least the range's first.  A
// serial above the counter that is out already (given by hand to a unit)
// is stepped over.
uint32_t PostgresqlBackend::reserve_next(const SerialRequest& request) {
    const long long first = request.first;
    for (;;) {
        long long next = 0;
        run("INSERT INTO serial_counters (manufacturer, product, last_serial) VALUES (:m, :p, :f) "
            "ON CONFLICT (manufacturer, product) DO UPDATE "
            "SET last_serial = GREATEST(serial_counters.last_serial + 1, EXCLUDED.last_serial) "
            "RETURNING last_serial",
            soci::use(request.manufacturer), soci::use(request.product), soci::use(first),
            soci::into(next));
        if (next > static_cast<long long>(request.last))
            throw Refused{"no serial of " + model_name(request.manufacturer, request.product) +
                          " is left in this station's range " + std::to_string(request.first) +
                          "-" + std::to_string(request.last)};
        if (hand_out(request, next)) return static_cast<uint32_t>(next);
    }
}

// Enters the serial as handed out; false when it was already.
bool PostgresqlBackend::hand_out(const SerialRequest& request, long long serial) {
    long long entered = 0;
    return run("INSERT INTO serials (manufacturer, product, serial) VALUES (:m, :p, :s) "
               "ON CONFLICT DO NOTHING RETURNING serial",
               soci::use(request.manufacturer), soci::use(request.product), soci::use(serial),
               soci::into(entered));
}

void PostgresqlBackend::write_record(const Record& r) {
    long long serial = r.serial.value_or(0);
    soci::indicator has_serial = r.serial ? soci::i_ok : soci::i_null;
    run("INSERT INTO records (" + std::string(RECORD_COLUMNS) +
            ") VALUES (:id, :time, :station, :user, :model, :manufacturer, :product, :serial, "
            ":job, :result, :status, :errno, :details) ON CONFLICT (id) DO NOTHING",
        soci::use(r.id), soci::use(r.time), soci::use(r.station), soci::use(r.user),
        soci::use(r.model), soci::use(r.manufacturer), soci::use(r.product),
        soci::use(serial, has_serial), soci::use(r.job), soci::use(r.result), soci::use(r.status),
        soci::use(r.errno_name), soci::use(r.details));
}

void PostgresqlBackend::finish_record(const Record& r) {
    long long serial = r.serial.value_or(0);
    soci::indicator has_serial = r.serial ? soci::i_ok : soci::i_null;
    soci::statement st =
        statement("UPDATE records SET result = :result, status = :status, errno_name = :errno, "
                  "details = :details, serial = :serial WHERE id = :id",
                  soci::use(r.result), soci::use(r.status), soci::use(r.errno_name),
                  soci::use(r.details), soci::use(serial, has_serial), soci::use(r.id));
    st.execute(true);
    if (st.get_affected_rows() == 0)
        throw Refused{"records server " + name_ + " has no record " + r.id + " to finish"};
}

// Each record under a savepoint of its own, so that one the server refuses
// leaves the others in the commit.
std::vector<SendOutcome> PostgresqlBackend::keep(const std::vector<Record>& records) {
    std::vector<SendOutcome> outcomes(records.size());
    soci::transaction tr(sql_);
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        long long serial = r.serial.value_or(0);
        soci::indicator has_serial = r.serial ? soci::i_ok : soci::i_null;
        run("SAVEPOINT one_record");
        try {
            run("INSERT INTO records (" + std::string(RECORD_COLUMNS) +
                    ") VALUES (:id, :time, :station, :user, :model, :manufacturer, :product, "
                    ":serial, "
                    ":job, :result, :status, :errno, :details) "
                    "ON CONFLICT (id) DO UPDATE SET result = EXCLUDED.result, status = "
                    "EXCLUDED.status, "
                    "errno_name = EXCLUDED.errno_name, details = EXCLUDED.details, serial = "
                    "EXCLUDED.serial, "
                    "manufacturer = EXCLUDED.manufacturer, product = EXCLUDED.product "
                    "WHERE records.result = 'started' AND EXCLUDED.result <> 'started'",
                soci::use(r.id), soci::use(r.time), soci::use(r.station), soci::use(r.user),
                soci::use(r.model), soci::use(r.manufacturer), soci::use(r.product),
                soci::use(serial, has_serial), soci::use(r.job), soci::use(r.result),
                soci::use(r.status), soci::use(r.errno_name), soci::use(r.details));
        } catch (const soci::soci_error& e) {
            if (!refuses_for_good(e)) throw;
            run("ROLLBACK TO SAVEPOINT one_record");
            outcomes[i] = {Failure::refused, clean_reason(e.get_error_message(), uri_)};
        }
        run("RELEASE SAVEPOINT one_record");
    }
    tr.commit();
    return outcomes;
}

std::vector<Record> PostgresqlBackend::select(const Query& q) {
    const int by_serial = q.serial ? 1 : 0;
    const long long wanted_serial = q.serial.value_or(0);
    Record r;
    long long serial = 0;
    soci::indicator has_serial = soci::i_null;
    soci::statement st = statement(
        "SELECT " + std::string(RECORD_COLUMNS) +
            " FROM records WHERE"
            " (CAST(:by_serial AS integer) = 0 OR serial = CAST(:serial AS bigint))"
            " AND (CAST(:m AS text) = '' OR manufacturer = CAST(:m2 AS text))"
            " AND (CAST(:p AS integer) < 0 OR product = CAST(:p2 AS integer))"
            " AND (CAST(:since AS text) = '' OR time >= CAST(:since2 AS text))"
            " ORDER BY time, seq",
        soci::use(by_serial), soci::use(wanted_serial), soci::use(q.manufacturer),
        soci::use(q.manufacturer), soci::use(q.product), soci::use(q.product), soci::use(q.since),
        soci::use(q.since), soci::into(r.id), soci::into(r.time), soci::into(r.station),
        soci::into(r.user), soci::into(r.model), soci::into(r.manufacturer), soci::into(r.product),
        soci::into(serial, has_serial), soci::into(r.job), soci::into(r.result),
        soci::into(r.status), soci::into(r.errno_name), soci::into(r.details));
    std::vector<Record> records;
    for (bool got = st.execute(true); got; got = st.fetch()) {
        r.serial.reset();
        if (has_serial == soci::i_ok) r.serial = static_cast<uint32_t>(serial);
        records.push_back(r);
    }
    return records;
}

}  // namespace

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
        if (colon < p.at) name.erase(colon, p.at - colon);
    }
    std::string kept;
    for (const std::string& param : uri_parameters(uri, p))
        if (!is_key(param, "password")) kept += (kept.empty() ? "?" : "&") + param;
    return name + kept;
}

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
                ": " + clean_reason(e.get_error_message(), uri);
        return nullptr;
    }
    return backend;
}

}  // namespace rec

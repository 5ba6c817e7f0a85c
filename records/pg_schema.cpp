// The line's server's schema, step by step from version 1, made by the
// first station on a database that has none and migrated by its owner
// (iicadjust records --migrate): a station never alters what is there.
#include "pg_backend.h"

namespace rec {

namespace {

// Held while the schema is made or migrated, so that stations starting at
// once make it once and none of them fails.
constexpr long long SCHEMA_LOCK = 0x69696361646a;

// Version 1: one row per job; `seq` orders the records of one second as
// they arrived.  The highest serial handed out per model, the row a
// reservation locks; every serial handed out, whose key makes a second
// hand-out of one serial impossible whatever a program does.
const ServerMigration V1 = {1,
                            {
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
                                "CREATE TABLE serial_counters ("
                                " manufacturer text NOT NULL,"
                                " product integer NOT NULL,"
                                " last_serial bigint NOT NULL,"
                                " PRIMARY KEY (manufacturer, product))",
                                "CREATE TABLE serials ("
                                " manufacturer text NOT NULL,"
                                " product integer NOT NULL,"
                                " serial bigint NOT NULL CHECK (serial BETWEEN 0 AND 4294967295),"
                                " reserved_at timestamptz NOT NULL DEFAULT now(),"
                                " PRIMARY KEY (manufacturer, product, serial))",
                            }};

// Version 2: a record as the line's own queries and dashboards use it:
// its time a timestamptz and its details jsonb; what is not known NULL
// (the model, manufacturer, product, status and errno were "" or -1).  A
// serial names the station and the record it went to, as a station's
// file does, and is never 0.  A counter per range of serials, which
// `next` goes on from; the full range's starts where the model's did.
const ServerMigration V2 = {
    2,
    {
        "ALTER TABLE records ALTER COLUMN time TYPE timestamptz USING CAST(time AS timestamptz),"
        " ALTER COLUMN details TYPE jsonb USING CAST(details AS jsonb),"
        " ALTER COLUMN model DROP NOT NULL, ALTER COLUMN manufacturer DROP NOT NULL,"
        " ALTER COLUMN product DROP NOT NULL, ALTER COLUMN status DROP NOT NULL,"
        " ALTER COLUMN errno_name DROP NOT NULL,"
        " ADD CONSTRAINT records_serial_check CHECK (serial BETWEEN 1 AND 4294967295)",
        "UPDATE records SET model = NULLIF(model, ''), manufacturer = NULLIF(manufacturer, ''),"
        " product = CASE WHEN product < 0 THEN NULL ELSE product END,"
        " status = CASE WHEN status < 0 THEN NULL ELSE status END,"
        " errno_name = NULLIF(errno_name, '')",
        "ALTER TABLE serials ADD COLUMN station text, ADD COLUMN record_id text,"
        " DROP CONSTRAINT serials_serial_check,"
        " ADD CONSTRAINT serials_serial_check CHECK (serial BETWEEN 1 AND 4294967295)",
        "ALTER TABLE serial_counters ADD COLUMN range_first bigint NOT NULL DEFAULT 1,"
        " ADD COLUMN range_last bigint NOT NULL DEFAULT 4294967295,"
        " DROP CONSTRAINT serial_counters_pkey",
        "ALTER TABLE serial_counters ALTER COLUMN range_first DROP DEFAULT,"
        " ALTER COLUMN range_last DROP DEFAULT,"
        " ADD PRIMARY KEY (manufacturer, product, range_first, range_last)",
    }};

// Version 3: what the records' page aggregates, as columns of their own
// computed from each record's details (stored as the record is written,
// so that no station writes otherwise than before), with indexes that
// cover the page's questions: the port (the simulated monitor's jobs are
// training), the unit as the page names it (DTR1795/12), and of an
// alignment of the white its colour, target and tolerance per level, the
// final white and luminance per level and the readings it took.  A value
// that is not a number the column can hold is NULL, never an error, so
// that no record is refused for it.
// clang-format off
#define WHITE_NUMBER(name, type, path, most)                                                      \
    ", ADD COLUMN " name " " type " GENERATED ALWAYS AS (CASE WHEN job = 'align white' AND"       \
    " jsonb_typeof(details #> '" path "') = 'number' THEN CASE WHEN abs(CAST(details #> '" path  \
    "' AS numeric)) < " most " THEN CAST(CAST(details #> '" path "' AS numeric) AS " type       \
    ") END END) STORED"
const ServerMigration V3 = {3, {
    "ALTER TABLE records"
    " ADD COLUMN port text GENERATED ALWAYS AS (details ->> 'port') STORED,"
    " ADD COLUMN unit text GENERATED ALWAYS AS (CASE WHEN manufacturer IS NOT NULL AND"
    " product IS NOT NULL AND serial IS NOT NULL THEN manufacturer ||"
    " lpad(upper(to_hex(product)), 4, '0') || '/' || CAST(serial AS text) END) STORED,"
    " ADD COLUMN colour integer GENERATED ALWAYS AS (CASE WHEN job = 'align white' THEN"
    " CASE details ->> 'colour' WHEN '1' THEN 1 WHEN '2' THEN 2 END END) STORED"
    WHITE_NUMBER("target_x",       "double precision", "{target_xy,0}",          "1e300")
    WHITE_NUMBER("target_y",       "double precision", "{target_xy,1}",          "1e300")
    WHITE_NUMBER("tolerance_high", "double precision", "{tolerance,0}",          "1e300")
    WHITE_NUMBER("tolerance_low",  "double precision", "{tolerance,1}",          "1e300")
    WHITE_NUMBER("high_x",         "double precision", "{final,high,xy,0}",      "1e300")
    WHITE_NUMBER("high_y",         "double precision", "{final,high,xy,1}",      "1e300")
    WHITE_NUMBER("high_luminance", "double precision", "{final,high,luminance}", "1e300")
    WHITE_NUMBER("low_x",          "double precision", "{final,low,xy,0}",       "1e300")
    WHITE_NUMBER("low_y",          "double precision", "{final,low,xy,1}",       "1e300")
    WHITE_NUMBER("low_luminance",  "double precision", "{final,low,luminance}",  "1e300")
    WHITE_NUMBER("readings",       "integer",          "{readings}",             "1e9"),
    "CREATE INDEX records_jobs ON records (time)"
    " INCLUDE (seq, model, port, unit, job, colour, status, station, result)",
    "CREATE INDEX records_whites ON records (colour, time) INCLUDE (seq, model, port, unit,"
    " result, high_x, high_y, low_x, low_y, target_x, target_y, tolerance_high, tolerance_low,"
    " readings, station) WHERE job = 'align white'",
    "CREATE INDEX records_by_seq ON records (seq)",
    "CREATE INDEX records_unfinished ON records (seq) WHERE status IS NULL",
}};
#undef WHITE_NUMBER
// clang-format on

// Read from the catalog as a table, with the statement's own snapshot: a
// name lookup (to_regclass) may answer from a cache that has not yet seen
// the table another station just made.
constexpr char VERSION_TABLE_MADE[] =
    "SELECT count(*) FROM pg_catalog.pg_tables "
    "WHERE schemaname = current_schema() AND tablename = 'schema_version'";

constexpr char MIGRATE_COMMAND[] = "iicadjust records --migrate";

std::string schema_lock() {
    return "SELECT pg_advisory_xact_lock(" + std::to_string(SCHEMA_LOCK) + ")";
}

}  // namespace

const std::vector<ServerMigration>& server_migrations() {
    static const std::vector<ServerMigration> steps = {V1, V2, V3};
    return steps;
}

int server_schema_latest() { return server_migrations().back().version; }

// 0 when the server has no schema yet.
int PostgresqlBackend::read_version(Step& s) {
    if (run(s, VERSION_TABLE_MADE).number(0, 0) == 0) return 0;
    return static_cast<int>(
        run(s, "SELECT COALESCE(MAX(version), 0) FROM schema_version").number(0, 0));
}

// The steps after `after`, and the version they reach; inside the
// caller's transaction, under its lock.
void PostgresqlBackend::run_steps(Step& s, int after) {
    if (after == 0) run(s, "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
    for (const ServerMigration& m : server_migrations()) {
        if (m.version <= after) continue;
        for (const char* step : m.statements) run(s, step);
    }
    const int latest = server_schema_latest();
    run(s, "DELETE FROM schema_version");
    run(s, "INSERT INTO schema_version (version) VALUES ($1)", {number_of(latest)});
    version_ = latest;
}

// Made under the lock by the first station; a role that may not make it
// is told who does.
void PostgresqlBackend::make_schema(Step& s) {
    run(s, "BEGIN");
    run(s, schema_lock());
    version_ = read_version(s);  // looked at again under the lock: another may have made it
    try {
        if (version_ == 0) run_steps(s, 0);
    } catch (const PgError& e) {
        if (e.kind != PgError::Kind::server || e.sqlstate != "42501") throw;
        throw Refused{"the records server " + conn_.name() +
                      " has no records' schema yet, and this station's role " + conn_.role() +
                      " may not make it (" + e.message + "): the database's owner makes it with " +
                      MIGRATE_COMMAND};
    }
    commit(s, "the records' schema");
}

bool PostgresqlBackend::prepare_schema(std::string& error) {
    const bool made = attempt("to connect", error, [&](Step& s) {
        version_ = read_version(s);
        if (version_ == 0) make_schema(s);
    });
    if (!made) return false;
    if (version_ <= server_schema_latest()) return true;
    error = newer_schema();
    return false;
}

std::string PostgresqlBackend::newer_schema() const {
    return "the records server " + conn_.name() + " holds records of schema version " +
           std::to_string(version_) + ", newer than this iicadjust's " +
           std::to_string(server_schema_latest()) + "; update iicadjust on this station";
}

bool PostgresqlBackend::usable(std::string& why) const {
    if (version_ >= server_schema_latest()) return true;
    why = "the records server " + conn_.name() + " holds records of schema version " +
          std::to_string(version_) + ", older than this iicadjust's " +
          std::to_string(server_schema_latest()) + ": its owner brings it up to date with " +
          MIGRATE_COMMAND;
    return false;
}

bool PostgresqlBackend::migrate(std::string& error) {
    bool newer = false;
    const bool done = attempt("to migrate the records' schema", error, [&](Step& s) {
        run(s, "BEGIN");
        run(s, schema_lock());
        version_ = read_version(s);
        newer = version_ > server_schema_latest();
        if (!newer && version_ < server_schema_latest()) run_steps(s, version_);
        if (newer) run(s, "ROLLBACK");
        else commit(s, "the migration");
    });
    if (newer) error = newer_schema();
    else if (!done)
        error = "the records server " + conn_.name() + " could not be migrated: " + error +
                " (the schema is altered by the owner of its tables)";
    return done && !newer;
}

}  // namespace rec

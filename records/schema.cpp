// The station file's schema, step by step from version 1.
#include "schema.h"

namespace rec {

namespace {

// The station's own database (SQLite); the line's server keeps its own
// schema beside its connection code.
//
// Version 1: the jobs and the serials handed out.  A serial is a row of its
// own, made in the commit that hands it out: the primary key makes handing
// it out twice impossible, whatever the code above does.
const char* const V1[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version (version) VALUES (0)",
    "CREATE TABLE serials ("
    " manufacturer TEXT NOT NULL,"
    " product INTEGER NOT NULL,"
    " serial BIGINT NOT NULL,"
    " reserved TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " record_id TEXT NOT NULL,"
    " PRIMARY KEY (manufacturer, product, serial))",
    "CREATE TABLE records ("
    " id TEXT PRIMARY KEY,"
    " time TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " user_name TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " manufacturer TEXT NOT NULL,"
    " product INTEGER NOT NULL,"
    " serial BIGINT,"
    " job TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " status INTEGER NOT NULL,"
    " errno_name TEXT NOT NULL,"
    " details TEXT NOT NULL)",
    "CREATE INDEX records_by_serial ON records (serial)",
    "CREATE INDEX records_by_time ON records (time)",
    nullptr,
};

// Version 2: the file as a line server's journal.  `sent` is when the
// server committed the record as it stands (NULL while it waits to be
// sent); `refused` is why the server will never take it, and such a record
// is no longer sent.  A record written before the station had a server
// waits like any other, so the line's server gets the station's history.
const char* const V2[] = {
    "ALTER TABLE records ADD COLUMN sent TEXT",
    "ALTER TABLE records ADD COLUMN refused TEXT",
    "CREATE INDEX records_by_sent ON records (sent)",
    nullptr,
};

// Version 3: what is not known is NULL (the model, manufacturer, product,
// status and errno were "" or -1), so that a query finds a record as the
// listing shows it; and a counter per range of serials, which `next` goes
// on from.  SQLite cannot loosen a column, so the records table is made
// again, its rowids kept (they order a second's records and the sending).
// The full range's counter starts at the highest serial out, where `next`
// went on from before.
const char* const V3[] = {
    "CREATE TABLE records_v3 ("
    " id TEXT PRIMARY KEY,"
    " time TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " user_name TEXT NOT NULL,"
    " model TEXT,"
    " manufacturer TEXT,"
    " product INTEGER,"
    " serial BIGINT,"
    " job TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " status INTEGER,"
    " errno_name TEXT,"
    " details TEXT NOT NULL,"
    " sent TEXT,"
    " refused TEXT)",
    "INSERT INTO records_v3 (rowid, id, time, station, user_name, model, manufacturer, product,"
    " serial, job, result, status, errno_name, details, sent, refused)"
    " SELECT rowid, id, time, station, user_name, NULLIF(model, ''), NULLIF(manufacturer, ''),"
    " CASE WHEN product < 0 THEN NULL ELSE product END, serial, job, result,"
    " CASE WHEN status < 0 THEN NULL ELSE status END, NULLIF(errno_name, ''), details, sent,"
    " refused FROM records ORDER BY rowid",
    "DROP TABLE records",
    "ALTER TABLE records_v3 RENAME TO records",
    "CREATE INDEX records_by_serial ON records (serial)",
    "CREATE INDEX records_by_time ON records (time)",
    "CREATE INDEX records_by_sent ON records (sent)",
    "CREATE TABLE serial_counters ("
    " manufacturer TEXT NOT NULL,"
    " product INTEGER NOT NULL,"
    " range_first BIGINT NOT NULL,"
    " range_last BIGINT NOT NULL,"
    " last_serial BIGINT NOT NULL,"
    " PRIMARY KEY (manufacturer, product, range_first, range_last))",
    "INSERT INTO serial_counters SELECT manufacturer, product, 1, 4294967295, max(serial)"
    " FROM serials GROUP BY manufacturer, product",
    nullptr,
};

// Version 4: what the records' page aggregates, as columns of their own
// computed from each record's details, so that its figures come from
// indexes and no record is written otherwise than before: the port (the
// simulated monitor's jobs are training), the unit as the page names it
// (DTR1795/12), and of an alignment of the white its colour, target and
// tolerance per level, the final white and luminance per level and the
// readings it took.  Details that are not JSON give NULL, never an error,
// so that no record fails its write.  Virtual columns take no room in the
// table; their indexes cover the page's questions (the jobs of a span, the
// alignments of a colour, the records not yet finished).
#define WHITE_COLUMN(name, type, path)                                                             \
    "ALTER TABLE records ADD COLUMN " name " " type " GENERATED ALWAYS AS (CASE WHEN job = "       \
    "'align white' AND json_valid(details) THEN json_extract(details, '" path "') END) VIRTUAL"
const char* const V4[] = {
    "ALTER TABLE records ADD COLUMN port TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(details)"
    " THEN json_extract(details, '$.port') END) VIRTUAL",
    "ALTER TABLE records ADD COLUMN unit TEXT GENERATED ALWAYS AS (CASE WHEN manufacturer IS NOT"
    " NULL AND product IS NOT NULL AND serial IS NOT NULL THEN manufacturer || printf('%04X',"
    " product) || '/' || serial END) VIRTUAL",
    WHITE_COLUMN("colour", "INTEGER", "$.colour"),
    WHITE_COLUMN("target_x", "REAL", "$.target_xy[0]"),
    WHITE_COLUMN("target_y", "REAL", "$.target_xy[1]"),
    WHITE_COLUMN("tolerance_high", "REAL", "$.tolerance[0]"),
    WHITE_COLUMN("tolerance_low", "REAL", "$.tolerance[1]"),
    WHITE_COLUMN("high_x", "REAL", "$.final.high.xy[0]"),
    WHITE_COLUMN("high_y", "REAL", "$.final.high.xy[1]"),
    WHITE_COLUMN("high_luminance", "REAL", "$.final.high.luminance"),
    WHITE_COLUMN("low_x", "REAL", "$.final.low.xy[0]"),
    WHITE_COLUMN("low_y", "REAL", "$.final.low.xy[1]"),
    WHITE_COLUMN("low_luminance", "REAL", "$.final.low.luminance"),
    WHITE_COLUMN("readings", "INTEGER", "$.readings"),
    "CREATE INDEX records_jobs ON records"
    " (time, model, port, unit, job, colour, status, station, result)",
    "CREATE INDEX records_whites ON records (colour, time, model, port, unit, result, high_x,"
    " high_y, low_x, low_y, target_x, target_y, tolerance_high, tolerance_low, readings, station)"
    " WHERE job = 'align white'",
    "CREATE INDEX records_unfinished ON records (time) WHERE status IS NULL",
    nullptr,
};
#undef WHITE_COLUMN

}  // namespace

const Migration MIGRATIONS[] = {
    {1, V1},
    {2, V2},
    {3, V3},
    {4, V4},
};
const int MIGRATION_COUNT = sizeof MIGRATIONS / sizeof MIGRATIONS[0];
const int SCHEMA_VERSION = MIGRATIONS[MIGRATION_COUNT - 1].version;

}  // namespace rec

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

}  // namespace

const Migration MIGRATIONS[] = {
    {1, V1},
    {2, V2},
    {3, V3},
};
const int MIGRATION_COUNT = sizeof MIGRATIONS / sizeof MIGRATIONS[0];
const int SCHEMA_VERSION = MIGRATIONS[MIGRATION_COUNT - 1].version;

}  // namespace rec

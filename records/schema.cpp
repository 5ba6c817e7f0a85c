#include "schema.h"

namespace rec {

namespace {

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

}  // namespace

const Migration MIGRATIONS[] = {
    {1, V1},
};
const int MIGRATION_COUNT = sizeof MIGRATIONS / sizeof MIGRATIONS[0];
const int SCHEMA_VERSION = MIGRATIONS[MIGRATION_COUNT - 1].version;

}  // namespace rec

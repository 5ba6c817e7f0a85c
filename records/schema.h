// The tables of the station's records file, which is also a line server's
// journal: the version the schema is at, and the steps that bring a
// database from one version to the next.  A database at version N runs the
// steps after N, in order, in one transaction; a database newer than this
// program is left alone.
#pragma once

namespace rec {

// One step: the statements that bring the schema from version - 1 to
// version.
struct Migration {
    int version;
    const char* const* statements;  // ended by nullptr
};

// The steps, oldest first; the last one's version is SCHEMA_VERSION.
extern const Migration MIGRATIONS[];
extern const int MIGRATION_COUNT;
extern const int SCHEMA_VERSION;

// The table that holds the version: one row, one column `version`.
constexpr char VERSION_TABLE[] = "schema_version";

}  // namespace rec

// The records in one SQLite file: the station's own database, written with
// full synchronous commits so that a run that dies, or a power cut, leaves
// every commit whole or absent.  Many processes may use the file at once
// (write-ahead log; a writer waits up to SQLITE_BUSY_MS for another).
#pragma once

#include <memory>
#include <string>

#include "backend.h"

namespace rec {

constexpr int SQLITE_BUSY_MS = 15000;

// Why a database could not be opened.
enum class OpenFailure {
    none,
    missing,      // no file there, and none was to be made
    unavailable,  // it cannot be made, read or written (a read-only folder, no access)
    refused,      // something that is not an SQLite database is there: never written
};

// Opens (and, with `create`, makes) the database at path and brings its
// schema to this program's version.  A FIFO, a device or a folder at path,
// also behind a link, or a file that is not an SQLite database, is refused
// before SQLite opens it and left as it is; nothing waits on a FIFO.
// nullptr, with the failure and why in error, when it cannot be used.
std::unique_ptr<Backend> open_sqlite(const std::string& path, bool create, OpenFailure& failure,
                                     std::string& error);

}  // namespace rec

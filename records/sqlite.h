// The records in one SQLite file: the station's own database, written with
// full synchronous commits so that a run that dies, or a power cut, leaves
// every commit whole or absent.  Many processes may use the file at once
// (write-ahead log; a writer waits up to SQLITE_BUSY_MS for another).
#pragma once

#include <memory>
#include <string>
#include <vector>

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

// The records file, also as the journal of a line's server: every record
// is written here first, and marked once the server has committed it as it
// stands (a record finished after it was sent waits again).
class Journal : public Backend {
public:
    // Up to `limit` records waiting to be sent, oldest first.
    virtual bool waiting(int limit, std::vector<Record>& records, std::string& error) = 0;
    // Marks records as the server's send left them, in one commit: a record
    // the server holds is marked sent, one it refused for good is marked
    // with why and is no longer sent.  A record changed since it was read
    // (finished meanwhile) stays waiting.  `marked` counts the records
    // whose mark was written.
    virtual bool mark(const std::vector<Record>& records, const std::vector<SendOutcome>& outcomes,
                      int& marked, std::string& error) = 0;
    // The records waiting to be sent, and those the server refused.
    virtual bool counts(long& waiting, long& refused, std::string& error) = 0;
    // Enters a serial the line's server handed out, so that the station's
    // file knows every serial it stamped; one entered already is left.
    virtual bool note_serial(const SerialRequest& request, uint32_t serial, std::string& error) = 0;
};

// Opens (and, with `create`, makes) the database at path and brings its
// schema to this program's version.  A FIFO, a device or a folder at path,
// also behind a link, or a file that is not an SQLite database, is refused
// before SQLite opens it and left as it is; nothing waits on a FIFO.
// nullptr, with the failure and why in error, when it cannot be used.
std::unique_ptr<Journal> open_sqlite(const std::string& path, bool create, OpenFailure& failure,
                                     std::string& error);

}  // namespace rec

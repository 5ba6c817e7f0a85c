// The records in one SQLite file: the station's own database, written with
// full synchronous commits so that a run that dies, or a power cut, leaves
// every commit whole or absent.  Many processes may use the file at once
// (write-ahead log; a writer waits up to SQLITE_BUSY_MS for another, and
// says so when the wait lasts); the last process to close it folds the log
// back into the file, so that the file alone holds every record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "postgresql.h"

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
    // The serial the line's server handed out with `record` as started:
    // entered in the station's file too (so that it knows every serial it
    // stamped), the started record taking it and marked as the server holds
    // it, in one commit; the file's serials count as joined up to it when
    // they were just before.
    virtual bool took_serial(const SerialRequest& request, const Record& record,
                             std::string& error) = 0;
    // How far the line's server holds the file's serials: the journal row
    // they are joined up to (0: none), and the serial of the last such row.
    virtual bool joined_through(long long& row, std::optional<HeldSerial>& last,
                                std::string& error) = 0;
    // Up to `limit` serials of rows after `after`, in the order handed out.
    virtual bool held_after(long long after, int limit, std::vector<HeldSerial>& held,
                            std::string& error) = 0;
    // The serials up to `row` are the server's too (row 0: none are).
    virtual bool set_joined(long long row, std::string& error) = 0;
    // Every range's counter.
    virtual bool counters(std::vector<RangeCounter>& counters, std::string& error) = 0;
    // The records waiting to be sent that started before `before` (UTC, as
    // Record::time), but for `except`, and the oldest one's time.
    virtual bool waiting_since(const std::string& before, const std::string& except, long& count,
                               std::string& oldest, std::string& error) = 0;
    // Writes one consistent copy of the file to `to`, whole or not at all,
    // while other processes go on writing: a file of its own, with no log
    // beside it.  A FIFO, a device or the records' own files at `to` are
    // refused.
    virtual bool backup(const std::string& to, std::string& error) = 0;
};

// How a records file is used.
struct FileUse {
    enum class Mode {
        create,    // made when it is not there; written
        existing,  // not made; written
        read,      // not made, never written: a listing of a file that may not be written
    } mode = Mode::create;
    // How messages name it, before its path.
    std::string called = "the records file";
    // Told when a wait for another process's lock lasts (nullptr: nothing).
    std::function<void(const std::string&)> on_wait;
};

// Opens the database at path as `use` says and, to write, brings its
// schema to this program's version.  The path is a file name, always
// (never an SQLite URI).  A FIFO, a device or a folder at path, also behind
// a link, or a file that is not an SQLite database, is refused before
// SQLite opens it and left as it is; nothing waits on a FIFO.  To read, a
// file whose folder cannot take SQLite's -wal and -shm files is read as
// it lies.  nullptr, with the failure and why in error (naming the file),
// when it cannot be used.
std::unique_ptr<Journal> open_sqlite(const std::string& path, const FileUse& use,
                                     OpenFailure& failure, std::string& error);

}  // namespace rec

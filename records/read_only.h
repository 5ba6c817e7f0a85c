// The records in force as a reader beside the stations finds them (the
// records' page): where IICADJUST_RECORDS keeps them, and the station's
// file opened to read as `iicadjust records` opens it (read-only, as it
// lies where SQLite's -wal and -shm cannot be made beside it).  The line's
// server is named here and read by the reader's own connection.
#pragma once
#include <memory>
#include <string>

struct sqlite3;

namespace rec {

// The schema versions from which the records hold the columns the page
// aggregates.
constexpr int READ_FILE_SCHEMA = 4;
constexpr int READ_SERVER_SCHEMA = 3;

// Where the records in force are.
struct ReadPlace {
    enum class Kind { file, server } kind = Kind::file;
    std::string path;     // file: the station's SQLite file
    std::string connect;  // server: the libpq URI or connection string, as set
    int wait_s = 0;       // server: IICADJUST_RECORDS_WAIT, the seconds a connection may take
    std::string name;     // how messages name it: the file's path, or the server without password
};

// IICADJUST_RECORDS (and for a server IICADJUST_RECORDS_WAIT) read as every
// command reads them.  False, with why, for a setting not understood or
// `none`.
bool records_to_read(ReadPlace& place, std::string& error);

// A station's file open to read.
class ReadOnlyFile {
public:
    virtual ~ReadOnlyFile() = default;
    virtual sqlite3* db() = 0;
};

// Why a file could not be read.
enum class ReadFailure {
    none,
    missing,  // no records there yet (no file, or an empty one)
    older,    // a schema before READ_FILE_SCHEMA: the next station that writes it migrates it
    other,    // refused, not readable, of a newer iicadjust
};

// Opens the station's file to read: null, with the failure and why
// (naming the file), when it cannot be read.
std::unique_ptr<ReadOnlyFile> open_read_only(const std::string& path, ReadFailure& failure,
                                             std::string& error);

}  // namespace rec

// The records of a line on its PostgreSQL server: every station of the line
// reserves its serials there and sends its records there.  The server's
// client is a module of its own (iicadjust-postgresql.so), loaded only when
// the setting names a server, so that no other run maps libpq, TLS,
// Kerberos or LDAP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"

namespace rec {

// The module's file name, found in PREFIX/lib/iicadjust or, in the build
// tree, beside the executable.
constexpr char SERVER_MODULE[] = "iicadjust-postgresql.so";

// How a station waits on the line's server: every step it waits for is
// bounded by `wait_s`, measured by the program's own clock on the socket
// (a network that drops packets, or a server whose processes are stopped,
// answers nothing, so that no timer of the server or of TCP ever fires),
// said once on standard error when it lasts, and ended at once when
// `stopped` says a stopping signal came.
struct ServerLink {
    std::string uri;
    int wait_s = 10;                               // IICADJUST_RECORDS_WAIT
    std::function<bool()> stopped;                 // nullptr: signals end the program
    std::function<void(const std::string&)> tell;  // nullptr: nothing is told
    std::vector<std::string> folders;              // where the module is looked for
    // The session's name on the server (its fallback_application_name): a
    // station's own sender of the journal is "iicadjust sender", so that
    // an administrator tells it from the command that waits.
    std::string application = "iicadjust";
};

// A serial a station's file handed out, as its journal holds it.
struct HeldSerial {
    std::string manufacturer;
    int product = 0;
    uint32_t serial = 0;
    std::string reserved;  // UTC, as Record::time
    std::string station, record_id;
    long long row = 0;  // its row in the journal: the order it was handed out in
};

// A range's counter: the last serial `next` gave in it.
struct RangeCounter {
    std::string manufacturer;
    int product = 0;
    uint32_t first = 1, last = UINT32_MAX;
    uint32_t last_serial = 0;
};

// A serial the server knows from another unit than the station's.
struct SerialConflict {
    HeldSerial mine;
    std::string station, record_id, reserved;  // the server's unit
};

// The line's server as a station's journal sends to it.
class Server : public Backend {
public:
    // Sends records as a journal holds them, in one commit: a record the
    // server lacks is written whole, a started one it holds takes its end,
    // a finished one is never changed, so that a record sent twice, or its
    // start arriving after its end, changes nothing.  Failure::none with
    // each record's outcome in `outcomes` (a record the server cannot store
    // is refused for good, and the others are kept); Failure::away, with
    // why in error, when nothing was committed, or the commit could not be
    // said durable (a synchronous standby's wait cut short).
    virtual Failure send(const std::vector<Record>& records, std::vector<SendOutcome>& outcomes,
                         std::string& error) = 0;
    // Enters serials a station handed out on its own file, in one commit,
    // and moves each range's counter past the station's.  A serial the
    // server holds for another record is a conflict, and left as it is.
    virtual bool join(const std::vector<HeldSerial>& serials,
                      const std::vector<RangeCounter>& counters,
                      std::vector<SerialConflict>& conflicts, std::string& error) = 0;
    // Whether the server holds `serial` for the record the station's file
    // gave it to: false for a server that never had it, or lost it (another
    // database, one restored from a backup, a standby promoted before it
    // had it).
    virtual bool holds(const HeldSerial& serial, bool& held, std::string& error) = 0;
    // The version of the schema the server holds.
    virtual int schema_version() const = 0;
    // Whether a station may use it: false, with why (naming the command
    // that migrates it), when its schema is older than this program's.
    virtual bool usable(std::string& why) const = 0;
    // Brings the schema to this program's version, under a lock that the
    // other stations' programs respect; false with why.  It alters the
    // tables, which takes their owner's rights.
    virtual bool migrate(std::string& error) = 0;
};

// Where the module is, from the folders given; "" when it is not there,
// with the paths looked at in `looked`.
std::string server_module_path(const std::vector<std::string>& folders, std::string& looked);

// Connects to the server the link's libpq URI names
// ("postgresql://line@db/records", "postgresql://db1,db2/records?
// target_session_attrs=read-write") through the module, and makes the
// schema there when it has none.  A schema older than this program's is
// left as it is (usable() says so, migrate() brings it up).  Null, with
// why in `error` (naming the server, never its password), when the module
// is missing, the server cannot be reached within the wait, a signal
// came, or its schema is newer than this program's.  A backend that loses
// its connection connects again at its next call.
std::unique_ptr<Server> open_postgresql(const ServerLink& link, std::string& error);

// The server as messages name it: the URI without its password.
std::string postgresql_server_name(const std::string& uri);

// A reason from libpq or the server on one line, with any password of the
// URI masked.
std::string clean_reason(const std::string& text, const std::string& uri);

}  // namespace rec

// The records of a line on its PostgreSQL server: every station of the line
// reserves its serials there and sends its records there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.h"

namespace rec {

// The line's server as a station's journal sends to it.
class Server : public Backend {
public:
    // Sends records as a journal holds them, in one commit: a record the
    // server lacks is written whole, a started one it holds takes its end,
    // a finished one is never changed, so that a record sent twice, or its
    // start arriving after its end, changes nothing.  Failure::none with
    // each record's outcome in `outcomes` (a record the server cannot store
    // is refused for good, and the others are kept); Failure::away, with
    // why in error, when nothing was committed.
    virtual Failure send(const std::vector<Record>& records, std::vector<SendOutcome>& outcomes,
                         std::string& error) = 0;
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

// Connects to the server a libpq URI names ("postgresql://line@db/records",
// "postgresql:///records?host=/run/postgresql") and makes the schema there
// when it has none.  A schema older than this program's is left as it is
// (usable() says so, migrate() brings it up).  Null, with why in `error`
// (naming the server, never its password), when the server cannot be
// reached within the connection timeout or its schema is newer than this
// program's.  A backend that loses its connection connects again at its
// next call.
std::unique_ptr<Server> open_postgresql(const std::string& uri, std::string& error);

// What libpq is given: the URI with connect_timeout=2 when it sets none, so
// that a server away costs a station two seconds, never a hang.
std::string postgresql_connect_string(const std::string& uri);

// The server as messages name it: the URI without its password.
std::string postgresql_server_name(const std::string& uri);

}  // namespace rec

// The guest of the kernel test has no network and no records server, and
// libpq has no static build of all it needs (GSSAPI, LDAP).  The static
// programs get a server that is never there instead, so that the link
// leaves the server's client out.
#include "postgresql.h"

namespace rec {

std::unique_ptr<Server> open_postgresql(const std::string& uri, std::string& error) {
    error = "cannot reach the records server " + postgresql_server_name(uri) +
            ": this build has no PostgreSQL client";
    return nullptr;
}

std::string postgresql_connect_string(const std::string& uri) { return uri; }

std::string postgresql_server_name(const std::string& uri) { return uri.substr(0, uri.find('?')); }

}  // namespace rec

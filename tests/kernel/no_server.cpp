// The guest of the kernel test has no network and no records server, and
// its programs are static, where no module can be loaded.  They get a
// server client that is never there instead, so that the link leaves the
// module's loader out.
#include "postgresql.h"

namespace rec {

std::string server_module_path(const std::vector<std::string>&, std::string& looked) {
    looked = "(none: this build has no PostgreSQL client)";
    return "";
}

std::unique_ptr<Server> open_postgresql(const ServerLink& link, std::string& error) {
    error = "cannot reach the records server " + postgresql_server_name(link.uri) +
            ": this build has no PostgreSQL client";
    return nullptr;
}

}  // namespace rec

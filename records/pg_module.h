// The line server's module as the program and the module both see it: the
// one entry the module exports, and the version of the interface between
// them, so that a module of another iicadjust is refused, not called.
#pragma once

#include <string>

#include "postgresql.h"

namespace rec {

// Raised whenever Server, ServerLink or the records' types change.
constexpr int SERVER_MODULE_ABI = 3;
constexpr char SERVER_MODULE_ENTRY[] = "iicadjust_postgresql_open";

// The entry: a server connected by the link, or null with why.  `abi` is
// the program's SERVER_MODULE_ABI.
using OpenServer = Server*(int abi, const ServerLink& link, std::string& error);

}  // namespace rec

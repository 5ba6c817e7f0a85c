// The program's own parts beside it: what is loaded or run only when a
// setting or a command needs it (the line server's client, the records'
// web page), found from the program's own path, never from a search path.
// Installed, they are in PREFIX/lib/iicadjust beside PREFIX/bin/iicadjust;
// in the build tree, in the executable's own folder.
#pragma once
#include <string>
#include <vector>

namespace plat {

// The folders a part is looked for in, in order: the executable's folder's
// ../lib/iicadjust, then the executable's folder.  Empty when the program's
// own path cannot be read.
std::vector<std::string> part_folders();

// The part `name` (a module or a program) where it is found, "" when it is
// not; `looked` gets the paths looked at, for the message.
std::string find_part(const std::string& name, std::string& looked);

}  // namespace plat

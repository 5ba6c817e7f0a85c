// The source over the records in force.  This build does not read them yet:
// it refuses, so that the program says so rather than showing an empty
// line.
#include "source.h"

namespace serve {

std::unique_ptr<Source> open_records_source(std::string& error) {
    error = "this build of the records' page reads no records yet (no records source in "
            "iicadjust-serve)";
    return nullptr;
}

}  // namespace serve

// The page's source over a records database: every figure computed by the
// database from the columns the records' schema keeps for the page
// (aggregates over covering indexes, window functions for the last job of
// each kind and the moving ranges, an even sample of the white points
// chosen there), each call one read transaction.  No call loads the
// records of a span: what comes back is counts, a few thousand points at
// most, one unit's history.
#pragma once
#include <memory>

#include "database.h"
#include "source.h"

namespace serve {

// A unit's history lists at most this many records, the oldest first.
constexpr int HISTORY_MAX = 10000;

std::unique_ptr<Source> make_sql_source(std::unique_ptr<Database> database);

}  // namespace serve

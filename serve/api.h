// The JSON the page and a line's own tools read: one answer per path, made
// from a source and the request's checked parameters.  The server sends
// them; the report writes the same answers into its file.
#pragma once
#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <string>

#include "params.h"
#include "source.h"
#include "times.h"

namespace serve {

// At most this many white points are drawn; more are a sample.
constexpr size_t POINTS_DRAWN = 5000;
// At most this many units are listed for the history's search.
constexpr size_t UNITS_LISTED = 1000;
// The day table covers at most this many days.
constexpr size_t DAYS_MAX = 366;
// How often the live page asks whether anything changed.
constexpr int POLL_MS = 5000;

// What every answer is made with.
struct Context {
    Source& source;
    Shifts shifts;
    bool with_sim = false;
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
    // Why the records could not be read, for the server's own messages.
    std::function<void(const std::string&)> tell = [](const std::string&) {};
};

// An answer: its HTTP status and its JSON ({"error": why} for a status
// other than 200).
struct Answer {
    int status = 200;
    nlohmann::json body;
};

// The answer to a path under /api/ with its parameters; 404 for a path
// there is none of.
Answer answer_api(const Context& context, const std::string& path, const Params& params);

}  // namespace serve

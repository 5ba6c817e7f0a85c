// A request's parameters checked before anything is asked of the records:
// each known to its path and given once, each of its form; a reason for
// people when one is not.
#pragma once
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "source.h"
#include "times.h"

namespace serve {

// The query as it came: names and values, in order, decoded.
using Params = std::vector<std::pair<std::string, std::string>>;
// The query checked: each name once.
using Values = std::map<std::string, std::string>;

// The names each known to `known`, none twice, into `values`.
bool read_names(const Params& params, const std::vector<std::string>& known, Values& values,
                std::string& why);

// The end of a span given only its since: 9999-12-31T23:59:59Z.
constexpr std::time_t NO_END = 253402300799;

// The span asked for: range=today|yesterday|shift|previous-shift, or since
// with until (until alone is refused; since alone runs on without end);
// today when none is given.
bool read_range(const Values& values, const Shifts& shifts, std::time_t now, Range& range,
                std::string& why);

// model=NAME: a model file's name, at most 255 bytes, no control
// characters; "" when not given.
bool read_model(const Values& values, std::string& model, std::string& why);

// colour=1|2 and level=high|low, both required.
bool read_colour_level(const Values& values, int& colour, Level& level, std::string& why);

// "DTR1795/12": the manufacturer's three letters, the product code in four
// hexadecimal digits, a slash and the serial (1 to 4294967295).
bool read_unit(const std::string& text, UnitId& unit);
std::string unit_text(const UnitId& unit);

}  // namespace serve

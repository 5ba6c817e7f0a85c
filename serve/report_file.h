// The page of one span as one self-contained HTML file, to send or keep:
// its style, its scripts and every figure inside it, nothing to load from
// anywhere.
#pragma once
#include <string>

#include "api.h"

namespace serve {

// At most this many models have views of their own in a report; the
// whole range's view is always there.
constexpr size_t REPORT_MODELS = 8;

// The page's text for the span; false, with why, when the records could
// not be read.
bool report_page(const Context& context, const Range& range, std::string& html, std::string& why);

// The page written to `path` whole (a new file renamed over the old one),
// or nothing written.
bool write_report(const Context& context, const Range& range, const std::string& path,
                  std::string& why);

}  // namespace serve

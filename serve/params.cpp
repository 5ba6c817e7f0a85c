// The parameters' checks.
#include "params.h"

#include <algorithm>
#include <cstdio>

namespace serve {

namespace {

// The names of the spans the page offers.
const char* const RANGE_NAMES = "today, yesterday, shift or previous-shift";

// A value as a reason quotes it: cut short, control characters as '?'.
std::string shown(const std::string& value) {
    std::string shown = value.substr(0, 64);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return "'" + shown + (value.size() > 64 ? "...'" : "'");
}

// A checked parameter's value, nullptr when it was not given.
const std::string* value_of(const Values& values, const char* name) {
    // The pointer leads into the map, so it holds only while the map keeps that entry. A parameter
    // given empty is found, and so differs from one not given.
    const auto found = values.find(name);
    return found == values.end() ? nullptr : &found->second;
}

// since and until, both read as times, since before until.
bool read_span(const Values& values, Range& range, std::string& why) {
    // read_range comes here when at least one of the two is given, so a missing since means until
    // stands alone.
    const std::string* since = value_of(values, "since");
    const std::string* until = value_of(values, "until");
    if (since == nullptr) {
        why = "until needs since: the span runs from since to until";
        return false;
    }
    if (!read_time(*since, range.since, why)) {
        why = "since: " + why;
        return false;
    }
    // Stays when until is not given, so the order check below works for an open span too.
    range.until = NO_END;
    if (until != nullptr && !read_time(*until, range.until, why)) {
        why = "until: " + why;
        return false;
    }
    // Equal times are refused as well: the span would be empty.
    if (range.since >= range.until) {
        why = "since " + shown(*since) + " is not before until " +
              (until != nullptr ? shown(*until) : "the end of time");
        return false;
    }
    range.label =
        local_text(range.since) + (until != nullptr ? " to " + local_text(range.until) : " on");
    return true;
}

}  // namespace

bool read_names(const Params& params, const std::vector<std::string>& known, Values& values,
                std::string& why) {
    values.clear();
    for (const auto& [name, value] : params) {
        // An unknown name is the request's own text and goes through shown(); past this check the
        // name is one of ours and is quoted as it is.
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            why = "unknown parameter " + shown(name);
            return false;
        }
        // emplace does not overwrite, so a second "since" is refused even with the same value. On
        // a failure the values read so far stay in the map.
        if (!values.emplace(name, value).second) {
            why = name + " given twice";
            return false;
        }
    }
    return true;
}

bool read_range(const Values& values, const Shifts& shifts, std::time_t now, Range& range,
                std::string& why) {
    const std::string* name = value_of(values, "range");
    const bool span = values.count("since") != 0 || values.count("until") != 0;
    if (name != nullptr && span) {
        why = "range, or since and until: not both";
        return false;
    }
    if (span) return read_span(values, range, why);
    // Only a missing range means today; "range=" is looked up as an empty name.
    const std::string wanted = name != nullptr ? *name : "today";
    for (const Range& offered : offered_ranges(shifts, now))
        if (offered.name == wanted) {
            range = offered;
            return true;
        }
    why = "range " + shown(wanted) + " is none of " + RANGE_NAMES;
    return false;
}

bool read_model(const Values& values, std::string& model, std::string& why) {
    const std::string* given = value_of(values, "model");
    model = given != nullptr ? *given : "";
    // The cast matters: where char is signed, the bytes of a UTF-8 name from 0x80 up would be
    // negative and count as control characters.
    const bool control = std::any_of(model.begin(), model.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (model.size() > 255 || control) {
        why = "model " + shown(model) +
              " is not a model file's name (at most 255 bytes, no control characters)";
        return false;
    }
    return true;
}

bool read_colour_level(const Values& values, int& colour, Level& level, std::string& why) {
    const std::string* c = value_of(values, "colour");
    const std::string* l = value_of(values, "level");
    if (c == nullptr || (*c != "1" && *c != "2")) {
        why = c == nullptr ? "colour is missing: 1 or 2" : "colour " + shown(*c) + " is not 1 or 2";
        return false;
    }
    if (l == nullptr || (*l != "high" && *l != "low")) {
        why = l == nullptr ? "level is missing: high or low"
                           : "level " + shown(*l) + " is not high or low";
        return false;
    }
    // Set only once both have passed, so a refusal leaves the caller's colour and level untouched.
    colour = *c == "1" ? 1 : 2;
    level = *l == "high" ? Level::high : Level::low;
    return true;
}

bool read_unit(const std::string& text, UnitId& unit) {
    // Three letters and four digits put the slash at 7. The serial starts at 8 with one to ten
    // digits, hence 9 to 18 characters; a missing slash gives npos and fails the same test.
    const size_t slash = text.find('/');
    if (slash != 7 || text.size() < 9 || text.size() > 18) return false;
    for (int i = 0; i < 3; ++i)
        if (text[i] < 'A' || text[i] > 'Z') return false;
    // "DTR1795/12" gives product "1795" and serial "12". A serial with a leading zero is refused,
    // which rules out 0 and leaves each number one spelling.
    const std::string product = text.substr(3, 4), serial = text.substr(8);
    if (product.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
        serial.find_first_not_of("0123456789") != std::string::npos || serial[0] == '0')
        return false;
    // At most ten digits here, by the length.
    const unsigned long long number = std::stoull(serial);
    // Compared before the narrowing to 32 bits, where 4294967296 would turn into 0.
    if (number > 4294967295ull) return false;
    // The product is read as hexadecimal: "1795" becomes 6037.
    unit = {text.substr(0, 3), static_cast<int>(std::stoul(product, nullptr, 16)),
            static_cast<uint32_t>(number)};
    return true;
}

std::string unit_text(const UnitId& unit) {
    char product[8];
    // The mask keeps the code to four digits, which fit the buffer whatever the int holds. Letters
    // come out as capitals, so a unit read as "abcd" is written "ABCD".
    std::snprintf(product, sizeof product, "%04X", static_cast<unsigned>(unit.product) & 0xFFFFu);
    return unit.manufacturer + product + "/" + std::to_string(unit.serial);
}

}  // namespace serve

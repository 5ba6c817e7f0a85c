// Times as the page and a line's tools give them (ISO 8601, with a zone or
// in the local one), as the records hold them (UTC), and the spans a
// supervisor asks for: today, yesterday, the shift and the one before, by
// the local clock (the TZ setting), with the shifts of IICADJUST_SHIFTS.
#pragma once
#include <ctime>
#include <string>
#include <vector>

namespace serve {

constexpr const char* SHIFTS_SETTING = "IICADJUST_SHIFTS";
constexpr const char* DEFAULT_SHIFTS = "06:00,14:00,22:00";

// A span of time, from `since` on and before `until`.
struct Range {
    std::time_t since = 0, until = 0;
    std::string name;   // "today", "shift", ...; "" for a chosen span
    std::string label;  // for people: "shift 06:00-14:00"
};

// The starts of the day's shifts, minutes after local midnight, in the
// order of the day; each shift lasts until the next one starts, the last
// until the first of the next day.
struct Shifts {
    std::vector<int> starts;
};

// YYYY-MM-DD (local midnight), or YYYY-MM-DDTHH:MM[:SS[.fraction]] with Z,
// +HH:MM, +HHMM or +HH (or their minus) after it, or none for the local
// clock.  A space may stand for the T, and for the plus of a zone (a '+'
// left unencoded in a query string).  False, with why, when it is not.
bool read_time(const std::string& text, std::time_t& t, std::string& why);

// "2026-03-29T01:30:00Z": the records' own form.
std::string utc_text(std::time_t t);
// "2026-03-29T03:30:00+02:00": the local clock with its offset.
std::string local_text(std::time_t t);
// "2026-03-29": the local date.
std::string local_date(std::time_t t);

// The start of the local day that holds t, `days` days on.
std::time_t local_midnight(std::time_t t, int days = 0);

// "06:00,14:00,22:00".  False, with why, when it is not such a list.
bool read_shifts(const std::string& text, Shifts& shifts, std::string& why);
// The shifts the setting names (the default when it is unset); false, with
// the message, when it cannot be read.
bool shifts_from_env(Shifts& shifts, std::string& why);

// The shift that holds t.
Range shift_at(const Shifts& shifts, std::time_t t);

// The spans the page offers, as of `now`: today, yesterday, the shift and
// the shift before it.
std::vector<Range> offered_ranges(const Shifts& shifts, std::time_t now);

// The local days the span touches, each cut to the span.
std::vector<Range> local_days(std::time_t since, std::time_t until);

}  // namespace serve

// Times read and written, days and shifts by the local clock.
#include "times.h"

#include <cstdio>
#include <cstdlib>

namespace serve {

namespace {

// The fields of a time as written, before a zone is applied.
struct Written {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool has_zone = false;
    long offset = 0;  // seconds east of UTC
};

// n digits at `at` as a number; false when they are not all digits.
bool digits(const std::string& text, size_t at, size_t n, int& value) {
    if (at + n > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// A leap year of the Gregorian calendar.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The days of a month, 1 to 12.
int days_in_month(int year, int month) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : DAYS[month - 1];
}

// Days from 1970-01-01 to a civil date (the proleptic Gregorian calendar).
long days_from_civil(int year, int month, int day) {
    const int y = year - (month <= 2 ? 1 : 0);
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The zone after the clock: Z, +HH:MM, +HHMM, +HH, their minus, or a space
// for a plus.  False when what follows is none of them.
bool read_zone(const std::string& text, size_t at, Written& w) {
    if (at == text.size()) return true;
    w.has_zone = true;
    if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) return true;
    const char sign = text[at];
    if (sign != '+' && sign != '-' && sign != ' ') return false;
    int hours = 0, minutes = 0;
    if (!digits(text, at + 1, 2, hours)) return false;
    size_t next = at + 3;
    if (next < text.size()) {
        if (text[next] == ':') ++next;
        if (!digits(text, next, 2, minutes)) return false;
        next += 2;
    }
    if (next != text.size() || hours > 23 || minutes > 59) return false;
    w.offset = (sign == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
    return true;
}

// The clock after the date: THH:MM, :SS and a fraction optional, then the
// zone.
bool read_clock(const std::string& text, Written& w) {
    if (text.size() == 10) return true;
    if ((text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, w.hour) ||
        text.size() < 16 || text[13] != ':' || !digits(text, 14, 2, w.minute))
        return false;
    size_t at = 16;
    if (at < text.size() && text[at] == ':') {
        if (!digits(text, at + 1, 2, w.second)) return false;
        at += 3;
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
            size_t end = text.find_first_not_of("0123456789", at + 1);
            if (end == std::string::npos) end = text.size();
            if (end == at + 1) return false;
            at = end;
        }
    }
    return w.hour <= 23 && w.minute <= 59 && w.second <= 59 && read_zone(text, at, w);
}

// The date, then the clock and zone.
bool read_written(const std::string& text, Written& w) {
    if (text.size() < 10 || !digits(text, 0, 4, w.year) || text[4] != '-' ||
        !digits(text, 5, 2, w.month) || text[7] != '-' || !digits(text, 8, 2, w.day))
        return false;
    if (w.year < 1970 || w.month < 1 || w.month > 12 || w.day < 1 ||
        w.day > days_in_month(w.year, w.month))
        return false;
    return read_clock(text, w);
}

// A wall-clock time of the local zone as an instant.  A time the clock
// skips (the hour a change to summer time leaves out) is taken as the same
// distance into the hour after; of a time the clock shows twice (the hour
// a change back repeats), the first.
std::time_t local_instant(int year, int month, int day, int hour, int minute, int second) {
    std::tm wall{};
    wall.tm_year = year - 1900;
    wall.tm_mon = month - 1;
    wall.tm_mday = day;
    wall.tm_hour = hour;
    wall.tm_min = minute;
    wall.tm_sec = second;
    timegm(&wall);  // the fields brought into their ranges (a 32nd day is the next month's 1st)
    // The time read as winter time and as summer time: those the clock
    // shows, the first of them; when it shows neither, the later (read with
    // the offset before the change).
    std::time_t shown = -1, later = -1;
    for (const int dst : {0, 1}) {
        std::tm tm = wall;
        tm.tm_isdst = dst;
        const std::time_t t = std::mktime(&tm);
        std::tm back{};
        localtime_r(&t, &back);
        const bool on_clock = back.tm_year == wall.tm_year && back.tm_yday == wall.tm_yday &&
                              back.tm_hour == wall.tm_hour && back.tm_min == wall.tm_min &&
                              back.tm_sec == wall.tm_sec;
        if (on_clock && (shown < 0 || t < shown)) shown = t;
        if (t > later) later = t;
    }
    return shown >= 0 ? shown : later;
}

// The local clock's fields of an instant.
std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// "06:00".
std::string clock_text(int minutes) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60 % 24, minutes % 60);
    return text;
}

// The start of a shift on the local day that holds `day`, `days` days on.
std::time_t shift_start(std::time_t day, int days, int minutes) {
    const std::tm tm = local_tm(local_midnight(day, days));
    return local_instant(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, minutes / 60, minutes % 60,
                         0);
}

}  // namespace

bool read_time(const std::string& text, std::time_t& t, std::string& why) {
    Written w;
    if (!read_written(text, w)) {
        why = "'" + text +
              "' is not a time: YYYY-MM-DD, or YYYY-MM-DDTHH:MM[:SS] with Z or +HH:MM after it, "
              "or nothing for the local clock";
        return false;
    }
    if (!w.has_zone) {
        t = local_instant(w.year, w.month, w.day, w.hour, w.minute, w.second);
        return true;
    }
    const long days = days_from_civil(w.year, w.month, w.day);
    t = static_cast<std::time_t>(days * 86400L + w.hour * 3600L + w.minute * 60L + w.second -
                                 w.offset);
    return true;
}

std::string utc_text(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string local_text(std::time_t t) {
    const std::tm tm = local_tm(t);
    char clock[32];
    std::strftime(clock, sizeof clock, "%Y-%m-%dT%H:%M:%S", &tm);
    const long offset = tm.tm_gmtoff;
    const int east = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', east / 60, east % 60);
    return std::string(clock) + zone;
}

std::string local_date(std::time_t t) {
    const std::tm tm = local_tm(t);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

std::time_t local_midnight(std::time_t t, int days) {
    const std::tm tm = local_tm(t);
    return local_instant(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + days, 0, 0, 0);
}

bool read_shifts(const std::string& text, Shifts& shifts, std::string& why) {
    shifts.starts.clear();
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find(',', from);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(from, end - from);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        int hour = 0, minute = 0;
        const bool clock = item.size() == 5 && digits(item, 0, 2, hour) && item[2] == ':' &&
                           digits(item, 3, 2, minute) && hour <= 23 && minute <= 59;
        const int start = hour * 60 + minute;
        if (!clock || (!shifts.starts.empty() && start <= shifts.starts.back())) {
            why = "'" + text +
                  "' is not the starts of the shifts: HH:MM,HH:MM,... in the order of the day (" +
                  DEFAULT_SHIFTS + ")";
            return false;
        }
        shifts.starts.push_back(start);
        from = end + 1;
    }
    return true;
}

bool shifts_from_env(Shifts& shifts, std::string& why) {
    const char* value = std::getenv(SHIFTS_SETTING);
    if (read_shifts(value != nullptr ? value : DEFAULT_SHIFTS, shifts, why)) return true;
    why = std::string(SHIFTS_SETTING) + ": " + why;
    return false;
}

Range shift_at(const Shifts& shifts, std::time_t t) {
    // The starts of the day before, the day and the day after, in order:
    // the last that is not after t begins the shift, the next ends it.
    std::vector<std::time_t> starts;
    for (int day = -1; day <= 1; ++day)
        for (const int minutes : shifts.starts) starts.push_back(shift_start(t, day, minutes));
    size_t i = 0;
    while (i + 2 < starts.size() && starts[i + 1] <= t) ++i;
    const size_t n = shifts.starts.size();
    const int begins = shifts.starts[i % n], ends = shifts.starts[(i + 1) % n];
    return {starts[i], starts[i + 1], "shift",
            "shift " + clock_text(begins) + "-" + clock_text(ends)};
}

std::vector<Range> offered_ranges(const Shifts& shifts, std::time_t now) {
    const std::time_t today = local_midnight(now);
    const std::time_t tomorrow = local_midnight(now, 1);
    const std::time_t yesterday = local_midnight(now, -1);
    Range shift = shift_at(shifts, now);
    Range previous = shift_at(shifts, shift.since - 1);
    previous.name = "previous-shift";
    previous.label = "previous " + previous.label;
    return {{today, tomorrow, "today", "today, " + local_date(now)},
            {yesterday, today, "yesterday", "yesterday, " + local_date(yesterday)},
            shift,
            previous};
}

std::vector<Range> local_days(std::time_t since, std::time_t until) {
    std::vector<Range> days;
    if (since >= until) return days;
    for (std::time_t day = local_midnight(since); day < until;) {
        const std::time_t next = local_midnight(day, 1);
        days.push_back(
            {day < since ? since : day, next > until ? until : next, "", local_date(day)});
        day = next;
    }
    return days;
}

}  // namespace serve

// The serials of a station's file: a wanted one, or the next of the
// station's range by its counter, handed out in the commit that writes the
// job's started record.
#include <algorithm>

#include "origin.h"
#include "sqlite_db.h"
#include "words.h"

namespace rec {

bool SqliteBackend::reserve_serial(const SerialRequest& request, Record& record,
                                   std::string& error) {
    if (!begin_write(error)) return false;
    uint32_t serial = 0;
    if (!take_serial(request, serial, error)) return roll_back(error);
    record.serial = serial;
    if (!write_started(record, error) || !commit(error)) {
        record.serial.reset();
        return roll_back(error);
    }
    return true;
}

// Inside the caller's transaction.  Only `next` moves the range's counter.
bool SqliteBackend::take_serial(const SerialRequest& request, uint32_t& serial,
                                std::string& error) {
    if (request.wanted) {
        serial = *request.wanted;
        return wanted_is_free(request, error) && enter_serial(request, serial, "", error);
    }
    return next_free(request, serial, error) && enter_serial(request, serial, "", error) &&
           advance_counter(request, serial, error);
}

bool SqliteBackend::wanted_is_free(const SerialRequest& request, std::string& error) {
    Statement taken(db_, "SELECT reserved, station FROM serials WHERE manufacturer = ? AND "
                         "product = ? AND serial = ?");
    taken.bind(request.manufacturer).bind(int64_t{request.product});
    taken.bind(static_cast<int64_t>(*request.wanted));
    const int rc = taken.step();
    if (rc == SQLITE_ROW) {
        error = handed_out_already(request, *request.wanted, taken.text(1), taken.text(0));
        return false;
    }
    return rc == SQLITE_DONE || fail(rc, error);
}

// The lowest free serial above the range's counter; past it every serial
// is out, so the range is used up only when those up to the counter are
// out too (a counter carried over from an older file, or set back by hand).
bool SqliteBackend::next_free(const SerialRequest& request, uint32_t& serial, std::string& error) {
    Statement counter(db_, "SELECT last_serial FROM serial_counters WHERE manufacturer = ? AND "
                           "product = ? AND range_first = ? AND range_last = ?");
    counter.bind(request.manufacturer).bind(int64_t{request.product});
    counter.bind(int64_t{request.first}).bind(int64_t{request.last});
    const int rc = counter.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(rc, error);
    const int64_t first = request.first, last = request.last;
    const int64_t from = rc == SQLITE_ROW ? std::max(counter.integer(0) + 1, first) : first;
    std::optional<uint32_t> free;
    if (!lowest_free(request, from, last, free, error)) return false;
    if (!free && !lowest_free(request, first, std::min(from - 1, last), free, error)) return false;
    if (!free) {
        error = range_used_up(request);
        return false;
    }
    serial = *free;
    return true;
}

// `from` itself, or one above the first serial out from `from` on whose
// successor is free: the key's index is read from `from` up to the first
// gap.
bool SqliteBackend::lowest_free(const SerialRequest& request, int64_t from, int64_t to,
                                std::optional<uint32_t>& free, std::string& error) {
    free.reset();
    if (from > to) return true;
    Statement gap(db_, "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM serials WHERE manufacturer = "
                       "?1 AND product = ?2 AND serial = ?3) THEN ?3 ELSE (SELECT s.serial + 1 "
                       "FROM serials AS s WHERE s.manufacturer = ?1 AND s.product = ?2 AND "
                       "s.serial >= ?3 AND s.serial < ?4 AND NOT EXISTS (SELECT 1 FROM serials "
                       "AS t WHERE t.manufacturer = ?1 AND t.product = ?2 AND t.serial = "
                       "s.serial + 1) ORDER BY s.serial LIMIT 1) END");
    gap.bind(request.manufacturer).bind(int64_t{request.product}).bind(from).bind(to);
    const int rc = gap.step();
    if (rc != SQLITE_ROW) return fail(rc, error);
    if (!gap.null(0)) free = static_cast<uint32_t>(gap.integer(0));
    return true;
}

// `conflict` is what a serial entered already does ("": it fails).
bool SqliteBackend::enter_serial(const SerialRequest& request, uint32_t serial,
                                 const char* conflict, std::string& error) {
    Statement add(db_, std::string("INSERT INTO serials (manufacturer, product, serial, reserved, "
                                   "station, record_id) VALUES (?, ?, ?, ?, ?, ?) ") +
                           conflict);
    add.bind(request.manufacturer).bind(int64_t{request.product});
    add.bind(static_cast<int64_t>(serial)).bind(utc_now()).bind(request.station);
    add.bind(request.record_id);
    const int rc = add.step();
    return rc == SQLITE_DONE || fail(rc, error);
}

bool SqliteBackend::advance_counter(const SerialRequest& request, uint32_t serial,
                                    std::string& error) {
    Statement set(db_, "INSERT INTO serial_counters (manufacturer, product, range_first, "
                       "range_last, last_serial) VALUES (?, ?, ?, ?, ?) ON CONFLICT (manufacturer, "
                       "product, range_first, range_last) DO UPDATE SET last_serial = "
                       "excluded.last_serial");
    set.bind(request.manufacturer).bind(int64_t{request.product});
    set.bind(int64_t{request.first}).bind(int64_t{request.last});
    set.bind(static_cast<int64_t>(serial));
    const int rc = set.step();
    return rc == SQLITE_DONE || fail(rc, error);
}

}  // namespace rec

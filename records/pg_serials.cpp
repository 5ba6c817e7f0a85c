// The line's serials: a wanted one, or the next of the station's range by
// the range's counter, locked while it is taken, handed out in the commit
// that writes the job's started record on the server.
#include <algorithm>

#include "pg_backend.h"
#include "words.h"

namespace rec {

void PostgresqlBackend::reserve(const SerialRequest& request, Record& record) {
    soci::transaction tr(sql_);
    Record started = record;
    if (request.wanted) {
        reserve_wanted(request, *request.wanted);
        started.serial = *request.wanted;
    } else {
        started.serial = reserve_next(request);
    }
    write_started(started);
    tr.commit();
    record.serial = started.serial;
}

// A serial typed by hand moves no counter.
void PostgresqlBackend::reserve_wanted(const SerialRequest& request, uint32_t wanted) {
    if (hand_out(request, wanted)) return;
    std::string station, when;
    soci::indicator has_station = soci::i_null;
    const long long serial = wanted;
    run("SELECT station, to_char(reserved_at AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM serials WHERE manufacturer = :m AND product = :p "
        "AND serial = :s",
        soci::use(request.manufacturer), soci::use(request.product), soci::use(serial),
        soci::into(station, has_station), soci::into(when));
    throw Refused{
        handed_out_already(request, wanted, has_station == soci::i_ok ? station : "", when)};
}

// The lowest free serial above the range's counter, whose row is locked
// first so that the stations taking the same range wait for one another;
// past it every serial is out, so the range is used up only when those up
// to the counter are out too (a counter carried over, or set back by hand).
uint32_t PostgresqlBackend::reserve_next(const SerialRequest& request) {
    const long long first = request.first, last = request.last;
    for (;;) {
        long long counter = 0;
        run("INSERT INTO serial_counters (manufacturer, product, range_first, range_last, "
            "last_serial) VALUES (:m, :p, :f, :l, :start) ON CONFLICT (manufacturer, product, "
            "range_first, range_last) DO UPDATE SET last_serial = serial_counters.last_serial "
            "RETURNING last_serial",
            soci::use(request.manufacturer), soci::use(request.product), soci::use(first),
            soci::use(last), soci::use(first - 1), soci::into(counter));
        const long long from = std::max(counter + 1, first);
        std::optional<long long> free = lowest_free(request, from, last);
        if (!free) free = lowest_free(request, first, std::min(from - 1, last));
        if (!free) throw Refused{range_used_up(request)};
        // A serial typed by hand on another station meanwhile is passed by.
        if (!hand_out(request, *free)) continue;
        run("UPDATE serial_counters SET last_serial = :s WHERE manufacturer = :m AND product = :p "
            "AND range_first = :f AND range_last = :l",
            soci::use(*free), soci::use(request.manufacturer), soci::use(request.product),
            soci::use(first), soci::use(last));
        return static_cast<uint32_t>(*free);
    }
}

// `from` itself, or one above the first serial out from `from` on whose
// successor is free, as the station's file finds it.
std::optional<long long> PostgresqlBackend::lowest_free(const SerialRequest& request,
                                                        long long from, long long to) {
    if (from > to) return std::nullopt;
    long long free = 0;
    soci::indicator found = soci::i_null;
    run("SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM serials WHERE manufacturer = :m AND product = "
        ":p AND serial = :f) THEN CAST(:f2 AS bigint) ELSE (SELECT s.serial + 1 FROM serials AS s "
        "WHERE s.manufacturer = :m2 AND s.product = :p2 AND s.serial >= :f3 AND s.serial < :t AND "
        "NOT EXISTS (SELECT 1 FROM serials AS n WHERE n.manufacturer = s.manufacturer AND "
        "n.product = s.product AND n.serial = s.serial + 1) ORDER BY s.serial LIMIT 1) END",
        soci::use(request.manufacturer), soci::use(request.product), soci::use(from),
        soci::use(from), soci::use(request.manufacturer), soci::use(request.product),
        soci::use(from), soci::use(to), soci::into(free, found));
    if (found != soci::i_ok) return std::nullopt;
    return free;
}

// Enters the serial as handed out, with the station and the record it
// goes to; false when it was out already.
bool PostgresqlBackend::hand_out(const SerialRequest& request, long long serial) {
    long long entered = 0;
    return run("INSERT INTO serials (manufacturer, product, serial, station, record_id) VALUES "
               "(:m, :p, :s, :station, :record) ON CONFLICT DO NOTHING RETURNING serial",
               soci::use(request.manufacturer), soci::use(request.product), soci::use(serial),
               soci::use(request.station), soci::use(request.record_id), soci::into(entered));
}

}  // namespace rec

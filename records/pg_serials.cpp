// The line's serials: a wanted one, or the next of the station's range by
// the range's counter, locked while it is taken, handed out in the commit
// that writes the job's started record on the server, and counted only
// once the server says that commit is durable.
#include <algorithm>

#include "pg_backend.h"
#include "words.h"

namespace rec {

// A reservation tried again after a lost answer finds the serial its
// record took, so that one job never gets two.
void PostgresqlBackend::reserve(Step& s, const SerialRequest& request, Record& record) {
    run(s, "BEGIN");
    Record started = record;
    if (const std::optional<uint32_t> taken = serial_taken_by(s, record)) {
        started.serial = *taken;
    } else if (request.wanted) {
        reserve_wanted(s, request, *request.wanted);
        started.serial = *request.wanted;
    } else {
        started.serial = reserve_next(s, request);
    }
    write_started(s, started);
    commit(s, "serial " + std::to_string(*started.serial));
    record.serial = started.serial;
}

std::optional<uint32_t> PostgresqlBackend::serial_taken_by(Step& s, const Record& record) {
    const Rows held = run(s,
                          "SELECT serial FROM records WHERE id = $1 AND result = 'started' AND "
                          "serial IS NOT NULL",
                          {text_of(record.id)});
    if (held.count() == 0) return std::nullopt;
    return static_cast<uint32_t>(held.number(0, 0));
}

// A serial typed by hand moves no counter.
void PostgresqlBackend::reserve_wanted(Step& s, const SerialRequest& request, uint32_t wanted) {
    if (hand_out(s, request, wanted)) return;
    const Rows who =
        run(s,
            "SELECT station, to_char(reserved_at AT TIME ZONE 'UTC', "
            "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM serials WHERE manufacturer = $1 "
            "AND product = $2 AND serial = $3",
            {text_of(request.manufacturer), number_of(request.product), number_of(wanted)});
    throw Refused{handed_out_already(request, wanted, who.count() > 0 ? who.text(0, 0) : "",
                                     who.count() > 0 ? who.text(0, 1) : "")};
}

// The lowest free serial above the range's counter, whose row is locked
// first so that the stations taking the same range wait for one another;
// past it every serial is out, so the range is used up only when those up
// to the counter are out too (a counter carried over, or set back by hand).
uint32_t PostgresqlBackend::reserve_next(Step& s, const SerialRequest& request) {
    const long long first = request.first, last = request.last;
    const std::vector<Value> range = {text_of(request.manufacturer), number_of(request.product),
                                      number_of(first), number_of(last)};
    for (;;) {
        std::vector<Value> values = range;
        values.push_back(number_of(first - 1));
        const long long counter =
            run(s,
                "INSERT INTO serial_counters (manufacturer, product, range_first, range_last, "
                "last_serial) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (manufacturer, product, "
                "range_first, range_last) DO UPDATE SET last_serial = serial_counters.last_serial "
                "RETURNING last_serial",
                values)
                .number(0, 0);
        const long long from = std::max(counter + 1, first);
        std::optional<long long> free = lowest_free(s, request, from, last);
        if (!free) free = lowest_free(s, request, first, std::min(from - 1, last));
        if (!free) throw Refused{range_used_up(request)};
        // A serial typed by hand on another station meanwhile is passed by.
        if (!hand_out(s, request, *free)) continue;
        values = range;
        values.push_back(number_of(*free));
        run(s,
            "UPDATE serial_counters SET last_serial = $5 WHERE manufacturer = $1 AND product = $2 "
            "AND range_first = $3 AND range_last = $4",
            values);
        return static_cast<uint32_t>(*free);
    }
}

// `from` itself, or one above the first serial out from `from` on whose
// successor is free, as the station's file finds it.
std::optional<long long> PostgresqlBackend::lowest_free(Step& s, const SerialRequest& request,
                                                        long long from, long long to) {
    if (from > to) return std::nullopt;
    const Rows gap = run(
        s,
        "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM serials WHERE manufacturer = $1 AND product = "
        "$2 AND serial = $3::bigint) THEN $3::bigint ELSE (SELECT t.serial + 1 FROM serials AS t "
        "WHERE t.manufacturer = $1 AND t.product = $2 AND t.serial >= $3::bigint AND t.serial < "
        "$4::bigint AND NOT EXISTS (SELECT 1 FROM serials AS n WHERE n.manufacturer = "
        "t.manufacturer AND n.product = t.product AND n.serial = t.serial + 1) ORDER BY t.serial "
        "LIMIT 1) END",
        {text_of(request.manufacturer), number_of(request.product), number_of(from),
         number_of(to)});
    if (gap.count() == 0 || gap.null(0, 0)) return std::nullopt;
    return gap.number(0, 0);
}

// Enters the serial as handed out, with the station and the record it
// goes to; false when it was out already.
bool PostgresqlBackend::hand_out(Step& s, const SerialRequest& request, long long serial) {
    return run(s,
               "INSERT INTO serials (manufacturer, product, serial, station, record_id) VALUES "
               "($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING RETURNING serial",
               {text_of(request.manufacturer), number_of(request.product), number_of(serial),
                text_of(request.station), text_of(request.record_id)})
               .count() == 1;
}

}  // namespace rec

// A station joining a line with its history: the serials its own file
// handed out entered on the server, each range's counter moved past the
// station's, and a serial the server already holds for another unit
// found, in one commit, and told rather than entered.
#include "pg_backend.h"

namespace rec {

namespace {

// A PostgreSQL array literal of texts, each quoted.
std::string text_array(const std::vector<std::string>& items) {
    std::string out = "{";
    for (const std::string& item : items) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (const char c : item) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

std::string number_array(const std::vector<long long>& items) {
    std::string out = "{";
    for (const long long n : items) {
        if (out.size() > 1) out += ',';
        out += std::to_string(n);
    }
    return out + "}";
}

// The serials entered, and those the server held before for another
// record (or, from an older schema, for no record, while the server lacks
// this station's record of that serial): the main statement sees the
// table as it was, without the rows its own insert adds.
constexpr char ENTER_SERIALS[] =
    "WITH given AS (SELECT * FROM unnest($1::text[], $2::integer[], $3::bigint[], $4::text[], "
    "$5::text[], $6::text[]) AS g(manufacturer, product, serial, reserved, station, record_id)), "
    "entered AS (INSERT INTO serials (manufacturer, product, serial, reserved_at, station, "
    "record_id) SELECT manufacturer, product, serial, CAST(reserved AS timestamptz), station, "
    "record_id FROM given ON CONFLICT DO NOTHING RETURNING 1) "
    "SELECT g.manufacturer, g.product, g.serial, g.reserved, g.station, g.record_id, s.station, "
    "s.record_id, to_char(s.reserved_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
    "FROM given AS g JOIN serials AS s USING (manufacturer, product, serial) WHERE "
    "(s.record_id IS NOT NULL AND s.record_id <> g.record_id) OR (s.record_id IS NULL AND NOT "
    "EXISTS (SELECT 1 FROM records AS r WHERE r.id = g.record_id AND r.serial = g.serial))";

constexpr char RAISE_COUNTERS[] =
    "INSERT INTO serial_counters (manufacturer, product, range_first, range_last, last_serial) "
    "SELECT * FROM unnest($1::text[], $2::integer[], $3::bigint[], $4::bigint[], $5::bigint[]) "
    "ON CONFLICT (manufacturer, product, range_first, range_last) DO UPDATE SET last_serial = "
    "GREATEST(serial_counters.last_serial, EXCLUDED.last_serial)";

}  // namespace

std::vector<SerialConflict>
PostgresqlBackend::enter_held(Step& s, const std::vector<HeldSerial>& serials,
                              const std::vector<RangeCounter>& counters) {
    std::vector<std::string> makers, reserved, stations, records;
    std::vector<long long> products, numbers;
    for (const HeldSerial& h : serials) {
        makers.push_back(h.manufacturer);
        products.push_back(h.product);
        numbers.push_back(h.serial);
        reserved.push_back(h.reserved);
        stations.push_back(h.station);
        records.push_back(h.record_id);
    }
    run(s, "BEGIN");
    const Rows clash = run(s, ENTER_SERIALS,
                           {text_of(text_array(makers)), text_of(number_array(products)),
                            text_of(number_array(numbers)), text_of(text_array(reserved)),
                            text_of(text_array(stations)), text_of(text_array(records))});
    std::vector<SerialConflict> conflicts;
    for (int i = 0; i < clash.count(); ++i)
        conflicts.push_back({{clash.text(i, 0), static_cast<int>(clash.number(i, 1)),
                              static_cast<uint32_t>(clash.number(i, 2)), clash.text(i, 3),
                              clash.text(i, 4), clash.text(i, 5)},
                             clash.text(i, 6),
                             clash.text(i, 7),
                             clash.text(i, 8)});
    raise_counters(s, counters);
    commit(s, "this station's serials");
    return conflicts;
}

// Held for the station's record, or (from an older schema) for no record
// while the server has the station's record of it.
bool PostgresqlBackend::holds_serial(Step& s, const HeldSerial& h) {
    return run(s,
               "SELECT 1 FROM serials AS s WHERE manufacturer = $1 AND product = $2 AND serial = "
               "$3 AND (s.record_id = $4 OR (s.record_id IS NULL AND EXISTS (SELECT 1 FROM records "
               "AS r WHERE r.id = $4 AND r.serial = $3)))",
               {text_of(h.manufacturer), number_of(h.product), number_of(h.serial),
                text_of(h.record_id)})
               .count() == 1;
}

void PostgresqlBackend::raise_counters(Step& s, const std::vector<RangeCounter>& counters) {
    if (counters.empty()) return;
    std::vector<std::string> makers;
    std::vector<long long> products, firsts, lasts, serials;
    for (const RangeCounter& c : counters) {
        makers.push_back(c.manufacturer);
        products.push_back(c.product);
        firsts.push_back(c.first);
        lasts.push_back(c.last);
        serials.push_back(c.last_serial);
    }
    run(s, RAISE_COUNTERS,
        {text_of(text_array(makers)), text_of(number_array(products)),
         text_of(number_array(firsts)), text_of(number_array(lasts)),
         text_of(number_array(serials))});
}

}  // namespace rec

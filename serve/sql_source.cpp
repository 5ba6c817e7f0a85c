// The page's figures as statements both databases take, and the source
// that runs them: each of its calls one read transaction.
#include "sql_source.h"

#include <cstdio>

#include "params.h"

namespace serve {

std::string with_words(std::string sql,
                       const std::vector<std::pair<std::string, std::string>>& words) {
    for (const auto& [word, replacement] : words)
        for (size_t at = sql.find(word); at != std::string::npos;
             at = sql.find(word, at + replacement.size()))
            sql.replace(at, word.size(), replacement);
    return sql;
}

namespace {

using nlohmann::json;

// The jobs a filter takes: in the span, of the model, training only when
// asked for.
const std::string FILTER = "time >= :since AND time < :until AND (:model = '' OR model = :model)"
                           " AND (:sim = 1 OR coalesce(port, '') <> 'sim')";

// A job's kind: its words, and for an alignment its colour.
const std::string KIND = "job || CASE WHEN job = 'align white' THEN ' ' ||"
                         " coalesce(CAST(colour AS TEXT), '') ELSE '' END";

// The jobs of units that passed or failed, with `station` first when
// given.  A unit passed when the last job of each of its kinds passed:
// only units with a failed job need the last of each kind looked for.
std::string unit_jobs(const std::string& station) {
    return "WITH jobs AS MATERIALIZED (SELECT " + station + "unit, " + KIND +
           " AS kind, status, time, {seq} AS seq FROM records {jobs_index} WHERE " + FILTER +
           " AND unit IS NOT NULL AND status IN (0, 1)),";
}

// The units, passed and first-pass, of the filter.
const std::string COUNTS =
    unit_jobs("") +
    " units AS MATERIALIZED (SELECT unit, max(status) AS worst FROM jobs GROUP BY unit),"
    " lasts AS (SELECT unit, status, row_number() OVER (PARTITION BY unit, kind"
    " ORDER BY time DESC, seq DESC) AS latest FROM jobs"
    " WHERE unit IN (SELECT unit FROM units WHERE worst = 1))"
    " SELECT count(*), count(*) - (SELECT count(DISTINCT unit) FROM lasts WHERE latest = 1 AND"
    " status = 1), coalesce(sum(CASE WHEN worst = 0 THEN 1 ELSE 0 END), 0) FROM units";

// The same for each station over its own jobs.
const std::string STATION_COUNTS =
    unit_jobs("station, ") +
    " units AS MATERIALIZED (SELECT station, unit, max(status) AS worst FROM jobs"
    " GROUP BY station, unit),"
    " lasts AS (SELECT station, unit, status, row_number() OVER (PARTITION BY station, unit, kind"
    " ORDER BY time DESC, seq DESC) AS latest FROM jobs"
    " WHERE (station, unit) IN (SELECT station, unit FROM units WHERE worst = 1)),"
    " failing AS (SELECT station, count(DISTINCT unit) AS units FROM lasts"
    " WHERE latest = 1 AND status = 1 GROUP BY station)"
    " SELECT u.station, count(*), count(*) - coalesce(max(f.units), 0),"
    " sum(CASE WHEN u.worst = 0 THEN 1 ELSE 0 END)"
    " FROM units AS u LEFT JOIN failing AS f ON f.station = u.station GROUP BY u.station";

// Every job of the filter by station and result word, refusals as one
// word, with how many of them failed.
const std::string RESULTS =
    "SELECT station, CASE WHEN status IN (2, 3) THEN 'refused' ELSE result END AS word, count(*),"
    " sum(CASE WHEN status = 1 THEN 1 ELSE 0 END) FROM records {jobs_index} WHERE " +
    FILTER + " GROUP BY station, word";

// Each aligned unit's last white of a colour at a level, in time order,
// with its moving ranges; then the series' figures, each aim with where
// it first comes, and an even sample of at most :limit points with the
// first and the last (point k of n is drawn when some i of the limit
// falls on it: k = floor(i (n - 1) / (limit - 1))).
std::string white_of(const std::string& level) {
    const std::string x = level + "_x", y = level + "_y", tol = "tolerance_" + level;
    return "WITH w AS (SELECT unit, time, {seq} AS seq, station, " + x + " AS x, " + y +
           " AS y, target_x, target_y, " + tol +
           " AS tol FROM records {whites_index}"
           " WHERE job = 'align white' AND colour = :colour AND " +
           FILTER + " AND result = 'aligned' AND unit IS NOT NULL AND " + x + " IS NOT NULL AND " +
           y +
           " IS NOT NULL),"
           " ranked AS (SELECT w.*, row_number() OVER (PARTITION BY unit"
           " ORDER BY time DESC, seq DESC) AS latest FROM w),"
           " series AS MATERIALIZED (SELECT unit, time, seq, station, x, y, target_x, target_y,"
           " tol, row_number() OVER s - 1 AS k, abs(x - lag(x) OVER s) AS mr_x,"
           " abs(y - lag(y) OVER s) AS mr_y FROM ranked WHERE latest = 1"
           " WINDOW s AS (ORDER BY time, seq)),"
           " figures AS MATERIALIZED (SELECT count(*) AS n, avg(x) AS mean_x, avg(y) AS mean_y,"
           " sum(mr_x) AS sum_x, sum(mr_y) AS sum_y FROM series)"
           " SELECT 0, n, mean_x, mean_y, sum_x, sum_y, NULL, NULL, NULL FROM figures"
           " UNION ALL SELECT 1, min(k), target_x, target_y, tol,"
           " CAST(count(*) AS DOUBLE PRECISION), NULL, NULL, NULL FROM series"
           " GROUP BY target_x, target_y, tol"
           " UNION ALL SELECT 2, k, x, y, mr_x, mr_y, unit, {time_text}, station"
           " FROM series, figures WHERE CASE WHEN n <= :limit THEN 1"
           " WHEN (k * (:limit - 1) + n - 2) / (n - 1) * (n - 1) / (:limit - 1) = k THEN 1"
           " ELSE 0 END = 1"
           " ORDER BY 1, 2";
}

// Units by the readings all their alignments of the filter took.
const std::string READINGS =
    "SELECT total, count(*) FROM (SELECT unit, sum(coalesce(readings, 0)) AS total"
    " FROM records {whites_index} WHERE job = 'align white' AND colour IN (1, 2) AND " +
    FILTER + " AND unit IS NOT NULL GROUP BY unit) AS per_unit GROUP BY total ORDER BY total";

const std::string MODELS = "SELECT model FROM records {jobs_index}"
                           " WHERE time >= :since AND time < :until"
                           " AND (:sim = 1 OR coalesce(port, '') <> 'sim') AND model IS NOT NULL"
                           " GROUP BY model ORDER BY model{bytes}";

// The units of the filter, the newest job first, with how many there are.
const std::string UNITS = "SELECT unit, count(*) OVER () FROM records {jobs_index} WHERE " +
                          FILTER +
                          " AND unit IS NOT NULL GROUP BY unit"
                          " ORDER BY max(time) DESC, max({seq}) DESC LIMIT :limit";

const std::string HISTORY =
    "SELECT id, {time_text}, station, user_name, model, manufacturer, product, serial, job,"
    " result, status, errno_name, details FROM records WHERE serial = :serial AND"
    " manufacturer = :manufacturer AND product = :product AND"
    " (:sim = 1 OR coalesce(port, '') <> 'sim') ORDER BY time, {seq} LIMIT :limit";

// What moves when a record is added (the newest row, the rows near it,
// which a commit that came late adds to) or finished (the records still
// started).
const std::string MARK =
    "SELECT (SELECT max({seq}) FROM records), (SELECT count(*) FROM records WHERE"
    " {seq} > (SELECT max({seq}) FROM records) - 1000), (SELECT count(*) FROM records"
    " WHERE status IS NULL)";

// The statements in the database's words, made once.
struct Statements {
    Statement counts, station_counts, results, white[2], readings, models, units, history, mark;
    explicit Statements(const Database& db)
        : counts(db.words(COUNTS)), station_counts(db.words(STATION_COUNTS)),
          results(db.words(RESULTS)), white{db.words(white_of("high")), db.words(white_of("low"))},
          readings(db.words(READINGS)), models(db.words(MODELS)), units(db.words(UNITS)),
          history(db.words(HISTORY)), mark(db.words(MARK)) {}
};

Bindings filter_values(const Filter& f) {
    return {{":since", f.since},
            {":until", f.until},
            {":model", f.model},
            {":sim", int64_t{f.with_sim ? 1 : 0}}};
}

// A record's row as `iicadjust records --json` lists it.
json record_json(const Row& row) {
    const auto or_null = [&](int c) { return row.null(c) ? json() : json(row.text(c)); };
    json product;
    if (!row.null(6)) {
        char code[16];
        std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(row.integer(6)));
        product = code;
    }
    const std::string text = row.text(12);
    json details = json::parse(text, nullptr, false);
    if (details.is_discarded()) details = text;
    return {{"details", details},
            {"errno", or_null(11)},
            {"id", row.text(0)},
            {"job", row.text(8)},
            {"manufacturer", or_null(5)},
            {"model", or_null(4)},
            {"product", product},
            {"result", row.text(9)},
            {"serial", row.null(7) ? json() : json(row.integer(7))},
            {"station", row.text(2)},
            {"status", row.null(10) ? json() : json(row.integer(10))},
            {"time", row.text(1)},
            {"user", row.text(3)}};
}

class SqlSource final : public Source {
public:
    explicit SqlSource(std::unique_ptr<Database> db) : db_(std::move(db)), sql_(*db_) {}

    bool summary(const Filter& filter, Summary& out, std::string& error) override;
    bool days(const Filter& filter, const std::vector<Span>& spans, std::vector<Counts>& out,
              std::string& error) override;
    bool white(const Filter& filter, int colour, Level level, size_t limit, WhiteSeries& out,
               std::string& error) override;
    bool readings(const Filter& filter, Readings& out, std::string& error) override;
    bool models(const Filter& filter, std::vector<std::string>& out, std::string& error) override;
    bool units(const Filter& filter, size_t limit, std::vector<UnitId>& out, long& total,
               std::string& error) override;
    bool unit_history(const UnitId& unit, bool with_sim, std::vector<json>& out,
                      std::string& error) override;
    bool change_mark(std::string& mark, std::string& error) override;

private:
    // A read begun; null with `done` true when there is nothing to read
    // yet (the call's answer is then empty), false with why otherwise.
    std::unique_ptr<Read> begin(bool& done, std::string& error);
    bool counts(Read& read, const Bindings& values, Counts& out, std::string& error);

    std::unique_ptr<Database> db_;
    const Statements sql_;
};

std::unique_ptr<Read> SqlSource::begin(bool& done, std::string& error) {
    bool none_yet = false;
    std::unique_ptr<Read> read = db_->read(none_yet, error);
    done = read == nullptr && none_yet;
    return read;
}

bool SqlSource::counts(Read& read, const Bindings& values, Counts& out, std::string& error) {
    out = {};
    return read.rows(
        sql_.counts, values,
        [&](const Row& r) {
            out.units = r.integer(0);
            out.passed = r.integer(1);
            out.first_pass = r.integer(2);
        },
        error);
}

bool SqlSource::summary(const Filter& filter, Summary& out, std::string& error) {
    out = {};
    bool done = false;
    const auto read = begin(done, error);
    if (read == nullptr) return done;
    const Bindings values = filter_values(filter);
    const auto station = [&](const Row& r) {
        out.stations[r.text(0)] = {r.integer(1), r.integer(2), r.integer(3)};
    };
    const auto result = [&](const Row& r) {
        out.stations.try_emplace(r.text(0));
        out.results[r.text(1)] += r.integer(2);
        if (r.integer(3) > 0) out.failures[r.text(1)] += r.integer(3);
    };
    return counts(*read, values, out.all, error) &&
           read->rows(sql_.station_counts, values, station, error) &&
           read->rows(sql_.results, values, result, error);
}

bool SqlSource::days(const Filter& filter, const std::vector<Span>& spans, std::vector<Counts>& out,
                     std::string& error) {
    out.assign(spans.size(), Counts{});
    bool done = false;
    const auto read = begin(done, error);
    if (read == nullptr) return done;
    for (size_t i = 0; i < spans.size(); ++i) {
        Filter day = filter;
        day.since = spans[i].since;
        day.until = spans[i].until;
        if (!counts(*read, filter_values(day), out[i], error)) return false;
    }
    return true;
}

// One row of the white's statement into the series.
void take_white_row(const Row& r, WhiteSeries& out) {
    switch (r.integer(0)) {
    case 0:
        out.count = r.integer(1);
        out.mean_x = r.null(2) ? 0 : r.real(2);
        out.mean_y = r.null(3) ? 0 : r.real(3);
        if (out.count > 1) {
            out.mr_x = r.real(4) / static_cast<double>(out.count - 1);
            out.mr_y = r.real(5) / static_cast<double>(out.count - 1);
        }
        break;
    case 1:
        // Alignments recorded before their aim was kept aim at nothing known.
        if (!r.null(2) && !r.null(3) && !r.null(4))
            out.aims.push_back({r.real(2), r.real(3), r.real(4), r.integer(5)});
        break;
    default: {
        WhitePoint p;
        read_unit(r.text(6), p.unit);
        p.x = r.real(2);
        p.y = r.real(3);
        if (!r.null(4)) p.mr_x = r.real(4);
        if (!r.null(5)) p.mr_y = r.real(5);
        p.time = r.text(7);
        p.station = r.text(8);
        out.points.push_back(std::move(p));
    }
    }
}

bool SqlSource::white(const Filter& filter, int colour, Level level, size_t limit, WhiteSeries& out,
                      std::string& error) {
    out = {};
    bool done = false;
    const auto read = begin(done, error);
    if (read == nullptr) return done;
    Bindings values = filter_values(filter);
    values.emplace_back(":colour", int64_t{colour});
    // Fewer than two points cannot hold the first and the last.
    values.emplace_back(":limit", static_cast<int64_t>(std::max<size_t>(limit, 2)));
    return read->rows(
        sql_.white[level == Level::high ? 0 : 1], values,
        [&](const Row& r) { take_white_row(r, out); }, error);
}

bool SqlSource::readings(const Filter& filter, Readings& out, std::string& error) {
    out = {};
    bool done = false;
    const auto read = begin(done, error);
    if (read == nullptr) return done;
    return read->rows(
        sql_.readings, filter_values(filter),
        [&](const Row& r) { out.units_by_readings[r.integer(0)] = r.integer(1); }, error);
}

bool SqlSource::models(const Filter& filter, std::vector<std::string>& out, std::string& error) {
    out.clear();
    bool done = false;
    const auto read = begin(done, error);
    if (read == nullptr) return done;
    return read->rows(
        sql_.models, filter_values(filter), [&](const Row& r) { out.push_back(r.text(0)); }, error);
}

bool SqlSource::units(const Filter& filter, size_t limit, std::vector<UnitId>& out, long& total,
                      std::string& error) {
    out.clear();
    total = 0;
    bool done = false;
    const auto read = begin(done, error);
    if (read == nullptr) return done;
    Bindings values = filter_values(filter);
    values.emplace_back(":limit", static_cast<int64_t>(limit));
    return read->rows(
        sql_.units, values,
        [&](const Row& r) {
            UnitId unit;
            if (read_unit(r.text(0), unit)) out.push_back(unit);
            total = r.integer(1);
        },
        error);
}

bool SqlSource::unit_history(const UnitId& unit, bool with_sim, std::vector<json>& out,
                             std::string& error) {
    out.clear();
    bool done = false;
    const auto read = begin(done, error);
    if (read == nullptr) return done;
    const Bindings values = {{":serial", int64_t{unit.serial}},
                             {":manufacturer", unit.manufacturer},
                             {":product", int64_t{unit.product}},
                             {":sim", int64_t{with_sim ? 1 : 0}},
                             {":limit", int64_t{HISTORY_MAX}}};
    return read->rows(
        sql_.history, values, [&](const Row& r) { out.push_back(record_json(r)); }, error);
}

bool SqlSource::change_mark(std::string& mark, std::string& error) {
    mark = "none";
    bool done = false;
    const auto read = begin(done, error);
    if (read == nullptr) return done;
    return read->rows(
        sql_.mark, {}, [&](const Row& r) { mark = r.text(0) + ":" + r.text(1) + ":" + r.text(2); },
        error);
}

}  // namespace

std::unique_ptr<Source> make_sql_source(std::unique_ptr<Database> database) {
    return std::make_unique<SqlSource>(std::move(database));
}

}  // namespace serve

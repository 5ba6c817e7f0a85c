// A source of the records' page over records held in memory, for the page's
// tests: it computes what serve::Source returns by the interface's terms,
// as plainly as can be (every figure from the whole list, every time), so
// that the server's arithmetic, its JSON and the page are checked against
// it.  Safe to fill while the server reads it.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "source.h"

// One job on record, with what an alignment of the white keeps.
struct FakeRecord {
    // Filters and sorts compare these as plain strings, so every record must keep this one
    // fixed-width form for text order to be time order.
    std::string time = "2026-03-10T08:00:00Z";  // UTC, the records' form
    std::string station = "station-1";
    std::string user = "operator";
    std::string model = "DEMO.SFD";
    std::string port = "/dev/i2c-3";  // "sim": the simulated monitor, training
    std::string manufacturer = "DTR";
    // A negative product leaves the record without a unit, as an empty manufacturer or an absent
    // serial does (unit_of). Such a job still counts in a summary's results, but not among the
    // units.
    int product = 0x1795;
    std::optional<uint32_t> serial;
    std::string job = "set";
    std::string result = "ok";
    // 0 passed, 1 failed, 2 and 3 refused: summary() and counts() sort the jobs by these values.
    int status = 0;
    // align white: its colour (0 for any other job), its readings, what it
    // aimed at and the final white of each level (high, low).
    int colour = 0;
    long readings = 0;
    double target_x = 0.2831, target_y = 0.2971;
    double tolerance[2] = {0.004, 0.006};
    // Index 0 is the high level and 1 the low, as in tolerance; an empty entry keeps the record
    // out of that level's series.
    std::optional<std::pair<double, double>> final_white[2];
};

// Each override takes lock_, lets failed() answer first, then works its figures out afresh from
// records_. The private helpers take no lock: the mutex is not recursive, so locking again inside
// one would hang the caller.
class FakeSource : public serve::Source {
public:
    void add(const FakeRecord& record) {
        const std::lock_guard<std::mutex> hold(lock_);
        records_.push_back(record);
        // Counted under the same lock as the new record, so a changed change_mark() means that the
        // record can already be read.
        ++changes_;
    }
    // Every read fails with `error` from now on; "" reads again.
    void fail_with(const std::string& error) {
        const std::lock_guard<std::mutex> hold(lock_);
        failure_ = error;
    }

    bool summary(const serve::Filter& filter, serve::Summary& out, std::string& error) override {
        const std::lock_guard<std::mutex> hold(lock_);
        if (failed(error)) return false;
        const std::vector<FakeRecord> jobs = taken(filter);
        out = {};
        out.all = counts(jobs);
        std::set<std::string> stations;
        for (const FakeRecord& r : jobs) {
            stations.insert(r.station);
            const bool refused = r.status == 2 || r.status == 3;
            // A refusal is filed under "refused" whatever its own result says; a job of status 1
            // is counted under its result here and again in failures.
            ++out.results[refused ? "refused" : r.result];
            if (r.status == 1) ++out.failures[r.result];
        }
        // Each station is counted from its own jobs alone. A unit handled at two stations is one
        // unit in out.all but one in each station's counts, so the stations can add up to more
        // than the whole.
        for (const std::string& s : stations) {
            std::vector<FakeRecord> own;
            for (const FakeRecord& r : jobs)
                if (r.station == s) own.push_back(r);
            out.stations[s] = counts(own);
        }
        return true;
    }

    bool days(const serve::Filter& filter, const std::vector<serve::Span>& spans,
              std::vector<serve::Counts>& out, std::string& error) override {
        const std::lock_guard<std::mutex> hold(lock_);
        if (failed(error)) return false;
        out.clear();
        for (const serve::Span& span : spans) {
            // The span replaces the filter's own period and the rest of the filter stays. The
            // result has one entry per span in the order given, with zero counts for a span
            // without jobs.
            serve::Filter day = filter;
            day.since = span.since;
            day.until = span.until;
            out.push_back(counts(taken(day)));
        }
        return true;
    }

    bool white(const serve::Filter& filter, int colour, serve::Level level, size_t limit,
               serve::WhiteSeries& out, std::string& error) override {
        const std::lock_guard<std::mutex> hold(lock_);
        if (failed(error)) return false;
        const int l = level == serve::Level::high ? 0 : 1;
        const std::vector<FakeRecord> series = final_alignments(filter, colour, l);
        out = {};
        out.count = static_cast<long>(series.size());
        std::vector<serve::WhitePoint> all;
        for (const FakeRecord& r : series) {
            // Both dereferences rely on final_alignments(), which keeps only records that have a
            // unit and a final white at this level.
            serve::WhitePoint p{*unit_of(r), r.final_white[l]->first, r.final_white[l]->second,
                                r.time, r.station};
            // The moving range is the distance from the point before, so the first point has none.
            // For x of 0.280, 0.284 and 0.281 the ranges are 0.004 and 0.003, and their mean is
            // 0.007 / 2 = 0.0035.
            if (!all.empty()) {
                p.mr_x = std::abs(p.x - all.back().x);
                p.mr_y = std::abs(p.y - all.back().y);
                out.mr_x += *p.mr_x;
                out.mr_y += *p.mr_y;
            }
            out.mean_x += p.x;
            out.mean_y += p.y;
            all.push_back(p);
            add_aim(out.aims, r, l);
        }
        if (out.count > 0) {
            out.mean_x /= static_cast<double>(out.count);
            out.mean_y /= static_cast<double>(out.count);
        }
        // n points have n - 1 ranges; with a single point the divisor would be zero, and the sums
        // simply stay at zero.
        if (out.count > 1) {
            out.mr_x /= static_cast<double>(out.count - 1);
            out.mr_y /= static_cast<double>(out.count - 1);
        }
        // Thinned only at the end: count, means, ranges and aims cover the whole series, whatever
        // the limit.
        out.points = spread(all, limit);
        return true;
    }

    bool readings(const serve::Filter& filter, serve::Readings& out, std::string& error) override {
        const std::lock_guard<std::mutex> hold(lock_);
        if (failed(error)) return false;
        // Readings are first summed per unit over all its alignments, of any colour and any
        // result, then the units are grouped by that sum. A unit with alignments of 3 and 4
        // readings adds one to the entry for 7.
        std::map<std::string, long> per_unit;
        for (const FakeRecord& r : taken(filter))
            if (r.job == "align white" && unit_of(r)) per_unit[key_of(*unit_of(r))] += r.readings;
        out = {};
        for (const auto& [unit, readings] : per_unit) ++out.units_by_readings[readings];
        return true;
    }

    bool models(const serve::Filter& filter, std::vector<std::string>& out,
                std::string& error) override {
        const std::lock_guard<std::mutex> hold(lock_);
        if (failed(error)) return false;
        serve::Filter every = filter;
        // The choice of model is dropped so that the list still names the other models of the
        // period; the set sorts the names and removes duplicates.
        every.model.clear();
        std::set<std::string> names;
        for (const FakeRecord& r : taken(every))
            if (!r.model.empty()) names.insert(r.model);
        out.assign(names.begin(), names.end());
        return true;
    }

    bool units(const serve::Filter& filter, size_t limit, std::vector<serve::UnitId>& out,
               long& total, std::string& error) override {
        const std::lock_guard<std::mutex> hold(lock_);
        if (failed(error)) return false;
        std::vector<FakeRecord> jobs = taken(filter);
        // Newest first, so a unit takes its place from its latest job.
        std::stable_sort(jobs.begin(), jobs.end(),
                         [](const FakeRecord& a, const FakeRecord& b) { return a.time > b.time; });
        out.clear();
        std::set<std::string> seen;
        // A unit enters seen before the limit is looked at, so total goes on counting once out is
        // full: five units with a limit of 2 give two entries and a total of 5.
        for (const FakeRecord& r : jobs)
            if (const auto unit = unit_of(r); unit && seen.insert(key_of(*unit)).second)
                if (out.size() < limit) out.push_back(*unit);
        total = static_cast<long>(seen.size());
        return true;
    }

    bool unit_history(const serve::UnitId& unit, bool with_sim, std::vector<nlohmann::json>& out,
                      std::string& error) override {
        const std::lock_guard<std::mutex> hold(lock_);
        if (failed(error)) return false;
        std::vector<FakeRecord> own;
        // Reads records_ directly, since a history has no period or model filter. A record without
        // a unit gives an empty optional, which never equals the unit asked for.
        for (const FakeRecord& r : records_)
            if (unit_of(r) == unit && (with_sim || r.port != "sim")) own.push_back(r);
        std::stable_sort(own.begin(), own.end(),
                         [](const FakeRecord& a, const FakeRecord& b) { return a.time < b.time; });
        out.clear();
        // out.size() is read before the push, so the ids number the records by their place in this
        // history, from 1.
        for (const FakeRecord& r : own) out.push_back(record_json(r, out.size()));
        return true;
    }

    bool change_mark(std::string& mark, std::string& error) override {
        const std::lock_guard<std::mutex> hold(lock_);
        if (failed(error)) return false;
        mark = "changes-" + std::to_string(changes_);
        return true;
    }

    // The record as `iicadjust records --json` lists one.
    static nlohmann::json record_json(const FakeRecord& r, size_t n) {
        char id[40], product[8];
        // The place as 32 hex digits with leading zeros, the first ending in 01; the buffer also
        // has room for the terminator.
        std::snprintf(id, sizeof id, "%032zx", n + 1);
        std::snprintf(product, sizeof product, "%04X", static_cast<unsigned>(r.product));
        nlohmann::json details = nlohmann::json::object();
        // Other jobs keep an empty object as their details. "final" appears only once a level has
        // a white, because the indexing below creates it.
        if (r.colour != 0) {
            details = {{"colour", r.colour}, {"readings", r.readings}, {"port", r.port}};
            for (int l = 0; l < 2; ++l)
                if (r.final_white[l])
                    details["final"][l == 0 ? "high" : "low"]["xy"] = {r.final_white[l]->first,
                                                                       r.final_white[l]->second};
        }
        return {{"id", id},
                {"time", r.time},
                {"station", r.station},
                {"user", r.user},
                {"model", r.model},
                {"manufacturer", r.manufacturer},
                {"product", product},
                {"serial", r.serial ? nlohmann::json(*r.serial) : nlohmann::json()},
                {"job", r.job},
                {"result", r.result},
                {"status", r.status},
                {"errno", nullptr},
                {"details", details}};
    }

private:
    bool failed(std::string& error) const {
        // Also clears the caller's error when reads work. The caller must hold lock_.
        error = failure_;
        return !failure_.empty();
    }

    static std::optional<serve::UnitId> unit_of(const FakeRecord& r) {
        if (r.manufacturer.empty() || r.product < 0 || !r.serial) return std::nullopt;
        return serve::UnitId{r.manufacturer, r.product, *r.serial};
    }
    // The slash keeps product and serial apart: without it product 1 with serial 23 and product 12
    // with serial 3 would share a key.
    static std::string key_of(const serve::UnitId& u) {
        return u.manufacturer + std::to_string(u.product) + "/" + std::to_string(u.serial);
    }

    // The records the filter takes, oldest first.
    std::vector<FakeRecord> taken(const serve::Filter& f) const {
        std::vector<FakeRecord> jobs;
        // The period includes since and excludes until, so a job on the boundary of two adjoining
        // spans falls in the later one only.
        for (const FakeRecord& r : records_)
            if (r.time >= f.since && r.time < f.until && (f.model.empty() || r.model == f.model) &&
                (f.with_sim || r.port != "sim"))
                jobs.push_back(r);
        // A stable sort leaves jobs of the same second in the order they were added, which decides
        // which one counts() and final_alignments() take as the last.
        std::stable_sort(jobs.begin(), jobs.end(),
                         [](const FakeRecord& a, const FakeRecord& b) { return a.time < b.time; });
        return jobs;
    }

    // The units of the jobs, passed and first-pass by the interface's terms.
    static serve::Counts counts(const std::vector<FakeRecord>& jobs) {
        // Needs the jobs oldest first: each job overwrites the earlier one of its kind. A unit has
        // passed when the last job of every kind passed, and is first-pass when none ever failed.
        // A set that fails and then succeeds gives passed but not first-pass.
        std::map<std::string, std::map<std::string, bool>> last_of_kind;
        std::map<std::string, bool> any_failed;
        for (const FakeRecord& r : jobs) {
            const auto unit = unit_of(r);
            // Refused jobs are left out entirely, so a unit with nothing but refusals is not
            // counted as a unit.
            if (!unit || (r.status != 0 && r.status != 1)) continue;
            // Each colour is a kind of its own, so a good alignment of colour 2 does not make up
            // for a failed one of colour 1.
            const std::string kind = r.job + (r.colour != 0 ? " " + std::to_string(r.colour) : "");
            last_of_kind[key_of(*unit)][kind] = r.status == 0;
            any_failed[key_of(*unit)] |= r.status == 1;
        }
        serve::Counts c;
        for (const auto& [unit, kinds] : last_of_kind) {
            ++c.units;
            c.passed +=
                std::all_of(kinds.begin(), kinds.end(), [](const auto& k) { return k.second; });
            c.first_pass += !any_failed[unit];
        }
        return c;
    }

    // Each unit's last alignment of the colour that ended aligned with a
    // white at the level, in time order.
    std::vector<FakeRecord> final_alignments(const serve::Filter& filter, int colour,
                                             int level) const {
        // Only successful alignments reach the map, so a later failed one does not displace a
        // unit's earlier white.
        std::map<std::string, FakeRecord> last;
        for (const FakeRecord& r : taken(filter))
            if (r.job == "align white" && r.colour == colour && r.result == "aligned" &&
                r.final_white[level] && unit_of(r))
                last[key_of(*unit_of(r))] = r;
        std::vector<FakeRecord> series;
        for (const auto& [unit, r] : last) series.push_back(r);
        // The map yields the units in key order; the moving ranges in white() need them in time
        // order.
        std::stable_sort(series.begin(), series.end(),
                         [](const FakeRecord& a, const FakeRecord& b) { return a.time < b.time; });
        return series;
    }

    static void add_aim(std::vector<serve::Aim>& aims, const FakeRecord& r, int level) {
        // Exact comparison suits figures that are stored as given, not computed. The same target
        // with another tolerance is a separate aim.
        for (serve::Aim& a : aims)
            if (a.x == r.target_x && a.y == r.target_y && a.tolerance == r.tolerance[level]) {
                ++a.points;
                return;
            }
        aims.push_back({r.target_x, r.target_y, r.tolerance[level], 1});
    }

    // At most `limit` of the points, evenly spread, the first and the last
    // among them.
    static std::vector<serve::WhitePoint> spread(const std::vector<serve::WhitePoint>& all,
                                                 size_t limit) {
        if (all.size() <= limit) return all;
        std::vector<serve::WhitePoint> some;
        // Multiplying before the whole-number division spreads the rounding and lands exactly on
        // both ends: 10 points with a limit of 3 give the indexes 0, 4 and 9.
        for (size_t i = 0; i < limit; ++i) some.push_back(all[i * (all.size() - 1) / (limit - 1)]);
        return some;
    }

    // Guards the records, the change count and the failure text together.
    mutable std::mutex lock_;
    std::vector<FakeRecord> records_;
    long changes_ = 0;
    std::string failure_;
};

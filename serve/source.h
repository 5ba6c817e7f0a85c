// What the records' page and its JSON are made of, asked of the records
// through one interface: counts of units and jobs, the white of the aligned
// units, a unit's history.  A source answers each call with one short read
// of the records; the page's arithmetic (yields, control limits,
// capability, time ranges) is the server's, never the source's.
//
// Terms every source keeps:
// - A job passed when its status is 0, failed when it is 1; status 2 and 3
//   are refusals (it did nothing to the unit), -1 a job started and never
//   finished.  Refusals and unfinished jobs are neither passed nor failed.
// - A unit is a manufacturer, a product and a serial; a record that names
//   no serial belongs to no unit and counts only by its result word.
// - A unit counts where it had at least one job that passed or failed.  It
//   passed when, for every kind of job it had (the job's words, and for
//   "align white" its colour too), the last such job that passed or failed
//   passed; it is first-pass when none of its jobs failed.
// - Only the jobs the filter takes count: in the time range, of the model,
//   and on the simulated monitor (port "sim", training) only with_sim.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace serve {

// A time span in the records' own times: UTC "YYYY-MM-DDTHH:MM:SSZ", from
// `since` on and before `until`.
struct Span {
    std::string since, until;
};

// Which jobs a figure is made of.
struct Filter {
    std::string since;      // UTC "YYYY-MM-DDTHH:MM:SSZ", as the records' times: at or after it
    std::string until;      // UTC: before it
    std::string model;      // the model file's name as the records hold it; "" for every model
    bool with_sim = false;  // jobs on the simulated monitor too
};

// One unit: "DTR1795/12" on the page.
struct UnitId {
    std::string manufacturer;  // three letters
    int product = 0;           // 0 to 0xFFFF
    uint32_t serial = 0;
    bool operator==(const UnitId&) const = default;
};

// Units counted as the terms above say.
struct Counts {
    long units = 0;
    long passed = 0;      // the others failed
    long first_pass = 0;  // of the units, those none of whose jobs failed
};

// The whole filter's units, each station's, and its jobs by result.
struct Summary {
    Counts all;
    std::map<std::string, Counts> stations;  // by station, each over its own jobs alone
    std::map<std::string, long> results;     // jobs by result word, refusals as "refused"
    std::map<std::string, long> failures;    // the failed jobs (status 1) by result word
};

enum class Level { high, low };

// One aligned unit's final white at a level.
struct WhitePoint {
    UnitId unit;
    double x = 0, y = 0;
    std::string time;  // the alignment's start, as the records hold it
    std::string station;
    // |x - x before| and |y - y before|, the point before in the whole
    // series (not in the sample); none for the series' first point.
    std::optional<double> mr_x, mr_y;
};

// A target and tolerance the series' alignments aimed at, with how many
// points aimed at it.
struct Aim {
    double x = 0, y = 0;
    double tolerance = 0;  // the distance from the target allowed at this level
    long points = 0;
};

// The white of one colour and level: for each unit of the filter with an
// alignment of that colour that ended "aligned" (status 0) with a final
// white at the level, the last such alignment, in the order of their
// times.
struct WhiteSeries {
    long count = 0;                  // the points of the whole series
    double mean_x = 0, mean_y = 0;   // over the whole series
    double mr_x = 0, mr_y = 0;       // the mean moving range of x and y (count - 1 ranges)
    std::vector<Aim> aims;           // one unless the series mixes targets or tolerances
    std::vector<WhitePoint> points;  // at most the limit asked for, evenly spread, in time order
};

// The instrument's readings per unit: for each unit with an alignment in
// the filter, the readings all its alignments took.
struct Readings {
    std::map<long, long> units_by_readings;  // readings -> units that took that many
};

class Source {
public:
    virtual ~Source() = default;
    // Every call returns false with why in `error` when the records could
    // not be read; the server shows none of it to the page (it may name a
    // database) and tells it on its own standard error.  Calls come from
    // several of the server's threads at once.

    // The units, jobs and results of the filter.
    virtual bool summary(const Filter& filter, Summary& out, std::string& error) = 0;
    // The counts of each time span (the filter with since and until of
    // each; the spans are the local days the server made).
    virtual bool days(const Filter& filter, const std::vector<Span>& spans,
                      std::vector<Counts>& out, std::string& error) = 0;
    // The white of colour 1 or 2 at a level, at most `limit` points.
    virtual bool white(const Filter& filter, int colour, Level level, size_t limit,
                       WhiteSeries& out, std::string& error) = 0;
    // The readings per unit of the filter's alignments.
    virtual bool readings(const Filter& filter, Readings& out, std::string& error) = 0;
    // The models of the range (the filter's model aside), by name.
    virtual bool models(const Filter& filter, std::vector<std::string>& out,
                        std::string& error) = 0;
    // The units with a job in the filter, the newest job first, at most
    // `limit`; `total` counts them all.
    virtual bool units(const Filter& filter, size_t limit, std::vector<UnitId>& out, long& total,
                       std::string& error) = 0;
    // Every record of one unit, whenever it was made, oldest first, each as
    // `iicadjust records --json` lists it; with_sim as a filter's.
    virtual bool unit_history(const UnitId& unit, bool with_sim, std::vector<nlohmann::json>& out,
                              std::string& error) = 0;
    // A text that changes whenever a record is added or finished, and stays
    // the same while nothing changes: the live page asks for it and reads
    // the figures again when it has changed.
    virtual bool change_mark(std::string& mark, std::string& error) = 0;
};

// The source over the records in force (IICADJUST_RECORDS); nullptr, with
// why in `error`, when they cannot be opened.
std::unique_ptr<Source> open_records_source(std::string& error);

}  // namespace serve

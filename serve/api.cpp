// The JSON answers, each from one call of the source.
#include "api.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "spc.h"

namespace serve {

namespace {

using nlohmann::json;

// What a path answers with its checked parameters; `rest` is what follows
// a path that ends in a slash.
using AnswerFn = Answer (*)(const Context&, const Values&, const std::string& rest);

struct Route {
    const char* path;   // ending in '/': everything under it
    const char* names;  // the parameters it takes, separated by spaces
    AnswerFn answer;
};

Answer bad(const std::string& why) { return {400, {{"error", why}}}; }

// The records could not be read: why goes to the server's messages, never
// to the page (it may name a database).
Answer unreadable(const Context& context, const std::string& error) {
    context.tell(error);
    return {503, {{"error", "the records could not be read; the server's messages say why"}}};
}

// A figure, or null where there is none.
json optional_number(const std::optional<double>& value) { return value ? json(*value) : json(); }

// A fraction of two counts, none when there is nothing to divide.
json fraction(long part, long whole) {
    return whole > 0 ? json(static_cast<double>(part) / static_cast<double>(whole)) : json();
}

// Units counted, with their failed and first-pass yield.
json counts_json(const Counts& c) {
    return {{"units", c.units},
            {"passed", c.passed},
            {"failed", c.units - c.passed},
            {"first_pass", c.first_pass},
            {"first_pass_yield", fraction(c.first_pass, c.units)}};
}

// The filter of the request: its span, its model, the server's sim choice;
// the span and model said in `echo` for the answer.
bool read_filter(const Context& context, const Values& values, Filter& filter, json& echo,
                 std::string& why, Range* span = nullptr) {
    Range local;
    Range& range = span != nullptr ? *span : local;
    if (!read_range(values, context.shifts, context.now(), range, why) ||
        !read_model(values, filter.model, why))
        return false;
    filter.since = utc_text(range.since);
    filter.until = utc_text(range.until);
    filter.with_sim = context.with_sim;
    echo = {{"since", local_text(range.since)},
            {"until", local_text(range.until)},
            {"range", range.name.empty() ? json() : json(range.name)},
            {"label", range.label},
            {"model", filter.model.empty() ? json() : json(filter.model)}};
    return true;
}

// What the page starts with: the spans offered now, the shifts, the
// server's choices.
Answer answer_config(const Context& context, const Values&, const std::string&) {
    json ranges = json::array();
    for (const Range& r : offered_ranges(context.shifts, context.now()))
        ranges.push_back({{"name", r.name},
                          {"label", r.label},
                          {"since", local_text(r.since)},
                          {"until", local_text(r.until)}});
    json shifts = json::array();
    for (const int start : context.shifts.starts) {
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02d:%02d", start / 60, start % 60);
        shifts.push_back(clock);
    }
    return {200,
            {{"ranges", ranges},
             {"shifts", shifts},
             {"with_sim", context.with_sim},
             {"points_drawn", POINTS_DRAWN},
             {"poll_ms", POLL_MS}}};
}

// The models of the span.
Answer answer_models(const Context& context, const Values& values, const std::string&) {
    Filter filter;
    json body;
    std::string why;
    if (!read_filter(context, values, filter, body, why)) return bad(why);
    std::vector<std::string> models;
    if (!context.source.models(filter, models, why)) return unreadable(context, why);
    body["models"] = models;
    return {200, body};
}

// The failed jobs by result word, the most frequent first, with the share
// of all failed jobs up to each.
json pareto(const std::map<std::string, long>& failures) {
    std::vector<std::pair<std::string, long>> words(failures.begin(), failures.end());
    std::stable_sort(words.begin(), words.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    long total = 0, so_far = 0;
    for (const auto& w : words) total += w.second;
    json list = json::array();
    for (const auto& [word, jobs] : words) {
        so_far += jobs;
        list.push_back({{"result", word}, {"jobs", jobs}, {"cumulative", fraction(so_far, total)}});
    }
    return list;
}

// Units, passed, failed and first-pass yield, per station, results and
// failures.
Answer answer_summary(const Context& context, const Values& values, const std::string&) {
    Filter filter;
    json body;
    std::string why;
    if (!read_filter(context, values, filter, body, why)) return bad(why);
    Summary s;
    if (!context.source.summary(filter, s, why)) return unreadable(context, why);
    body.update(counts_json(s.all));
    json stations = json::array();
    for (const auto& [name, counts] : s.stations) {
        json station = counts_json(counts);
        station["station"] = name;
        stations.push_back(station);
    }
    body["stations"] = stations;
    body["results"] = s.results;
    body["failures"] = pareto(s.failures);
    return {200, body};
}

// The summary's counts for each local day of the span.
Answer answer_days(const Context& context, const Values& values, const std::string&) {
    Filter filter;
    json body;
    std::string why;
    Range range;
    if (!read_filter(context, values, filter, body, why, &range)) return bad(why);
    // A span without end has its days up to today's.
    const std::time_t end = range.until == NO_END ? local_midnight(context.now(), 1) : range.until;
    if (end - range.since > static_cast<std::time_t>(DAYS_MAX + 1) * 86400)
        return bad("the span covers more than " + std::to_string(DAYS_MAX) +
                   " days: the day table covers a year at most");
    const std::vector<Range> days = local_days(range.since, end);
    std::vector<Span> spans;
    for (const Range& d : days) spans.push_back({utc_text(d.since), utc_text(d.until)});
    std::vector<Counts> counts;
    if (!context.source.days(filter, spans, counts, why)) return unreadable(context, why);
    json list = json::array();
    for (size_t i = 0; i < days.size() && i < counts.size(); ++i) {
        json day = counts_json(counts[i]);
        day["day"] = days[i].label;
        day["since"] = local_text(days[i].since);
        day["until"] = local_text(days[i].until);
        list.push_back(day);
    }
    body["days"] = list;
    return {200, body};
}

// The figures of x or y; none without points.
json axis_json(const AxisFigures& f, long count) {
    return {{"mean", count > 0 ? json(f.mean) : json()},
            {"ucl", optional_number(f.ucl)},
            {"lcl", optional_number(f.lcl)},
            {"mr_mean", optional_number(f.mr_mean)},
            {"mr_ucl", optional_number(f.mr_ucl)},
            {"cp", optional_number(f.cp)},
            {"cpk", optional_number(f.cpk)}};
}

// A point as the page draws it.
json point_json(const WhitePoint& p) {
    return {{"unit", unit_text(p.unit)},
            {"serial", p.unit.serial},
            {"x", p.x},
            {"y", p.y},
            {"time", p.time},
            {"station", p.station},
            {"mr_x", optional_number(p.mr_x)},
            {"mr_y", optional_number(p.mr_y)}};
}

// The series' figures: its aim (none when it mixes aims, which it says),
// its points, the control limits and capability of x and y.
void white_json(const WhiteSeries& w, json& body) {
    const bool one_aim = w.aims.size() == 1;
    json aims = json::array();
    for (const Aim& a : w.aims)
        aims.push_back({{"target", {a.x, a.y}}, {"tolerance", a.tolerance}, {"points", a.points}});
    body["target"] = one_aim ? json({w.aims[0].x, w.aims[0].y}) : json();
    body["tolerance"] = one_aim ? json(w.aims[0].tolerance) : json();
    body["mixed"] = w.aims.size() > 1;
    body["aims"] = aims;
    body["count"] = w.count;
    body["drawn"] = w.points.size();
    body["sampled"] = static_cast<long>(w.points.size()) < w.count;
    json points = json::array();
    for (const WhitePoint& p : w.points) points.push_back(point_json(p));
    body["points"] = points;
    const double tolerance = one_aim ? w.aims[0].tolerance : 0;
    const auto target = [&](double v) { return one_aim ? std::optional<double>(v) : std::nullopt; };
    body["x"] = axis_json(
        axis_figures(w.count, w.mean_x, w.mr_x, target(one_aim ? w.aims[0].x : 0), tolerance),
        w.count);
    body["y"] = axis_json(
        axis_figures(w.count, w.mean_y, w.mr_y, target(one_aim ? w.aims[0].y : 0), tolerance),
        w.count);
}

// The white points of a colour and level, with their control figures.
Answer answer_white(const Context& context, const Values& values, const std::string&) {
    Filter filter;
    json body;
    std::string why;
    int colour = 1;
    Level level = Level::high;
    if (!read_filter(context, values, filter, body, why) ||
        !read_colour_level(values, colour, level, why))
        return bad(why);
    WhiteSeries w;
    if (!context.source.white(filter, colour, level, POINTS_DRAWN, w, why))
        return unreadable(context, why);
    body["colour"] = colour;
    body["level"] = level == Level::high ? "high" : "low";
    white_json(w, body);
    return {200, body};
}

// The readings per unit as a histogram, with their mean and most.
Answer answer_readings(const Context& context, const Values& values, const std::string&) {
    Filter filter;
    json body;
    std::string why;
    if (!read_filter(context, values, filter, body, why)) return bad(why);
    Readings r;
    if (!context.source.readings(filter, r, why)) return unreadable(context, why);
    long units = 0, total = 0, most = 0;
    json histogram = json::array();
    for (const auto& [readings, count] : r.units_by_readings) {
        units += count;
        total += readings * count;
        most = std::max(most, readings);
        histogram.push_back({{"readings", readings}, {"units", count}});
    }
    body["units"] = units;
    body["mean"] = fraction(total, units);
    body["max"] = units > 0 ? json(most) : json();
    body["histogram"] = histogram;
    return {200, body};
}

// The span's units, for the history's search box.
Answer answer_units(const Context& context, const Values& values, const std::string&) {
    Filter filter;
    json body;
    std::string why;
    if (!read_filter(context, values, filter, body, why)) return bad(why);
    std::vector<UnitId> units;
    long total = 0;
    if (!context.source.units(filter, UNITS_LISTED, units, total, why))
        return unreadable(context, why);
    json list = json::array();
    for (const UnitId& u : units) list.push_back(unit_text(u));
    body["units"] = list;
    body["total"] = total;
    return {200, body};
}

// One unit's whole history.
Answer answer_unit(const Context& context, const Values&, const std::string& rest) {
    UnitId unit;
    if (!read_unit(rest, unit)) {
        // Appended, not "'" + ...: GCC 12 warns falsely (-Wrestrict) on that form.
        std::string why = "'";
        why.append(rest, 0, 64);
        why += "' is not a unit: MMMPPPP/SERIAL, the manufacturer's three letters, the product "
               "code in four hexadecimal digits and the serial (DTR1795/12)";
        return bad(why);
    }
    std::vector<json> records;
    std::string why;
    if (!context.source.unit_history(unit, context.with_sim, records, why))
        return unreadable(context, why);
    return {200, {{"unit", unit_text(unit)}, {"records", records}}};
}

// The mark of the records, and whether it moved on from `after`.
Answer answer_changes(const Context& context, const Values& values, const std::string&) {
    std::string mark, why;
    if (!context.source.change_mark(mark, why)) return unreadable(context, why);
    const auto after = values.find("after");
    return {200, {{"mark", mark}, {"changed", after == values.end() || after->second != mark}}};
}

// Every path of the JSON, with the parameters each takes.
// clang-format off
const Route ROUTES[] = {
    {"/api/config",   "",                                      answer_config},
    {"/api/models",   "range since until",                     answer_models},
    {"/api/summary",  "range since until model",               answer_summary},
    {"/api/days",     "range since until model",               answer_days},
    {"/api/white",    "range since until model colour level",  answer_white},
    {"/api/readings", "range since until model",               answer_readings},
    {"/api/units",    "range since until model",               answer_units},
    {"/api/unit/",    "",                                      answer_unit},
    {"/api/changes",  "after",                                 answer_changes},
};
// clang-format on

// "range since until" as a list.
std::vector<std::string> names_of(const char* names) {
    std::istringstream in(names);
    std::vector<std::string> list;
    for (std::string name; in >> name;) list.push_back(name);
    return list;
}

}  // namespace

Answer answer_api(const Context& context, const std::string& path, const Params& params) {
    for (const Route& route : ROUTES) {
        const std::string p = route.path;
        const bool under = p.back() == '/';
        if (under ? path.rfind(p, 0) != 0 : path != p) continue;
        Values values;
        std::string why;
        if (!read_names(params, names_of(route.names), values, why)) return bad(why);
        return route.answer(context, values, under ? path.substr(p.size()) : "");
    }
    return {404, {{"error", "no such path: " + path.substr(0, 64)}}};
}

}  // namespace serve

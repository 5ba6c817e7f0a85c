// records: the station's records listed, for one unit, one model of
// monitor or a time on, as lines for people, JSON or CSV; on a line's
// server, the whole line's, and what waits in the station's journal sent.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "line_records.h"
#include "station_records.h"
#include "text.h"
#include "verbs.h"

namespace {

struct RecordsArgs {
    std::string serial;
    std::string product;
    std::string since;
    bool csv = false;
    bool sync = false;
    rec::Query query;
};

// "DTR1795": the three letters of the manufacturer and the product code in
// four hexadecimal digits.
bool read_product(const std::string& text, std::string& manufacturer, int& product) {
    if (text.size() != 7) return false;
    for (int i = 0; i < 3; ++i)
        if (text[i] < 'A' || text[i] > 'Z') return false;
    if (text.substr(3).find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    manufacturer = text.substr(0, 3);
    product = static_cast<int>(std::stoul(text.substr(3), nullptr, 16));
    return true;
}

// YYYY-MM-DD, with THH:MM or THH:MM:SS and an optional Z after it, in UTC,
// as the records' own "YYYY-MM-DDTHH:MM:SSZ".
bool read_since(std::string text, std::string& since) {
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
    if (text.size() == 10) text += "T00:00:00";
    else if (text.size() == 16) text += ":00";
    if (text.size() != 19) return false;
    const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == 'd' ? text[i] < '0' || text[i] > '9'
                              : (text[i] != pattern[i] && !(i == 10 && text[i] == ' ')))
            return false;
    }
    text[10] = 'T';
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    since = text + "Z";
    return true;
}

std::string product_text(const rec::Record& r) {
    if (r.product < 0) return "";
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(r.product) & 0xFFFFu);
    return text;
}

nlohmann::json record_json(const rec::Record& r) {
    nlohmann::json details = nlohmann::json::parse(r.details, nullptr, false);
    if (details.is_discarded()) details = r.details;
    return {{"id", r.id},
            {"time", r.time},
            {"station", r.station},
            {"user", r.user},
            {"model", r.model},
            {"manufacturer",
             r.manufacturer.empty() ? nlohmann::json() : nlohmann::json(r.manufacturer)},
            {"product", r.product < 0 ? nlohmann::json() : nlohmann::json(product_text(r))},
            {"serial", r.serial ? nlohmann::json(*r.serial) : nlohmann::json()},
            {"job", r.job},
            {"result", r.result},
            {"status", r.status < 0 ? nlohmann::json() : nlohmann::json(r.status)},
            {"errno", r.errno_name.empty() ? nlohmann::json() : nlohmann::json(r.errno_name)},
            {"details", details}};
}

// A CSV field: quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted(1, '"');
    for (const char c : text) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

void print_csv(const std::vector<rec::Record>& records) {
    std::cout << "id,time,station,user,model,manufacturer,product,serial,job,result,status,errno,"
                 "details\n";
    for (const rec::Record& r : records) {
        const std::string fields[] = {r.id,
                                      r.time,
                                      r.station,
                                      r.user,
                                      r.model,
                                      r.manufacturer,
                                      product_text(r),
                                      r.serial ? std::to_string(*r.serial) : "",
                                      r.job,
                                      r.result,
                                      r.status < 0 ? "" : std::to_string(r.status),
                                      r.errno_name,
                                      r.details};
        std::string line;
        for (const std::string& f : fields) {
            if (&f != fields) line.push_back(',');
            line.append(csv_field(printable(f)));
        }
        std::cout << line << '\n';
    }
}

void print_lines(const std::vector<rec::Record>& records) {
    for (const rec::Record& r : records) {
        const std::string product = r.manufacturer + product_text(r);
        char line[512];
        std::snprintf(line, sizeof line, "%s  %-12s %-8s %-8s %10s  %-22s %s (%s)", r.time.c_str(),
                      r.station.c_str(), r.user.c_str(), product.empty() ? "-" : product.c_str(),
                      r.serial ? std::to_string(*r.serial).c_str() : "-", r.job.c_str(),
                      r.result.c_str(), r.status < 0 ? "-" : std::to_string(r.status).c_str());
        std::cout << printable(line) << '\n';
    }
    if (records.empty()) std::cout << "no records\n";
}

// What waits in the journal and what the server refused, on standard error.
void tell_waiting(const rec::SyncCount& count) {
    if (count.waiting > 0)
        complain("records: " + std::to_string(count.waiting) +
                 (count.waiting == 1 ? " record waits" : " records wait") +
                 " in this station's journal to be sent to the records server");
    if (count.refused > 0)
        complain("records: " + std::to_string(count.refused) +
                 (count.refused == 1
                      ? " record was refused by the records server for good and is"
                      : " records were refused by the records server for good and are") +
                 " kept in this station's journal only (" + rec::RECORDS_SETTING +
                 "=sqlite:" + rec::RECORDS_DEFAULT_FILE + " lists the journal)");
}

// records --sync: what waits in the journal sent to the line's server.
int sync_records(rec::LineRecords& line, Report& report) {
    rec::SyncCount count;
    std::string error;
    const bool sent = line.sync(count, error);
    report["server"] = line.server_name();
    report["sent"] = count.sent;
    report["waiting"] = count.waiting;
    report["refused"] = count.refused;
    if (!report.json()) {
        std::cout << "records: " << count.sent << " sent to " << printable(line.server_name())
                  << ", " << count.waiting << " waiting\n";
        tell_waiting({.refused = count.refused});
    }
    if (sent) return report.end("ok", STATUS_DONE);
    return report.end("failed", STATUS_FAILED, "records --sync: " + error);
}

// The options read: one format, --sync alone, and the query.
int check_records(Report& report, RecordsArgs& a) {
    const auto bad = [&](const std::string& why) {
        return report.end("bad input", STATUS_USAGE, why);
    };
    if (report.json() && a.csv) return bad("records: --json and --csv: one or the other");
    if (a.sync && (a.csv || !a.serial.empty() || !a.product.empty() || !a.since.empty()))
        return bad("records: --sync lists nothing: it takes only --json");
    if (a.sync) report["command"] = "records --sync";
    if (uint32_t serial = 0; !a.serial.empty()) {
        if (!rec::read_serial_number(a.serial, serial))
            return bad("records: --serial takes a number from 1 to 4294967295, not '" + a.serial +
                       "'");
        a.query.serial = serial;
    }
    if (!a.product.empty() && !read_product(a.product, a.query.manufacturer, a.query.product))
        return bad("records: --product takes MMMPPPP: the manufacturer's three letters and the "
                   "product code in four hexadecimal digits (DTR1795), not '" +
                   a.product + "'");
    if (!a.since.empty() && !read_since(a.since, a.query.since))
        return bad(
            "records: --since takes a time in UTC, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, not '" +
            a.since + "'");
    return STATUS_DONE;
}

// Where the records listed come from, said on standard error and in the
// report: the station's file, the line's server, or its journal.
void tell_source(Report& report, rec::LineRecords* line) {
    if (line == nullptr) {
        report["source"] = "file";
        return;
    }
    rec::SyncCount count;
    std::string error;
    line->counts(count, error);
    report["source"] = line->from_journal() ? "journal" : "server";
    report["server"] = line->server_name();
    report["waiting"] = count.waiting;
    if (count.refused > 0) report["refused"] = count.refused;
    if (line->from_journal()) {
        report["server_error"] = line->server_error();
        complain("records: " + line->server_error() +
                 "; these are this station's records, from its journal");
    }
    tell_waiting(count);
}

// The records listed in the format asked for.
int list_records(Report& report, const RecordsArgs& a, rec::StationRecords& records) {
    std::vector<rec::Record> found;
    std::string error;
    if (!records.query(a.query, found, error))
        return report.end("failed", STATUS_FAILED, "records: " + error);
    tell_source(report, records.line());
    if (report.json()) {
        if (!report.fields().contains("waiting")) report["waiting"] = 0;
        nlohmann::json list = nlohmann::json::array();
        for (const rec::Record& r : found) list.push_back(record_json(r));
        report["records"] = std::move(list);
    } else if (a.csv) {
        print_csv(found);
    } else {
        print_lines(found);
    }
    return report.end("listed", STATUS_DONE);
}

// The records opened as they are (nothing made), then synced or listed.
int run_records(Job& job, const RecordsArgs& a) {
    Report& report = job.report;
    rec::StationRecords& records = job.session.records();
    const rec::State state = records.open(false);
    if (state == rec::State::off)
        return report.end("bad setting", STATUS_USAGE,
                          std::string("records: no records are kept (") + rec::RECORDS_SETTING +
                              "=none)");
    if (state == rec::State::refused)
        return report.end("records refused", STATUS_USAGE, "records: " + records.error());
    rec::LineRecords* line = records.line();
    if (a.sync && line == nullptr)
        return report.end("bad setting", STATUS_USAGE,
                          std::string("records --sync: ") + rec::RECORDS_SETTING +
                              " names no records server (postgresql://...): the records stay on "
                              "this station");
    return a.sync ? sync_records(*line, report) : list_records(report, a, records);
}

}  // namespace

Steps declare_records(CLI::App& verb, CommandLine&) {
    const auto args = std::make_shared<RecordsArgs>();
    verb.add_option("--serial", args->serial, "only the records of this unit's serial");
    verb.add_option("--product", args->product,
                    "only one model of monitor: MMMPPPP, the manufacturer's three letters and the "
                    "product code in hexadecimal (DTR1795)");
    verb.add_option("--since", args->since,
                    "only records from this time on, UTC: YYYY-MM-DD[THH:MM[:SS]]");
    verb.add_flag("--csv", args->csv, "print CSV with a header row");
    verb.add_flag("--sync", args->sync,
                  "send what waits in this station's journal to the records server "
                  "(IICADJUST_RECORDS=postgresql://...), and list nothing");
    return {.check = [args](Job& job) { return check_records(job.report, *args); },
            .run = [args](Job& job) { return run_records(job, *args); }};
}

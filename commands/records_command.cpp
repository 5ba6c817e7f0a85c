// records: the station's records listed, for one unit, one model of
// monitor or a time on, as lines for people, JSON or CSV, each record as
// it is read, however many there are; on a line's server, the whole
// line's, and what waits in the station's journal sent.  Also the file
// backed up while stations work, and the server's schema migrated.
#include <cstdio>
#include <iostream>
#include <string_view>

#include "commands.h"
#include "line_records.h"
#include "sqlite.h"
#include "station_records.h"
#include "text.h"
#include "verbs.h"
#include "words.h"

namespace {

struct RecordsArgs {
    std::string serial;
    std::string product;
    std::string since;
    std::string backup;
    bool csv = false;
    bool sync = false;
    bool migrate = false;
    bool wide = false;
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

// Appends text as a JSON string, bytes that are not UTF-8 as U+FFFD, as
// every JSON object of the program has them.  Plain ASCII goes straight.
void json_text(std::string& out, const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
            out +=
                nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

// A field the record may not know: null then.
void json_or_null(std::string& out, const std::string& text) {
    if (text.empty()) out += "null";
    else json_text(out, text);
}
void json_or_null(std::string& out, long long number, bool known) {
    out += known ? std::to_string(number) : "null";
}

// One record as a JSON object, its keys in order as the program's objects
// have them; details as the object they hold (as text where they are not
// JSON).
void json_record(std::string& out, const rec::Record& r) {
    out += "{\"details\":";
    if (nlohmann::json::accept(r.details)) out += r.details;
    else json_text(out, r.details);
    out += ",\"errno\":";
    json_or_null(out, r.errno_name);
    out += ",\"id\":";
    json_text(out, r.id);
    out += ",\"job\":";
    json_text(out, r.job);
    out += ",\"manufacturer\":";
    json_or_null(out, r.manufacturer);
    out += ",\"model\":";
    json_or_null(out, r.model);
    out += ",\"product\":";
    json_or_null(out, rec::product_code(r.product));
    out += ",\"result\":";
    json_text(out, r.result);
    out += ",\"serial\":";
    json_or_null(out, r.serial.value_or(0), r.serial.has_value());
    out += ",\"station\":";
    json_text(out, r.station);
    out += ",\"status\":";
    json_or_null(out, r.status, r.status >= 0);
    out += ",\"time\":";
    json_text(out, r.time);
    out += ",\"user\":";
    json_text(out, r.user);
    out += '}';
}

// A CSV cell as a spreadsheet may open it: one that would start a formula
// (=, +, -, @, a tab or a carriage return) gets a leading ', which a
// spreadsheet shows as text; a backslash is written \\, so that \xFF (a
// byte that is not UTF-8, or a control character) can be told from it;
// quoted when it holds a comma, a quote or a line end.
std::string csv_cell(const std::string& text) {
    const bool formula =
        !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
    std::string backslashes;
    for (const char c : text) {
        if (c == '\\') backslashes += '\\';
        backslashes += c;
    }
    const std::string cell = (formula ? "'" : "") + printable(backslashes);
    if (cell.find_first_of(",\"\n") == std::string::npos) return cell;
    std::string quoted(1, '"');
    for (const char c : cell) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

constexpr char CSV_HEADER[] =
    "id,time,station,user,model,manufacturer,product,serial,job,result,status,errno,details\n";

// One record as a CSV row, its columns as CSV_HEADER names them.
std::string csv_row(const rec::Record& r) {
    const std::string fields[] = {r.id,
                                  r.time,
                                  r.station,
                                  r.user,
                                  r.model,
                                  r.manufacturer,
                                  rec::product_code(r.product),
                                  r.serial ? std::to_string(*r.serial) : "",
                                  r.job,
                                  r.result,
                                  r.status < 0 ? "" : std::to_string(r.status),
                                  r.errno_name,
                                  r.details};
    std::string line;
    for (const std::string& f : fields) {
        if (&f != fields) line.push_back(',');
        line.append(csv_cell(f));
    }
    return line + '\n';
}

// One record as a line for people: within 80 columns, the terminal's own
// width, with the unit as MMMPPPP/SERIAL and the station cut to 8; the
// user and the status, and the station in full, only in the wide line.
// A column that overflows pushes the next one along by one space, never
// by its whole width.
std::string record_line(const rec::Record& r, bool wide) {
    const std::string product = rec::model_code(r.manufacturer, r.product);
    const std::string serial = r.serial ? std::to_string(*r.serial) : "-";
    if (wide) {
        char line[512];
        std::snprintf(line, sizeof line, "%s  %-12s %-8s %-8s %10s  %-22s %s (%s)", r.time.c_str(),
                      r.station.c_str(), r.user.c_str(), product.empty() ? "-" : product.c_str(),
                      serial.c_str(), r.job.c_str(), r.result.c_str(),
                      r.status < 0 ? "-" : std::to_string(r.status).c_str());
        return printable(line) + '\n';
    }
    const std::string unit = product.empty() && !r.serial ? "-" : product + "/" + serial;
    struct Column {
        std::string text;
        size_t at;
    };
    const Column columns[] = {
        {r.time, 0}, {r.station.substr(0, 8), 21}, {unit, 30}, {r.job, 43}, {r.result, 57}};
    std::string line;
    for (const Column& c : columns) {
        if (!line.empty()) line.append(line.size() < c.at ? c.at - line.size() : 1, ' ');
        line += printable(c.text);
    }
    return line + '\n';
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
    return report.end(Session::interrupted() ? "interrupted" : "failed", STATUS_FAILED,
                      "records --sync: " + error);
}

// records --backup FILE: one consistent copy of the station's file.
int backup_records(Report& report, const RecordsArgs& a, rec::StationRecords& records) {
    report["backup"] = a.backup;
    rec::Journal* file = records.file();
    if (file == nullptr)
        return report.end("failed", STATUS_FAILED,
                          "records --backup: no records file there yet (" + records.setting().path +
                              "): nothing to back up");
    std::string error;
    if (!file->backup(a.backup, error))
        return report.end("failed", STATUS_FAILED, "records --backup: " + error);
    report.say("records: " + records.setting().path + " backed up to " + a.backup);
    return report.end("ok", STATUS_DONE);
}

// records --migrate: the line's server brought to this program's schema;
// a station's own file is brought up to date by any command that opens it.
int migrate_records(Report& report, rec::StationRecords& records) {
    rec::LineRecords* line = records.line();
    if (line == nullptr) {
        report.say("records: " + records.setting().path +
                   " is brought up to date by every command that opens it");
        return report.end("ok", STATUS_DONE);
    }
    int was = 0, now = 0;
    std::string error;
    report["server"] = line->server_name();
    if (!line->migrate(was, now, error))
        return report.end("failed", STATUS_FAILED, "records --migrate: " + error);
    report["schema_was"] = was;
    report["schema"] = now;
    report.say("records: " + printable(line->server_name()) +
               (was == now ? " was at schema version " + std::to_string(now) + " already"
                           : " brought from schema version " + std::to_string(was) + " to " +
                                 std::to_string(now)));
    return report.end("ok", STATUS_DONE);
}

// The options read: one format, --sync, --backup and --migrate alone, and
// the query.
int check_records(Report& report, RecordsArgs& a) {
    const auto bad = [&](const std::string& why) {
        return report.end("bad input", STATUS_USAGE, why);
    };
    if (report.json() && a.csv) return bad("records: --json and --csv: one or the other");
    const bool listing = a.csv || !a.serial.empty() || !a.product.empty() || !a.since.empty();
    const int alone = int{a.sync} + int{!a.backup.empty()} + int{a.migrate};
    if (alone > 1 || (alone == 1 && listing))
        return bad("records: --sync, --backup and --migrate list nothing: each goes alone, "
                   "with --json at most");
    if (a.sync) report["command"] = "records --sync";
    if (!a.backup.empty()) report["command"] = "records --backup";
    if (a.migrate) report["command"] = "records --migrate";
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
        report["waiting"] = 0;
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

// The records in the format asked for, each written as it is read: JSON
// as the report's "records" member, CSV under its header, lines for
// people.  A listing whose output is gone stops.
int list_records(Job& job, const RecordsArgs& a, rec::StationRecords& records) {
    Report& report = job.report;
    long count = 0;
    std::string text;
    if (report.json()) {
        job.session.stream_json_member("records");
        std::cout << '[';
    } else if (a.csv) {
        std::cout << CSV_HEADER;
    }
    const auto each = [&](const rec::Record& r) {
        text.clear();
        if (report.json()) {
            if (count > 0) text += ',';
            json_record(text, r);
        } else {
            text = a.csv ? csv_row(r) : record_line(r, a.wide);
        }
        ++count;
        return static_cast<bool>(std::cout << text) && !Session::interrupted();
    };
    std::string error;
    const bool listed = records.query(a.query, each, error);
    if (report.json()) std::cout << ']';
    else if (!a.csv && count == 0 && listed) std::cout << "no records\n";
    tell_source(report, records.line());
    if (Session::interrupted())
        return report.end("interrupted", STATUS_FAILED,
                          "records: stopped by a signal after " + std::to_string(count) +
                              (count == 1 ? " record" : " records") + (listed ? "" : ": " + error));
    if (!listed) return report.end("failed", STATUS_FAILED, "records: " + error);
    return report.end("listed", STATUS_DONE);
}

// The records opened as they are (nothing made), then synced, backed up,
// migrated or listed.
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
    if (state == rec::State::unavailable)
        return report.end("failed", STATUS_FAILED, "records: " + records.error());
    rec::LineRecords* line = records.line();
    // A wait on the line's server ends at once with a stopping signal, and
    // the report says so; the station's file alone never waits long.
    if (line != nullptr) job.session.catch_stopping_signals();
    if (a.sync && line == nullptr)
        return report.end("bad setting", STATUS_USAGE,
                          std::string("records --sync: ") + rec::RECORDS_SETTING +
                              " names no records server (postgresql://...): the records stay on "
                              "this station");
    if (a.sync) return sync_records(*line, report);
    if (!a.backup.empty()) return backup_records(report, a, records);
    if (a.migrate) return migrate_records(report, records);
    return list_records(job, a, records);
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
    verb.add_flag("--csv", args->csv,
                  "print CSV with a header row (a cell that would start a formula begins with ')");
    verb.add_flag("--wide", args->wide,
                  "print each record's station in full, its user and its status: lines wider "
                  "than 80 columns");
    verb.add_flag("--sync", args->sync,
                  "send what waits in this station's journal to the records server "
                  "(IICADJUST_RECORDS=postgresql://...), and list nothing");
    verb.add_option("--backup", args->backup,
                    "write one consistent copy of the station's records file to FILE while "
                    "stations work, and list nothing");
    verb.add_flag("--migrate", args->migrate,
                  "bring the records server's schema up to this iicadjust's, as the owner of its "
                  "tables, and list nothing");
    return {.check = [args](Job& job) { return check_records(job.report, *args); },
            .run = [args](Job& job) { return run_records(job, *args); }};
}

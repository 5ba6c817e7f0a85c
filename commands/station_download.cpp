// download edid|id: the model's EDID block or manufacturer ID written into
// the monitor, read back and compared, through the screens' own download.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ddcout.h"
#include "edid_stamp.h"
#include "files.h"
#include "globals.h"
#include "station.h"
#include "station_command.h"
#include "station_records.h"

namespace {

// The two downloads: where the bytes go and how many there are.
struct Download {
    const char* what;
    const char* title;
    uint16_t address;
    int count;
};
const Download DOWNLOADS[] = {
    {"edid", "EDID block", EDID_ADDRESS, EDID_BYTES},
    {"id", "manufacturer ID", ID_ADDRESS, ID_SIZE},
};

// The bytes to send, as the screens take them from the model record.
void bytes_of(const Download& d, const uint8_t* record, uint8_t* bytes) {
    std::memcpy(&FDATA, record, SFD_SIZE);
    if (d.count == EDID_BYTES) std::memcpy(bytes, FDATA.DDC_Data.DATA, EDID_BYTES);
    else manufacturer_id_order(bytes);
}

// The watch of a command: a progress line on a terminal, and a stop
// between two pages when a signal came.
DownloadWatch progress_watch(const StationReport& report, const Download& d) {
    const std::string head = std::string("download ") + d.what + ": ";
    const int count = d.count;
    return {[&report, head, count](int k, uint8_t) {
                progress(report,
                         head + "written " + std::to_string(k + 1) + "/" + std::to_string(count));
            },
            [&report, head, count](int k, uint8_t) {
                progress(report,
                         head + "read back " + std::to_string(k + 1) + "/" + std::to_string(count),
                         k + 1 == count);
            },
            [] { return StationReport::interrupted(); }};
}

// Every differing byte: its address in the monitor, sent and read.
nlohmann::json differences(const Download& d, const uint8_t* data, const uint8_t* datachk,
                           std::string& listing) {
    nlohmann::json list = nlohmann::json::array();
    for (int k = 0; k < d.count; ++k) {
        if (data[k] == datachk[k]) continue;
        char line[64];
        std::snprintf(line, sizeof line, "  0x%04X: sent 0x%02X, read 0x%02X\n", d.address + k,
                      data[k], datachk[k]);
        listing += line;
        list.push_back({{"address", d.address + k}, {"sent", data[k]}, {"read", datachk[k]}});
    }
    return list;
}

// Only the whole record is a model: a short file would send zeros for what
// it lacks, a longer one is something else.  False, with the report
// finished in `status`, when the file is not exactly one record.
bool read_whole_model(StationReport& report, const std::string& name, uint8_t* record,
                      int& status) {
    uint8_t bytes[SFD_SIZE + 1];
    const int got = read_regular_file(name.c_str(), bytes, sizeof bytes);
    if (got == SFD_SIZE) {
        std::memcpy(record, bytes, SFD_SIZE);
        return true;
    }
    report["result"] = "bad input";
    // A FIFO or a device is refused unread, so that nothing can hold the
    // command up.
    const std::string why =
        got < 0 ? (errno == EINVAL ? "not a regular file" : std::string(std::strerror(errno)))
        : got > SFD_SIZE ? "longer than a model (" + std::to_string(SFD_SIZE) + " bytes)"
                         : "holds " + std::to_string(got) + " bytes, not the " +
                               std::to_string(SFD_SIZE) + " of a model";
    if (got >= 0) report["size"] = got;
    status = report.finish(STATUS_USAGE, "download: " + name + ": " + why + "; nothing was sent");
    return false;
}

// Which message of a download the monitor left unanswered first.
std::string message_named(const Download& d, int message) {
    const int pages = d.count / 16;
    if (message == pages) return "the read-memory command";
    if (message == pages + 1) return "the read-back's address";
    char text[32];
    std::snprintf(text, sizeof text, "the page at 0x%04X", d.address + 16 * message);
    return text;
}

// The report of a download that went through to its read-back.
int read_back_result(StationReport& report, const Download& d, const std::string& what,
                     uint8_t repeat, const DownloadOutcome& outcome, const uint8_t* data,
                     const uint8_t* datachk) {
    std::string listing;
    report["differing"] = differences(d, data, datachk, listing);
    if (outcome.unacknowledged != 0) {
        report["unacknowledged"] = outcome.unacknowledged;
        report.say(what + ": the monitor did not acknowledge " +
                   std::to_string(outcome.unacknowledged) + " of " +
                   std::to_string(d.count / 16 + 2) + " messages, the first " +
                   message_named(d, outcome.first_unacknowledged));
    }
    if (repeat != 0) {
        report["result"] = "read-back differs";
        report.say(what + ": " + std::to_string(repeat) + " of " + std::to_string(d.count) +
                   " bytes read back differ:\n" + listing.substr(0, listing.size() - 1));
        return report.finish(STATUS_FAILED, what + ": Error bytes = " + std::to_string(repeat));
    }
    if (outcome.unacknowledged != 0) {
        // What reads back alike may be an older download's: this one was
        // not taken whole.
        report["result"] = "no answer";
        return report.finish(STATUS_FAILED,
                             what + ": read back alike, but the monitor did not acknowledge " +
                                 message_named(d, outcome.first_unacknowledged));
    }
    report["result"] = "ok";
    report.say(what + ": " + std::to_string(d.count) + " bytes written and read back alike");
    return report.finish(STATUS_DONE);
}

// What --serial and --made ask for: a unit's serial stamped into the block.
struct UnitArgs {
    std::string& serial;  // "next", a number, or "" for the block as stored
    std::string& made;    // YYYY-Www, or "" for this week
};

// The number of ISO weeks of a year: 53 when its 28 December is in week 53.
int weeks_of(int year) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 28;
    tm.tm_hour = 12;
    std::mktime(&tm);
    char text[8];
    std::strftime(text, sizeof text, "%V", &tm);
    return std::atoi(text);
}

// "YYYY-Www" (2025-W07) for a week a block can hold.
bool read_made(const std::string& text, int& week, int& year) {
    if (text.size() != 8 || text[4] != '-' || (text[5] != 'W' && text[5] != 'w')) return false;
    const std::string y = text.substr(0, 4), w = text.substr(6);
    if (y.find_first_not_of("0123456789") != std::string::npos ||
        w.find_first_not_of("0123456789") != std::string::npos)
        return false;
    year = std::stoi(y);
    week = std::stoi(w);
    return year >= EDID_YEAR_FIRST && year <= EDID_YEAR_LAST && week >= 1 && week <= weeks_of(year);
}

std::string made_text(int week, int year) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-W%02d", year, week);
    return text;
}

std::string hex_bytes(const uint8_t* bytes, int count) {
    std::string text;
    char two[3];
    for (int i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    return text;
}

// The serial this unit gets, handed out in a commit of its own before the
// bus is touched, and stamped into bytes.  False, with the report finished
// in status, when none can be had.
bool stamp_unit(StationReport& report, const UnitArgs& unit, uint8_t* bytes, int& status) {
    const auto refuse = [&](int code, const char* result, const std::string& why) {
        report["result"] = result;
        status = report.finish(code, "download edid: " + why + "; nothing was sent");
        return false;
    };
    rec::SerialRequest request;
    if (unit.serial != "next") {
        uint32_t wanted = 0;
        std::string error;
        if (!rec::read_serial_range((unit.serial + "-" + unit.serial).c_str(), wanted, wanted,
                                    error))
            return refuse(STATUS_USAGE, "bad input",
                          "--serial takes next or a number from 1 to 4294967295, not '" +
                              unit.serial + "'");
        request.wanted = wanted;
    }
    int week = 0, year = 0;
    rec::this_week(week, year);
    if (!unit.made.empty() && !read_made(unit.made, week, year))
        return refuse(
            STATUS_USAGE, "bad input",
            "--made takes a week as YYYY-Www (2025-W07), of a year from 1990 to 2245, not '" +
                unit.made + "'");
    char manufacturer[4];
    if (!edid_manufacturer(bytes, manufacturer))
        return refuse(STATUS_USAGE, "bad input",
                      "the model's EDID block names no manufacturer (bytes 8-9)");
    std::string error;
    if (!rec::read_serial_range(std::getenv(rec::SERIAL_RANGE_SETTING), request.first, request.last,
                                error))
        return refuse(STATUS_USAGE, "bad setting", error);
    rec::StationRecords& records = rec::StationRecords::get();
    if (const rec::State state = records.open();
        state == rec::State::off || state == rec::State::refused)
        return refuse(STATUS_USAGE, state == rec::State::off ? "bad setting" : "records refused",
                      state == rec::State::off
                          ? "--serial needs the records, and " + std::string(rec::RECORDS_SETTING) +
                                "=none keeps none"
                          : records.error());
    request.manufacturer = manufacturer;
    request.product = edid_product(bytes);
    rec::Record& r = *report.record();
    r.manufacturer = request.manufacturer;
    r.product = request.product;
    uint32_t serial = 0;
    if (!records.reserve(request, r, serial, error))
        return refuse(STATUS_FAILED, "no serial", error);
    rec::test_hook_kill_at("serial-reserved");
    r.serial = serial;
    edid_stamp_unit(bytes, serial, week, year);
    report["serial"] = serial;
    report["made"] = made_text(week, year);
    report["block"] = hex_bytes(bytes, EDID_BYTES);
    report.say("download edid: serial " + std::to_string(serial) + " of " + request.manufacturer +
               hex_bytes(bytes + EDID_ID_PRODUCT + 1, 1) + hex_bytes(bytes + EDID_ID_PRODUCT, 1) +
               ", made " + made_text(week, year));
    return true;
}

int download_command(const StationArgs& args, const Download& d, const std::string& given,
                     const UnitArgs& unit) {
    StationReport report(args, std::string("download ") + d.what);
    report.keep_record(std::string("download ") + d.what);
    std::string name;
    if (!model_name(given, name)) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE, "download: the model file could not be read");
    }
    report["model"] = name;
    report.record()->model = name;
    uint8_t record[SFD_SIZE];
    if (int status = 0; !read_whole_model(report, name, record, status)) return status;
    uint8_t bytes[EDID_BYTES], data[EDID_BYTES], datachk[EDID_BYTES];
    bytes_of(d, record, bytes);
    const bool edid = d.count == EDID_BYTES;
    if (!unit.made.empty() && unit.serial.empty()) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE,
                             "download edid: --made goes with --serial; nothing was sent");
    }
    if (const int status = report.open_records(); status != STATUS_DONE) return status;
    if (edid) {
        char manufacturer[4];
        if (edid_manufacturer(bytes, manufacturer)) report.record()->manufacturer = manufacturer;
        report.record()->product = edid_product(bytes);
    }
    if (int status = 0; !unit.serial.empty() && !stamp_unit(report, unit, bytes, status))
        return status;
    if (const int status = report.open_port(name); status != STATUS_DONE) return status;
    // The monitor's memory changes from here: the job is on record first.
    report.begin_record();
    if (const int status = report.bus_ready(); status != STATUS_DONE) return status;
    DownloadOutcome outcome;
    const uint8_t repeat = download_block(d.address, bytes, d.count, data, datachk,
                                          progress_watch(report, d), &outcome);
    if (!unit.serial.empty()) rec::test_hook_kill_at("eeprom-written");
    // Without a serial stamped, the unit's own is the one it reads back.
    if (edid && !report.record()->serial && repeat == 0 && outcome.read_error == 0 &&
        !outcome.stopped && edid_serial(datachk) != 0)
        report.record()->serial = edid_serial(datachk);
    if (const int status = report.bus_left_idle(); status != STATUS_DONE) return status;
    report["bytes"] = d.count;
    report["address"] = d.address;
    report["pages_written"] = outcome.pages_written;
    report.note_transfer_error();
    const std::string what =
        std::string("download ") + d.what + " (" + d.title + " of " + name + ")";
    if (outcome.stopped) {
        progress(report, what + ": stopped", true);
        report["result"] = "interrupted";
        return report.finish(STATUS_FAILED, what + ": interrupted after " +
                                                std::to_string(outcome.pages_written) + " of " +
                                                std::to_string(d.count / 16) +
                                                " pages; the monitor holds an incomplete block");
    }
    if (outcome.read_error != 0) {
        progress(report, what + ": read-back failed", true);
        report["result"] = "read-back failed";
        report["errno"] = plat::errno_name(outcome.read_error);
        return report.finish(STATUS_FAILED, what + ": the read-back could not be read (" +
                                                plat::errno_name(outcome.read_error) + ": " +
                                                std::strerror(outcome.read_error) + ")");
    }
    return read_back_result(report, d, what, repeat, outcome, data, datachk);
}

}  // namespace

void add_download_verbs(CLI::App& app, CommandLine& line) {
    CLI::App* download = app.add_subcommand(
        "download", "write the model's EDID block or manufacturer ID into the monitor and read it "
                    "back: download edid|id [FILE.SFD]");
    download->require_subcommand(1);
    for (const Download& d : DOWNLOADS) {
        CLI::App* verb = download->add_subcommand(d.what, std::string("the ") + d.title);
        const StationArgs args = add_station_options(verb, line);
        std::string& model = line.text();
        verb->add_option("FILE.SFD", model, "the model file (default: the one MNT.WRK names)");
        const UnitArgs unit{line.text(), line.text()};
        if (d.count == EDID_BYTES) {
            verb->add_option(
                "--serial", unit.serial,
                "stamp the unit's serial into the block before it is written: next (one more than "
                "the highest handed out for its manufacturer and product, within "
                "IICADJUST_SERIAL_RANGE) or N; never handed out twice");
            verb->add_option(
                "--made", unit.made,
                "the week of manufacture stamped with --serial, YYYY-Www (default: this week)");
        }
        verb->callback([&line, args, &d, &model, unit] {
            line.status = download_command(args, d, model, unit);
        });
    }
}

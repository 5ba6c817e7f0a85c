// download edid|id: the model's EDID block or manufacturer ID written into
// the monitor, read back and compared, through the screens' own download.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ddcout.h"
#include "edid_stamp.h"
#include "fileio.h"
#include "globals.h"
#include "hex.h"
#include "station.h"
#include "station_records.h"
#include "unit_serial.h"
#include "verbs.h"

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
void bytes_of(const Download& d, const ModelBytes& record, uint8_t* bytes) {
    model_from_bytes(record.data());
    if (d.count == EDID_BYTES) std::memcpy(bytes, FDATA.DDC_Data.DATA, EDID_BYTES);
    else manufacturer_id_order(bytes);
}

// The watch of a command: a progress line on a terminal, and a stop
// between two pages when a signal came.
DownloadWatch progress_watch(const Report& report, const Download& d) {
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
            [] { return Session::interrupted(); }};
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

// Which message of a download the monitor left unanswered first.
std::string message_named(const Download& d, int message) {
    const int pages = d.count / 16;
    if (message == pages) return "the read-memory command";
    if (message == pages + 1) return "the read-back's address";
    char text[32];
    std::snprintf(text, sizeof text, "the page at 0x%04X", d.address + 16 * message);
    return text;
}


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


// One download as it goes: the options, the bytes to send and what came back.
struct DownloadJob {
    const Download& d;
    std::string serial;  // --serial: "next", a number, or "" for the block as stored
    std::string made;    // --made: YYYY-Www, or "" for this week
    rec::UnitStamp stamp;
    uint8_t bytes[EDID_BYTES] = {}, data[EDID_BYTES] = {}, datachk[EDID_BYTES] = {};
    bool edid() const { return d.count == EDID_BYTES; }
};

// --serial and --made, read before anything is opened.
int check_unit(Job& job, DownloadJob& dj) {
    const auto bad = [&](const std::string& why) {
        return job.report.end("bad input", STATUS_USAGE,
                              "download edid: " + why + "; nothing was sent");
    };
    if (!dj.made.empty() && dj.serial.empty()) return bad("--made goes with --serial");
    if (dj.serial.empty()) return STATUS_DONE;
    if (uint32_t wanted = 0; dj.serial != "next") {
        if (!rec::read_serial_number(dj.serial, wanted))
            return bad("--serial takes next or a number from 1 to 4294967295, not '" + dj.serial +
                       "'");
        dj.stamp.wanted = wanted;
    }
    rec::this_week(dj.stamp.week, dj.stamp.year);
    if (!dj.made.empty() && !read_made(dj.made, dj.stamp.week, dj.stamp.year))
        return bad("--made takes a week as YYYY-Www (2025-W07), of a year from 1990 to 2245, "
                   "not '" +
                   dj.made + "'");
    return STATUS_DONE;
}

// The result words and statuses of a serial that could not be stamped, and
// the command's own words where they are not the records'.
struct StampRefusal {
    rec::StampFault fault;
    const char* result;
    int status;
    const char* why;
};
constexpr StampRefusal STAMP_REFUSALS[] = {
    {rec::StampFault::setting, "bad setting", STATUS_USAGE, nullptr},
    {rec::StampFault::block, "bad input", STATUS_USAGE, nullptr},
    {rec::StampFault::no_records, "bad setting", STATUS_USAGE,
     "--serial needs the records, and IICADJUST_RECORDS=none keeps none"},
    {rec::StampFault::refused, "records refused", STATUS_USAGE, nullptr},
    {rec::StampFault::not_handed, "no serial", STATUS_FAILED, nullptr},
};

// The serial this unit gets, handed out before the bus is touched in the
// commit that writes the job's started record, and stamped into the bytes.
int stamp_unit(Job& job, DownloadJob& dj) {
    const rec::StampOutcome o =
        rec::stamp_unit_serial(job.session.records(), *job.session.record(), dj.bytes, dj.stamp);
    if (o.fault != rec::StampFault::none && Session::interrupted())
        return job.report.end("interrupted", STATUS_FAILED,
                              "download edid: " + o.why +
                                  "; nothing was sent: the monitor holds its old block");
    for (const StampRefusal& r : STAMP_REFUSALS)
        if (r.fault == o.fault)
            return job.report.end(r.result, r.status,
                                  "download edid: " + (r.why != nullptr ? r.why : o.why) +
                                      "; nothing was sent");
    job.session.record_begun();
    const std::string made = made_text(dj.stamp.week, dj.stamp.year);
    job.report["serial"] = o.serial;
    job.report["made"] = made;
    job.report["block"] = common::hex_bytes(dj.bytes, EDID_BYTES);
    const uint8_t product[2] = {dj.bytes[EDID_ID_PRODUCT + 1], dj.bytes[EDID_ID_PRODUCT]};
    job.report.say("download edid: serial " + std::to_string(o.serial) + " of " +
                   job.session.record()->manufacturer + common::hex_bytes(product, 2) + ", made " +
                   made);
    return STATUS_DONE;
}

// The bytes to send from the model, the unit named on its record, its
// serial stamped when asked.
int prepare_download(Job& job, DownloadJob& dj) {
    bytes_of(dj.d, job.record, dj.bytes);
    rec::Record& r = *job.session.record();
    if (dj.edid()) {
        char manufacturer[4];
        if (edid_manufacturer(dj.bytes, manufacturer)) r.manufacturer = manufacturer;
        r.product = edid_product(dj.bytes);
    }
    return dj.serial.empty() ? STATUS_DONE : stamp_unit(job, dj);
}

// The report of a download that went through to its read-back.
int read_back_result(Job& job, const DownloadJob& dj, const std::string& what, uint8_t repeat,
                     const DownloadOutcome& outcome) {
    Report& report = job.report;
    const Download& d = dj.d;
    std::string listing;
    report["differing"] = differences(d, dj.data, dj.datachk, listing);
    if (outcome.unacknowledged != 0) {
        report["unacknowledged"] = outcome.unacknowledged;
        report.say(what + ": the monitor did not acknowledge " +
                   std::to_string(outcome.unacknowledged) + " of " +
                   std::to_string(d.count / 16 + 2) + " messages, the first " +
                   message_named(d, outcome.first_unacknowledged));
    }
    if (repeat != 0) {
        report.say(what + ": " + std::to_string(repeat) + " of " + std::to_string(d.count) +
                   " bytes read back differ:\n" + listing.substr(0, listing.size() - 1));
        return report.end("read-back differs", STATUS_FAILED,
                          what + ": Error bytes = " + std::to_string(repeat));
    }
    // What reads back alike may be an older download's: this one was not
    // taken whole.
    if (outcome.unacknowledged != 0)
        return report.end("no answer", STATUS_FAILED,
                          what + ": read back alike, but the monitor did not acknowledge " +
                              message_named(d, outcome.first_unacknowledged));
    report.say(what + ": " + std::to_string(d.count) + " bytes written and read back alike");
    return report.end("ok", STATUS_DONE);
}

// A download that ended before its read-back could be compared.
int cut_short(Job& job, const DownloadJob& dj, const std::string& what,
              const DownloadOutcome& outcome) {
    if (outcome.stopped && outcome.pages_written == 0) {
        progress(job.report, what + ": stopped", true);
        return job.report.end("interrupted", STATUS_FAILED,
                              what + ": interrupted before the first page: nothing was written, "
                                     "and the monitor holds its old block");
    }
    if (outcome.stopped) {
        progress(job.report, what + ": stopped", true);
        return job.report.end(
            "interrupted", STATUS_FAILED,
            what + ": interrupted after " + std::to_string(outcome.pages_written) + " of " +
                std::to_string(dj.d.count / 16) + " pages; the monitor holds an incomplete block");
    }
    progress(job.report, what + ": read-back failed", true);
    job.report["errno"] = plat::errno_name(outcome.read_error);
    return job.report.end("read-back failed", STATUS_FAILED,
                          what + ": the read-back could not be read (" +
                              plat::errno_name(outcome.read_error) + ": " +
                              std::strerror(outcome.read_error) + ")");
}

// The block written, read back and compared.
int run_download(Job& job, DownloadJob& dj) {
    const Download& d = dj.d;
    DownloadOutcome outcome;
    const uint8_t repeat = download_block(d.address, dj.bytes, d.count, dj.data, dj.datachk,
                                          progress_watch(job.report, d), &outcome);
    if (!dj.serial.empty()) rec::test_hook_kill_at("eeprom-written");
    // Without a serial stamped, the unit's own is the one it reads back.
    rec::Record& r = *job.session.record();
    if (dj.edid() && !r.serial && repeat == 0 && outcome.read_error == 0 && !outcome.stopped &&
        edid_serial(dj.datachk) != 0)
        r.serial = edid_serial(dj.datachk);
    if (const int status = job.session.bus_left_idle(); status != STATUS_DONE) return status;
    job.report["bytes"] = d.count;
    job.report["address"] = d.address;
    job.report["pages_written"] = outcome.pages_written;
    job.report.note_transfer_error();
    const std::string what =
        std::string("download ") + d.what + " (" + d.title + " of " + job.model + ")";
    if (outcome.stopped || outcome.read_error != 0) return cut_short(job, dj, what, outcome);
    return read_back_result(job, dj, what, repeat, outcome);
}

// A download's steps over its job, which the steps keep.
Steps download_steps(CLI::App& verb, const Download& d) {
    const auto dj = std::make_shared<DownloadJob>(DownloadJob{d});
    if (dj->edid()) {
        verb.add_option("--serial", dj->serial,
                        "stamp the unit's serial into the block before it is written: next (the "
                        "lowest free one above the last next gave for its manufacturer and "
                        "product in IICADJUST_SERIAL_RANGE) or N; never handed out twice, and "
                        "on record before anything is sent");
        verb.add_option("--made", dj->made,
                        "the week of manufacture stamped with --serial, YYYY-Www (default: this "
                        "week)");
    }
    return {.check = [dj](Job& job) { return check_unit(job, *dj); },
            .prepare = [dj](Job& job) { return prepare_download(job, *dj); },
            .run = [dj](Job& job) { return run_download(job, *dj); }};
}

}  // namespace

Steps declare_download_edid(CLI::App& verb, CommandLine&) {
    return download_steps(verb, DOWNLOADS[0]);
}

Steps declare_download_id(CLI::App& verb, CommandLine&) {
    return download_steps(verb, DOWNLOADS[1]);
}

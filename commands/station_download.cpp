// download edid|id: the model's EDID block or manufacturer ID written into
// the monitor, read back and compared, through the screens' own download.
#include <cerrno>
#include <cstring>

#include "ddcout.h"
#include "files.h"
#include "globals.h"
#include "station.h"
#include "station_command.h"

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
    if (d.count == EDID_BYTES)
        std::memcpy(bytes, FDATA.DDC_Data.DATA, EDID_BYTES);
    else
        manufacturer_id_order(bytes);
}

// The watch of a command: a progress line on a terminal, and a stop
// between two pages when a signal came.
DownloadWatch progress_watch(const StationReport& report, const Download& d) {
    const std::string head = std::string("download ") + d.what + ": ";
    const int count = d.count;
    return {[&report, head, count](int k, uint8_t) {
                progress(report, head + "written " + std::to_string(k + 1) + "/" + std::to_string(count));
            },
            [&report, head, count](int k, uint8_t) {
                progress(report, head + "read back " + std::to_string(k + 1) + "/" + std::to_string(count),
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
        std::snprintf(line, sizeof line, "  0x%04X: sent 0x%02X, read 0x%02X\n", d.address + k, data[k],
                      datachk[k]);
        listing += line;
        list.push_back({{"address", d.address + k}, {"sent", data[k]}, {"read", datachk[k]}});
    }
    return list;
}

// Only the whole record is a model: a short file would send zeros for what
// it lacks, a longer one is something else.  False, with the report
// finished in `status`, when the file is not exactly one record.
bool read_whole_model(StationReport& report, const std::string& name, uint8_t* record, int& status) {
    uint8_t bytes[SFD_SIZE + 1];
    const int got = read_regular_file(name.c_str(), bytes, sizeof bytes);
    if (got == SFD_SIZE) {
        std::memcpy(record, bytes, SFD_SIZE);
        return true;
    }
    report["result"] = "bad input";
    // A FIFO or a device is refused unread, so that nothing can hold the
    // command up.
    const std::string why = got < 0 ? (errno == EINVAL ? "not a regular file" : std::string(std::strerror(errno)))
                            : got > SFD_SIZE
                                ? "longer than a model (" + std::to_string(SFD_SIZE) + " bytes)"
                                : "holds " + std::to_string(got) + " bytes, not the " + std::to_string(SFD_SIZE) +
                                      " of a model";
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
int read_back_result(StationReport& report, const Download& d, const std::string& what, uint8_t repeat,
                     const DownloadOutcome& outcome, const uint8_t* data, const uint8_t* datachk) {
    std::string listing;
    report["differing"] = differences(d, data, datachk, listing);
    if (outcome.unacknowledged != 0) {
        report["unacknowledged"] = outcome.unacknowledged;
        report.say(what + ": the monitor did not acknowledge " + std::to_string(outcome.unacknowledged) + " of " +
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
        return report.finish(STATUS_FAILED, what + ": read back alike, but the monitor did not acknowledge " +
                                                message_named(d, outcome.first_unacknowledged));
    }
    report["result"] = "ok";
    report.say(what + ": " + std::to_string(d.count) + " bytes written and read back alike");
    return report.finish(STATUS_DONE);
}

int download_command(const StationArgs& args, const Download& d, const std::string& given) {
    StationReport report(args, std::string("download ") + d.what);
    std::string name;
    if (!model_name(given, name)) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE, "download: the model file could not be read");
    }
    report["model"] = name;
    uint8_t record[SFD_SIZE];
    if (int status = 0; !read_whole_model(report, name, record, status)) return status;
    if (const int status = report.open_port(name); status != STATUS_DONE) return status;
    if (const int status = report.bus_ready(); status != STATUS_DONE) return status;
    uint8_t bytes[EDID_BYTES], data[EDID_BYTES], datachk[EDID_BYTES];
    bytes_of(d, record, bytes);
    DownloadOutcome outcome;
    const uint8_t repeat =
        download_block(d.address, bytes, d.count, data, datachk, progress_watch(report, d), &outcome);
    if (const int status = report.bus_left_idle(); status != STATUS_DONE) return status;
    report["bytes"] = d.count;
    report["address"] = d.address;
    report["pages_written"] = outcome.pages_written;
    report.note_transfer_error();
    const std::string what = std::string("download ") + d.what + " (" + d.title + " of " + name + ")";
    if (outcome.stopped) {
        progress(report, what + ": stopped", true);
        report["result"] = "interrupted";
        return report.finish(STATUS_FAILED, what + ": interrupted after " + std::to_string(outcome.pages_written) +
                                                " of " + std::to_string(d.count / 16) +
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
        verb->callback([&line, args, &d, &model] { line.status = download_command(args, d, model); });
    }
}

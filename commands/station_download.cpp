// download edid|id: the model's EDID block or manufacturer ID written into
// the monitor, read back and compared, through the screens' own download.
#include <cstring>

#include "ddcout.h"
#include "globals.h"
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
void bytes_of(const Download& d, const ModelBytes& record, uint8_t* bytes) {
    std::memcpy(&FDATA, record.data(), SFD_SIZE);
    if (d.count == EDID_BYTES)
        std::memcpy(bytes, FDATA.DDC_Data.DATA, EDID_BYTES);
    else
        manufacturer_id_order(bytes);
}

// The watch of a command: a progress line on a terminal.
DownloadWatch progress_watch(const StationReport& report, const Download& d) {
    const std::string head = std::string("download ") + d.what + ": ";
    const int count = d.count;
    return {[&report, head, count](int k, uint8_t) {
                progress(report, head + "written " + std::to_string(k + 1) + "/" + std::to_string(count));
            },
            [&report, head, count](int k, uint8_t) {
                progress(report, head + "read back " + std::to_string(k + 1) + "/" + std::to_string(count),
                         k + 1 == count);
            }};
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

int download_command(const StationArgs& args, const Download& d, const std::string& given) {
    StationReport report(args, std::string("download ") + d.what);
    std::string name;
    ModelBytes record;
    if (!model_name(given, name) || !load_model(name, record, false)) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE, "download: the model file could not be read");
    }
    report["model"] = name;
    if (const int status = report.open_port(); status != STATUS_DONE) return status;
    uint8_t bytes[EDID_BYTES], data[EDID_BYTES], datachk[EDID_BYTES];
    bytes_of(d, record, bytes);
    const uint8_t repeat = download_block(d.address, bytes, d.count, data, datachk, progress_watch(report, d));
    std::string listing;
    report["bytes"] = d.count;
    report["address"] = d.address;
    report["differing"] = differences(d, data, datachk, listing);
    report.note_transfer_error();
    const std::string what = std::string("download ") + d.what + " (" + d.title + " of " + name + ")";
    if (repeat == 0) {
        report["result"] = "ok";
        report.say(what + ": " + std::to_string(d.count) + " bytes written and read back alike");
        return report.finish(STATUS_DONE);
    }
    report["result"] = "read-back differs";
    report.say(what + ": " + std::to_string(repeat) + " of " + std::to_string(d.count) +
               " bytes read back differ:\n" + listing.substr(0, listing.size() - 1));
    return report.finish(STATUS_FAILED, what + ": Error bytes = " + std::to_string(repeat));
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

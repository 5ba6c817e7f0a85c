// The program's jobs on the station's records.
#include "jobrec.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "edid_stamp.h"
#include "files.h"
#include "hex.h"
#include "parts.h"
#include "station.h"
#include "station_records.h"
#include "testhooks.h"
#include "unit_serial.h"

namespace {

// The tool's records and the one job it has under way.
struct ToolJobs {
    ToolJobs() {
        records.on_wait(tell_wait);
        records.parts_in(plat::part_folders());
    }
    // A wait for the records file cannot be shown on the tool's screen:
    // it is told with the other messages at the end.
    static void tell_wait(const std::string& why) {
        report_at_exit(("iicadjust: records: " + why).c_str());
    }
    rec::StationRecords records;
    std::optional<rec::Record> job;
    nlohmann::json details = nlohmann::json::object();
    bool started = false;
    // The unit the tool's last download named: the tool sends nothing to
    // learn it otherwise, so the jobs after it on a unit of that model
    // name it.
    std::optional<rec::Record> unit;
};
ToolJobs tool;

// The first records failure of the run, for standard error at the end.
void tell_warning() {
    const std::string warning = tool.records.take_warning();
    if (!warning.empty()) report_at_exit(("iicadjust: " + warning).c_str());
}

// As much of why as `size` bytes hold: where the whole does not fit, the
// parts that name what failed give way to the cause at the end ("the
// records file NAME: database or disk is full" becomes "database or disk
// is full").
void copy_why(char* why, int size, const std::string& text) {
    if (size <= 0) return;
    std::string fitted = text;
    for (size_t colon; fitted.size() >= static_cast<size_t>(size) &&
                       (colon = fitted.find(": ")) != std::string::npos;)
        fitted.erase(0, colon + 2);
    std::snprintf(why, static_cast<size_t>(size), "%s", fitted.c_str());
}

}  // namespace

void job_claim_files(void) {
    for (const std::string& name : rec::records_files()) claim_own_file(name.c_str());
}

void job_begin(const char* name, const char* model, const uint8_t* edid) {
    tool.job = rec::StationRecords::make(name);
    tool.details = nlohmann::json::object();
    tool.started = false;
    tool.job->model = model != nullptr ? model : "";
    tool.details["port"] = plat::port_in_force("");
    char manufacturer[4];
    if (edid != nullptr && edid_manufacturer(edid, manufacturer))
        tool.job->manufacturer = manufacturer;
    if (edid != nullptr) tool.job->product = edid_product(edid);
    // A download names its own unit; another job the unit downloaded last,
    // when it is of the same model (a job without a block of its own, of
    // the same model file).
    const rec::Record* last = tool.unit ? &*tool.unit : nullptr;
    if (last == nullptr || tool.job->job == "download edid") return;
    const bool same = edid != nullptr ? tool.job->manufacturer == last->manufacturer &&
                                            tool.job->product == last->product
                                      : tool.job->model == last->model;
    if (!same) return;
    tool.job->manufacturer = last->manufacturer;
    tool.job->product = last->product;
    tool.job->serial = last->serial;
}

int job_serial(uint8_t* block, uint32_t* serial, char* why, int size) {
    const char* asked = std::getenv(rec::SERIAL_SETTING);
    if (asked == nullptr || tool.job == std::nullopt) return 0;
    if (std::strcmp(asked, "next") != 0) {
        copy_why(why, size,
                 std::string(rec::SERIAL_SETTING) + "='" + asked + "': only next is known");
        return -1;
    }
    rec::UnitStamp unit;
    rec::this_week(unit.week, unit.year);
    const rec::StampOutcome o = rec::stamp_unit_serial(tool.records, *tool.job, block, unit);
    if (o.fault != rec::StampFault::none) {
        // The box has room for a line; the whole of it at the end.
        copy_why(why, size, o.why);
        report_at_exit(
            ("iicadjust: download edid: no serial: " + o.why + "; nothing was sent").c_str());
        tell_warning();
        return -1;
    }
    tool.started = true;  // the reservation wrote the job as started
    *serial = o.serial;
    return 1;
}

void job_started(void) {
    if (!tool.job || tool.started) return;
    tool.started = tool.records.begin(*tool.job);
    tell_warning();
}

void job_value(const char* name, long value) {
    if (tool.job) tool.details[name] = value;
}

void job_bytes(const char* name, const uint8_t* bytes, int count) {
    if (tool.job) tool.details[name] = common::hex_bytes(bytes, static_cast<size_t>(count));
}

void job_unit(uint32_t serial) {
    if (tool.job && !tool.job->serial && serial != 0) tool.job->serial = serial;
}

namespace plat {

void reset_job_records() { tool = ToolJobs{}; }

}  // namespace plat

void job_end(const char* result, int status) {
    if (!tool.job) return;
    tool.job->result = result;
    tool.job->status = status;
    tool.job->details = tool.details.dump();
    if (tool.job->job == "download edid" && status == 0 && tool.job->serial) tool.unit = tool.job;
    tool.records.finish(*tool.job, tool.started);
    tool.job.reset();
    tell_warning();
}

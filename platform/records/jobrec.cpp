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
#include "station_records.h"
#include "testhooks.h"

namespace {

std::optional<rec::Record> job;
nlohmann::json details;
bool started = false;

// The first records failure of the run, for standard error at the end.
void tell_warning() {
    const std::string warning = rec::StationRecords::get().take_warning();
    if (!warning.empty()) report_at_exit(("iicadjust: " + warning).c_str());
}

void copy_why(char* why, int size, const std::string& text) {
    if (size > 0) std::snprintf(why, static_cast<size_t>(size), "%s", text.c_str());
}

}  // namespace

void job_claim_files(void) {
    for (const std::string& name : rec::records_files()) claim_own_file(name.c_str());
}

void job_begin(const char* name, const char* model, const uint8_t* edid) {
    job = rec::StationRecords::make(name);
    details = nlohmann::json::object();
    started = false;
    job->model = model != nullptr ? model : "";
    char manufacturer[4];
    if (edid != nullptr && edid_manufacturer(edid, manufacturer)) job->manufacturer = manufacturer;
    if (edid != nullptr) job->product = edid_product(edid);
}

int job_serial(uint8_t* block, uint32_t* serial, char* why, int size) {
    const char* asked = std::getenv(rec::SERIAL_SETTING);
    if (asked == nullptr || job == std::nullopt) return 0;
    if (std::strcmp(asked, "next") != 0) {
        copy_why(why, size,
                 std::string(rec::SERIAL_SETTING) + "='" + asked + "': only next is known");
        return -1;
    }
    rec::SerialRequest request;
    std::string error;
    if (!rec::read_serial_range(std::getenv(rec::SERIAL_RANGE_SETTING), request.first, request.last,
                                error)) {
        copy_why(why, size, error);
        return -1;
    }
    char manufacturer[4];
    if (!edid_manufacturer(block, manufacturer)) {
        copy_why(why, size, "the EDID block names no manufacturer");
        return -1;
    }
    request.manufacturer = manufacturer;
    request.product = edid_product(block);
    if (!rec::StationRecords::get().reserve(request, *job, *serial, error)) {
        copy_why(why, size, error);
        tell_warning();
        return -1;
    }
    int week = 1, year = 1990;
    rec::this_week(week, year);
    edid_stamp_unit(block, *serial, week, year);
    job->serial = *serial;
    return 1;
}

void job_started(void) {
    if (!job) return;
    rec::StationRecords::get().begin(*job);
    started = true;
    tell_warning();
}

void job_value(const char* name, long value) {
    if (job) details[name] = value;
}

void job_bytes(const char* name, const uint8_t* bytes, int count) {
    if (!job) return;
    std::string text;
    char two[3];
    for (int i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    details[name] = text;
}

void job_unit(uint32_t serial) {
    if (job && !job->serial && serial != 0) job->serial = serial;
}

namespace plat {

void reset_job_records() {
    job.reset();
    details = nlohmann::json::object();
    started = false;
    rec::StationRecords::get().reset();
}

}  // namespace plat

void job_end(const char* result, int status) {
    if (!job) return;
    rec::StationRecords& records = rec::StationRecords::get();
    job->result = result;
    job->status = status;
    job->details = details.dump();
    if (started) records.finish(*job);
    else records.begin(*job);
    job.reset();
    tell_warning();
}

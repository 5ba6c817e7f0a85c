// --unit, and the unit read back from the monitor, onto the job's record.
#include "unit_record.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ddcci.h"
#include "ddcout.h"
#include "edid_stamp.h"
#include "fileio.h"
#include "files.h"
#include "globals.h"
#include "station_records.h"
#include "text.h"

namespace {

// Where a model file keeps its EDID block.
constexpr size_t MODEL_EDID = offsetof(SFD, DDC_Data);

// "DTR1795/12".
std::string unit_text(const std::string& manufacturer, int product, uint32_t serial) {
    char code[8];
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(product));
    return manufacturer + code + "/" + std::to_string(serial);
}

// "DTR1795/12": the manufacturer's three letters, the product code in four
// hexadecimal digits, a slash and the serial.
bool read_whole_unit(const std::string& text, UnitGiven& unit) {
    if (text.size() < 9 || text[7] != '/') return false;
    for (size_t i = 0; i < 7; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (i < 3 ? !(c >= 'A' && c <= 'Z') : !std::isxdigit(c)) return false;
    }
    unit.manufacturer = text.substr(0, 3);
    unit.product = static_cast<int>(std::strtol(text.substr(3, 4).c_str(), nullptr, 16));
    return rec::read_serial_number(text.substr(8), unit.serial);
}

// The model file the work file names; "" when there is none.
std::string work_model_name() {
    char name[sizeof workname];
    char why[128];
    return work_model_file(name, why, sizeof why) ? name : "";
}

// The model the work file names, read; false when there is none to read.
bool work_model(const std::string& name, ModelBytes& bytes) {
    if (name.empty()) return false;
    const int got =
        read_regular_file(name.c_str(), bytes.data(), static_cast<unsigned>(bytes.size()));
    return got >= static_cast<int>(MODEL_EDID + EDID_ID_SERIAL);
}

// The record names the unit, and the report too when it is known whole.
void name_unit(Job& job, const std::string& manufacturer, int product,
               std::optional<uint32_t> serial) {
    if (rec::Record* r = job.session.record()) {
        r->manufacturer = manufacturer;
        r->product = product;
        r->serial = serial;
    }
    const bool whole = !manufacturer.empty() && product >= 0 && serial.has_value();
    job.report["unit"] =
        whole ? nlohmann::json(unit_text(manufacturer, product, *serial)) : nlohmann::json();
}

}  // namespace

void add_unit_option(CLI::App& verb, UnitGiven& unit, bool reads_back) {
    verb.add_option(
        "--unit", unit.text,
        std::string("the unit the record names: its serial N (of the model's "
                    "manufacturer and product) or the unit whole, DTR1795/12; "
                    "default: ") +
            (reads_back ? "read back from the EDID block in the monitor's memory" : "unknown"));
}

int check_unit(Report& report, UnitGiven& unit) {
    if (!unit.given()) return STATUS_DONE;
    const bool whole = unit.text.find('/') != std::string::npos;
    if (whole ? read_whole_unit(unit.text, unit) : rec::read_serial_number(unit.text, unit.serial))
        return STATUS_DONE;
    const std::string verb = report.fields().value("command", "");
    return report.end("bad input", STATUS_USAGE,
                      verb + ": --unit: '" + printable(unit.text.substr(0, 64)) +
                          "' is neither a serial (1 to 4294967295) nor a unit (DTR1795/12: the "
                          "manufacturer's three letters, the product in four hexadecimal "
                          "digits, a slash and the serial)");
}

void name_given_unit(Job& job, const UnitGiven& unit, const ModelBytes* model) {
    // A verb without a model file of its own works on the model the
    // full-screen tool has in work: the record names that one.
    const std::string work = model == nullptr ? work_model_name() : "";
    rec::Record* r = job.session.record();
    if (r != nullptr && r->model.empty() && !work.empty()) r->model = work;
    if (!unit.given()) return;
    if (!unit.manufacturer.empty())
        return name_unit(job, unit.manufacturer, unit.product, unit.serial);
    ModelBytes read{};
    const uint8_t* block = nullptr;
    if (model != nullptr) block = model->data() + MODEL_EDID;
    else if (work_model(work, read)) block = read.data() + MODEL_EDID;
    char manufacturer[4];
    if (block != nullptr && edid_manufacturer(block, manufacturer))
        return name_unit(job, manufacturer, edid_product(block), unit.serial);
    name_unit(job, "", -1, unit.serial);
}

std::string read_unit_back(Job& job) {
    uint8_t page[MEMORY_PAGE];
    char manufacturer[4];
    if (!read_memory_page(EDID_ADDRESS, page) ||
        std::memcmp(page, EDID_HEADER, sizeof EDID_HEADER) != 0 ||
        !edid_manufacturer(page, manufacturer)) {
        job.report["unit"] = nullptr;
        return "unit unknown: the monitor's memory holds no EDID block that names it (--unit "
               "names it)";
    }
    const uint32_t serial = edid_serial(page);
    const int product = edid_product(page);
    name_unit(job, manufacturer, product,
              serial != 0 ? std::optional<uint32_t>(serial) : std::nullopt);
    if (serial == 0)
        return "unit " + unit_text(manufacturer, product, 0).substr(0, 7) +
               ", its serial unknown (0 in the monitor's EDID block)";
    return "unit " + unit_text(manufacturer, product, serial) +
           ", read back from the monitor's EDID block";
}

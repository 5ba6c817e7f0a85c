// The unit's serial: its request from the block and the setting, handed out,
// stamped.
#include "unit_serial.h"

#include <cstdlib>

#include "edid_stamp.h"

namespace rec {

namespace {

StampOutcome fault(StampFault kind, const std::string& why) { return {kind, why, 0}; }

}  // namespace

// Every fault returns before the block is stamped, so the caller's bytes stay as they were; the
// record, though, already names the model when reserve() fails.
StampOutcome stamp_unit_serial(StationRecords& records, Record& record, uint8_t* block,
                               const UnitStamp& unit) {
    SerialRequest request;
    request.wanted = unit.wanted;
    std::string error;
    if (!read_serial_range(std::getenv(SERIAL_RANGE_SETTING), request.first, request.last, error))
        return fault(StampFault::setting, error);
    char manufacturer[4];
    if (!edid_manufacturer(block, manufacturer))
        return fault(StampFault::block, "the model's EDID block names no manufacturer (bytes 8-9)");
    // Only off and refused end here. An unavailable state goes on to reserve(), whose error then
    // comes back as not_handed.
    if (const State state = records.open(); state == State::off)
        return fault(StampFault::no_records, std::string("a serial needs the records, and ") +
                                                 RECORDS_SETTING + "=none keeps none");
    else if (state == State::refused) return fault(StampFault::refused, records.error());
    request.manufacturer = manufacturer;
    request.product = edid_product(block);
    // The record must name its model before reserve(), which writes it as started in the same
    // commit as the serial.
    record.manufacturer = request.manufacturer;
    record.product = request.product;
    if (!records.reserve(request, record, error)) return fault(StampFault::not_handed, error);
    test_hook_kill_at("serial-reserved");
    // Stamped only after the commit: a stop between the two leaves a number used up, not a stamped
    // unit without a record.
    edid_stamp_unit(block, *record.serial, unit.week, unit.year);
    return {StampFault::none, "", *record.serial};
}

}  // namespace rec

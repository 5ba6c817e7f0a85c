// A unit's own serial, handed out by the station's records and stamped into
// the EDID block the unit is about to receive: one path for the station's
// download command and the full-screen tool's EDID download alike.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "backend.h"
#include "station_records.h"

namespace rec {

// What the unit is to be stamped with.
struct UnitStamp {
    std::optional<uint32_t> wanted;  // a serial given by hand; else the next of the range
    int week = 1, year = 1990;       // the week of manufacture
};

// Why no serial was stamped.
enum class StampFault {
    none,
    setting,     // IICADJUST_SERIAL_RANGE not understood
    block,       // the block names no manufacturer
    no_records,  // IICADJUST_RECORDS=none: a serial needs the records
    refused,     // the records file or setting was refused
    not_handed,  // the records could not hand one out (taken, used up, away)
};

struct StampOutcome {
    StampFault fault = StampFault::none;
    std::string why;      // the fault in the operator's words
    uint32_t serial = 0;  // the serial stamped
};

// Hands out the serial for the manufacturer and product `block` names,
// within the station's range, before anything is sent, with `record`
// written as started in the same commit, and stamps it into the block
// (serial number, week, the serial descriptor's digits, checksum).  The
// record names the unit from then on; without it no serial is handed out.
StampOutcome stamp_unit_serial(StationRecords& records, Record& record, uint8_t* block,
                               const UnitStamp& unit);

}  // namespace rec

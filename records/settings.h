// The settings the records are configured by, and the station's own file.
#pragma once

namespace rec {

constexpr char RECORDS_SETTING[] = "IICADJUST_RECORDS";
constexpr char RECORDS_DEFAULT_FILE[] = "iicadjust-records.sqlite";
constexpr char SERIAL_RANGE_SETTING[] = "IICADJUST_SERIAL_RANGE";
constexpr char SERIAL_SETTING[] = "IICADJUST_SERIAL";  // the full-screen tool's: "next"

}  // namespace rec

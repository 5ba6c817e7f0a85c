// The settings the records are configured by, and the station's own file.
#pragma once

namespace rec {

constexpr char RECORDS_SETTING[] = "IICADJUST_RECORDS";
constexpr char RECORDS_DEFAULT_FILE[] = "iicadjust-records.sqlite";
// Seconds a command waits on a line's server at most, for each step.
constexpr char RECORDS_WAIT_SETTING[] = "IICADJUST_RECORDS_WAIT";
constexpr int RECORDS_WAIT_DEFAULT = 10;
constexpr int RECORDS_WAIT_MOST = 3600;
// Set for the sender a station's write starts: records --sync then sends
// alone, one sender for a journal at a time.
constexpr char SENDER_SETTING[] = "IICADJUST_RECORDS_SENDER";
constexpr char SERIAL_RANGE_SETTING[] = "IICADJUST_SERIAL_RANGE";
constexpr char SERIAL_SETTING[] = "IICADJUST_SERIAL";  // the full-screen tool's: "next"

}  // namespace rec

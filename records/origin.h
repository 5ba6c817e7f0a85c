// Who made a record, where and when: the time in UTC, the station's host
// name, the login name, the week of manufacture; and the test hook that
// kills the process at a named point of a job, for the tests of what a kill
// leaves behind.
#pragma once
#include <string>

namespace rec {

// A test hook: the process kills itself (SIGKILL) at the named point: of a
// download with a serial, "serial-reserved" (the serial and its started
// record committed) or "eeprom-written"; with a line's server also
// "record-started" (the journal holds the started record, the server has
// not been asked) and "server-reserved" (the server has committed the
// serial and the record, the journal has not noted it); of records sent to
// a line's server, "sending" (the server has committed them, the journal
// has not marked them yet).
constexpr char KILL_HOOK_SETTING[] = "IICADJUST_TEST_HOOK_KILL_AT";

// The time now in UTC, as Record::time.
std::string utc_now();
// The time `seconds` ago, the same way.
std::string utc_before(int seconds);
// This station's host name and the login name of who runs the job.
std::string station_name();
std::string user_name();

// The ISO week of today and its year, on the station's clock: the week of
// manufacture a unit's serial is stamped with.
void this_week(int& week, int& year);

// The test hook: kills the process when KILL_HOOK_SETTING names the point.
void test_hook_kill_at(const char* point);

}  // namespace rec

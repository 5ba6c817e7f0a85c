// The simulated monitor: the monitor's microcontroller as an I2C slave on
// the two open-drain lines of the virtual parallel port (IICADJUST_PORT=sim),
// and the same monitor reached a whole message at a time, as an I2C adapter
// hands messages over.  It registers itself as the virtual port's device,
// and the port dispatch drives it through those callbacks; it tells the
// port of every change of the lines (virtual_port.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "virtual_port.h"

namespace sim {

// ---------------------------------------------------------------------------
// Faults (faults.cpp)
// ---------------------------------------------------------------------------
struct SimFaults {
    bool absent = false;          // nothing answers
    std::vector<int> nack_bytes;  // byte K of a write message (address = 0) left unacknowledged
    int stretch = 0;              // status reads with SCL held low after each acknowledge
    bool stuck_scl = false;       // SCL held low for ever
    bool stuck_sda = false;       // SDA held low for ever
    bool no_pullup_scl = false;   // a released SCL keeps the level it had
    bool no_pullup_sda = false;   // a released SDA keeps the level it had
    bool shorted = false;         // the two lines joined: either pulled pulls both
    std::vector<unsigned> flips;  // memory addresses read back with bit 0 inverted
    int64_t unit = -1;            // the unit on the bench (its tube's spread), -1 not named

    // Faults of the wires rather than of the monitor: nothing answers.
    bool wiring() const { return stuck_sda || no_pullup_scl || no_pullup_sda || shorted; }
};
// The largest unit number unit=N takes.
constexpr unsigned long SIM_UNIT_MAX = 999999999;
// Parses a comma-separated list of the faults sim_faults_accepted() names
// (spaces and letter case do not matter); unknown or malformed items are
// named in errors and skipped.
SimFaults parse_sim_faults(const std::string& text, std::vector<std::string>& errors);
// "absent, stuck-scl, ...": every fault the parser takes, in the form it
// takes it.
std::string sim_faults_accepted();

// ---------------------------------------------------------------------------
// The monitor on the virtual port (simmonitor.cpp)
// ---------------------------------------------------------------------------
// The monitor with both lines released.  log_path, when not empty,
// receives the log as well.  The monitor publishes its state (simstate.h)
// when IICADJUST_SIM_STATE asks for it, or always when `publish` is set (a
// real run, not a headless test), unless the setting is "none".  While it
// publishes it is one monitor across runs: it takes up the controls, memory
// and unit the state holds, and keeps the monitor for this process alone
// until it is closed.  Without a state, or with another unit named than the
// state's, it starts fresh: memory 0xFF, no control set.  The log kept for
// tests starts empty.
using SimOpened = plat::VirtualOpened;
SimOpened sim_open(const SimFaults& faults, const std::string& log_path, bool publish = false);
// A log that could not be written in full is told as output lost.
void sim_close();
// Closes the log with async-signal-safe calls alone, for a handler of a
// signal that ends the program; a write error is told on standard error.
void finish_sim_log_from_signal();

// The slave's own moves, made at the start of each access: the data level it
// decided on while the clock was low, the end of a clock stretch.
void sim_before_access();
uint8_t sim_read_status();
uint8_t sim_read_data();
void sim_write_data(uint8_t value);

// The same monitor reached a whole message at a time, as a Linux I2C adapter
// (the tests' fake one) hands messages over.  Its memory, controls, read
// pointer, log and faults are those of the bit-level monitor.
struct SimTransfer {
    enum Result { Done, NoAnswer, Refused, ClockHeld } result;
    int refused_byte;  // Refused: index of the byte left unacknowledged, the address byte 0
};
// bytes: what follows the address byte 0x6E.
SimTransfer sim_message_write(const uint8_t* bytes, size_t count);
// count bytes from the read pointer on, as a read at 0x6F returns them.
SimTransfer sim_message_read(uint8_t* bytes, size_t count);

// ---------------------------------------------------------------------------
// Colorimetry (colorimetry.cpp)
// ---------------------------------------------------------------------------
// The window an instrument reads: full signal, or a dark grey of 20 %.
enum class SimLevel { High, Low };

// One unit's tube: each gun's gain (up to 15 % off nominal) and cut-off (a
// few per cent of full signal), red, green and blue; unit 0 is the nominal
// tube, every other number a spread of its own that the drive and bias
// controls can still correct.
struct SimTube {
    double gain[3];
    double cutoff[3];
};
SimTube sim_tube(int64_t unit);

// The window's CIE XYZ in cd/m2, without an instrument's noise, with the
// monitor's video controls as the table holds them (value per VCP code, -1
// for a control never set, which keeps its factory value).
void sim_window_xyz(const int controls[256], const SimTube& tube, SimLevel level, double xyz[3]);

// The noise of a colour analyser's reading of that window: a little on
// each of X, Y and Z, more at the low level, from the reading's number
// `serial` and the unit, so that a run can be repeated.
void add_reading_noise(double xyz[3], SimLevel level, int64_t unit, uint64_t serial);

// One reading of the open monitor's window by its own colorimeter: the
// controls as they are now, the unit's tube, the instrument's noise.  False
// when no simulated monitor is open.
bool sim_colorimeter_read(SimLevel level, double xyz[3]);

// What tests read of it: the log (its newest few thousand lines), its 64
// KiB memory, and the last value set for a control (-1 when never set).
const std::vector<std::string>& sim_log_lines();
uint8_t* sim_memory();
int sim_vcp(uint8_t code);

}  // namespace sim

// How the parallel-port pieces of the platform meet: the port dispatch
// (port.cpp), the ppdev device (ppdev.cpp), the simulated monitor on its
// virtual port (simmonitor.cpp), the bus trace (bustrace.cpp) and the passive
// bus listener (busmonitor.cpp).  Not for program modules.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct PortSettings;

// The port's registers as the program sees them.
constexpr unsigned LPT_BASE = 0x378;
constexpr unsigned LPT_STATUS = LPT_BASE + 1;

// The adapter's lines: data bit 0 pulls SCL low, data bit 1 pulls SDA low;
// status bit 3 reads 1 while SCL is low, status bit 6 while SDA is low.
constexpr uint8_t DATA_SCL = 0x01;
constexpr uint8_t DATA_SDA = 0x02;
constexpr uint8_t STATUS_SCL_LOW = 0x08;
constexpr uint8_t STATUS_SDA_LOW = 0x40;

// What one port access costs on the virtual clock, as on an ISA bus.  The
// simulated slave moves in the first half, the master's access lands in the
// second, so two line changes never share an instant.
constexpr int64_t PORT_ACCESS_NS = 100;

// The port dispatch is told of every change of the lines as the backend
// sees them; it passes them on to the listener and the trace.
void port_lines_changed(bool scl, bool sda);

// ---------------------------------------------------------------------------
// Linux ppdev (ppdev.cpp)
// ---------------------------------------------------------------------------
// Opens and claims the device exclusively and releases both lines.  Returns
// the file descriptor, or -1 with the reason in error; busy tells that
// another program or driver holds the port.
int ppdev_open(const std::string& path, std::string& error, bool& busy);

// Opens the configured port now, as the program's first read of the LPT1
// word does.  False, with the reason in error, when the port named could not
// be opened (a setting of "none" opens no port and is no failure).  A busy
// port ends a full-screen run at once; a command is told and decides.
bool open_port_now(std::string& error);
// A setting the opening refused (a trace or log FIFO that no program reads),
// or empty: the run ends with status 2, as for any refused setting.
const std::string& open_port_refusal();
void end_run_when_busy(bool on);
void ppdev_write_data(int fd, uint8_t value);
uint8_t ppdev_read_status(int fd);
uint8_t ppdev_read_data(int fd);
void ppdev_close(int fd);

// ---------------------------------------------------------------------------
// The simulated monitor on the virtual port (simmonitor.cpp)
// ---------------------------------------------------------------------------
struct SimFaults {
    bool absent = false;              // nothing answers
    std::vector<int> nack_bytes;      // byte K of a write message (address = 0) left unacknowledged
    int stretch = 0;                  // status reads with SCL held low after each acknowledge
    bool stuck_scl = false;           // SCL held low for ever
    bool stuck_sda = false;           // SDA held low for ever
    bool no_pullup_scl = false;       // a released SCL keeps the level it had
    bool no_pullup_sda = false;       // a released SDA keeps the level it had
    bool shorted = false;             // the two lines joined: either pulled pulls both
    std::vector<unsigned> flips;      // memory addresses read back with bit 0 inverted

    // Faults of the wires rather than of the monitor: nothing answers.
    bool wiring() const { return stuck_sda || no_pullup_scl || no_pullup_sda || shorted; }
};
// Parses "absent,nack-byte=K,stretch=N,stuck-scl,stuck-sda,no-pullup=scl|sda,
// short,flip=ADDR"; unknown or
// malformed items are named in errors and skipped.
SimFaults parse_sim_faults(const std::string& text, std::vector<std::string>& errors);

// A fresh monitor (memory 0xFF, no control set, empty log) with both lines
// released.  log_path, when not empty, receives the log as well.
// Returns 0, or the errno of a log that could not be opened.
int sim_open(const SimFaults& faults, const std::string& log_path);
void sim_close();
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
// Bus trace, a Value Change Dump (bustrace.cpp)
// ---------------------------------------------------------------------------
// Starts the file with both lines' values at time 0.
bool trace_open(const std::string& path, bool scl, bool sda, std::string& error);
// A change at t_ns after the open; never two changes at one timestamp.
void trace_lines(int64_t t_ns, bool scl, bool sda);
// Closes the file with a last timestamp, so the final levels have a length.
void trace_close(int64_t t_ns);
bool tracing();
// Every file the port writes besides the bus (the trace, and with the
// simulated monitor its log and its published state) that is one of the
// program's own files, by any link, would be overwritten: the message
// refusing the first, or empty.
std::string own_file_refusal(const PortSettings& settings);

// A trace or log that could not be opened or written in full: the note goes
// to standard error when the program ends, and a command reports it as
// output lost.
void tell_output_lost(const std::string& note);
// The notes told so since the port was last opened.
const std::vector<std::string>& outputs_lost();

// The note for a trace or log that lost bytes to write errors: "iicadjust:
// PATH: WHAT could not be written in full: REASON; N bytes lost".
std::string loss_note(const std::string& path, const char* what, int error, uint64_t lost);
// The same note on standard error with write(2) alone, for a signal handler.
void tell_loss_from_signal(const char* path, const char* what, int error, uint64_t lost);

// ---------------------------------------------------------------------------
// Passive bus listener behind bus_events (busmonitor.cpp)
// ---------------------------------------------------------------------------
// Forgets what it saw and starts from the given line levels.
void busmon_reset(bool scl, bool sda);
void busmon_lines(int64_t at_ns, bool scl, bool sda);

}  // namespace plat

// How the parallel-port pieces of the platform meet: the port dispatch
// (port.cpp), the ppdev device (ppdev.cpp), the bus trace (bustrace.cpp) and
// the passive bus listener (busmonitor.cpp).  The device on the virtual port
// is reached through the callbacks it registers (virtual_port.h).  Not for
// program modules.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "virtual_port.h"

namespace plat {

struct PortSettings;

// The port's registers as the program sees them.
constexpr unsigned LPT_BASE = 0x378;
constexpr unsigned LPT_STATUS = LPT_BASE + 1;

// What one port access costs on the virtual clock, as on an ISA bus.  The
// simulated slave moves in the first half, the master's access lands in the
// second, so two line changes never share an instant.
constexpr int64_t PORT_ACCESS_NS = 100;

// The port dispatch is told of every change of the lines as the backend
// sees them (port_lines_changed); it passes them on to the listener and the
// trace.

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
// The port's start state, for a test: closed with its trace, the adapter
// link closed, no settings taken, no output lost, the listener on released
// lines, the virtual port's device back to its own start state.
void reset_port();
void ppdev_write_data(int fd, uint8_t value);
uint8_t ppdev_read_status(int fd);
uint8_t ppdev_read_data(int fd);
void ppdev_close(int fd);

// ---------------------------------------------------------------------------
// Bus trace, a Value Change Dump (bustrace.cpp)
// ---------------------------------------------------------------------------
// Starts the file with both lines' values at time 0.
bool trace_open(const std::string& path, bool scl, bool sda, std::string& error);
// A change at t_ns after the open; never two changes at one timestamp.
void trace_lines(int64_t t_ns, bool scl, bool sda);
// Closes the file with a last timestamp, so the final levels have a length.
void trace_close(int64_t t_ns);
// Writes out the pending records and a closing timestamp with
// async-signal-safe calls alone; a write error is told on standard error.
void finish_trace_from_signal();
bool tracing();
// Every file the port writes besides the bus (the trace, and with the
// simulated monitor its log and its published state) that is one of the
// program's own files, by any link, would be overwritten: the message
// refusing the first, or empty.
std::string own_file_refusal(const PortSettings& settings);

// The notes of output lost (tell_output_lost) since the port was last
// opened.
const std::vector<std::string>& outputs_lost();

// ---------------------------------------------------------------------------
// Passive bus listener behind bus_events (busmonitor.cpp)
// ---------------------------------------------------------------------------
// Forgets what it saw and starts from the given line levels.
void busmon_reset(bool scl, bool sda);
void busmon_lines(int64_t at_ns, bool scl, bool sda);

}  // namespace plat

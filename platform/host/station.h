// What the station commands need of the platform: the port opened for one
// command without the full-screen display, the ports this machine has, and
// errno names.  The commands speak to the monitor through the program's own
// bus code; only the opening and the listing are here.
#pragma once
#include <string>
#include <vector>

namespace plat {

// How opening the port for a command went.
enum class StationOpen {
    Opened,      // the port is open (or "none" was asked for)
    BadSetting,  // a setting or the port name was not understood
    Unusable,    // the port could not be opened: missing, no access, busy
};

// The port a command works on, as far as it got.
struct StationPort {
    std::string port;   // the setting in force: --port, else IICADJUST_PORT, else the default
    std::string node;   // the device it names (/dev/i2c-3 for i2c:NAME), empty for sim and none
    std::string error;  // why it did not open, without the program's name
};

// The port setting a command is under: `port` (its --port) when not empty,
// else IICADJUST_PORT, else the default.
std::string port_in_force(const std::string& port);

// Reads the settings from the environment, with `port` (when not empty) in
// place of IICADJUST_PORT, and opens that port for a command.  The terminal
// is not touched; a busy port is reported, never waited for.  A trace, log
// or state file that names one of the program's own files (claim_own_file)
// is a setting refused.
StationOpen open_station_port(const std::string& port, StationPort& opened);

// Releases the port (a claimed device, a locked adapter) and ends the
// trace, the simulated monitor's log and its state.
void close_station_port();

// True when a trace or log asked for could not be opened or written in full
// since the port was opened.
bool station_outputs_lost();

// What the platform noted for standard error while the port was open, taken
// (shown by the command itself), and which of the notes tell of a trace or
// log that could not be opened or written in full: output lost.
struct StationNote {
    std::string text;  // without the program's name
    bool output_lost = false;
};
std::vector<StationNote> take_station_notes();

// True when the open port is an I2C adapter (one message per transfer).
bool station_on_adapter();
// The open adapter's I2C_FUNCS, 0 when none is open.
unsigned long station_adapter_functions();

// What a port setting reaches.
enum class PortKind { Parallel, Adapter, Simulated, None };

// A parallel port or I2C adapter the machine has, or the port a setting names.
struct PortEntry {
    std::string node;  // /dev/parport0, /dev/i2c-3, sim, none; the setting when it names none
    PortKind kind = PortKind::Parallel;
    std::string name;       // the adapter's sysfs name
    std::string connector;  // the video connector whose DDC lines it is, e.g. card0-VGA-1
    std::string device;     // the adapter's sysfs device path, when no connector names it
    bool may_open = false;  // this user may read and write the node
    std::string problem;    // why not, with what to do about it
    std::string unusable;   // why the link cannot use it although it opens (SMBus-only)
};

// Every /dev/parportN and /dev/i2c-N under root ("" for the machine itself),
// with names from root/sys/bus/i2c/devices and connectors from
// root/sys/class/drm, in node order.
std::vector<PortEntry> list_ports(const std::string& root);

// The one port that `port` names, as a command's --port takes it, found the
// way list_ports finds its ports: an i2c:NAME, drm:CONNECTOR or sysfs path
// among the adapters listed under root, a node that is missing or not a
// port with its problem.  False,
// with `error`, when the setting (or another port setting of the
// environment) is not understood.
bool find_port(const std::string& root, const std::string& port, PortEntry& entry,
               std::string& error);

// "ENXIO", "ETIMEDOUT", ... for the errors I2C adapters give; "errno N"
// for others.
std::string errno_name(int number);

}  // namespace plat

// The virtual parallel port and the device simulated on its two lines (the
// simulated monitor).  The device registers its callbacks here, and the port
// and the sensors reach it through them alone, so that the platform knows no
// device by name: how the adapter's lines sit in the registers, what the
// port asks of the device, and what the device tells the port (where the
// lines now are, what of its own output could not be written).  The port
// passes the lines on to the bus listener and the trace, and the notes to
// standard error and to a command's report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sensor.h"

namespace plat {

// The adapter's lines: data bit 0 pulls SCL low, data bit 1 pulls SDA low;
// status bit 3 reads 1 while SCL is low, status bit 6 while SDA is low.
constexpr uint8_t DATA_SCL = 0x01;
constexpr uint8_t DATA_SDA = 0x02;
constexpr uint8_t STATUS_SCL_LOW = 0x08;
constexpr uint8_t STATUS_SDA_LOW = 0x40;

// What a device says to being opened.
struct VirtualOpened {
    int log_error = 0;  // the errno of a log that could not be opened, or 0
    std::string busy;   // why the device could not be had (another process has it), or empty
};

// The device behind the virtual port (IICADJUST_PORT=sim), as it registers
// itself.  Every field is set.  The port opens it once per port open and
// closes it with the port; between the two, every register access goes to
// it.
struct VirtualDevice {
    // The faults of an IICADJUST_SIM list it does not take, each with why;
    // empty when it takes them all.
    std::vector<std::string> (*fault_errors)(const std::string& faults);
    // Every fault it takes, as the settings' refusal lists them.
    std::string (*faults_accepted)();
    // The file it publishes its state to (empty: none), and whether that
    // file can be replaced there (false with why in error).
    std::string (*state_path)();
    bool (*check_state_file)(const std::string& path, std::string& error);

    // Opens it on both lines released, with the faults and the log file of
    // the port's settings; publish: a real run, which publishes the state
    // whatever the environment says.
    VirtualOpened (*open)(const std::string& faults, const std::string& log_path, bool publish);
    // Closes it; a log that lost bytes is told as output lost.
    void (*close)();
    // Closes its log with async-signal-safe calls alone, for a handler of a
    // signal that ends the program.
    void (*finish_log_from_signal)();

    // Its own moves at the start of each register access, then the
    // registers.
    void (*before_access)();
    uint8_t (*read_status)();
    uint8_t (*read_data)();
    void (*write_data)(uint8_t value);

    // One reading of the monitor's window by its own colorimeter, in cd/m2;
    // false when it is not open.
    bool (*colorimeter_read)(SensorLevel level, colour::Xyz& xyz);

    // Back to its start state, closed, for the next test.
    void (*reset)();
};

// The device the virtual port opens from now on (nullptr: none, and
// IICADJUST_PORT=sim is refused).  A device registers itself as the program
// starts; a port already open on a device keeps it until the port closes.
void register_virtual_device(const VirtualDevice* device);
// The registered device, or nullptr.
const VirtualDevice* virtual_device();

// The lines as the bus now carries them, after anything moved them.
void port_lines_changed(bool scl, bool sda);

// A trace or log that could not be opened or written in full: the note goes
// to standard error when the program ends, and a command reports it as
// output lost.
void tell_output_lost(const std::string& note);

// The note for a trace or log that lost bytes to write errors: "iicadjust:
// PATH: WHAT could not be written in full: REASON; N bytes lost".
std::string loss_note(const std::string& path, const char* what, int error, uint64_t lost);
// The same note on standard error with async-signal-safe calls alone, for a
// signal handler.
void tell_loss_from_signal(const char* path, const char* what, int error, uint64_t lost);

}  // namespace plat

// The parallel port as the program knows it from DOS: the LPT1 word of the
// BIOS data area and byte access to the data and status registers, routed to
// one backend: a ppdev device, the device registered on the virtual port
// (the simulated monitor), a test's fake port, or none.  The backend is
// opened at the program's first read of the LPT1 word.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos.h"
#include "files.h"
#include "i2cdev_internal.h"
#include "platform.h"
#include "testhooks.h"
#include "port_internal.h"
#include "sensor.h"

namespace plat {
namespace {

// Message: a Linux I2C adapter, which carries whole messages and has no
// registers to drive; the program's port check still finds a port there.
enum class Backend { Closed, None, Device, Sim, Fake, Message };

struct Port {
    PortSettings settings;
    bool configured = false;  // false: read the environment at the first open
    Backend backend = Backend::Closed;
    int fd = -1;                            // the ppdev device
    const VirtualDevice* device = nullptr;  // the device opened on the virtual port
    FakePort* fake = nullptr;
    uint8_t data = 0;  // last byte written to the data register
    bool scl = true;   // the lines as last reported
    bool sda = true;
    int64_t opened_ns = 0;      // time 0 of the trace
    std::string open_error;     // why the port named could not be opened
    std::string refused;        // a trace or log that cannot be used: a setting refused
    bool end_when_busy = true;  // a full-screen run ends at a busy port; a command reports it
};

Port port;
std::vector<std::string> lost_outputs;
// The device behind the virtual port, registered by the device itself while
// the program starts: constant-initialised, so that it is there before any
// registration runs.
constinit const VirtualDevice* registered_device = nullptr;

// Why IICADJUST_PORT=sim cannot be had in a program without the device.
constexpr char NO_VIRTUAL_DEVICE[] = "no simulated monitor is built into this program";

// The bit delays an operator can set: up to 1 ms, a 500 Hz bus, far slower
// than any real use, so that the program always stays responsive.
constexpr unsigned long MIN_DELAY_US = 1, MAX_DELAY_US = 1000;

// A refused setting, told as: the variable, the word, what is accepted.
std::string refusal(const char* name, const std::string& word, const std::string& accepted) {
    return std::string("iicadjust: ") + name + ": '" + word + "' not understood: " + accepted;
}

// The bit delay in microseconds, decimal digits only.
bool read_delay(const char* text, unsigned& delay_us, std::string& error) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (!std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || errno != 0 ||
        value < MIN_DELAY_US || value > MAX_DELAY_US) {
        error =
            refusal("IICADJUST_DELAY_US", text, "a whole number of microseconds from 1 to 1000");
        return false;
    }
    delay_us = static_cast<unsigned>(value);
    return true;
}

// The IICADJUST_SIM list as the device takes it: false with the first fault
// it does not take and every one it does.  Without a device nothing reads
// the list.
bool read_sim_faults(const std::string& faults, std::string& error) {
    if (registered_device == nullptr) return true;
    const std::vector<std::string> errors = registered_device->fault_errors(faults);
    if (errors.empty()) return true;
    error = "iicadjust: IICADJUST_SIM: " + errors.front() +
            " (accepted, separated by commas: " + registered_device->faults_accepted() + ")";
    return false;
}

// The port's backends: a device path, the simulated monitor or none.
bool port_name_known(const std::string& name) {
    if (name == "sim" || name == "none") return true;
    if (name.front() == '/') return true;  // a device
    return is_i2c_setting(name);           // i2c:NAME
}

// The variable's text, or fallback when it is unset or empty.
std::string env_string(const char* name, const std::string& fallback) {
    const char* text = std::getenv(name);
    return text == nullptr || *text == '\0' ? fallback : std::string(text);
}

// A trace or log named after one of the program's own files (the model or
// the work file, by any link) would overwrite it: refused, and the program
// ends before it starts rather than run without what was asked for.
void refuse_own_files() {
    const std::string refused = own_file_refusal(port.settings);
    if (refused.empty()) return;
    defer_stderr(refused);
    dos_exit(2);  // a setting that cannot be used, as any other refused setting
}

// A trace or log that could not be opened.  A FIFO that no program reads
// is a setting that cannot be used, refused as the others are, never waited
// on; anything else leaves the run without what was asked for, and says so.
void trace_or_log_failed(const char* setting, const std::string& path, int err) {
    const std::string note = "iicadjust: " + path + ": " + file_error_text(err);
    if (err != ENXIO) {
        tell_output_lost(note);
        return;
    }
    port.refused = std::string("iicadjust: ") + setting + ": " + path + ": " +
                   file_error_text(err) + "; start its reader first";
    if (!port.end_when_busy) return;  // a command reports it itself
    defer_stderr(port.refused);
    dos_exit(2);
}

// A port that another program or driver holds is never shared: a second
// master on the bus would garble both.  The full-screen tool ends at once,
// before it draws anything; a command reports it itself.
void refuse_busy(bool busy) {
    if (!busy || !port.end_when_busy) return;
    defer_stderr("iicadjust: " + port.settings.port + ": " + port.open_error);
    dos_exit(3);
}

// Why the port did not open, told once the tool has given the terminal
// back; a command says it in its own report.
void tell_not_opened() {
    if (port.end_when_busy)
        defer_stderr("iicadjust: " + port.settings.port + ": " + port.open_error);
}

// The device on the virtual port, with the settings' faults and log; the
// faults it does not take are told and left out.
void open_sim() {
    const VirtualDevice* device = registered_device;
    if (device == nullptr) {
        port.backend = Backend::None;
        port.open_error = NO_VIRTUAL_DEVICE;
        tell_not_opened();
        return;
    }
    for (const std::string& e : device->fault_errors(port.settings.sim_faults))
        defer_stderr("iicadjust: IICADJUST_SIM: " + e);
    // Headless runs (tests) publish the monitor's state only when asked to.
    const VirtualOpened opened =
        device->open(port.settings.sim_faults, port.settings.sim_log, !headless());
    if (!opened.busy.empty()) {
        // Another process has this simulated monitor: busy, as a port is.
        port.backend = Backend::None;
        port.open_error = opened.busy;
        refuse_busy(true);
        tell_not_opened();
        return;
    }
    port.backend = Backend::Sim;
    port.device = device;
    if (opened.log_error != 0)
        trace_or_log_failed("IICADJUST_SIM_LOG", port.settings.sim_log, opened.log_error);
}

// A device that cannot be opened or claimed counts as no port at all.
void open_device() {
    bool busy = false;
    port.fd = ppdev_open(port.settings.port, port.open_error, busy);
    if (port.fd < 0) {
        port.backend = Backend::None;
        refuse_busy(busy);
        tell_not_opened();
        return;
    }
    port.backend = Backend::Device;
    const uint8_t status = ppdev_read_status(port.fd);
    port.scl = (status & STATUS_SCL_LOW) == 0;
    port.sda = (status & STATUS_SDA_LOW) == 0;
}

// An I2C adapter refused in any way counts as no port, as a refused ppdev
// device does.
void open_adapter() {
    bool busy = false;
    if (!i2c_link_open(port.settings.port, port.open_error, busy)) {
        port.backend = Backend::None;
        refuse_busy(busy);
        tell_not_opened();
        return;
    }
    port.backend = Backend::Message;
}

// A message link has no lines to dump: its trace is one text line per
// transfer.
void start_message_trace() {
    if (port.settings.trace.empty()) return;
    std::string error;
    if (!i2c_trace_open(port.settings.trace, error))
        trace_or_log_failed("IICADJUST_TRACE", port.settings.trace, errno);
}

// The trace of the lines, when one is set and there is a port.
void start_trace() {
    if (port.settings.trace.empty() || port.backend == Backend::None) return;
    std::string error;
    if (!trace_open(port.settings.trace, port.scl, port.sda, error))
        trace_or_log_failed("IICADJUST_TRACE", port.settings.trace, errno);
}

// A run that ends without dos_exit still releases the device and finishes
// the trace.
void close_at_exit() { close_port(); }

// Opens the configured backend once; later calls find it open.
void ensure_open() {
    if (port.backend != Backend::Closed) return;
    static const bool at_exit = std::atexit(close_at_exit) == 0;
    (void)at_exit;
    if (!port.configured) {
        port.settings = port_settings_from_env();
        port.configured = true;
    }
    refuse_own_files();
    port.data = 0;
    port.scl = port.sda = true;
    port.open_error.clear();
    port.refused.clear();
    lost_outputs.clear();
    if (port.settings.port == "none") port.backend = Backend::None;
    else if (port.settings.port == "sim") open_sim();
    else if (is_i2c_setting(port.settings.port)) open_adapter();
    else open_device();
    port.opened_ns = now_ns();
    busmon_reset(port.scl, port.sda);
    clear_bus_events();
    if (port.backend == Backend::Message) start_message_trace();
    else start_trace();
}

// Whether a backend answers at the port's registers.
bool has_registers() {
    return port.backend == Backend::Device || port.backend == Backend::Sim ||
           port.backend == Backend::Fake || port.backend == Backend::Message;
}

// The fake port's lines as a status read sees them, as on a real port:
// released by the master and not held low by the far end.
void fake_lines() {
    const uint8_t status = port.fake->status;
    port_lines_changed((port.data & DATA_SCL) == 0 && (status & STATUS_SCL_LOW) == 0,
                       (port.data & DATA_SDA) == 0 && (status & STATUS_SDA_LOW) == 0);
}

// The status register from the backend, every change of the lines passed
// on.
uint8_t read_status() {
    switch (port.backend) {
    case Backend::Device: {
        const uint8_t status = ppdev_read_status(port.fd);
        port_lines_changed((status & STATUS_SCL_LOW) == 0, (status & STATUS_SDA_LOW) == 0);
        return status;
    }
    case Backend::Sim: return port.device->read_status();
    case Backend::Fake:
        ++port.fake->status_reads;
        fake_lines();
        return port.fake->status;
    case Backend::Message: return 0x00;  // adapter present, both lines released
    default: return 0xFF;
    }
}

// On a real port a write shows a pulled line low at once; a released line
// may still be held low by the far end, which only the next status read can
// tell, so it keeps the level last seen.  (Showing it high here would put an
// acknowledge on the trace as SDA rising and then falling with SCL high: a
// NACK and a false START.)
void report_write(uint8_t value) {
    port_lines_changed(port.scl && (value & DATA_SCL) == 0, port.sda && (value & DATA_SDA) == 0);
}

// The data register to the backend.
void write_data(uint8_t value) {
    port.data = value;
    switch (port.backend) {
    case Backend::Device:
        ppdev_write_data(port.fd, value);
        report_write(value);
        break;
    case Backend::Sim: port.device->write_data(value); break;
    case Backend::Fake:
        ++port.fake->data_writes;
        port.fake->written.push_back(value);
        report_write(value);
        break;
    default: break;
    }
}

// On the virtual clock every access takes its time, and the simulated slave
// takes its turn in the first half of it.
void begin_access() {
    if (port.backend == Backend::Device || port.backend == Backend::Message) return;
    advance_virtual_ns(PORT_ACCESS_NS / 2);
    if (port.backend == Backend::Sim) port.device->before_access();
    advance_virtual_ns(PORT_ACCESS_NS / 2);
}

}  // namespace

// The message for a file the port would write that is one of the
// program's own, or empty.
static std::string own_file_refused(const char* setting, const std::string& path) {
    if (path.empty() || !is_own_file(path)) return "";
    return std::string("iicadjust: ") + setting + ": " + path +
           " is one of the program's own files (the model, the work file, the records); refused";
}

std::string own_file_refusal(const PortSettings& s) {
    std::string refused = own_file_refused("IICADJUST_TRACE", s.trace);
    if (refused.empty() && s.port == "sim")
        refused = own_file_refused("IICADJUST_SIM_LOG", s.sim_log);
    const VirtualDevice* sim = s.port == "sim" ? registered_device : nullptr;
    if (refused.empty() && sim != nullptr)
        refused = own_file_refused("IICADJUST_SIM_STATE", sim->state_path());
    std::string why;
    if (refused.empty() && sim != nullptr && !sim->check_state_file(sim->state_path(), why))
        refused = "iicadjust: IICADJUST_SIM_STATE: " + why;
    return refused;
}

void register_virtual_device(const VirtualDevice* device) { registered_device = device; }

const VirtualDevice* virtual_device() { return registered_device; }

void tell_output_lost(const std::string& note) {
    defer_stderr(note);
    lost_outputs.push_back(note);
}

const std::vector<std::string>& outputs_lost() { return lost_outputs; }

void port_lines_changed(bool scl, bool sda) {
    if (scl == port.scl && sda == port.sda) return;
    port.scl = scl;
    port.sda = sda;
    const int64_t now = now_ns();
    busmon_lines(now, scl, sda);
    if (tracing()) trace_lines(now - port.opened_ns, scl, sda);
}

bool open_port_now(std::string& error) {
    ensure_open();
    error = port.open_error;
    if (!port.refused.empty()) {
        error = port.refused;
        return false;
    }
    return port.backend != Backend::None || port.settings.port == "none";
}

const std::string& open_port_refusal() { return port.refused; }

void end_run_when_busy(bool on) { port.end_when_busy = on; }

bool read_port_settings(PortSettings& s, std::string& error) {
    return read_port_settings(s, error, "");
}

bool read_port_settings(PortSettings& s, std::string& error, const std::string& port_given) {
    s = PortSettings{};
    s.port = port_given.empty() ? env_string("IICADJUST_PORT", s.port) : port_given;
    if (s.port == "sim" && registered_device == nullptr) {
        error = std::string("iicadjust: ") + (port_given.empty() ? "IICADJUST_PORT" : "--port") +
                ": 'sim': " + NO_VIRTUAL_DEVICE;
        return false;
    }
    if (!port_name_known(s.port)) {
        error = refusal("IICADJUST_PORT", s.port,
                        "a device path such as /dev/parport0 or /dev/i2c-1, i2c:NAME, sim or none");
        if (!port_given.empty())
            error = "iicadjust: --port: '" + port_given +
                    "' not understood: a device path such as /dev/parport0 or /dev/i2c-1, "
                    "i2c:NAME, sim or none";
        return false;
    }
    const std::string delay = env_string("IICADJUST_DELAY_US", "");
    if (!delay.empty() && !read_delay(delay.c_str(), s.delay_us, error)) return false;
    s.trace = env_string("IICADJUST_TRACE", "");
    s.sim_faults = env_string("IICADJUST_SIM", "");
    if (!read_sim_faults(s.sim_faults, error)) return false;
    s.sim_log = env_string("IICADJUST_SIM_LOG", "");
    return true;
}

PortSettings port_settings_from_env() {
    PortSettings s;
    std::string error;
    // The sensor's settings are the full-screen run's too: the sim sensor
    // needs the simulated port, so both are read before the terminal is.
    if (!read_port_settings(s, error) || !(error = sensor_settings_refusal(s.port)).empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(2);
    }
    return s;
}

void configure_port(const PortSettings& settings) {
    close_port();
    port.settings = settings;
    port.configured = true;
}

void finish_port_from_signal() {
    finish_trace_from_signal();
    if (registered_device != nullptr) registered_device->finish_log_from_signal();
}

void close_port() {
    if (port.backend == Backend::Device) ppdev_close(port.fd);
    if (port.backend == Backend::Sim) port.device->close();
    if (port.backend == Backend::Message) i2c_link_close();
    if (tracing()) trace_close(now_ns() - port.opened_ns);
    port.fd = -1;
    port.device = nullptr;
    port.fake = nullptr;
    port.backend = Backend::Closed;
}

void reset_port() {
    close_port();
    if (i2c_link_is_open()) i2c_link_close();
    port = Port{};
    lost_outputs.clear();
    busmon_reset(true, true);
    if (registered_device != nullptr) registered_device->reset();
}

void use_fake_port(FakePort* fake) {
    close_port();
    port.fake = fake;
    port.backend = fake != nullptr ? Backend::Fake : Backend::None;
    refuse_own_files();
    port.data = 0;
    port.scl = port.sda = true;
    port.opened_ns = now_ns();
    busmon_reset(true, true);
    clear_bus_events();
}

}  // namespace plat

unsigned peek(unsigned segment, unsigned offset) {
    if (segment != 0x0040 || offset != 0x0008) return 0;
    plat::ensure_open();
    return plat::has_registers() ? plat::LPT_BASE : 0;
}

unsigned char inportb(unsigned address) {
    if (!plat::has_registers()) return 0xFF;
    if (address != plat::LPT_BASE && address != plat::LPT_STATUS) return 0xFF;
    plat::begin_access();
    if (address == plat::LPT_STATUS) return plat::read_status();
    switch (plat::port.backend) {
    case plat::Backend::Device: return plat::ppdev_read_data(plat::port.fd);
    case plat::Backend::Sim: return plat::port.device->read_data();
    default: return plat::port.data;
    }
}

void outportb(unsigned address, unsigned char value) {
    if (!plat::has_registers() || address != plat::LPT_BASE) return;
    plat::begin_access();
    plat::write_data(value);
}

// At least the bit delay, busy-waited.  On the virtual clock the clock is
// moved on instead, so the wait costs no real time; on the real clock the
// advance has no effect and the loop does the waiting.
void port_bit_delay(void) {
    plat::refresh_display_if_due();
    const int64_t ns = static_cast<int64_t>(plat::port.settings.delay_us) * 1000;
    if (ns == 0) return;
    const int64_t start = plat::now_ns();
    plat::advance_virtual_ns(ns);
    while (plat::now_ns() - start < ns) {}
}

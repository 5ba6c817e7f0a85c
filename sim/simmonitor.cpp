// The simulated monitor: the monitor's microcontroller as an I2C slave at
// 0x6E / 0x6F on the two open-drain lines of a virtual parallel port.  It
// knows only what the lines do, never what the program meant to send: it
// detects START and STOP, takes data on the rising clock, and moves SDA only
// while the clock is low, at the port access after the clock fell.
#include "simmonitor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ddcci.h"
#include "files.h"
#include "fixed_codes.h"
#include "hex.h"
#include "simstate.h"
#include "virtual_port.h"

namespace sim {
namespace {

enum class Mode {
    Idle,      // no transaction, or one not for us
    Address,   // clocking in the address byte after a START
    Receive,   // a write transaction: taking message bytes
    Transmit,  // a read transaction: sending memory bytes
};

struct Slave {
    SimFaults faults;
    uint8_t data = 0;       // the master's data register
    bool sda_low = false;   // the slave pulls SDA
    bool scl_held = false;  // the slave holds SCL low
    int stretch_left = 0;   // status reads still to see SCL held
    bool pending = false;   // decided while the clock was low, done at the next access
    bool pending_sda_low = false;
    bool pending_hold = false;
    bool scl = true;  // the lines as last seen
    bool sda = true;
    bool scl_floating_low = false;  // without a pull-up a released line stays where it was
    bool sda_floating_low = false;
    Mode mode = Mode::Idle;
    bool clocked = false;  // the clock rose in this bit
    int bit = 0;           // 0 to 7 data bits, 8 the acknowledge clock
    uint8_t shift = 0;
    int byte_index = 0;       // of the transaction, the address byte is 0
    bool slave_acks = false;  // the slave answers this acknowledge clock
    bool master_acked = false;
    uint8_t tx_byte = 0;
    uint16_t read_ptr = 0;
    uint16_t tx_start = 0;
    int tx_sent = 0;
    int tx_acked = 0;
    std::vector<uint8_t> message;  // bytes after the address byte
};

// The monitor's log file, written with write(2) a line at a time so that
// what could not be written is known exactly, and told also when a signal
// ends the program.
struct LogFile {
    int fd = -1;
    std::string path;
    int first_error = 0;  // errno of the first failed write, 0 for none
    volatile uint64_t lost = 0;
};

// Everything the monitor is, in one place: its slave on the lines, its log,
// its memory and controls, its tube and what it publishes.  sim_open starts
// it afresh in one step, and the state it takes up from the last process is
// what makes it one monitor across runs.
struct Monitor {
    Slave slave;
    LogFile log;
    uint8_t memory[MEMORY_SIZE];
    uint8_t memory_fill = 0xFF;  // what the memory held before anything was written
    int controls[256];           // value per VCP code, -1 when never set
    bool open = false;
    SimTube tube{};
    // The log as tests read it: the newest lines, bounded so that a long run
    // keeps a flat memory (the log file has every line).
    std::vector<std::string> log_lines;
    // What views see of the monitor, and what the next process takes up;
    // state_path is empty while nothing is published (headless runs that
    // did not ask for it).  The lock file beside it keeps the monitor to one
    // process at a time, as a bus takes one master.
    SimState published;
    std::string state_path;
    int lock_fd = -1;

    Monitor() {
        std::memset(memory, 0xFF, sizeof memory);
        std::fill(std::begin(controls), std::end(controls), -1);
    }
    // The monitor of a process that has not opened it yet: its memory is
    // filled when it is made afresh at the open, so that a command with no
    // simulated monitor does not touch 64 KiB as it starts.
    struct Unopened {};
    explicit Monitor(Unopened) { std::fill(std::begin(controls), std::end(controls), -1); }
};
Monitor monitor{Monitor::Unopened{}};

// The monitor made afresh where it is, without a second 64 KiB on the stack
// to copy from.
void make_afresh() {
    std::destroy_at(&monitor);
    std::construct_at(&monitor);
}

// The log as tests read it keeps between this many and twice this many of
// the newest lines.
constexpr size_t LOG_KEPT = 4096;

// Writes to the log file, counting what a failed write lost.
void write_log(const std::string& text) {
    const size_t done = write_all(monitor.log.fd, text.data(), text.size());
    if (done == text.size()) return;
    if (monitor.log.first_error == 0) monitor.log.first_error = errno;
    monitor.log.lost = monitor.log.lost + (text.size() - done);
}

// One line of the log: kept for tests, and written to the log file when
// there is one.
void log_line(const std::string& line) {
    if (monitor.log_lines.size() >= 2 * LOG_KEPT)
        monitor.log_lines.erase(monitor.log_lines.begin(), monitor.log_lines.begin() + LOG_KEPT);
    monitor.log_lines.push_back(line);
    if (monitor.log.fd >= 0) write_log(line + "\n");
}

constexpr char LOG_WHAT[] = "the simulated monitor's log";

// The bytes of a log line, "0A 1B FF".
std::string hex_bytes(const uint8_t* bytes, size_t count) {
    return common::hex_bytes(bytes, count, " ");
}

// Replaces the published state with the monitor as it is now.
void publish(const std::string& last) {
    if (monitor.state_path.empty()) return;
    std::copy(std::begin(monitor.controls), std::end(monitor.controls),
              std::begin(monitor.published.controls));
    monitor.published.memory.assign(std::begin(monitor.memory), std::end(monitor.memory));
    monitor.published.memory_fill = monitor.memory_fill;
    if (!last.empty()) monitor.published.last = last;
    ++monitor.published.serial;
    std::string error;
    if (!write_sim_state(monitor.state_path, monitor.published, error)) {
        report_at_exit(("iicadjust: simulated monitor's state not published: " + error).c_str());
        monitor.state_path.clear();
    }
}

// Takes the monitor for this process: the lock file beside the state,
// held until the monitor is closed.  Empty, or why another process has it.
std::string take_monitor(const std::string& path) {
    const std::string lock_path = path + ".lock";
    const int fd =
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = fd < 0 ? errno : EINVAL;
        if (fd >= 0) ::close(fd);
        return lock_path + ": " + file_error_text(err) +
               "; the simulated monitor's lock must be a regular file";
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {};
        const ssize_t got = ::pread(fd, holder, sizeof holder - 1, 0);
        ::close(fd);
        std::string who = got > 0 ? std::string(holder, static_cast<size_t>(got)) : "";
        who.erase(std::min(who.find('\n'), who.find_last_not_of(" \n") + 1));
        return "the simulated monitor of " + path + " is in use by another program" +
               (who.empty() ? "" : " (pid " + who + ")");
    }
    // Written over the last holder's pid, then cut to its own length: a
    // lock file that keeps its block frees none, and on a file system that
    // discards freed blocks, freeing one waits for the disk.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()))
        (void)!::ftruncate(fd, static_cast<off_t>(pid.size()));
    monitor.lock_fd = fd;
    return "";
}

// Gives the monitor up for the next process.
void release_monitor() {
    if (monitor.lock_fd < 0) return;
    ::close(monitor.lock_fd);
    monitor.lock_fd = -1;
}

// The monitor as the last process left it, when the state holds it: the
// same unit (a unit named that differs is another monitor on the bench,
// which starts afresh), its controls, memory and readings.
void take_up(const std::string& path, const SimFaults& faults) {
    SimState before;
    if (read_sim_state(path, before) != StateRead::ok) return;
    if (faults.unit >= 0 && faults.unit != before.unit) return;
    std::copy(std::begin(before.controls), std::end(before.controls), std::begin(monitor.controls));
    monitor.memory_fill = before.memory_fill;
    if (before.memory.size() == MEMORY_SIZE)
        std::copy(before.memory.begin(), before.memory.end(), monitor.memory);
    else std::memset(monitor.memory, monitor.memory_fill, sizeof monitor.memory);
    monitor.published.unit = before.unit;
    monitor.published.readings = before.readings;
    monitor.published.factory = before.factory;
}

// Publishes the monitor from now on when asked to (or always): taken for
// this process first and taken up from the state.  Empty, or why another
// process has it.
std::string start_publishing(const SimFaults& faults, bool publish_always) {
    const bool asked = std::getenv("IICADJUST_SIM_STATE") != nullptr;
    monitor.state_path = publish_always || asked ? sim_state_path() : std::string();
    monitor.published = SimState{};
    monitor.published.unit = faults.unit >= 0 ? faults.unit : 0;
    if (!monitor.state_path.empty()) {
        if (std::string busy = take_monitor(monitor.state_path); !busy.empty()) {
            monitor.state_path.clear();
            return busy;
        }
        take_up(monitor.state_path, faults);
    }
    monitor.tube = sim_tube(monitor.published.unit);
    monitor.published.pid = ::getpid();
    // The monitor knows nothing of the program's model, only where the tool
    // runs: the view finds the model there, as the tool did.
    std::error_code ec;
    monitor.published.folder = std::filesystem::current_path(ec).string();
    monitor.published.powered = true;
    monitor.published.answering = !faults.absent && !faults.stuck_scl && !faults.wiring();
    publish("");
    return "";
}

// Whether the master, the slave or a fault pulls the line low.
bool scl_pulled() { return (monitor.slave.data & plat::DATA_SCL) != 0 || monitor.slave.scl_held; }
bool sda_pulled() {
    Slave& slave = monitor.slave;
    return (slave.data & plat::DATA_SDA) != 0 || slave.sda_low || slave.faults.stuck_sda;
}

// A pulled line is low.  A released one is pulled up high; with no pull-up
// it floats and keeps the level it last had.
bool line_level(bool pulled, bool pullup, bool& floating_low) {
    if (pulled) floating_low = true;
    else if (pullup) floating_low = false;
    return !floating_low;
}

// Two joined lines are one wire: either side pulling pulls both.
bool line_scl() {
    Slave& slave = monitor.slave;
    const bool pulled = scl_pulled() || (slave.faults.shorted && sda_pulled());
    return line_level(pulled, !slave.faults.no_pullup_scl, slave.scl_floating_low);
}
bool line_sda() {
    Slave& slave = monitor.slave;
    const bool pulled = sda_pulled() || (slave.faults.shorted && scl_pulled());
    return line_level(pulled, !slave.faults.no_pullup_sda, slave.sda_floating_low);
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

// A set command: the control's new value; the EEPROM clear code clears
// the memory to 0.
void take_set_vcp(const uint8_t* body) {
    const uint8_t code = body[1];
    const int value = body[2] << 8 | body[3];
    monitor.controls[code] = value;
    char line[32];
    std::snprintf(line, sizeof line, body[2] == 0 ? "set 0x%02X 0x%02X" : "set 0x%02X 0x%04X", code,
                  value);
    log_line(line);
    if (code == VCP_EEPROM_CLEAR) {
        std::memset(monitor.memory, 0, sizeof monitor.memory);
        monitor.memory_fill = 0;
    }
    monitor.published.factory = factory_shown_after(monitor.published.factory, code);
    publish(line);
}

// A write-memory command: one page of 16 bytes at its address.
void take_write_memory(const uint8_t* body) {
    const unsigned address = static_cast<unsigned>(body[2] << 8 | body[3]);
    for (int i = 0; i < MEMORY_PAGE; ++i)
        monitor.memory[(address + static_cast<unsigned>(i)) % MEMORY_SIZE] = body[4 + i];
    char line[16];
    std::snprintf(line, sizeof line, "write 0x%04X ", address);
    log_line(line + hex_bytes(body + 4, MEMORY_PAGE));
    publish("");
}

// A read-memory command: where the next read starts.
void take_read_memory(const uint8_t* body) {
    Slave& slave = monitor.slave;
    slave.read_ptr = static_cast<uint16_t>(body[2] << 8 | body[3]);
    char line[16];
    std::snprintf(line, sizeof line, "read 0x%04X", slave.read_ptr);
    log_line(line);
}

// Logs a message that is not what it says it is, with the address byte.
void reject(const char* why, const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> all{MONITOR_WRITE};
    all.insert(all.end(), msg.begin(), msg.end());
    log_line(std::string(why) + " " + hex_bytes(all.data(), all.size()));
}

// A message is source, length 0x80 + n, n body bytes and the XOR of all
// bytes before it from the address byte on.  A bad one is not acted on.
void take_message(const std::vector<uint8_t>& msg) {
    if (msg.empty()) return;
    const int n = msg.size() >= 2 ? body_length(msg[1]) : -1;
    if (msg.size() < 3 || n < 0 || msg.size() != static_cast<size_t>(n) + 3) {
        reject("bad-length", msg);
        return;
    }
    // The host's source byte: 0x50 as this program sends it, or DDC/CI's 0x51.
    if (msg[0] != SOURCE_BYTE && msg[0] != DDCCI_SOURCE_BYTE) {
        reject("bad-source", msg);
        return;
    }
    const int last = static_cast<int>(msg.size()) - 1;
    if (message_checksum(msg.data(), last) != msg.back()) {
        reject("bad-checksum", msg);
        return;
    }
    const uint8_t* body = msg.data() + 2;
    if (n == WRITE_MEMORY_BODY && body[0] == OP_SET_VCP && body[1] == CMD_WRITE_MEMORY)
        take_write_memory(body);
    else if (n == READ_MEMORY_BODY && body[0] == OP_SET_VCP && body[1] == CMD_READ_MEMORY)
        take_read_memory(body);
    else if (n == SET_VCP_BODY && body[0] == OP_SET_VCP) take_set_vcp(body);
    else reject("unknown", msg);
}

// ---------------------------------------------------------------------------
// Bytes
// ---------------------------------------------------------------------------

// A memory byte as a read returns it, bit 0 inverted by a flip fault.
uint8_t memory_byte(uint16_t address) {
    Slave& slave = monitor.slave;
    uint8_t b = monitor.memory[address];
    if (std::find(slave.faults.flips.begin(), slave.faults.flips.end(), address) !=
        slave.faults.flips.end())
        b ^= 0x01;
    return b;
}

// The level SDA takes at the next port access, while the clock is low.
void drive_sda_later(bool low) {
    Slave& slave = monitor.slave;
    slave.pending = true;
    slave.pending_sda_low = low;
}

// Logs a read transaction: where it started, the bytes sent and how many
// the master acknowledged.
void log_transmit() {
    Slave& slave = monitor.slave;
    char line[64];
    std::snprintf(line, sizeof line, "sent 0x%04X %d bytes, %d acknowledged", slave.tx_start,
                  slave.tx_sent, slave.tx_acked);
    log_line(line);
}

// A transaction ends at a STOP or a repeated START.
void end_transaction() {
    Slave& slave = monitor.slave;
    if (slave.mode == Mode::Receive) take_message(slave.message);
    if (slave.mode == Mode::Transmit) log_transmit();
    slave.message.clear();
    slave.mode = Mode::Idle;
    if (slave.sda_low) drive_sda_later(false);
}

// Whether a fault leaves byte `index` of a write transaction
// unacknowledged.
bool nack_fault(int index) {
    const auto& k = monitor.slave.faults.nack_bytes;
    return std::find(k.begin(), k.end(), index) != k.end();
}

// The eighth data bit is in: decide the acknowledge, driven in the ninth clock.
void byte_complete() {
    Slave& slave = monitor.slave;
    const uint8_t b = slave.shift;
    const int index = slave.byte_index++;
    slave.slave_acks = false;
    if (slave.mode == Mode::Address) {
        if (b == MONITOR_WRITE) {
            // A slave that does not acknowledge its address takes no part
            // in the message: none of its bytes are its own.
            slave.slave_acks = !nack_fault(index);
            slave.mode = slave.slave_acks ? Mode::Receive : Mode::Idle;
        } else if (b == MONITOR_READ) {
            slave.mode = Mode::Transmit;
            slave.slave_acks = true;
            slave.tx_start = slave.read_ptr;
            slave.tx_sent = slave.tx_acked = 0;
        } else {
            slave.mode = Mode::Idle;
        }
    } else if (slave.mode == Mode::Receive) {
        slave.message.push_back(b);
        slave.slave_acks = !nack_fault(index);
    } else if (slave.mode == Mode::Transmit) {
        drive_sda_later(false);  // the master's acknowledge
        return;
    }
    if (slave.slave_acks) drive_sda_later(true);
}

// Puts the next memory byte's first bit on SDA.
void send_next_byte() {
    Slave& slave = monitor.slave;
    slave.tx_byte = memory_byte(slave.read_ptr);
    drive_sda_later((slave.tx_byte & 0x80) == 0);
}

// The ninth clock has fallen: let go of SDA, or put the next byte's first
// bit on it; hold the clock after an acknowledge when asked to.
void acknowledge_complete() {
    Slave& slave = monitor.slave;
    bool acked = false;
    if (slave.slave_acks) {
        acked = true;
        slave.slave_acks = false;
        drive_sda_later(false);
        if (slave.mode == Mode::Transmit) send_next_byte();
    } else if (slave.mode == Mode::Transmit) {
        ++slave.read_ptr;
        ++slave.tx_sent;
        if (slave.master_acked) {
            ++slave.tx_acked;
            acked = true;
            send_next_byte();
        } else {
            log_transmit();
            slave.mode = Mode::Idle;
        }
    }
    if (acked && slave.faults.stretch > 0) slave.pending_hold = true;
}

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

// The clock rose: a data bit is taken, or the master's acknowledge seen.
void clock_rose() {
    Slave& slave = monitor.slave;
    if (slave.mode == Mode::Idle) return;
    slave.clocked = true;
    if (slave.bit < 8 && slave.mode != Mode::Transmit)
        slave.shift = static_cast<uint8_t>(slave.shift << 1 | (slave.sda ? 1 : 0));
    if (slave.bit == 8 && slave.mode == Mode::Transmit && !slave.slave_acks)
        slave.master_acked = !slave.sda;
}

// The fall right after a START ends no bit; every later one does.
void clock_fell() {
    Slave& slave = monitor.slave;
    if (slave.mode == Mode::Idle || !slave.clocked) return;
    slave.clocked = false;
    if (slave.bit < 7) {
        ++slave.bit;
        if (slave.mode == Mode::Transmit)
            drive_sda_later(((slave.tx_byte << slave.bit) & 0x80) == 0);
    } else if (slave.bit == 7) {
        slave.bit = 8;
        byte_complete();
    } else {
        slave.bit = 0;
        slave.shift = 0;
        acknowledge_complete();
    }
}

// A START (start) or a STOP: SDA moved while the clock was high.
void condition(bool start) {
    Slave& slave = monitor.slave;
    end_transaction();
    if (!start) return;
    slave.mode = Mode::Address;
    slave.clocked = false;
    slave.bit = 0;
    slave.shift = 0;
    slave.byte_index = 0;
    slave.slave_acks = false;
}

// Looks at the lines after anything that may have moved them and tells the
// port what the bus now carries.
void observe() {
    Slave& slave = monitor.slave;
    const bool scl = line_scl();
    const bool sda = line_sda();
    const bool answering = !slave.faults.absent && !slave.faults.wiring();
    if (scl != slave.scl) {
        slave.scl = scl;
        if (answering) scl ? clock_rose() : clock_fell();
    }
    if (sda != slave.sda) {
        slave.sda = sda;
        if (answering && slave.scl) condition(!sda);
    }
    plat::port_lines_changed(scl, sda);
}

}  // namespace

SimOpened sim_open(const SimFaults& faults, const std::string& log_path, bool publish) {
    sim_close();
    make_afresh();
    Slave& slave = monitor.slave;
    slave.faults = faults;
    slave.scl_held = faults.stuck_scl;
    slave.scl = line_scl();
    SimOpened opened;
    opened.busy = start_publishing(faults, publish);
    if (!opened.busy.empty()) return opened;
    if (!log_path.empty()) {
        monitor.log.fd = open_in_place(log_path.c_str());
        opened.log_error = monitor.log.fd < 0 ? errno : 0;
        monitor.log.path = log_path;
    }
    monitor.open = true;
    plat::port_lines_changed(slave.scl, slave.sda);
    return opened;
}

// A log that could not be written in full is told as the program ends.
void sim_close() {
    if (monitor.log.fd >= 0) {
        ::close(monitor.log.fd);
        monitor.log.fd = -1;
        if (monitor.log.first_error != 0)
            plat::tell_output_lost(plat::loss_note(monitor.log.path, LOG_WHAT,
                                                   monitor.log.first_error, monitor.log.lost));
    }
    if (monitor.open) {
        monitor.published.powered = false;
        publish("");
    }
    monitor.open = false;
    monitor.state_path.clear();
    release_monitor();
}

void finish_sim_log_from_signal() {
    if (monitor.log.fd < 0) return;
    ::close(monitor.log.fd);
    monitor.log.fd = -1;
    if (monitor.log.first_error != 0)
        plat::tell_loss_from_signal(monitor.log.path.c_str(), LOG_WHAT, monitor.log.first_error,
                                    monitor.log.lost);
}

void sim_before_access() {
    Slave& slave = monitor.slave;
    if (slave.pending) {
        slave.pending = false;
        slave.sda_low = slave.pending_sda_low;
        observe();
    }
    if (slave.pending_hold) {
        slave.pending_hold = false;
        slave.scl_held = true;
        slave.stretch_left = slave.faults.stretch;
        observe();
    } else if (slave.scl_held && !slave.faults.stuck_scl && slave.stretch_left == 0) {
        slave.scl_held = false;
        observe();
    }
}

uint8_t sim_read_status() {
    Slave& slave = monitor.slave;
    const uint8_t status = static_cast<uint8_t>((line_scl() ? 0 : plat::STATUS_SCL_LOW) |
                                                (line_sda() ? 0 : plat::STATUS_SDA_LOW));
    if (slave.scl_held && slave.stretch_left > 0) --slave.stretch_left;
    return status;
}

uint8_t sim_read_data() { return monitor.slave.data; }

void sim_write_data(uint8_t value) {
    monitor.slave.data = value;
    observe();
}

// Behind an adapter, a clock that cannot rise times the transfer out; a data
// line that cannot move leaves every byte unanswered.
namespace {
const SimTransfer CLOCK_HELD{SimTransfer::ClockHeld, 0};
const SimTransfer NO_ANSWER{SimTransfer::NoAnswer, 0};

// What a wiring fault makes of any transfer, or nullptr.
const SimTransfer* wiring_failure() {
    Slave& slave = monitor.slave;
    if (slave.faults.no_pullup_scl) return &CLOCK_HELD;
    if (slave.faults.stuck_sda || slave.faults.no_pullup_sda || slave.faults.shorted)
        return &NO_ANSWER;
    return nullptr;
}
}  // namespace

// A whole message as an I2C adapter hands it over.  The monitor takes what
// reached it: with byte K refused the adapter stops there, so the message
// ends with byte K, as a master that gives up at a missing acknowledge
// leaves it.
SimTransfer sim_message_write(const uint8_t* bytes, size_t count) {
    Slave& slave = monitor.slave;
    if (const SimTransfer* w = wiring_failure()) return *w;
    if (slave.faults.absent || nack_fault(0)) return {SimTransfer::NoAnswer, 0};
    if (slave.faults.stuck_scl) return {SimTransfer::ClockHeld, 0};
    for (size_t k = 1; k <= count; ++k) {
        if (!nack_fault(static_cast<int>(k))) continue;
        take_message(std::vector<uint8_t>(bytes, bytes + k));
        return {SimTransfer::Refused, static_cast<int>(k)};
    }
    take_message(std::vector<uint8_t>(bytes, bytes + count));
    return {SimTransfer::Done, -1};
}

// A whole read from the read pointer on; the master leaves the last byte
// unacknowledged.
SimTransfer sim_message_read(uint8_t* bytes, size_t count) {
    Slave& slave = monitor.slave;
    if (const SimTransfer* w = wiring_failure()) return *w;
    if (slave.faults.absent) return {SimTransfer::NoAnswer, 0};
    if (slave.faults.stuck_scl) return {SimTransfer::ClockHeld, 0};
    slave.tx_start = slave.read_ptr;
    for (size_t k = 0; k < count; ++k) bytes[k] = memory_byte(slave.read_ptr++);
    slave.tx_sent = static_cast<int>(count);
    slave.tx_acked = count == 0 ? 0 : static_cast<int>(count) - 1;
    log_transmit();
    return {SimTransfer::Done, -1};
}

bool sim_colorimeter_read(SimLevel level, double xyz[3]) {
    if (!monitor.open) return false;
    sim_window_xyz(monitor.controls, monitor.tube, level, xyz);
    add_reading_noise(xyz, level, monitor.published.unit, ++monitor.published.readings);
    publish("");
    return true;
}

const std::vector<std::string>& sim_log_lines() { return monitor.log_lines; }

uint8_t* sim_memory() { return monitor.memory; }

int sim_vcp(uint8_t code) { return monitor.controls[code]; }

// ---------------------------------------------------------------------------
// The monitor as the virtual port's device
// ---------------------------------------------------------------------------
namespace {

// The faults of a list that the monitor does not take, each with why.
std::vector<std::string> fault_errors(const std::string& text) {
    std::vector<std::string> errors;
    parse_sim_faults(text, errors);
    return errors;
}

// Opens the monitor on the faults it takes; the port tells the others.
plat::VirtualOpened open_device(const std::string& faults, const std::string& log_path,
                                bool publish) {
    std::vector<std::string> told_by_the_port;
    return sim_open(parse_sim_faults(faults, told_by_the_port), log_path, publish);
}

// A reading of the window the sensor names, by the monitor's colorimeter.
bool colorimeter_read(plat::SensorLevel level, colour::Xyz& xyz) {
    double v[3];
    if (!sim_colorimeter_read(level == plat::SensorLevel::High ? SimLevel::High : SimLevel::Low, v))
        return false;
    xyz = {v[0], v[1], v[2]};
    return true;
}

// Closed, and everything it was forgotten.
void reset_device() {
    sim_close();
    make_afresh();
}

const plat::VirtualDevice DEVICE{
    .fault_errors = fault_errors,
    .faults_accepted = sim_faults_accepted,
    .state_path = sim_state_path,
    .check_state_file = check_sim_state_file,
    .open = open_device,
    .close = sim_close,
    .finish_log_from_signal = finish_sim_log_from_signal,
    .before_access = sim_before_access,
    .read_status = sim_read_status,
    .read_data = sim_read_data,
    .write_data = sim_write_data,
    .colorimeter_read = colorimeter_read,
    .reset = reset_device,
};

// The monitor puts itself behind the virtual port as the program starts.
// It lives in this file, with the functions every user of the monitor
// calls, so that a program linked from the static archive has it whenever
// it has the monitor.
struct Registrar {
    Registrar() { plat::register_virtual_device(&DEVICE); }
} registrar;

}  // namespace

}  // namespace sim

// The platform side of the station commands: opening the port for a command,
// listing the ports, the adapter's line self-test and errno names.
#include "station.h"

#include <grp.h>
#include <linux/i2c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "dos.h"
#include "i2cdev_internal.h"
#include "msglink.h"
#include "platform.h"
#include "port_internal.h"

namespace plat {
namespace {

// ---------------------------------------------------------------------------
// Errno names
// ---------------------------------------------------------------------------

struct ErrnoName {
    int number;
    const char* name;
};
const ErrnoName ERRNO_NAMES[] = {
    {ENXIO, "ENXIO"},         {EIO, "EIO"},       {EREMOTEIO, "EREMOTEIO"},
    {ETIMEDOUT, "ETIMEDOUT"}, {EAGAIN, "EAGAIN"}, {EOPNOTSUPP, "EOPNOTSUPP"},
    {EINVAL, "EINVAL"},       {EBUSY, "EBUSY"},   {ENODEV, "ENODEV"},
    {EPROTO, "EPROTO"},       {ENOMEM, "ENOMEM"}, {EINTR, "EINTR"},
    {EACCES, "EACCES"},       {ENOENT, "ENOENT"}, {EPERM, "EPERM"},
};

// ---------------------------------------------------------------------------
// The port listing
// ---------------------------------------------------------------------------

// "prefix" followed by a number and nothing else; the number, or -1.
int numbered(const std::string& name, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (name.compare(0, n, prefix) != 0 || name.size() == n) return -1;
    if (name.find_first_not_of("0123456789", n) != std::string::npos) return -1;
    return std::stoi(name.substr(n));
}

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// What to do about a node no operator's group may open: the udev rule that
// gives the nodes of its kind a group, then that group joined.  Debian's
// i2c-tools brings the adapters' rule with it.
std::string udev_advice(bool adapter) {
    if (adapter)
        return "give the adapters a group with a udev rule: install i2c-tools, whose rule gives "
               "them to the group i2c, or put KERNEL==\"i2c-[0-9]*\", GROUP=\"i2c\", MODE=\"0660\" "
               "in /etc/udev/rules.d/60-i2c.rules and run sudo udevadm trigger; then join the "
               "group i2c (sudo usermod -aG i2c $USER, then log in again)";
    return "give the ports a group with a udev rule: put KERNEL==\"parport[0-9]*\", GROUP=\"lp\", "
           "MODE=\"0660\" in /etc/udev/rules.d/60-parport.rules and run sudo udevadm trigger; then "
           "join the group lp (sudo usermod -aG lp $USER, then log in again)";
}

// What keeps this user from the node, and what to do about it.  Joining the
// node's group helps only when the group may read and write it and is not
// root (a node left root's alone, as /dev/i2c-N is without i2c-tools);
// otherwise the node needs a udev rule first.
std::string access_problem(const std::string& path, bool adapter) {
    if (::access(path.c_str(), R_OK | W_OK) == 0) return "";
    const int error = errno;
    const std::string reason = std::strerror(error);
    struct stat st{};
    if ((error != EACCES && error != EPERM) || ::stat(path.c_str(), &st) != 0) return reason;
    const ::group* g = ::getgrgid(st.st_gid);
    const std::string group = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
    const bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (st.st_gid != 0 && group_may)
        return reason + ": the node belongs to the group " + group +
               "; join it (sudo usermod -aG " + group + " $USER, then log in again)";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string why =
        st.st_gid == 0
            ? "the node belongs to the group root (mode " + std::string(mode) +
                  "), which no operator should join"
            : "the node's group " + group + " may not read and write it (mode " + mode + ")";
    return reason + ": " + why + "; " + udev_advice(adapter);
}

// What the link says of an adapter that carries only SMBus transfers.
const char SMBUS_ONLY[] = "the adapter is SMBus-only: it cannot carry the monitor's messages";

// A device path as the port opens it: /dev/i2c-N an adapter, any other a
// parallel port.  An adapter that opens is asked what it can carry, as the
// link asks it.
PortEntry node_entry(const std::string& root, const std::string& node) {
    PortEntry e;
    e.node = node;
    e.kind = is_i2c_setting(node) ? PortKind::Adapter : PortKind::Parallel;
    const bool adapter = e.kind == PortKind::Adapter;
    if (adapter) {
        const std::string bus = node.substr(node.find_last_of('/') + 1);
        e.name = first_line(root + "/sys/bus/i2c/devices/" + bus + "/name");
        e.connector = i2c_connector(bus, root);
        if (e.connector.empty()) e.device = i2c_device_path(bus, root);
    }
    e.problem = access_problem(root + node, adapter);
    e.may_open = e.problem.empty();
    if (adapter && e.may_open) {
        const unsigned long funcs = i2c_node_functions(root + node);
        if (funcs != 0 && (funcs & I2C_FUNC_I2C) == 0) e.unusable = SMBUS_ONLY;
    }
    return e;
}

// An adapter setting other than its node (i2c:NAME, drm:CONNECTOR, a sysfs
// path) as the port opens it.  When it names none, an entry that cannot be
// opened, saying why.
PortEntry adapter_named(const std::string& root, const std::string& setting) {
    std::string error;
    const std::string node = i2c_node_for(setting, error, root);
    if (!node.empty()) return node_entry(root, node);
    PortEntry none;
    none.node = setting;
    none.kind = PortKind::Adapter;
    none.problem = error;
    return none;
}

// ---------------------------------------------------------------------------
// Line self-test
// ---------------------------------------------------------------------------

constexpr uint8_t STATUS_SELECT = 0x10;  // reads 0 while the adapter is plugged in

struct Lines {
    bool scl, sda;
};

// Drives the data register and reads the lines back after a bit delay, the
// time a real line takes to settle.
Lines drive(uint8_t pulled) {
    outportb(LPT_BASE, pulled);
    port_bit_delay();
    const uint8_t status = inportb(LPT_STATUS);
    return {(status & STATUS_SCL_LOW) == 0, (status & STATUS_SDA_LOW) == 0};
}

// One line pulled and let go again: two steps.  The other line must not
// follow it down, and the line must rise again on its own.
bool pull_and_release(const char* line, uint8_t mask, std::vector<LineStep>& steps) {
    const bool is_scl = mask == DATA_SCL;
    const char* other = is_scl ? "SDA" : "SCL";
    const Lines low = drive(mask);
    const bool own_low = !(is_scl ? low.scl : low.sda);
    const bool other_high = is_scl ? low.sda : low.scl;
    LineStep pulled{std::string(line) + " pulled low reads low, " + other + " stays high",
                    own_low && other_high, ""};
    if (!own_low)
        pulled.cause = std::string(line) + " does not go low when pulled: the adapter is not wired "
                       "to this port, or " + line + " is tied high";
    else if (!other_high)
        pulled.cause = std::string(other) + " follows " + line + " low: the two lines are shorted together";
    steps.push_back(pulled);
    if (!pulled.passed) return false;
    const Lines released = drive(0);
    const bool high = is_scl ? released.scl : released.sda;
    LineStep up{std::string(line) + " released reads high again", high, ""};
    if (!high)
        up.cause = std::string(line) + " stays low after release: no pull-up on " + line +
                   (is_scl ? ", or the monitor holds the clock" : ", or the monitor holds the data line");
    steps.push_back(up);
    return high;
}

}  // namespace

std::string errno_name(int number) {
    for (const ErrnoName& e : ERRNO_NAMES)
        if (e.number == number) return e.name;
    return "errno " + std::to_string(number);
}

// The messages of the settings and the port begin with the program's name;
// a command's report gives them without it.
std::string unnamed(const std::string& message) {
    const char name[] = "iicadjust: ";
    return message.rfind(name, 0) == 0 ? message.substr(sizeof name - 1) : message;
}

// The port setting a command is under: --port, else IICADJUST_PORT, else
// the default.
std::string port_in_force(const std::string& port) {
    if (!port.empty()) return port;
    const char* env = std::getenv("IICADJUST_PORT");
    return env != nullptr && *env != '\0' ? env : PortSettings{}.port;
}

// The device a port setting names, as far as it can be found.
std::string node_of(const std::string& setting) {
    if (setting == "sim" || setting == "none") return "";
    if (!is_i2c_setting(setting)) return setting;
    std::string ignored;
    return i2c_node_for(setting, ignored);
}

StationOpen open_station_port(const std::string& port, StationPort& opened) {
    opened = StationPort{};
    opened.port = port_in_force(port);
    PortSettings s;
    std::string error;
    if (!read_port_settings(s, error, port)) {
        opened.error = unnamed(error);
        return StationOpen::BadSetting;
    }
    if (const std::string refused = own_file_refusal(s); !refused.empty()) {
        opened.error = unnamed(refused);
        return StationOpen::BadSetting;
    }
    opened.port = s.port;
    configure_port(s);
    end_run_when_busy(false);
    const bool open = open_port_now(error);
    end_run_when_busy(true);
    if (!open_port_refusal().empty()) {
        opened.error = unnamed(open_port_refusal());
        close_port();
        return StationOpen::BadSetting;
    }
    opened.node = i2c_link_is_open() ? i2c_link_node() : node_of(s.port);
    opened.error = error;
    return open ? StationOpen::Opened : StationOpen::Unusable;
}

void close_station_port() { close_port(); }

bool station_outputs_lost() { return !outputs_lost().empty(); }

std::vector<StationNote> take_station_notes() {
    const std::vector<std::string>& lost = outputs_lost();
    std::vector<StationNote> notes;
    for (const std::string& m : take_deferred())
        notes.push_back({unnamed(m), std::find(lost.begin(), lost.end(), m) != lost.end()});
    return notes;
}

bool station_on_adapter() { return msg_link() != 0; }

unsigned long station_adapter_functions() { return i2c_link_functions(); }

std::vector<PortEntry> list_ports(const std::string& root) {
    std::vector<std::pair<int, PortEntry>> found;  // sorted by kind, then number
    for (const std::string& name : folder_names(root + "/dev")) {
        const int parport = numbered(name, "parport");
        const int bus = numbered(name, "i2c-");
        if (parport < 0 && bus < 0) continue;
        found.emplace_back(bus >= 0 ? 100000 + bus : parport, node_entry(root, "/dev/" + name));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PortEntry> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

bool find_port(const std::string& root, const std::string& port, PortEntry& entry,
               std::string& error) {
    PortSettings s;
    if (!read_port_settings(s, error, port)) return false;
    if (s.port == "sim" || s.port == "none") {
        entry = PortEntry{};
        entry.node = s.port;
        entry.kind = s.port == "sim" ? PortKind::Simulated : PortKind::None;
        entry.may_open = entry.kind == PortKind::Simulated;
        if (entry.kind == PortKind::None) entry.problem = "no port";
    } else if (s.port.front() == '/' && s.port.rfind("/sys/", 0) != 0) {
        entry = node_entry(root, s.port);
    } else {
        entry = adapter_named(root, s.port);
    }
    return true;
}

std::vector<LineStep> line_self_test() {
    std::vector<LineStep> steps;
    const bool present = (inportb(LPT_STATUS) & STATUS_SELECT) == 0;
    steps.push_back({"adapter present (SELECT)", present,
                     present ? "" : "SELECT reads high: no adapter on this port, or it is not powered"});
    if (!present) return steps;
    const Lines idle = drive(0);
    LineStep both{"both lines idle high", idle.scl && idle.sda, ""};
    if (!idle.scl)
        both.cause = "SCL is low while released: the monitor holds the clock, or SCL is shorted to ground";
    else if (!idle.sda)
        both.cause = "SDA is low while released: the monitor holds the data line, or SDA is shorted to ground";
    steps.push_back(both);
    if (!both.passed) return steps;
    if (pull_and_release("SCL", DATA_SCL, steps)) pull_and_release("SDA", DATA_SDA, steps);
    drive(0);
    return steps;
}

}  // namespace plat

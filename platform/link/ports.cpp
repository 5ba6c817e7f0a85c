// The port for the station commands: opened for one command, and the ports
// this machine has, listed.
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

#include "i2cdev_internal.h"
#include "msglink.h"
#include "platform.h"
#include "port_internal.h"

namespace plat {
namespace {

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
    struct stat st {};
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

}  // namespace

// The messages of the settings and the port begin with the program's name;
// a command's report gives them without it.
std::string unnamed(const std::string& message) {
    const char name[] = "iicadjust: ";
    return message.rfind(name, 0) == 0 ? message.substr(sizeof name - 1) : message;
}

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

}  // namespace plat

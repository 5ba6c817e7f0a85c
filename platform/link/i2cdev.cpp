// The monitor through a Linux I2C adapter (i2c-dev): the video card's DDC
// lines, a USB adapter, or the parallel-port cable under the kernel's
// i2c-parport driver.  The kernel clocks each message; this side hands it
// over whole with I2C_RDWR and keeps the adapter's errno when it fails.
#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "i2cdev_internal.h"
#include "msglink.h"
#include "files.h"
#include "platform.h"
#include "port_internal.h"
#include "station.h"

namespace plat {
namespace {

struct Link {
    int fd = -1;
    std::string node;         // /dev/i2c-N
    std::string name;         // the adapter's sysfs name, empty when unknown
    unsigned long funcs = 0;  // I2C_FUNCS
    bool plain_io = false;    // I2C_RDWR refused: I2C_SLAVE with read()/write()
    int slave_address = -1;   // what I2C_SLAVE was last set to
    int last_error = 0;
    std::FILE* trace = nullptr;
    std::string trace_path;
    int trace_error = 0;  // errno of the trace's first failed write
    int64_t opened_ns = 0;
};

Link link;

// The names of the errors I2C adapters give.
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

const char SYSFS_ADAPTERS[] = "/sys/bus/i2c/devices";
const char SYSFS_CONNECTORS[] = "/sys/class/drm";
const char SYSFS_DEVICES[] = "/sys/devices/";
const char NODE_PREFIX[] = "/dev/i2c-";
const char NAME_PREFIX[] = "i2c:";
const char CONNECTOR_PREFIX[] = "drm:";

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// "/dev/i2c-" and a bus number, nothing else.
bool is_node_path(const std::string& setting) {
    const size_t n = std::strlen(NODE_PREFIX);
    if (!starts_with(setting, NODE_PREFIX) || setting.size() == n) return false;
    return setting.find_first_not_of("0123456789", n) == std::string::npos;
}

// "i2c-" and a bus number: an adapter's name in sysfs.
bool is_bus_name(const std::string& name) {
    return starts_with(name, "i2c-") && name.size() > 4 &&
           name.find_first_not_of("0123456789", 4) == std::string::npos;
}

// The adapters (i2c-N) that a sysfs folder holds.
std::vector<std::string> buses_in(const std::string& dir) {
    std::vector<std::string> buses;
    for (const std::string& e : folder_names(dir))
        if (is_bus_name(e)) buses.push_back(e);
    return buses;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The target of a symbolic link, read as is; empty when it is none.
std::string link_target(const std::string& path) {
    char buf[1024];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A link's target as a path from /, without . and .. parts.  The kernel's
// links are relative (../../../devices/...); under a test's tree standing
// for / an absolute one is cut to the part from /sys/ on.
std::string resolved(const std::string& folder, const std::string& target) {
    if (target.empty()) return "";
    std::string path = target;
    if (path.front() == '/') {
        const size_t sys = path.find("/sys/");
        if (sys == std::string::npos) return "";
        path = path.substr(sys);
    } else {
        path = folder + "/" + target;
    }
    std::vector<std::string> parts;
    for (size_t from = 0; from <= path.size();) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out;
}

// The first line of an adapter's sysfs name file, empty when unreadable.
std::string adapter_name(const std::string& bus, const std::string& root = "") {
    std::ifstream in(root + SYSFS_ADAPTERS + "/" + bus + "/name");
    std::string line;
    std::getline(in, line);
    return line;
}

struct Adapter {
    std::string bus;  // i2c-N
    std::string name;
};

// The adapters the kernel lists: i2c-N entries only (the devices on the
// buses are listed there too, as N-ADDR).
std::vector<Adapter> list_adapters(const std::string& root) {
    std::vector<Adapter> adapters;
    for (const std::string& bus : folder_names(root + SYSFS_ADAPTERS))
        if (is_bus_name(bus)) adapters.push_back({bus, adapter_name(bus, root)});
    // In bus order, so that a message listing them reads the same every time.
    std::sort(adapters.begin(), adapters.end(), [](const Adapter& x, const Adapter& y) {
        return std::stoi(x.bus.substr(4)) < std::stoi(y.bus.substr(4));
    });
    return adapters;
}

std::string describe(const std::vector<Adapter>& adapters) {
    std::string text;
    for (const Adapter& a : adapters)
        text += (text.empty() ? "" : ", ") + a.bus + " \"" + a.name + "\"";
    return text;
}

// Adapters whose names do not tell them apart, each with its node and what
// names it for good.
std::string describe_choices(const std::vector<Adapter>& adapters, const std::string& root) {
    std::string text;
    for (const Adapter& a : adapters) {
        const std::string selector = i2c_selector(a.bus, root);
        text += (text.empty() ? "" : ", ") + (NODE_PREFIX + a.bus.substr(4)) + " \"" + a.name +
                "\"" + (selector.empty() ? "" : " (" + selector + ")");
    }
    return text +
           "; name one of them by the selector in brackets, which stays the same at every boot";
}

// drm:CONNECTOR: the adapter that the connector's ddc link names, or (a
// DisplayPort AUX channel) the one in the connector's own folder.
std::string connector_node(const std::string& connector, std::string& error,
                           const std::string& root) {
    const std::string dir = root + SYSFS_CONNECTORS + "/" + connector;
    if (connector.empty() || connector.find('/') != std::string::npos || !exists(dir)) {
        std::string known;
        for (const std::string& c : folder_names(root + SYSFS_CONNECTORS))
            if (starts_with(c, "card") && c.find('-') != std::string::npos)
                known += (known.empty() ? "" : ", ") + c;
        error =
            "no video connector is named \"" + connector + "\"" +
            (known.empty() ? std::string(" (no connectors at all)") : " (there are " + known + ")");
        return "";
    }
    std::string bus = link_target(dir + "/ddc");
    bus = bus.substr(bus.find_last_of('/') + 1);
    if (!is_bus_name(bus)) {
        const std::vector<std::string> inside = buses_in(dir);
        bus = inside.size() == 1 ? inside.front() : "";
    }
    if (bus.empty()) {
        error = "the video connector " + connector + " has no DDC adapter";
        return "";
    }
    return NODE_PREFIX + bus.substr(4);
}

// A sysfs path: the adapter's own folder (.../i2c-N), or the device that
// holds it (a USB adapter's interface), when it holds only the one.
std::string sysfs_node(const std::string& path, std::string& error, const std::string& root) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::string last = p.substr(p.find_last_of('/') + 1);
    if (!exists(root + p)) {
        error = "no such device in sysfs";
        return "";
    }
    if (is_bus_name(last)) return NODE_PREFIX + last.substr(4);
    const std::vector<std::string> inside = buses_in(root + p);
    if (inside.size() == 1) return NODE_PREFIX + inside.front().substr(4);
    std::string list;
    for (const std::string& b : inside) list += (list.empty() ? "" : ", ") + b;
    error = inside.empty() ? "the device holds no I2C adapter"
                           : "the device holds several I2C adapters (" + list +
                                 "): give the adapter's own folder";
    return "";
}

// Why an adapter node could not be opened, in the operator's terms.
std::string open_failure(int error) {
    switch (error) {
    case ENOENT:
        return "no such adapter (is the i2c-dev module loaded? modprobe i2c-dev; iicadjust ports "
               "lists the adapters there are; for training, the simulated monitor is the port "
               "sim: --port sim, or IICADJUST_PORT=sim)";
    case EACCES:
    case EPERM:
        return std::string(std::strerror(error)) +
               " (the adapters belong to the i2c group: join it, or add a udev rule)";
    case EBUSY: return "busy: another program or driver holds the adapter";
    default: return std::strerror(error);
    }
}

// Checks that the adapter carries whole I2C messages, not only SMBus ones.
bool check_functions(int fd, const std::string& label, unsigned long& funcs, std::string& error) {
    if (::ioctl(fd, I2C_FUNCS, &funcs) < 0) {
        error = errno == ENOTTY ? "not an I2C adapter" : std::strerror(errno);
        return false;
    }
    if ((funcs & I2C_FUNC_I2C) == 0) {
        error = "adapter " + label + " is SMBus-only: it cannot carry the monitor's messages";
        return false;
    }
    return true;
}


// ---------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------

// 0 or the errno; a signal (a resize, say) does not fail the transfer.
template <typename Arg> int ioctl_retrying(unsigned long request, Arg arg) {
    int r;
    do r = ::ioctl(link.fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

// Some proprietary GPU drivers take no I2C_RDWR: the address is set once
// with I2C_SLAVE and each message is one read() or write().
int plain_transfer(uint16_t address7, bool read, uint8_t* bytes, int count) {
    if (link.slave_address != address7) {
        const int error = ioctl_retrying(I2C_SLAVE, static_cast<unsigned long>(address7));
        if (error != 0) return error;
        link.slave_address = address7;
    }
    ssize_t n;
    do
        n = read ? ::read(link.fd, bytes, static_cast<size_t>(count))
                 : ::write(link.fd, bytes, static_cast<size_t>(count));
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    return n == count ? 0 : EIO;
}

int rdwr_transfer(uint16_t address7, bool read, uint8_t* bytes, int count) {
    i2c_msg msg{};
    msg.addr = address7;
    msg.flags = read ? I2C_M_RD : 0;
    msg.len = static_cast<uint16_t>(count);
    msg.buf = bytes;
    i2c_rdwr_ioctl_data data{&msg, 1};
    return ioctl_retrying(I2C_RDWR, &data);
}

// Keeps the first error of the trace's writes, to be told when it closes.
void trace_flushed() {
    if (std::fflush(link.trace) != 0 && link.trace_error == 0) link.trace_error = errno;
}

void trace_transfer(uint16_t address7, bool read, const uint8_t* bytes, int count, int error) {
    if (link.trace == nullptr) return;
    const int64_t t = now_ns() - link.opened_ns;
    std::fprintf(link.trace,
                 "%lld.%06lld %s \"%s\" 0x%02X %s %d:", static_cast<long long>(t / 1'000'000'000),
                 static_cast<long long>(t % 1'000'000'000 / 1000), link.node.c_str(),
                 link.name.c_str(), address7, read ? "read" : "write", count);
    if (!read || error == 0)
        for (int i = 0; i < count; ++i) std::fprintf(link.trace, " %02X", bytes[i]);
    if (error == 0) std::fputs(" ok\n", link.trace);
    else
        std::fprintf(link.trace, " failed %s (%s)\n", errno_name(error).c_str(),
                     std::strerror(error));
    trace_flushed();
}

void trace_note(const char* text) {
    if (link.trace == nullptr) return;
    std::fprintf(link.trace, "# %s\n", text);
    trace_flushed();
}

// Closes the trace; one that lost lines is told.
void trace_close() {
    if (link.trace == nullptr) return;
    trace_flushed();
    if (std::fclose(link.trace) != 0 && link.trace_error == 0) link.trace_error = errno;
    link.trace = nullptr;
    if (link.trace_error != 0)
        tell_output_lost("iicadjust: " + link.trace_path +
                         ": the transfer trace could not be written in full: " +
                         std::strerror(link.trace_error));
}

int transfer(uint8_t address, bool read, uint8_t* bytes, int count) {
    if (link.fd < 0) return ENODEV;
    const uint16_t address7 = static_cast<uint16_t>(address >> 1);
    int error = link.plain_io ? EINVAL : rdwr_transfer(address7, read, bytes, count);
    if (error == EINVAL) {
        if (!link.plain_io)
            trace_note("I2C_RDWR refused (EINVAL): I2C_SLAVE with read() and write() from here on");
        link.plain_io = true;
        error = plain_transfer(address7, read, bytes, count);
    }
    if (error != 0) link.last_error = error;
    trace_transfer(address7, read, bytes, count, error);
    return error;
}

}  // namespace

std::string errno_name(int number) {
    for (const ErrnoName& e : ERRNO_NAMES)
        if (e.number == number) return e.name;
    return "errno " + std::to_string(number);
}

std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool is_i2c_setting(const std::string& setting) {
    return is_node_path(setting) || starts_with(setting, NAME_PREFIX) ||
           starts_with(setting, CONNECTOR_PREFIX) || starts_with(setting, "/sys/");
}

std::string i2c_find_adapter(const std::string& name, std::string& error, const std::string& root) {
    const std::vector<Adapter> adapters = list_adapters(root);
    std::vector<Adapter> exact, starting;
    for (const Adapter& a : adapters) {
        if (a.name == name) exact.push_back(a);
        if (!name.empty() && starts_with(a.name, name.c_str())) starting.push_back(a);
    }
    // Two identical adapters (two USB adapters of one kind) have one name:
    // taking either would be a guess.
    if (exact.size() == 1) return NODE_PREFIX + exact.front().bus.substr(4);
    if (exact.empty() && starting.size() == 1) return NODE_PREFIX + starting.front().bus.substr(4);
    if (!exact.empty())
        error = "several I2C adapters are named \"" + name + "\": " + describe_choices(exact, root);
    else if (starting.empty())
        error = "no I2C adapter is named \"" + name + "\"" +
                (adapters.empty() ? std::string(" (no adapters at all)")
                                  : " (there are " + describe(adapters) + ")");
    else
        error = "several I2C adapters' names start with \"" + name +
                "\": " + describe_choices(starting, root);
    return "";
}

std::string i2c_node_for(const std::string& setting, std::string& error, const std::string& root) {
    if (starts_with(setting, NAME_PREFIX))
        return i2c_find_adapter(setting.substr(std::strlen(NAME_PREFIX)), error, root);
    if (starts_with(setting, CONNECTOR_PREFIX))
        return connector_node(setting.substr(std::strlen(CONNECTOR_PREFIX)), error, root);
    if (starts_with(setting, "/sys/")) return sysfs_node(setting, error, root);
    return setting;
}

std::string i2c_connector(const std::string& bus, const std::string& root) {
    const std::string drm = root + SYSFS_CONNECTORS;
    for (const std::string& c : folder_names(drm)) {
        if (!starts_with(c, "card") || c.find('-') == std::string::npos) continue;
        const std::string dir = drm + "/" + c;
        const std::string ddc = link_target(dir + "/ddc");
        if (!ddc.empty() && ddc.substr(ddc.find_last_of('/') + 1) == bus) return c;
        if (exists(dir + "/" + bus)) return c;
    }
    return "";
}

std::string i2c_device_path(const std::string& bus, const std::string& root) {
    const std::string link = root + SYSFS_ADAPTERS + "/" + bus;
    const std::string path = resolved(SYSFS_ADAPTERS, link_target(link));
    if (!starts_with(path, SYSFS_DEVICES)) return "";
    // The device holding the adapter names it across boots, unlike the bus
    // number, when it holds no other.
    const std::string holder = path.substr(0, path.find_last_of('/'));
    if (holder.size() > std::strlen(SYSFS_DEVICES) && buses_in(root + holder).size() == 1)
        return holder;
    return path;
}

std::string i2c_selector(const std::string& bus, const std::string& root) {
    const std::string connector = i2c_connector(bus, root);
    return connector.empty() ? i2c_device_path(bus, root) : CONNECTOR_PREFIX + connector;
}

unsigned long i2c_node_functions(const std::string& node) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned long funcs = 0;
    if (::ioctl(fd, I2C_FUNCS, &funcs) < 0) funcs = 0;
    ::close(fd);
    return funcs;
}

bool i2c_link_open(const std::string& setting, std::string& error) {
    bool busy = false;
    return i2c_link_open(setting, error, busy);
}

unsigned long i2c_link_functions() { return link.funcs; }

bool i2c_link_open(const std::string& setting, std::string& error, bool& busy) {
    busy = false;
    i2c_link_close();
    const std::string node = i2c_node_for(setting, error);
    if (node.empty()) return false;
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    // Named by its sysfs name, the operator also learns which node it was.
    const std::string where = node == setting ? "" : node + ": ";
    if (fd < 0) {
        busy = errno == EBUSY;
        error = where + open_failure(errno);
        return false;
    }
    // The adapter's driver lets any number of programs in; the lock keeps
    // out a second master that would interleave its messages with ours.
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        busy = errno == EWOULDBLOCK;
        error = where + (busy ? open_failure(EBUSY) : std::strerror(errno));
        ::close(fd);
        return false;
    }
    const std::string bus = node.substr(std::strlen("/dev/"));
    const std::string name = adapter_name(bus);
    unsigned long funcs = 0;
    if (!check_functions(fd, name.empty() ? bus : bus + " \"" + name + "\"", funcs, error)) {
        error = where + error;
        ::close(fd);
        return false;
    }
    link = Link{};
    link.funcs = funcs;
    link.fd = fd;
    link.node = node;
    link.name = name;
    link.opened_ns = now_ns();
    return true;
}

void i2c_link_close() {
    if (link.fd >= 0) ::close(link.fd);
    trace_close();
    link = Link{};
}

bool i2c_link_is_open() { return link.fd >= 0; }

std::string i2c_link_node() { return link.node; }

bool i2c_trace_open(const std::string& path, std::string& error) {
    trace_close();
    const int fd = open_in_place(path.c_str());
    link.trace = fd < 0 ? nullptr : fdopen(fd, "w");
    if (link.trace == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        error = file_error_text(err);
        errno = err;
        return false;
    }
    link.trace_path = path;
    link.trace_error = 0;
    std::fprintf(link.trace,
                 "# iicadjust transfers on %s \"%s\": seconds adapter address direction length: "
                 "bytes result\n",
                 link.node.c_str(), link.name.c_str());
    trace_flushed();
    return true;
}

}  // namespace plat

int msg_link(void) { return plat::i2c_link_is_open() ? 1 : 0; }

int msg_write(uint8_t address, const uint8_t* bytes, int count) {
    // The kernel's message has one buffer for both directions; a write only
    // reads it.
    return plat::transfer(address, false, const_cast<uint8_t*>(bytes), count);
}

int msg_read(uint8_t address, uint8_t* bytes, int count) {
    return plat::transfer(address, true, bytes, count);
}

int msg_last_error(void) { return plat::link.last_error; }

void msg_restore_last_error(int error) { plat::link.last_error = error; }

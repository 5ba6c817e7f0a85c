// A USB I2C adapter of the i2c-tiny-usb kind with the simulated monitor
// behind it, for the kernel test.  Run in the guest on the dummy USB
// controller through GadgetFS: the host side's own i2c-tiny-usb driver
// binds to it and offers it as /dev/i2c-N.
//
// That driver speaks only vendor control requests on endpoint 0: bRequest
// is the command, wValue the message flags, wIndex the 7-bit address.
// GadgetFS hands every such request to this program whatever its wIndex.
//
//   gadget /dev/gadget/dummy_udc [FAULTS]
//
// Prints "monitor: LINE" for each line of the monitor's log and "gadget:
// ..." for its own state on standard output (the guest's console).
//
// While the file READ_LIMIT_FILE holds a number N, the adapter refuses
// every read longer than N bytes as some adapters do: it answers, and its
// status then says that nobody acknowledged, which the driver reports as
// ENXIO.  The link test writes the file to switch this on and removes it.
#include <fcntl.h>
#include <sched.h>
#include <linux/i2c.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "simmonitor.h"
#include "testhooks.h"
#include "port_internal.h"

namespace {

// The i2c-tiny-usb commands and status codes.
constexpr uint8_t CMD_ECHO = 0;
constexpr uint8_t CMD_GET_FUNC = 1;
constexpr uint8_t CMD_SET_DELAY = 2;
constexpr uint8_t CMD_GET_STATUS = 3;
constexpr uint8_t CMD_I2C_IO = 4;  // | 1 first message of a transfer, | 2 last
constexpr uint8_t STATUS_IDLE = 0;
constexpr uint8_t STATUS_ADDRESS_ACK = 1;
constexpr uint8_t STATUS_ADDRESS_NAK = 2;

constexpr uint16_t MONITOR_ADDRESS7 = 0x37;
constexpr char READ_LIMIT_FILE[] = "/tmp/read-limit";
constexpr uint16_t VENDOR_ID = 0x0403;  // the ids the driver binds to
constexpr uint16_t PRODUCT_ID = 0xc631;
constexpr uint32_t FUNCTIONS = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

// One configuration with one vendor interface and no endpoints beyond 0.
struct __attribute__((packed)) Config {
    usb_config_descriptor config;
    usb_interface_descriptor interface;
};

const Config CONFIG = {
    {USB_DT_CONFIG_SIZE, USB_DT_CONFIG, sizeof(Config), 1, 1, 0,
     USB_CONFIG_ATT_ONE | USB_CONFIG_ATT_SELFPOWER, 50},
    {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 0, USB_CLASS_VENDOR_SPEC, 0, 0, 0},
};

const usb_device_descriptor DEVICE = {
    USB_DT_DEVICE_SIZE,
    USB_DT_DEVICE,
    0x0200,
    USB_CLASS_VENDOR_SPEC,
    0,
    0,
    64,
    VENDOR_ID,
    PRODUCT_ID,
    0x0105,
    0,
    0,
    0,
    1,
};

// What GadgetFS takes before it connects: a tag, the full-speed and the
// high-speed configuration, the device descriptor.
std::vector<uint8_t> descriptors() {
    std::vector<uint8_t> out(4, 0);
    const auto append = [&out](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    append(&CONFIG, sizeof CONFIG);
    append(&CONFIG, sizeof CONFIG);
    append(&DEVICE, sizeof DEVICE);
    return out;
}

struct Gadget {
    int fd = -1;
    uint8_t status = STATUS_IDLE;  // of the last message, for CMD_GET_STATUS
    size_t log_shown = 0;
    unsigned messages = 0;
};

// Lines the monitor logged since the last call.
void show_monitor_log(Gadget& g) {
    const std::vector<std::string>& lines = sim::sim_log_lines();
    for (; g.log_shown < lines.size(); ++g.log_shown)
        std::printf("monitor: %s\n", lines[g.log_shown].c_str());
    std::fflush(stdout);
}

// The status stage of a request with no data, or the data of an IN one.
void answer(const Gadget& g, const void* data, size_t n) {
    if (::write(g.fd, data, n) < 0)
        std::printf("gadget: answer failed: %s\n", std::strerror(errno));
}
void acknowledge(const Gadget& g) {
    uint8_t none = 0;
    if (::read(g.fd, &none, 0) < 0)
        std::printf("gadget: acknowledge failed: %s\n", std::strerror(errno));
}
// An I/O call in the direction the request does not have stalls it.
void stall(const Gadget& g, const usb_ctrlrequest& r) {
    uint8_t none = 0;
    if ((r.bRequestType & USB_DIR_IN) != 0) (void)!::read(g.fd, &none, 0);
    else (void)!::write(g.fd, &none, 0);
}

// The longest read the adapter takes now, 0 for any.
size_t read_limit() {
    std::FILE* f = std::fopen(READ_LIMIT_FILE, "r");
    if (f == nullptr) return 0;
    unsigned long limit = 0;
    if (std::fscanf(f, "%lu", &limit) != 1) limit = 0;
    std::fclose(f);
    return limit;
}

uint8_t status_of(const sim::SimTransfer& t) {
    return t.result == sim::SimTransfer::NoAnswer || t.result == sim::SimTransfer::ClockHeld
               ? STATUS_ADDRESS_NAK
               : STATUS_ADDRESS_ACK;
}

// One message of a transfer.  A read is answered with its bytes even when
// nobody acknowledged the address (a silent bus reads 0xFF); the status
// that the driver asks for next tells it so.
void message(Gadget& g, const usb_ctrlrequest& r) {
    const bool read = (r.wValue & I2C_M_RD) != 0;
    std::vector<uint8_t> bytes(r.wLength, 0xFF);
    if (read) {
        const size_t limit = read_limit();
        if (limit != 0 && bytes.size() > limit) {
            std::printf("gadget: read of %zu bytes refused (at most %zu)\n", bytes.size(), limit);
            g.status = STATUS_ADDRESS_NAK;
        } else {
            g.status = r.wIndex != MONITOR_ADDRESS7
                           ? STATUS_ADDRESS_NAK
                           : status_of(sim::sim_message_read(bytes.data(), bytes.size()));
        }
        answer(g, bytes.data(), bytes.size());
    } else {
        const ssize_t n = bytes.empty() ? 0 : ::read(g.fd, bytes.data(), bytes.size());
        if (bytes.empty()) acknowledge(g);
        if (n < 0) {
            std::printf("gadget: message data lost: %s\n", std::strerror(errno));
            g.status = STATUS_ADDRESS_NAK;
            return;
        }
        g.status = r.wIndex != MONITOR_ADDRESS7
                       ? STATUS_ADDRESS_NAK
                       : status_of(sim::sim_message_write(bytes.data(), static_cast<size_t>(n)));
    }
    ++g.messages;
    show_monitor_log(g);
}

void vendor_request(Gadget& g, const usb_ctrlrequest& r) {
    switch (r.bRequest) {
    case CMD_ECHO: answer(g, &r.wValue, r.wLength < 2 ? r.wLength : 2); break;
    case CMD_GET_FUNC: answer(g, &FUNCTIONS, sizeof FUNCTIONS); break;
    case CMD_SET_DELAY: acknowledge(g); break;
    case CMD_GET_STATUS: answer(g, &g.status, 1); break;
    case CMD_I2C_IO:
    case CMD_I2C_IO | 1:
    case CMD_I2C_IO | 2:
    case CMD_I2C_IO | 3: message(g, r); break;
    default: stall(g, r);
    }
}

// GadgetFS answers the descriptor requests itself and passes on the rest.
void setup(Gadget& g, const usb_ctrlrequest& r) {
    if ((r.bRequestType & USB_TYPE_MASK) == USB_TYPE_VENDOR) {
        vendor_request(g, r);
    } else if (r.bRequest == USB_REQ_SET_CONFIGURATION || r.bRequest == USB_REQ_SET_INTERFACE) {
        acknowledge(g);
        if (r.bRequest == USB_REQ_SET_CONFIGURATION) std::printf("gadget: configured\n");
    } else {
        stall(g, r);
    }
    std::fflush(stdout);
}

int run(Gadget& g) {
    usb_gadgetfs_event events[5];
    for (;;) {
        const ssize_t n = ::read(g.fd, events, sizeof events);
        // A request the host gave up on, or one cut short by the next.
        if (n < 0 && (errno == EINTR || errno == EIDRM || errno == EL2HLT)) continue;
        if (n < 0) {
            std::printf("gadget: events: %s\n", std::strerror(errno));
            return 1;
        }
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            const usb_gadgetfs_event& e = events[i];
            if (e.type == GADGETFS_SETUP) setup(g, e.u.setup);
            if (e.type == GADGETFS_CONNECT) std::printf("gadget: connected\n");
            if (e.type == GADGETFS_DISCONNECT)
                std::printf("gadget: disconnected after %u messages\n", g.messages);
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: gadget /dev/gadget/CONTROLLER [FAULTS]\n");
        return 2;
    }
    plat::reset_for_tests();  // no terminal, no published state
    std::vector<std::string> errors;
    sim::sim_open(sim::parse_sim_faults(argc == 3 ? argv[2] : "", errors), "");
    for (const std::string& e : errors) std::fprintf(stderr, "gadget: %s\n", e.c_str());

    // The dummy controller acknowledges a request's OUT data as soon as it
    // has it, and the driver sends its next request at once; GadgetFS drops
    // the data that this program has not read by then.  Running ahead of
    // every ordinary process closes that window on the guest's one CPU.
    const sched_param priority{sched_get_priority_max(SCHED_FIFO)};
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
        std::printf("gadget: no real-time priority: %s\n", std::strerror(errno));

    Gadget g;
    g.fd = ::open(argv[1], O_RDWR);
    if (g.fd < 0) {
        std::printf("gadget: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const std::vector<uint8_t> d = descriptors();
    if (::write(g.fd, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
        std::printf("gadget: descriptors refused: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("gadget: waiting for the host\n");
    std::fflush(stdout);
    return run(g);
}

// A passive listener on the bus lines: it decodes START, STOP and each byte
// with its acknowledge bit from the line changes alone, whoever drives them,
// so tests can see what actually passed on the bus.
#include "platform.h"
#include "testhooks.h"
#include "port_internal.h"

namespace plat {
namespace {

struct Listener {
    bool scl = true;
    bool sda = true;
    bool in_transfer = false;  // between a START and a STOP
    int bits = 0;              // clocks seen of the current byte, 8 = acknowledge clock next
    uint8_t value = 0;
    std::vector<BusEvent> events;
};

Listener bus;

// Data is valid while the clock is high: eight data bits, then the
// acknowledge bit, low for an acknowledge.
void clock_rose(int64_t at_ns) {
    if (!bus.in_transfer) return;
    if (bus.bits < 8) {
        bus.value = static_cast<uint8_t>((bus.value << 1) | (bus.sda ? 1 : 0));
        ++bus.bits;
        return;
    }
    bus.events.push_back({BusEvent::Byte, bus.value, !bus.sda, at_ns});
    bus.bits = 0;
    bus.value = 0;
}

// SDA moving while SCL is high is a condition: falling START, rising STOP.
// Either drops a byte left unfinished.
void data_moved(int64_t at_ns) {
    if (!bus.scl) return;
    bus.in_transfer = !bus.sda;
    bus.bits = 0;
    bus.value = 0;
    bus.events.push_back({bus.sda ? BusEvent::Stop : BusEvent::Start, 0, false, at_ns});
}

}  // namespace

void busmon_reset(bool scl, bool sda) {
    bus = Listener{};
    bus.scl = scl;
    bus.sda = sda;
}

void busmon_lines(int64_t at_ns, bool scl, bool sda) {
    if (scl != bus.scl) {
        bus.scl = scl;
        if (scl) clock_rose(at_ns);
    }
    if (sda != bus.sda) {
        bus.sda = sda;
        data_moved(at_ns);
    }
}

const std::vector<BusEvent>& bus_events() { return bus.events; }

void clear_bus_events() { bus.events.clear(); }

}  // namespace plat

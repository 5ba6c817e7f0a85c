// A passive listener on the bus lines: it decodes START, STOP and each byte
// with its acknowledge bit from the line changes alone, whoever drives them,
// so tests can see what actually passed on the bus.  Nothing reads it in a
// real run, so it records only when a test asks for it, and then keeps the
// newest events alone: a long run's record stays the same size.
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
};

Listener bus;
bool recording = false;
std::deque<BusEvent> events;

void record(const BusEvent& e) {
    if (!recording) return;
    if (events.size() == BUS_EVENTS_KEPT) events.pop_front();
    events.push_back(e);
}

// Data is valid while the clock is high: eight data bits, then the
// acknowledge bit, low for an acknowledge.
void clock_rose(int64_t at_ns) {
    if (!bus.in_transfer) return;
    if (bus.bits < 8) {
        bus.value = static_cast<uint8_t>((bus.value << 1) | (bus.sda ? 1 : 0));
        ++bus.bits;
        return;
    }
    record({BusEvent::Byte, bus.value, !bus.sda, at_ns});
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
    record({bus.sda ? BusEvent::Stop : BusEvent::Start, 0, false, at_ns});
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

void record_bus_events(bool on) {
    recording = on;
    clear_bus_events();
}

const std::deque<BusEvent>& bus_events() { return events; }

void clear_bus_events() { events.clear(); }

}  // namespace plat

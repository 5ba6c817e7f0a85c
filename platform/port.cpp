// STUB: to be replaced.
#include "dos.h"
#include "platform.h"
namespace plat {
// Answers the parallel-port and bus calls with fixed values or no action: status reads give 0xFF,
// peek gives 0, and the event list and log stay empty because nothing here adds to them.
static std::vector<BusEvent> events_;
static std::vector<std::string> log_;
static uint8_t mem_[65536];
PortSettings port_settings_from_env() { return {}; }
void configure_port(const PortSettings&) {}
void close_port() {}
void use_fake_port(FakePort*) {}
const std::vector<BusEvent>& bus_events() { return events_; }
void clear_bus_events() {}
const std::vector<std::string>& sim_log_lines() { return log_; }
uint8_t* sim_memory() { return mem_; }
int sim_vcp(uint8_t) { return -1; }
}  // namespace plat
unsigned peek(unsigned, unsigned) { return 0; }
unsigned char inportb(unsigned) { return 0xFF; }
void outportb(unsigned, unsigned char) {}
void port_bit_delay(void) {}

// STUB: to be replaced.
#include "dos.h"
#include "platform.h"
namespace plat {
// Time stands at 0 and delays return at once; nothing fills these two lists, which are static so
// that the references handed out stay valid.
static std::vector<Wait> waits_;
static std::vector<unsigned> sounds_;
int64_t now_ns() { return 0; }
void use_virtual_clock(bool) {}
void advance_virtual_ns(int64_t) {}
const std::vector<Wait>& waits() { return waits_; }
const std::vector<unsigned>& sounds() { return sounds_; }
int bell_count() { return 0; }
}  // namespace plat
unsigned long clock_ms(void) { return 0; }
void delay(unsigned) {}
void sound(unsigned) {}
void nosound(void) {}

// STUB: to be replaced.
#include "bios.h"
#include "conio.h"
#include "platform.h"
namespace plat {
// The cast stops sign extension where char is signed: byte 0xE9 gives 0x00E9, not 0xFFE9.
uint16_t key_for_char(char c) { return static_cast<uint8_t>(c); }
void push_key(uint16_t) {}
void push_keys(std::initializer_list<uint16_t>) {}
void push_text(const char*) {}
size_t keys_pending() { return 0; }
}  // namespace plat
// Equals key::Esc for either cmd, so a peek never reports 0.
int bioskey(int) { return 0x011B; }
int getch(void) { return 27; }

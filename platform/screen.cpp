// STUB: to be replaced.
#include <cstdarg>
#include <cstdio>
#include "conio.h"
#include "dos.h"
#include "platform.h"
namespace plat {
// An in-memory screen: the readers below decode screen_mem, while the console calls neither draw
// nor move anything and return fixed values.
uint8_t screen_mem[SCREEN_BYTES];
ConsoleState console;
bool cursor_hidden() { return false; }
// Cells lie row by row, character byte first, attribute second: with 80 columns, x = 2, y = 1
// gives byte 164. Callers keep x and y on the screen.
uint8_t char_at(int x, int y) { return screen_mem[(y * COLS + x) * 2]; }
uint8_t attr_at(int x, int y) { return screen_mem[(y * COLS + x) * 2 + 1]; }
std::string text_at(int x, int y, int len) { std::string s; for (int i = 0; i < len; ++i) s += char(char_at(x + i, y)); return s; }
std::string row_text(int y) { return text_at(0, y, COLS); }
}  // namespace plat
void textattr(int) {}
void textcolor(int) {}
void textbackground(int) {}
void window(int, int, int, int) {}
void clrscr(void) {}
void gotoxy(int, int) {}
int wherex(void) { return 1; }
int wherey(void) { return 1; }
int cputs(const char*) { return 0; }
int cprintf(const char*, ...) { return 0; }
int gettext(int, int, int, int, void*) { return 1; }
int puttext(int, int, int, int, const void*) { return 1; }
void gettextinfo(struct text_info*) {}
int int86(int, union REGS*, union REGS* out) { return out->x.ax; }
// The segment is ignored; the offset is a byte index into screen_mem.
uint8_t* MK_FP(unsigned, unsigned offset) { return plat::screen_mem + offset; }
int dos_printf(const char*, ...) { return 0; }

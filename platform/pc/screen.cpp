// The 80 x 25 text screen memory, the console over it (attribute, output
// window, cursor of page 0), the BIOS video service and DOS standard output.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "conio.h"
#include "console_internal.h"
#include "dos.h"
#include "platform.h"
#include "testhooks.h"

namespace plat {

uint8_t screen_mem[SCREEN_BYTES];
ConsoleState console = {0x07, 1, 1, COLS, ROWS, 0, 0, 6, 7};

namespace {

constexpr uint8_t BLANK_ATTR = 0x07;
constexpr uint8_t NORMAL_ATTR = 0x07;

// Set once int86 0x0F has reported an 80-column text mode: from then on
// standard output goes to the screen as BIOS teletype output.
bool text_mode_reported = false;

uint8_t* cell(int x, int y) { return screen_mem + (y * COLS + x) * 2; }

void fill_row(int y, int left, int right, uint8_t attr) {
    for (int x = left; x <= right; ++x) {
        cell(x, y)[0] = ' ';
        cell(x, y)[1] = attr;
    }
}

// Moves columns left..right of rows top+1..bottom up one row and blanks the
// bottom row in attr.  Positions from 0.
void scroll_up(int left, int top, int right, int bottom, uint8_t attr) {
    const size_t bytes = static_cast<size_t>(right - left + 1) * 2;
    for (int y = top; y < bottom; ++y) std::memmove(cell(left, y), cell(left, y + 1), bytes);
    fill_row(bottom, left, right, attr);
}

// The power-on screen for a real run; tests get the same from reset_for_tests.
struct BlankAtStart {
    BlankAtStart() { reset_screen(); }
} blank_at_start;

// One byte of output at the cursor in the area from (left, top) to (right,
// bottom), from 0: wraps at its right edge to its left edge one row down and
// scrolls the area past its bottom row; codes 7, 8, 10 and 13 as the console
// knows them.  attr < 0 keeps the cell's own attribute, as BIOS teletype
// output does.  The cursor may stand outside the area (placed there by the
// BIOS call); output then starts where it stands, wraps by the area's edges,
// and scrolls only when a wrap or line feed goes past the bottom row.
static void put_in_area(uint8_t ch, int left, int top, int right, int bottom, int attr) {
    int x = console.curx, y = console.cury;
    switch (ch) {
    case 7: ring_bell(); return;
    case 8:
        if (x > left) --x;
        break;
    case 10: ++y; break;
    case 13: x = left; break;
    default:
        cell(x, y)[0] = ch;
        if (attr >= 0) cell(x, y)[1] = static_cast<uint8_t>(attr);
        if (++x > right) {
            x = left;
            ++y;
        }
        break;
    }
    if (y > console.cury && y > bottom) {
        y = bottom;
        scroll_up(left, top, right, bottom, attr >= 0 ? static_cast<uint8_t>(attr) : cell(x, y)[1]);
    }
    console.curx = x;
    console.cury = y;
}

// Console output: in the window, in the current attribute.
void console_put(uint8_t ch) {
    put_in_area(ch, console.winleft - 1, console.wintop - 1, console.winright - 1,
                console.winbottom - 1, console.attr);
}

// BIOS teletype output: the character keeps the cell's attribute, lines
// wrap at column 80 and the whole screen scrolls at the bottom.
void teletype_put(uint8_t ch) { put_in_area(ch, 0, 0, COLS - 1, ROWS - 1, -1); }

// The formatted text, of any length; embedded NUL bytes are kept.
__attribute__((format(printf, 1, 0))) std::string format_text(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// A rectangle from 1 that lies on the screen, right of and below its corner.
bool rect_fits(int left, int top, int right, int bottom) {
    return left >= 1 && top >= 1 && right <= COLS && bottom <= ROWS && left <= right &&
           top <= bottom;
}

}  // namespace

void reset_screen() {
    for (int y = 0; y < ROWS; ++y) fill_row(y, 0, COLS - 1, BLANK_ATTR);
    console = ConsoleState{0x07, 1, 1, COLS, ROWS, 0, 0, 6, 7};
    text_mode_reported = false;
}

bool cursor_hidden() {
    return console.cursor_start > console.cursor_end || (console.cursor_start & 0x20) != 0;
}

uint8_t char_at(int x, int y) { return cell(x, y)[0]; }
uint8_t attr_at(int x, int y) { return cell(x, y)[1]; }

std::string text_at(int x, int y, int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += static_cast<char>(char_at(x + i, y));
    return s;
}

std::string row_text(int y) { return text_at(0, y, COLS); }

}  // namespace plat

using plat::console;

void textattr(int newattr) {
    plat::note_platform_call();
    console.attr = newattr & 0xFF;
}

void textcolor(int newcolor) {
    plat::note_platform_call();
    console.attr = (console.attr & 0x70) | (newcolor & 0x8F);
}

void textbackground(int newcolor) {
    plat::note_platform_call();
    console.attr = (console.attr & 0x8F) | ((newcolor * 16) & 0x70);
}

void window(int left, int top, int right, int bottom) {
    plat::note_platform_call();
    if (!plat::rect_fits(left, top, right, bottom)) return;
    console.winleft = left;
    console.wintop = top;
    console.winright = right;
    console.winbottom = bottom;
    console.curx = left - 1;
    console.cury = top - 1;
}

void clrscr(void) {
    plat::note_platform_call();
    for (int y = console.wintop - 1; y < console.winbottom; ++y)
        plat::fill_row(y, console.winleft - 1, console.winright - 1,
                       static_cast<uint8_t>(console.attr));
    console.curx = console.winleft - 1;
    console.cury = console.wintop - 1;
}

void gotoxy(int x, int y) {
    plat::note_platform_call();
    const int col = console.winleft - 1 + x - 1;
    const int row = console.wintop - 1 + y - 1;
    if (x < 1 || y < 1 || col > console.winright - 1 || row > console.winbottom - 1) return;
    console.curx = col;
    console.cury = row;
}

int wherex(void) {
    plat::note_platform_call();
    return console.curx - (console.winleft - 1) + 1;
}

int wherey(void) {
    plat::note_platform_call();
    return console.cury - (console.wintop - 1) + 1;
}

int cputs(const char* str) {
    plat::note_platform_call();
    int last = 0;
    for (const char* p = str; *p != '\0'; ++p) {
        last = static_cast<uint8_t>(*p);
        plat::console_put(static_cast<uint8_t>(*p));
    }
    return last;
}

int cprintf(const char* format, ...) {
    plat::note_platform_call();
    va_list args;
    va_start(args, format);
    const std::string text = plat::format_text(format, args);
    va_end(args);
    for (char c : text) plat::console_put(static_cast<uint8_t>(c));
    return static_cast<int>(text.size());
}

int gettext(int left, int top, int right, int bottom, void* destin) {
    plat::note_platform_call();
    if (!plat::rect_fits(left, top, right, bottom)) return 0;
    auto* out = static_cast<uint8_t*>(destin);
    const size_t bytes = static_cast<size_t>(right - left + 1) * 2;
    for (int y = top - 1; y < bottom; ++y, out += bytes)
        std::memcpy(out, plat::cell(left - 1, y), bytes);
    return 1;
}

int puttext(int left, int top, int right, int bottom, const void* source) {
    plat::note_platform_call();
    if (!plat::rect_fits(left, top, right, bottom)) return 0;
    const auto* in = static_cast<const uint8_t*>(source);
    const size_t bytes = static_cast<size_t>(right - left + 1) * 2;
    for (int y = top - 1; y < bottom; ++y, in += bytes)
        std::memcpy(plat::cell(left - 1, y), in, bytes);
    return 1;
}

void gettextinfo(struct text_info* r) {
    plat::note_platform_call();
    r->winleft = static_cast<unsigned char>(console.winleft);
    r->wintop = static_cast<unsigned char>(console.wintop);
    r->winright = static_cast<unsigned char>(console.winright);
    r->winbottom = static_cast<unsigned char>(console.winbottom);
    r->attribute = static_cast<unsigned char>(console.attr);
    r->normattr = plat::NORMAL_ATTR;
    r->currmode = static_cast<unsigned char>(plat::current_video_mode());
    r->screenheight = plat::ROWS;
    r->screenwidth = plat::COLS;
    r->curx = static_cast<unsigned char>(wherex());
    r->cury = static_cast<unsigned char>(wherey());
}

// Only the video service (0x10) is known: 0x0F video mode, 0x02 cursor
// position of page 0, 0x01 cursor shape.  Cursor positions off the screen
// are kept on its edge, so that console output always lands on a cell.
int int86(int intno, union REGS* inregs, union REGS* outregs) {
    plat::note_platform_call();
    if (!plat::headless()) plat::start_platform();
    REGS r = *inregs;
    if (intno == 0x10) {
        switch (r.h.ah) {
        case 0x0F: {
            const int mode = plat::current_video_mode();
            r.h.al = static_cast<uint8_t>(mode);
            r.h.ah = plat::COLS;
            r.h.bh = 0;
            if (plat::is_text_mode(mode)) plat::text_mode_reported = true;
            break;
        }
        case 0x02:
            console.curx = std::min<int>(r.h.dl, plat::COLS - 1);
            console.cury = std::min<int>(r.h.dh, plat::ROWS - 1);
            break;
        case 0x01:
            console.cursor_start = r.h.ch;
            console.cursor_end = r.h.cl;
            break;
        default: break;
        }
    }
    *outregs = r;
    return r.x.ax;
}

uint8_t* MK_FP(unsigned, unsigned offset) {
    plat::note_platform_call();
    return plat::screen_mem + offset;
}

int dos_printf(const char* format, ...) {
    plat::note_platform_call();
    va_list args;
    va_start(args, format);
    const std::string text = plat::format_text(format, args);
    va_end(args);
    if (!plat::text_mode_reported) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    } else {
        for (char c : text) plat::teletype_put(static_cast<uint8_t>(c));
    }
    return static_cast<int>(text.size());
}

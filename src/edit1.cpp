// Field editing primitives, grid drawers and the pop-up dialogs.
#include "edit1.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include "adjust.h"
#include "bios.h"
#include "conio.h"
#include "dos.h"
#include "globals.h"

// ---------------------------------------------------------------------------
// Pop-up dialogs
// ---------------------------------------------------------------------------

// Every pop-up is white on red and leaves that attribute set.
static void popup_colours() {
    textbackground(4);
    textcolor(15);
}

// A screen-save buffer of `cells` cells; without memory the program ends
// at once with status 0, the screen as it is.
static uint8_t* take_cells(size_t cells) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(cells * 2));
    if (buffer == nullptr) dos_exit(0);
    return buffer;
}

// Asks a yes/no question on row y; 1 for Y, 0 for N, -1 for Esc.
int8_t yes_no(int8_t x, int8_t y, const char* comment) {
    text_info old;
    gettextinfo(&old);
    window(1, 1, 80, 25);

    const int len = static_cast<int>(std::strlen(comment));
    uint8_t* under = take_cells(static_cast<size_t>(len) + 4);
    gettext(x, y, x + len + 3, y, under);

    popup_colours();
    gotoxy(x, y);
    cputs(comment);

    // The two codes of an extended key are tested as two characters.
    int ch;
    do {
        ch = std::toupper(getch());
    } while (ch != 'Y' && ch != 'N' && ch != chr::Esc);

    puttext(x, y, x + len + 3, y, under);
    std::free(under);
    window(old.winleft, old.wintop, old.winright, old.winbottom);

    if (ch == 'Y') return 1;
    if (ch == chr::Esc) return -1;
    return 0;
}

// Shows the field text over the blank, both at the window column `at`.
static void show_field(int at, const char* blank, const char* text) {
    gotoxy(at, 1);
    cputs(blank);
    gotoxy(at, 1);
    cputs(text);
}

// Asks for a decimal number, starting from num; the number typed, or 0 on
// Esc.  Digits are appended to the initial text, Backspace removes the last
// character, and the text holds at most 8 characters.  The number is given
// whole: cut to 16 bits, "65541" would pass for 5 and open that mode.
int user_input(int8_t x, int8_t y, int num, const char* comment) {
    text_info old;
    gettextinfo(&old);
    window(1, 1, 80, 25);

    static const char blank[] = "          ";
    const int len = static_cast<int>(std::strlen(comment));
    uint8_t* under = take_cells(static_cast<size_t>(len) + 17);
    int right = x + len + 16;
    if (right > 80) right = 80;
    gettext(x, y, x + len + 16, y, under);

    window(x, y, right, y);
    popup_colours();
    clrscr();
    gotoxy(2, 1);
    cputs(comment);

    const int field = len + 2;
    char text[16];
    std::snprintf(text, sizeof text, "%d", num);
    int n = static_cast<int>(std::strlen(text));
    show_field(field, blank, text);

    int ch;
    do {
        ch = std::toupper(getch());
        if (ch == 0) getch();
        // With 8 characters present the next digit replaces the eighth.
        if (n >= 8) n = 7;
        if (ch == chr::Backspace && n > 0) {
            n = n - 1;
            text[n] = '\0';
            show_field(field, blank, text);
            sound(500);
            delay(50);
            nosound();
        } else if (ch >= '0' && ch <= '9') {
            text[n] = static_cast<char>(ch);
            text[n + 1] = '\0';
            n = n + 1;
            show_field(field, blank, text);
        }
    } while (ch != chr::Enter && ch != chr::Esc);

    puttext(x, y, x + len + 16, y, under);
    std::free(under);
    window(old.winleft, old.wintop, old.winright, old.winbottom);

    if (ch == chr::Esc) return 0;
    return static_cast<int>(std::atol(text));
}

// Keeps the screen rectangle in a new heap buffer handed to the caller.
void save(int left, int top, int right, int bottom, uint8_t** buffer) {
    const size_t cells = static_cast<size_t>((right - left + 1) * (bottom - top + 1));
    *buffer = take_cells(cells);
    gettext(left, top, right, bottom, *buffer);
}

// Puts the cells kept by save back and frees their buffer.
void restore(int left, int top, int right, int bottom, uint8_t* buffer) {
    puttext(left, top, right, bottom, buffer);
    std::free(buffer);
}

// ---------------------------------------------------------------------------
// Field editing primitives
// ---------------------------------------------------------------------------

// Hardware cursor as scan lines 6 to 7.
void cursor_on(void) { SizeCursor(6, 7); }

// Hardware cursor hidden: bit 5 of the start line.
void cursor_off(void) { SizeCursor(0x20, 8); }

// The byte pair of the screen cell at column x, row y (both from 1).
static uint8_t* cell_at(int x, int y) { return video_seg + (y - 1) * 160 + (x - 1) * 2; }

// Gives num cells from (x, y) rightwards the background and blink bit of
// attr, keeping their foreground.  Neither cursor nor colours change.
void change_attr(int16_t x, int16_t y, int16_t num, uint8_t attr) {
    for (int i = 0; i < num; ++i) {
        uint8_t* cell = cell_at(x + i, y);
        cell[1] = static_cast<uint8_t>((attr & 0xF0) | (cell[1] & 0x0F));
    }
}

// The number written in num cells from (x, y), read like atol and cut to
// 16 bits.  The field is read back from the screen, not from a copy.
int16_t read_scrn(int16_t x, int16_t y, int16_t num) {
    const int width = num < 13 ? num : 13;  // the buffer holds 13 characters
    int i = 0;
    for (; i < width; ++i) read_scrn_buf[i] = static_cast<char>(cell_at(x + i, y)[0]);
    read_scrn_buf[i] = '\0';
    return static_cast<int16_t>(std::atol(read_scrn_buf));
}

// Rewrites the number in the field right-aligned, in the current colours.
void ire_wr(int16_t x, int16_t y, int16_t num) {
    const int16_t v = read_scrn(x, y, num);
    std::snprintf(ire_wr_buf, sizeof ire_wr_buf, "%d", v);
    for (int i = 0; i < num; ++i) {
        gotoxy(x + i, y);
        cputs(" ");
    }
    gotoxy(x + num - static_cast<int>(std::strlen(ire_wr_buf)), y);
    cputs(ire_wr_buf);
}

// Edits a decimal field of num cells in place: the screen is the edit
// buffer.  Typed characters overwrite the field from its left end; on the
// end key everything from the cursor on is cleared and the field is
// normalised, Esc included.  1 on Enter, -1 on Esc.
int8_t iedittext(int16_t x, int16_t y, int16_t num, int16_t color, int16_t bkcolor) {
    cursor_on();
    textcolor(color);
    textbackground(bkcolor);
    gotoxy(x, y);
    int count = 0;

    int key;
    int ch;
    do {
        key = bioskey(0);
        ch = key & 0xFF;
        if (((ch >= '0' && ch <= '9') || ch == '-') && count < num) {
            cprintf("%c", ch);
            ++count;
        } else if (key == key::Left && count > 0) {
            --count;
            gotoxy(x + count, y);
        } else if (key == key::Right && count < num - 1) {
            ++count;
            gotoxy(x + count, y);
        }
    } while (key != key::Esc && ch != chr::Enter);

    for (int i = count; i < num; ++i) {
        gotoxy(x + i, y);
        cputs(" ");
    }
    ire_wr(x, y, num);
    cursor_off();
    return key == key::Esc ? -1 : 1;
}

// The 16-bit value in the given base, lower-case digits: signed in base 10,
// the bit pattern as an unsigned number in every other base.
static void value_text(int16_t value, int radix, char* out, size_t size) {
    if (radix == 10) {
        std::snprintf(out, size, "%d", value);
        return;
    }
    char digits[17];
    int n = 0;
    unsigned v = static_cast<uint16_t>(value);
    do {
        const unsigned d = v % static_cast<unsigned>(radix);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= static_cast<unsigned>(radix);
    } while (v != 0 && n < 16);
    size_t i = 0;
    for (; i + 1 < size && n > 0; ++i) out[i] = digits[--n];
    out[i] = '\0';
}

// A character the value editor accepts into its field.
static bool value_char(int ch) {
    return ch == ' ' || ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') ||
           (ch >= 'a' && ch <= 'f');
}

// The hexadecimal value of the kept text.  Every character that is not a
// decimal digit counts c - 55, so a space counts -23 and '-' counts -10;
// weights come from floating point and the arithmetic is 16-bit.
static int16_t hex_sum(const char* text) {
    const int n = static_cast<int>(std::strlen(text));
    int16_t sum = 0;
    for (int i = 0; i < n; ++i) {
        const int c = static_cast<unsigned char>(text[i]);
        const int digit = (c >= '0' && c <= '9') ? c - 48 : c - 55;
        const auto weight = static_cast<int16_t>(static_cast<int64_t>(std::pow(16.0, n - 1 - i)));
        sum = static_cast<int16_t>(sum + static_cast<int16_t>(digit * weight));
    }
    return sum;
}

// Loads the field's text for Iedit and shows it right-aligned; a text
// longer than the field is cut and not shown (it stays lower case).
static void Iedit_load(int16_t x, int16_t y, int16_t value, int16_t len, int16_t radix,
                       char* text) {
    std::memset(text, 0, static_cast<size_t>(len) + 1);
    char full[18];
    value_text(value, radix, full, sizeof full);
    const int n = static_cast<int>(std::strlen(full));
    if (n > len) {
        std::memcpy(text, full, static_cast<size_t>(len));
        return;
    }
    for (int i = 0; i < n; ++i) text[i] = static_cast<char>(std::toupper(full[i]));
    gotoxy(x + len - n, y);
    cputs(text);
}

// Edits *val in a field of len cells.  Only the characters left of the
// cursor make up the new value.  1 on Enter, -1 on Esc (value kept).
int8_t Iedit(int16_t x, int16_t y, int16_t* val, int16_t len, int16_t radix) {
    char text[15];
    if (len < 0 || len > 14) len = 14;  // the text buffer holds 14 characters
    Iedit_load(x, y, *val, len, radix, text);
    int count = 0;
    cursor_on();

    int ch;
    do {
        gotoxy(x + count, y);
        ch = getch();
        if (ch == 0) {
            ch = getch();
            if (ch == scan::Left && count > 0) --count;
            else if (ch == scan::Right && count < len - 1) ++count;
            gotoxy(x + count, y);
        } else if (ch == chr::Backspace) {
            if (count > 0) {
                for (int i = count - 1; i <= len - 1; ++i) text[i] = text[i + 1];
                text[count - 1] = ' ';
                gotoxy(x, y);
                cputs(text);
                --count;
            }
        } else if (value_char(ch) && count < len) {
            text[count] = static_cast<char>(std::toupper(ch));
            ++count;
            gotoxy(x, y);
            cputs(text);
        }
    } while (ch != chr::Esc && ch != chr::Enter);

    cursor_off();
    text[count] = '\0';
    if (ch == chr::Esc) return -1;
    if (radix == 16) *val = hex_sum(text);
    else if (radix == 10) *val = static_cast<int16_t>(std::atol(text));
    return 1;
}

// Edits the string buf in a field of len cells; the string ends at the
// cursor.  Enter and Esc both end it, so there is no cancel.  Backspace
// takes the next key as the second code of an extended key.
int Aedit(int16_t x, int16_t y, int16_t len, char* buf) {
    cursor_on();
    int count = 0;
    gotoxy(x, y);

    int ch;
    do {
        ch = getch();
        if (ch == 0 || ch == chr::Backspace) {
            const bool backspace = ch == chr::Backspace;
            ch = getch();
            // An arrow after Backspace comes as 0 and its scan code: take
            // both, so that the scan code is not stored as a typed letter.
            if (backspace && ch == 0) ch = getch();
            if (ch == scan::Left && count > 0) --count;
            else if (ch == scan::Right && count < len - 1) ++count;
            gotoxy(x + count, y);
        } else if (ch != chr::Enter && ch != chr::Esc && count < len) {
            buf[count] = static_cast<char>(ch);
            gotoxy(x + count, y);
            cprintf("%c", ch);
            ++count;
        }
    } while (ch != chr::Enter && ch != chr::Esc);

    buf[count] = '\0';
    cursor_off();
    return 1;
}

// ---------------------------------------------------------------------------
// Table frames
// ---------------------------------------------------------------------------

// Single-line box characters, code page 437.
enum : uint8_t {
    TOP_LEFT = 0xDA,
    TOP_RIGHT = 0xBF,
    BOTTOM_LEFT = 0xC0,
    BOTTOM_RIGHT = 0xD9,
    HLINE = 0xC4,
    VLINE = 0xB3,
    TOP_JOINT = 0xC2,
    BOTTOM_JOINT = 0xC1,
    BAND_LEFT = 0xC3,
    BAND_RIGHT = 0xB4,
    CROSS = 0xC5,
};

// One box character at the cursor, in the current colours.
static void put_box(uint8_t code) { cprintf("%c", code); }

// One horizontal line at (sx, y): its left end, per column the line and a
// joint, and the right end written over the last joint.
static void grid_hline(int16_t sx, int y, int16_t xnum, const int16_t* xarray, uint8_t left,
                       uint8_t joint, uint8_t right) {
    gotoxy(sx, y);
    put_box(left);
    for (int k = 0; k < xnum; ++k) {
        for (int i = 0; i < xarray[k]; ++i) put_box(HLINE);
        put_box(joint);
    }
    gotoxy(wherex() - 1, wherey());
    put_box(right);
}

// Draws the whole grid with its top-left corner at (x, y).
void Text_Tag(int16_t x, int16_t y, int16_t xnum, int16_t ynum, const int16_t* xarray,
              const int16_t* yarray) {
    Text_Fline(x, y, xnum, xarray);
    Text_Mline(x, y, xnum, ynum, xarray, yarray);
    Text_Eline(x, y, xnum, ynum, xarray, yarray);
}

// The top line.
void Text_Fline(int16_t sx, int16_t sy, int16_t xnum, const int16_t* xarray) {
    grid_hline(sx, sy, xnum, xarray, TOP_LEFT, TOP_JOINT, TOP_RIGHT);
}

// The vertical lines of every band and the separator under each band.
void Text_Mline(int16_t sx, int16_t sy, int16_t xnum, int16_t ynum, const int16_t* xarray,
                const int16_t* yarray) {
    int y = sy;
    for (int b = 0; b < ynum; ++b) {
        for (int r = 1; r <= yarray[b]; ++r) {
            gotoxy(sx, y + r);
            put_box(VLINE);
            int col = sx;
            for (int k = 0; k < xnum; ++k) {
                col += xarray[k] + 1;
                gotoxy(col, y + r);
                put_box(VLINE);
            }
        }
        y += yarray[b] + 1;
        grid_hline(sx, y, xnum, xarray, BAND_LEFT, CROSS, BAND_RIGHT);
    }
}

// The bottom line, on the row of the last band's separator, which it
// overwrites.
void Text_Eline(int16_t sx, int16_t sy, int16_t xnum, int16_t ynum, const int16_t* xarray,
                const int16_t* yarray) {
    int y = sy;
    for (int b = 0; b < ynum; ++b) y += yarray[b] + 1;
    grid_hline(sx, y, xnum, xarray, BOTTOM_LEFT, BOTTOM_JOINT, BOTTOM_RIGHT);
}

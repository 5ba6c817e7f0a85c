// Program entry, main menu loop, pull-down menus, screen primitives and the
// key-hint line.
#include "adjust.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bios.h"
#include "conio.h"
#include "dataout.h"
#include "ddcout.h"
#include "dos.h"
#include "edit2.h"
#include "fileio.h"
#include "globals.h"

// ---------------------------------------------------------------------------
// Menu texts and the menus built from them
// ---------------------------------------------------------------------------

static const char* const Main_menu[] = {
    " DIST. ADJ ", " COLOR ADJ ", "  COMMAND  ", "   EDIT    ", "  EEPROM   ", "   EXIT    ",
};
static const char* const Fosadj[] = {" FOS.  ADJ ", "  BALANCE  "};
static const char* const Coloradj[] = {" DRIVE ADJ ", " BIAS  ADJ ", " LUMINANCE "};
static const char* const Control[] = {
    "    START   ", "    EXIT    ", "  FACT._ON  ", "  FACT._OFF ", " USR MD DEL.", " FCT MD DEL.",
};
static const char* const Edit_Menu[] = {
    "  DEFAULT   ", " COLOR INFO ", " EDID  INFO ", " ADJ.  INFO ", "  2AB INFO  ",
};
static const char* const Eeprom_cls[] = {" ALL  CLEAR ", "  ST7 2AB   ", " ST7 W_EDID "};
static const char* const Quit[] = {"  EXIT  "};

// One MakeMenu call of the start-up.  Entry 0 is the bar; the bar's position
// fields are not used.
struct MenuBuild {
    int16_t no;
    const char* const* menus;
    const char* keys;
    int16_t count;
    int16_t x;
    int16_t y;
    int16_t border;
};

static const MenuBuild menu_builds[] = {
    {0, Main_menu, "dceq", 6, 2, 1, 1},
    {1, Fosadj, "ftba", 2, 1, 3, 1},
    {2, Coloradj, "dba", 3, 14, 3, 1},
    {3, Control, "se", 6, 27, 3, 1},
    {4, Edit_Menu, "mdsrcea", 5, 40, 3, 1},
    {5, Eeprom_cls, "a26b", 3, 52, 3, 1},
    {6, Quit, "q", 1, 67, 3, 1},
};

// ---------------------------------------------------------------------------
// What each pull-down item runs
// ---------------------------------------------------------------------------

// One row of the dispatch: the pull-down and its result, the hint line shown
// just before the handler, and the handler.
struct Dispatch {
    int16_t pulldown;
    int16_t result;
    int16_t hint;
    void (*handler)(void);
};

// The editors and downloads report a result that the menu has no use for.
static const Dispatch dispatch_table[] = {
    {1, 0, 2, fos_adj},
    {1, 1, 1, balance_adj},
    {2, 0, 2, drive_adj},
    {2, 1, 1, bias_adj},
    {2, 2, 1, luminance_adj},
    {3, 0, 3, adj_start},
    {3, 1, 3, adj_exit},
    {3, 2, 3, adj_facon},
    {3, 3, 3, adj_facoff},
    {3, 4, 3, adj_usrdel},
    {3, 5, 3, adj_facdel},
    {4, 0, 7, [] { default_info(); }},
    {4, 1, 7, [] { color_info(); }},
    {4, 2, 7, [] { edid_info(); }},
    {4, 3, 7, [] { adj_info(); }},
    {4, 4, 7, [] { st7_2ab_info(); }},
    {5, 0, 3, eeprom_clr},
    {5, 1, 3, [] { st7_2ab(); }},
    {5, 2, 3, [] { st7_edid(); }},
    {6, 0, 9, exit_main},
};

// ---------------------------------------------------------------------------
// Key-hint lines: each label is followed on row 23 by its key name
// ---------------------------------------------------------------------------

struct HintPair {
    int16_t helpno;
    int16_t label_col;
    const char* label;
    int16_t key_col;
    const char* key;
};

// clang-format off
static const HintPair hint_table[] = {
    {1, 4, "Adjust : ", 13, "<-.-> Key"},
    {1, 35, "Save : ", 42, "Enter"},
    {1, 66, "Quit : ", 73, "Esc"},
    {2, 4, "Adjust : ", 13, "<-.-> Key"},
    {2, 27, "Select : ", 36, "Up & Down"},
    {2, 50, "Save : ", 57, "Enter"},
    {2, 67, "Quit : ", 74, "Esc"},
    {3, 7, "Run : ", 13, "Y  Key "},
    {3, 53, "Quit : ", 60, "Esc or N key "},
    {7, 3, "Don't save & Exit : ", 22, " ESC key"},
    {7, 33, "Edit : ", 40, "Enter key"},
    {7, 54, "Save & Exit : ", 68, "F10 key"},
    {9, 4, "Select : ", 13, "<-.-> Key"},
    {9, 35, "Action : ", 44, "Enter"},
    {9, 60, "Quit : ", 67, "Esc"},
    {10, 4, "MENU Move :", 17, "Arrow or Space"},
    {10, 56, "MENU Select :", 70, "Enter"},
    {11, 4, "MENU Move :", 16, "Arrow or Space"},
    {11, 37, "MENU Select :", 51, "Enter"},
    {11, 66, "Quit :", 72, "Esc"},
    {12, 4, "Exit : ", 11, "'Y' key"},
    {12, 57, "Quit : ", 64, " Esc key"},
};
// clang-format on

// ---------------------------------------------------------------------------
// Colours of the menus
// ---------------------------------------------------------------------------

constexpr int BAR_NORMAL = 0x1F;
constexpr int BAR_HIGHLIGHT = 0xAF;
constexpr int ITEM_NORMAL = 0x1F;
constexpr int ITEM_HIGHLIGHT = 0xDF;
constexpr int ITEM_CHOSEN = 0x5F;
constexpr int TITLE_SHADE = 0x71;
constexpr int TITLE_TEXT = 0x75;

static const char title_left[] =
    "\xB2\xB2\xB2\xB2\xB2\xB2\xB1\xB1\xB1\xB1\xB1\xB1\xB0\xB0\xB0\xB0\xB0";
static const char title_text[] = "<< IIC ADJUSTMENT  PROGRAM :              >>";
static const char title_right[] =
    "\xB0\xB0\xB0\xB0\xB0\xB1\xB1\xB1\xB1\xB1\xB1\xB2\xB2\xB2\xB2\xB2\xB2\xB2";
static_assert(sizeof title_left - 1 == 17);
static_assert(sizeof title_text - 1 == 44);
static_assert(sizeof title_right - 1 == 18);

// Writes text at (x, y), positions from 0, in the attribute attr.
static void put_at(int x, int y, int attr, const char* text) {
    textattr(attr);
    GotoXY(x, y);
    cputs(text);
}

// Waits for a key by polling the keyboard service, then takes it.
static int wait_key(void) {
    while (bioskey(1) == 0) {}
    return bioskey(0);
}

// Letters A to Z lowered; every other character as it is.
static int lower_key(int ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; }

// ---------------------------------------------------------------------------
// Program entry and main loop
// ---------------------------------------------------------------------------

// The full-screen tool: the menus on the terminal until the operator leaves.
int iicadjust_main() {
    SetSegment();
    for (const MenuBuild& m : menu_builds)
        MakeMenu(m.no, m.menus, m.keys, m.count, m.x, m.y, m.border);
    model_set(0);
    port_chk();
    Demo();
    return 0;
}

// Shows the item's hint line and runs its handler.  Results without a row
// (hot keys past the last item) run nothing.
static void run_item(int16_t no, int result) {
    for (const Dispatch& d : dispatch_table) {
        if (d.pulldown == no && d.result == result) {
            gethelp(d.hint);
            d.handler();
            return;
        }
    }
}

// Draws the main screen and runs the menus for ever; the program ends only
// inside a handler.
void Demo(void) {
    Cls();
    SizeCursor(1, 0);
    box(1, 7, 0, 4, 78, 21);
    GotoXY(0, 0);
    for (;;) {
        const int m = Mpulldown();
        if (m < 0 || m > 5) continue;
        const auto no = static_cast<int16_t>(m + 1);
        for (int result = pulldown(no); result != -1; result = pulldown(no)) run_item(no, result);
        RestoreVideo(no);
    }
}

// ---------------------------------------------------------------------------
// Menu bar
// ---------------------------------------------------------------------------

// Fills frame[no]; the save buffer covers the frame with its border.  A
// missing buffer would leave a pull-down that cannot be taken off the
// screen, so the program refuses to start.
int MakeMenu(int16_t no, const char* const* menus, const char* keys, int16_t count, int16_t x,
             int16_t y, int16_t border) {
    size_t len = 0;
    for (int i = 0; i < count; ++i) len = std::max(len, std::strlen(menus[i]));
    menu_frame& f = frame[no];
    f.startx = x;
    f.starty = y;
    f.endx = static_cast<int16_t>(x + static_cast<int>(len) + 1);
    f.endy = static_cast<int16_t>(y + count + 1);
    std::free(f.p);
    f.p = static_cast<uint8_t*>(
        std::malloc(static_cast<size_t>((f.endx - x + 1) * 2 * (f.endy - y + 1))));
    if (f.p == nullptr) {
        std::fprintf(stderr, "iicadjust: not enough memory for the menus\n");
        dos_exit(1);
    }
    f.menus = menus;
    f.border = border;
    f.keys = keys;
    f.count = count;
    f.active = 0;
    return 1;
}

// Shows the bar unless a neighbouring pull-down is to open at once, and
// returns the bar item chosen.
int Mpulldown(void) {
    if (subcall != 1) {
        MDrawBorder();
        MDisplayMenu();
    }
    return MGetResponse();
}

// Title line with the model name, the bar's box and the key-hint box.
void MDrawBorder(void) {
    put_at(0, 0, TITLE_SHADE, title_left);
    put_at(17, 0, TITLE_TEXT, title_text);
    put_at(61, 0, TITLE_SHADE, title_right);
    textattr(TITLE_TEXT);
    GotoXY(45, 0);
    cprintf("%12s", workname);
    box(15, 1, 0, 1, 78, 3);
    box(11, 1, 0, 22, 78, 24);
    gethelp(10);
}

// Bar item i sits at column 13 i + 2 of row 2.
static void put_bar_item(int i, int attr) { put_at(13 * i + 2, 2, attr, frame[0].menus[i]); }

void MDisplayMenu(void) {
    for (int i = 0; i < frame[0].count; ++i) put_bar_item(i, BAR_NORMAL);
}

// The bar's key loop.  A hot key answers at once without moving the bar's
// position; while subcall is 1 the current item is taken as if Enter had
// been pressed, which opens the neighbouring pull-down.
int MGetResponse(void) {
    const int count = frame[0].count;
    arrow_choice = 0;
    put_bar_item(Marrow_choice, BAR_HIGHLIGHT);
    for (;;) {
        const int key = subcall == 1 ? key::Enter : wait_key();
        put_bar_item(OMarrow_choice, BAR_NORMAL);
        const int ch = key & 0xFF;
        const int scan = (key >> 8) & 0xFF;
        if (ch != 0) {
            const int k = exist(frame[0].keys, lower_key(ch));
            if (k != 0) return k - 1;
            if (ch == chr::Enter) {
                OMarrow_choice = Marrow_choice;
                put_bar_item(Marrow_choice, BAR_NORMAL);
                return Marrow_choice;
            }
            if (ch == chr::Space) Marrow_choice = static_cast<int16_t>((Marrow_choice + 1) % count);
        } else if (scan == scan::Left) {
            Marrow_choice = static_cast<int16_t>((Marrow_choice + count - 1) % count);
        } else if (scan == scan::Right) {
            Marrow_choice = static_cast<int16_t>((Marrow_choice + 1) % count);
        }
        OMarrow_choice = Marrow_choice;
        put_bar_item(Marrow_choice, BAR_HIGHLIGHT);
    }
}

// ---------------------------------------------------------------------------
// Pull-downs
// ---------------------------------------------------------------------------

// Shows pull-down no and returns the item chosen, a hot-key result, or -1.
// The cells under it are saved only when it is first shown, so that they
// survive the handlers run from it.
int pulldown(int16_t no) {
    if (frame[no].active == 0) {
        SaveVideo(no);
        frame[no].active = 1;
    }
    if (frame[no].border != 0) DrawBorder(no);
    DisplayMenu(no);
    return GetResponse(no);
}

// The pull-down's frame is a white-on-blue box (attribute 0x1F), then its
// hint line; the items are drawn in 0x1F after it.
void DrawBorder(int16_t no) {
    const menu_frame& f = frame[no];
    box(15, 1, f.startx, f.starty, f.endx, f.endy);
    gethelp(11);
    textattr(ITEM_NORMAL);
}

// Item i of pull-down no, one column inside the frame, on row starty + 1 + i.
static void put_item(int16_t no, int i) {
    const menu_frame& f = frame[no];
    GotoXY(f.startx + 1, f.starty + 1 + i);
    cputs(f.menus[i]);
}

static void put_item(int16_t no, int i, int attr) {
    textattr(attr);
    put_item(no, i);
}

void DisplayMenu(int16_t no) {
    for (int i = 0; i < frame[no].count; ++i) put_item(no, i);
}

// Left or Right in a pull-down: the bar moves to the neighbouring item and
// subcall makes the bar open its pull-down at once.
static void move_to_neighbour(int step) {
    const int count = frame[0].count;
    put_bar_item(OMarrow_choice, BAR_NORMAL);
    Marrow_choice = static_cast<int16_t>((OMarrow_choice + count + step) % count);
    OMarrow_choice = Marrow_choice;
    subcall = 1;
    arrow_choice = 0;
}

// The pull-down's key loop.  A hot key answers at once without moving the
// highlight, so the same item is highlighted when the pull-down comes back.
int GetResponse(int16_t no) {
    const int count = frame[no].count;
    put_item(no, arrow_choice, ITEM_HIGHLIGHT);
    for (;;) {
        const int key = wait_key();
        put_item(no, arrow_choice, ITEM_NORMAL);
        const int ch = key & 0xFF;
        const int scan = (key >> 8) & 0xFF;
        if (ch != 0) {
            const int k = exist(frame[no].keys, lower_key(ch));
            if (k != 0) return k - 1;
            if (ch == chr::Enter) {
                put_item(no, arrow_choice, ITEM_CHOSEN);
                return arrow_choice;
            }
            if (ch == chr::Esc) {
                subcall = 0;
                return -1;
            }
            if (ch == chr::Space) arrow_choice = static_cast<int16_t>((arrow_choice + 1) % count);
        } else if (scan == scan::Up) {
            arrow_choice = static_cast<int16_t>((arrow_choice + count - 1) % count);
        } else if (scan == scan::Down) {
            arrow_choice = static_cast<int16_t>((arrow_choice + 1) % count);
        } else if (scan == scan::Left || scan == scan::Right) {
            move_to_neighbour(scan == scan::Left ? -1 : 1);
            return -1;
        }
        put_item(no, arrow_choice, ITEM_HIGHLIGHT);
    }
}

// Position (from 1) of the first character of s equal to ch, or 0.  The
// terminating zero never matches.
int exist(const char* s, int ch) {
    for (int i = 0; s[i] != '\0'; ++i)
        if (static_cast<unsigned char>(s[i]) == static_cast<unsigned char>(ch)) return i + 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Screen primitives
// ---------------------------------------------------------------------------

// Only the 80-column text modes have the screen memory the program draws in;
// anything else ends the program before the screen is touched.
void SetSegment(void) {
    const int mode = VideoMode();
    if (mode != 2 && mode != 3 && mode != 7) {
        dos_printf("\n\tVideo must be in 80 column text mode.\n");
        dos_exit(1);
    }
    video_seg = MK_FP(mode == 7 ? 0xB000 : 0xB800, 0);
}

int VideoMode(void) {
    REGS r{};
    r.h.ah = 0x0F;
    int86(0x10, &r, &r);
    return r.h.al;
}

// Cursor of page 0 to column x, row y, both from 0.
void GotoXY(int x, int y) {
    REGS r{};
    r.h.ah = 0x02;
    r.h.bh = 0;
    r.h.dh = static_cast<uint8_t>(y);
    r.h.dl = static_cast<uint8_t>(x);
    int86(0x10, &r, &r);
}

// A start line after the end line hides the cursor.
void SizeCursor(uint8_t start, uint8_t end) {
    REGS r{};
    r.h.ah = 0x01;
    r.h.ch = start;
    r.h.cl = end;
    int86(0x10, &r, &r);
}

// Clears the rectangle (left, top)-(right, bottom), positions from 1, to the
// background colour, foreground kept, and gives the whole screen back as the
// text window.  The attribute keeps that background.
void ClearArea(int left, int top, int right, int bottom, int background) {
    window(left, top, right, bottom);
    textbackground(background);
    clrscr();
    window(1, 1, 80, 25);
}

constexpr int SCREEN_CELLS = 80 * 25;

// Every cell becomes a light grey space on black; cursor and attribute stay.
void Cls(void) {
    for (int i = 0; i < SCREEN_CELLS; ++i) {
        video_seg[2 * i] = ' ';
        video_seg[2 * i + 1] = 0x07;
    }
}

// Byte offset of the cell at column x, row y.
static int cell_offset(int x, int y) { return x * 2 + y * 160; }

// Keeps the cells under pull-down no and blanks their characters, so that
// the pull-down is drawn over the colours that were there.
void SaveVideo(int16_t no) {
    const menu_frame& f = frame[no];
    uint8_t* out = f.p;
    for (int y = f.starty; y <= f.endy; ++y) {
        for (int x = f.startx; x <= f.endx; ++x) {
            uint8_t* cell = video_seg + cell_offset(x, y);
            *out++ = cell[0];
            *out++ = cell[1];
            cell[0] = ' ';
        }
    }
}

// Puts back the cells kept by SaveVideo and marks the pull-down as gone.
void RestoreVideo(int16_t no) {
    menu_frame& f = frame[no];
    const uint8_t* in = f.p;
    for (int y = f.starty; y <= f.endy; ++y) {
        for (int x = f.startx; x <= f.endx; ++x) {
            uint8_t* cell = video_seg + cell_offset(x, y);
            cell[0] = *in++;
            cell[1] = *in++;
        }
    }
    f.active = 0;
}

// ---------------------------------------------------------------------------
// Key-hint line
// ---------------------------------------------------------------------------

static bool has_hint_line(int16_t helpno) {
    for (const HintPair& h : hint_table)
        if (h.helpno == helpno) return true;
    return false;
}

// Repaints row 23 between the hint box's edges (columns 2 to 77) with hint
// line helpno: labels in yellow first, then key names in light green, so a
// key name that starts on a label's last cell wins it.  A number without a
// line leaves the row cleared.
void gethelp(int16_t helpno) {
    ClearArea(3, 24, 78, 24, 3);
    if (!has_hint_line(helpno)) return;

    textcolor(14);
    for (const HintPair& h : hint_table) {
        if (h.helpno != helpno) continue;
        GotoXY(h.label_col, 23);
        cputs(h.label);
    }
    textcolor(10);
    for (const HintPair& h : hint_table) {
        if (h.helpno != helpno) continue;
        GotoXY(h.key_col, 23);
        cputs(h.key);
    }
}

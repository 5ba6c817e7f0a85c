// The editors over the model record.
#include "edit2.h"

#include <cstring>

#include "adjust.h"
#include "bios.h"
#include "conio.h"
#include "edid.h"
#include "edit1.h"
#include "fileio.h"
#include "globals.h"

// Background attributes of a cell: at rest in a table, under the cursor,
// being edited, and at rest in the Default Value table.
enum : uint8_t { AT_REST = 0x10, UNDER_CURSOR = 0x20, EDITING = 0x40, DEFAULT_REST = 0x70 };

static const char QUIT_QUESTION[] = " Don't save and Exit ? : ( Y / N )  ";

// Writes text at (x, y) in the current colours.
static void put_at(int x, int y, const char* text) {
    gotoxy(x, y);
    cputs(text);
}

// A value cell as two hexadecimal digits (a negative value shows all four).
static void show_hex(int16_t value) { cprintf("%02X", static_cast<uint16_t>(value)); }

// The same, followed by the bell.
static void show_hex_bell(int16_t value) { cprintf("%02X%c", static_cast<uint16_t>(value), 7); }

// A character cell, "%02c": a space, then the character (0 shows as a
// blank).  Written "%2c", the same output, since a 0 flag on %c is a
// format warning.
static void show_char(int16_t value) { cprintf("%2c", value); }

// ---------------------------------------------------------------------------
// Default value editor
// ---------------------------------------------------------------------------

constexpr int16_t BASEX = 19;  // screen column of value column 0
constexpr int16_t BASEY = 7;   // screen row of page row 0
constexpr int16_t HMAX = 6;    // value columns
constexpr int MODES = 30;
constexpr int PAGE_ROWS = 8;

static const int16_t default_xarray[7] = {9, 9, 9, 9, 9, 9, 9};
static const int16_t default_yarray[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
static const char* const default_heads[HMAX] = {"H_POSI", "H_SIZE", "V_POSI",
                                                "V_SIZE", " PCC ",  " T/Z "};

// A page is full when all eight of its rows hold a mode.
static bool page_full(int16_t page) { return (page + 1) * PAGE_ROWS <= MODES; }

// The value cell under the kept cursor.
static int16_t default_cell_x() { return static_cast<int16_t>(BASEX + 10 * HWORK); }
static int16_t default_cell_y() { return static_cast<int16_t>(BASEY + 2 * VWORK); }

// The whole editor over the whole screen; the screen comes back after.
int default_info(void) {
    uint8_t* under = nullptr;
    save(1, 1, 80, 25, &under);
    textbackground(0);
    textcolor(15);
    window(1, 1, 80, 25);
    clrscr();
    put_at(5, 2, " Default Value ");
    put_at(5, 3, "===============");
    Text_Tag(5, 4, 7, 9, default_xarray, default_yarray);
    put_at(7, 5, " MODE ");
    for (int i = 1; i <= HMAX; ++i) put_at(5 + 10 * i + 2, 5, default_heads[i - 1]);
    slib23_run();
    restore(1, 1, 80, 25, under);
    return 1;
}

// Draws the row labels and values of one page, and the hint line.
void slib23_sc(int16_t page, int16_t (*val)[6]) {
    const int start = PAGE_ROWS * page;
    const int end = page_full(page) ? start + PAGE_ROWS : MODES;

    textcolor(15);
    textbackground(0);
    for (int i = 1; i <= PAGE_ROWS; ++i) {
        gotoxy(7, 5 + 2 * i);
        if (i <= end - start) cprintf("MODE %-2d", start + i);
        else cputs("       ");
    }
    put_at(12, 24, "Quit:ESC                        Save & Quit:F10");

    for (int j = 0; j < PAGE_ROWS; ++j) {
        const bool shown = j < end - start;
        // Values black on light grey; past the last mode blank white on black.
        textcolor(shown ? 0 : 15);
        textbackground(shown ? 15 : 0);
        for (int i = 0; i < HMAX; ++i) {
            gotoxy(BASEX + 10 * i, BASEY + 2 * j);
            if (shown) cprintf("%3d", val[start + j][i]);
            else cputs("   ");
        }
    }
}

// Enter on the cell under the cursor: a decimal edit typed black on red.
// On Esc the old value is written again, otherwise the field is read back.
static void default_edit(int16_t page) {
    const int16_t x = default_cell_x();
    const int16_t y = default_cell_y();
    int16_t& value = WORK_VAL[PAGE_ROWS * page + VWORK][HWORK];
    change_attr(x, y, 3, EDITING);
    if (iedittext(x, y, 3, 0, 4) == -1) {
        gotoxy(x, y);
        cprintf("%3d", value);
    } else {
        value = read_scrn(x, y, 3);
    }
    change_attr(x, y, 3, UNDER_CURSOR);
}

// Up: one row up, or to the last row of the page before.
static void default_up(int16_t& page) {
    if (VWORK > 0) {
        --VWORK;
    } else if (page > 0) {
        --page;
        VWORK = PAGE_ROWS - 1;
        slib23_sc(page, WORK_VAL);
    }
}

// Down: one row down, or from the last row of a full page to the next page.
static void default_down(int16_t& page) {
    const int rows = page_full(page) ? PAGE_ROWS : MODES - PAGE_ROWS * page;
    if (VWORK < rows - 1) {
        ++VWORK;
    } else if (page_full(page)) {
        ++page;
        VWORK = 0;
        slib23_sc(page, WORK_VAL);
    }
}

// Loads the working copy, draws page 0 and runs the keys until Esc is
// confirmed or F10 saves.
void slib23_run(void) {
    std::memcpy(WORK_VAL, FDATA.Cal_Mnt, sizeof WORK_VAL);
    int16_t page = 0;
    slib23_sc(0, WORK_VAL);
    change_attr(default_cell_x(), default_cell_y(), 3, UNDER_CURSOR);

    int key;
    do {
        key = bioskey(0);
        change_attr(default_cell_x(), default_cell_y(), 3, DEFAULT_REST);
        switch (key) {
        case key::Esc:
            if (yes_no(17, 23, QUIT_QUESTION) != 1) key = 0;
            break;
        case key::Enter: default_edit(page); break;
        case key::F10:
            std::memcpy(FDATA.Cal_Mnt, WORK_VAL, sizeof WORK_VAL);
            data_save_auto();
            break;
        case key::Left: HWORK = HWORK == 0 ? HMAX - 1 : HWORK - 1; break;
        case key::Right: HWORK = HWORK == HMAX - 1 ? 0 : HWORK + 1; break;
        case key::Up: default_up(page); break;
        case key::Down: default_down(page); break;
        default: break;
        }
        change_attr(default_cell_x(), default_cell_y(), 3, UNDER_CURSOR);
    } while (key != key::Esc && key != key::F10);
}

// ---------------------------------------------------------------------------
// The table-editor screen shared by the colour, adjustment, EDID and
// manufacturer ID editors
// ---------------------------------------------------------------------------

constexpr int MAX_CELLS = 128;
constexpr int MAX_COLUMNS = 17;

// The cell under the table cursor: its screen position, the width of the
// green cursor, and its place in the working copy.
struct Cell {
    int16_t x;
    int16_t y;
    int16_t width;
    int16_t index;
};

// The record bytes a table edits: `rows` rows of `cols` bytes, `stride`
// bytes from one row to the next.  Working cell r * cols + c holds byte c of
// row r as an unsigned value.
struct RecordCells {
    uint8_t* first;  // byte 0 of row 0
    int16_t rows, cols, stride;
};

// The working copy from the record.
static void load_cells(const RecordCells& rc, int16_t* data) {
    for (int r = 0; r < rc.rows; ++r)
        for (int c = 0; c < rc.cols; ++c) data[r * rc.cols + c] = rc.first[r * rc.stride + c];
}

// The low byte of every working cell back into the record.
static void store_cells(const RecordCells& rc, const int16_t* data) {
    for (int r = 0; r < rc.rows; ++r)
        for (int c = 0; c < rc.cols; ++c)
            rc.first[r * rc.stride + c] = static_cast<uint8_t>(data[r * rc.cols + c]);
}

// One table editor: its grid, its cursor range, its record bytes and its hooks.
struct TableEditor {
    int16_t sx, sy;         // top-left corner of the (first) grid
    int16_t xnum, ynum;     // grid columns and bands
    const int16_t* xarray;  // interior widths of the columns
    const int16_t* yarray;  // interior heights of the bands
    int16_t grids;          // grids of this shape, one below the other
    int16_t grid_step;      // rows from one grid's top to the next
    int16_t extra_rows;     // rows saved below the grid
    int16_t columns;        // CURX runs 1 .. columns and wraps
    int16_t rows;           // CURY runs 0 .. rows - 1
    bool rows_wrap;         // Up and Down wrap, or stop at the ends
    RecordCells record;
    // Headings, labels and values, once the grid is drawn.
    void (*draw)(int16_t* data, const int16_t* xposi);
    Cell (*cell)(int16_t curx, int16_t cury, const int16_t* xposi);
    void (*edit)(int16_t x, int16_t y, int16_t* value);  // the edit primitive
    void (*show)(int16_t value);                         // the cell written again after an edit
    void (*after_edit)(int16_t* data);                   // nullptr when nothing follows
};

// Column origins: the first interior column of grid column k is sx + X_POSI[k].
static void column_origins(const TableEditor& ed, int16_t* xposi) {
    xposi[0] = 1;
    for (int k = 1; k < ed.xnum; ++k)
        xposi[k] = static_cast<int16_t>(xposi[k - 1] + ed.xarray[k - 1] + 1);
}

// XWIDTH: the column of the right edge relative to sx.
static int16_t grid_width(const TableEditor& ed) {
    int16_t w = 0;
    for (int k = 0; k < ed.xnum; ++k) w = static_cast<int16_t>(w + ed.xarray[k] + 1);
    return w;
}

// YWIDTH: the row of the bottom edge relative to sy.
static int16_t grid_height(const TableEditor& ed) {
    int16_t h = 0;
    for (int b = 0; b < ed.ynum; ++b) h = static_cast<int16_t>(h + ed.yarray[b] + 1);
    return h;
}

// Clears each grid's rectangle to blue and draws the grid in the
// foreground that is current (the key-hint line's, coming from the menu).
static void draw_grids(const TableEditor& ed, int16_t xwidth, int16_t ywidth) {
    for (int g = 0; g < ed.grids; ++g) {
        const int16_t top = static_cast<int16_t>(ed.sy + g * ed.grid_step);
        ClearArea(ed.sx, top, ed.sx + xwidth, top + ywidth, 9);
        Text_Tag(ed.sx, top, ed.xnum, ed.ynum, ed.xarray, ed.yarray);
    }
}

// Moves the table cursor for an arrow key: columns always wrap, rows wrap
// or stop as the editor says.
static void move_cursor(const TableEditor& ed, int key, int16_t& curx, int16_t& cury) {
    const int16_t last = static_cast<int16_t>(ed.rows - 1);
    switch (key) {
    case key::Left: curx = curx == 1 ? ed.columns : static_cast<int16_t>(curx - 1); break;
    case key::Right: curx = curx == ed.columns ? 1 : static_cast<int16_t>(curx + 1); break;
    case key::Up:
        if (cury > 0) --cury;
        else if (ed.rows_wrap) cury = last;
        break;
    case key::Down:
        if (cury < last) ++cury;
        else if (ed.rows_wrap) cury = 0;
        break;
    default: break;
    }
}

// Enter: the cell turns red, is edited white on red, is written again and
// turns green.  The colours stay white on red afterwards.
static void edit_cell(const TableEditor& ed, const Cell& c, int16_t* data) {
    change_attr(c.x, c.y, 2, EDITING);
    textcolor(15);
    textbackground(4);
    gotoxy(c.x, c.y);
    ed.edit(c.x, c.y, &data[c.index]);
    gotoxy(c.x, c.y);
    ed.show(data[c.index]);
    change_attr(c.x, c.y, 2, UNDER_CURSOR);
    if (ed.after_edit != nullptr) ed.after_edit(data);
}

// The key loop: a green cell cursor, Enter edits, F10 writes back and
// saves, Esc leaves after confirmation.
static void table_keys(const TableEditor& ed, int16_t* data, const int16_t* xposi) {
    int16_t curx = 1;
    int16_t cury = 0;
    int key;
    do {
        const Cell c = ed.cell(curx, cury, xposi);
        change_attr(c.x, c.y, c.width, UNDER_CURSOR);
        key = bioskey(0);
        change_attr(c.x, c.y, c.width, AT_REST);
        switch (key) {
        case key::Esc:
            if (yes_no(15, 20, QUIT_QUESTION) != 1) key = 0;
            break;
        case key::Enter: edit_cell(ed, c, data); break;
        case key::F10:
            store_cells(ed.record, data);
            data_save_auto();
            break;
        default: move_cursor(ed, key, curx, cury); break;
        }
    } while (key != key::Esc && key != key::F10);
}

// The whole table editor: working copy, saved rectangle, blue grid,
// contents, key loop, and the screen back.
static int table_editor(const TableEditor& ed) {
    int16_t data[MAX_CELLS] = {};
    load_cells(ed.record, data);

    const int16_t xwidth = grid_width(ed);
    const int16_t ywidth = grid_height(ed);
    uint8_t* under = nullptr;
    save(ed.sx, ed.sy, ed.sx + xwidth, ed.sy + ywidth + ed.extra_rows, &under);
    draw_grids(ed, xwidth, ywidth);

    int16_t xposi[MAX_COLUMNS];
    column_origins(ed, xposi);
    ed.draw(data, xposi);
    table_keys(ed, data, xposi);

    restore(ed.sx, ed.sy, ed.sx + xwidth, ed.sy + ywidth + ed.extra_rows, under);
    return 1;
}

// The value editor every hexadecimal table uses: two digits, base 16.
static void edit_hex(int16_t x, int16_t y, int16_t* value) { Iedit(x, y, value, 2, 16); }

// ---------------------------------------------------------------------------
// Colour data editor
// ---------------------------------------------------------------------------

constexpr int COLOR_ROWS = 14;

static const int16_t color_xarray[3] = {13, 8, 8};
static const int16_t color_yarray[2] = {1, 14};
static const char* const color_labels[COLOR_ROWS] = {
    " Red-1 ", " Green-1 ", " Blue-1 ", " Red-2 ", " Green-2 ", " Blue-2 ", " SUB 1 ",
    " SUB 2 ", " EXTERN ",  " ABL",     " ",       " ",         " ",        " ",
};

// Headings and row labels in yellow, the bytes in white.
static void color_draw(int16_t* data, const int16_t*) {
    textcolor(14);
    put_at(11, 7, "   ITEM ");
    put_at(25, 7, " DRIVE");
    put_at(34, 7, " BIAS ");
    for (int r = 0; r < COLOR_ROWS; ++r) put_at(12, 9 + r, color_labels[r]);
    textcolor(15);
    for (int r = 0; r < COLOR_ROWS; ++r) {
        gotoxy(28, 9 + r);
        show_hex(data[r * 2]);
        gotoxy(37, 9 + r);
        show_hex(data[r * 2 + 1]);
    }
}

// CURX 1 is the DRIVE column, 2 the BIAS column; CURY the row.
static Cell color_cell(int16_t curx, int16_t cury, const int16_t* xposi) {
    return Cell{static_cast<int16_t>(10 + xposi[curx] + 3), static_cast<int16_t>(6 + cury + 3), 2,
                static_cast<int16_t>(cury * 2 + curx - 1)};
}

// DATA[row][column] from Color_Data rows 0 to 13.
// clang-format off
static const TableEditor color_editor = {
    10, 6, 3, 2, color_xarray, color_yarray, 1, 0, 0, 2, COLOR_ROWS, true,
    {&FDATA.Color_Data[0][0], COLOR_ROWS, 2, sizeof FDATA.Color_Data[0]},
    color_draw, color_cell, edit_hex, show_hex, nullptr,
};
// clang-format on

// The colour data: 14 rows of DRIVE and BIAS bytes.
int color_info(void) { return table_editor(color_editor); }

// ---------------------------------------------------------------------------
// Adjustment data editor
// ---------------------------------------------------------------------------

constexpr int ADJ_SHOWN = 26;  // items 0 to 25, 13 per grid
constexpr int16_t ADJ_SX = 3;
constexpr int16_t ADJ_SY = 7;

static const int16_t adj_xarray[14] = {8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
static const int16_t adj_yarray[2] = {1, 3};
static const char* const adj_text[14] = {"    ", " HP", " HS", " VP", " VS", "PCC", "TRA",
                                         "PAR",  "TIL", "HCO", "VCO", "CON", "BRT", "ABL"};
// The fifteenth heading is never shown.
static const char* const adj_text2[15] = {"   ", "R_D", "B_D", "SCO", "R_B", "G_B", "SBR", "SPK",
                                          "OPT", "CTM", "DEG", "   ", "   ", "   ", "   "};
static const char* const adj_texty[3] = {" VCP ", " MAXMSB ", " MAXLSB "};

// Headings and row labels of both grids in yellow; items 0 to 12 in the
// upper grid, 13 to 25 in the lower, in white.
static void adj_draw(int16_t* data, const int16_t* xposi) {
    textcolor(14);
    for (int k = 0; k < 14; ++k) {
        put_at(ADJ_SX + xposi[k], 8, adj_text[k]);
        put_at(ADJ_SX + xposi[k], 16, adj_text2[k]);
    }
    for (int r = 0; r < 3; ++r) {
        put_at(4, 10 + r, adj_texty[r]);
        put_at(4, 18 + r, adj_texty[r]);
    }
    textcolor(15);
    for (int r = 0; r < 3; ++r)
        for (int n = 0; n < ADJ_SHOWN; ++n) {
            const bool upper = n < 13;
            gotoxy(ADJ_SX + xposi[upper ? n + 1 : n - 12] + 1, (upper ? 10 : 18) + r);
            show_hex(data[r * ADJ_SHOWN + n]);
        }
}

// Rows 0 to 2 of CURY are the upper grid, 3 to 5 the lower; in the lower
// grid the cursor also covers the blank cell right of the digits.
static Cell adj_cell(int16_t curx, int16_t cury, const int16_t* xposi) {
    const bool upper = cury < 3;
    const auto x = static_cast<int16_t>(ADJ_SX + xposi[curx] + 1);
    const auto y = static_cast<int16_t>(ADJ_SY + cury + (upper ? 3 : 8));
    const int index = upper ? cury * ADJ_SHOWN + curx - 1 : (cury - 3) * ADJ_SHOWN + curx + 12;
    return Cell{x, y, static_cast<int16_t>(upper ? 2 : 3), static_cast<int16_t>(index)};
}

// DATA[r][n] from ADJ_Data rows 0 to 2, items 0 to 25.
// clang-format off
static const TableEditor adj_editor = {
    ADJ_SX, ADJ_SY, 14, 2, adj_xarray, adj_yarray, 2, 8, 8, 13, 6, false,
    {&FDATA.ADJ_Data[0][0], 3, ADJ_SHOWN, sizeof FDATA.ADJ_Data[0]},
    adj_draw, adj_cell, edit_hex, show_hex_bell, nullptr,
};
// clang-format on

// The VCP codes and maxima of items 0 to 25, in two grids.
int adj_info(void) { return table_editor(adj_editor); }

// ---------------------------------------------------------------------------
// EDID data editor
// ---------------------------------------------------------------------------

constexpr int16_t EDID_SX = 7;
constexpr int16_t EDID_SY = 5;

static const int16_t edid_xarray[17] = {4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
static const int16_t edid_yarray[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

// Byte 127 becomes the value that makes all 128 bytes sum to 0 modulo 256,
// and is shown in the colours that are current.
static void keep_edid_checksum(int16_t* data) {
    data[EDID_BYTES - 1] = edid_checksum(data);
    gotoxy(74, 22);
    show_hex(data[EDID_BYTES - 1]);
}

// Headings and labels, then a key wait, the bytes, another key wait and the
// corrected checksum.  A key without a character satisfies both waits.
static void edid_draw(int16_t* data, const int16_t* xposi) {
    static const char* const digits = "0123456789ABCDEF";
    textcolor(14);
    put_at(8, 6, "EDID");
    for (int k = 1; k <= 16; ++k) {
        gotoxy(EDID_SX + xposi[k], 6);
        cprintf(" %c", digits[k - 1]);
    }
    for (int r = 0; r < 8; ++r) {
        gotoxy(8, 8 + 2 * r);
        cprintf(" %d ", r);
    }
    textcolor(15);
    const int first = getch();
    for (int i = 0; i < EDID_BYTES; ++i) {
        gotoxy(14 + 4 * (i % 16), 8 + 2 * (i / 16));
        show_hex(data[i]);
    }
    // An extended key at the second wait must not leave its scan code for
    // the first edit (F10's would be typed as the hex digit D).
    if (getch() == 0 && first != 0) getch();
    keep_edid_checksum(data);
}

// CURX 1 to 16 is the byte in the row, CURY the row; rows are two apart.
static Cell edid_cell(int16_t curx, int16_t cury, const int16_t* xposi) {
    return Cell{static_cast<int16_t>(EDID_SX + xposi[curx] + 1),
                static_cast<int16_t>(EDID_SY + 2 * cury + 3), 2,
                static_cast<int16_t>(cury * 16 + curx - 1)};
}

// DATA[row][col] holds byte 16 * row + col of the block; all 128 bytes go
// back, the checksum included.
// clang-format off
static const TableEditor edid_editor = {
    EDID_SX, EDID_SY, 17, 9, edid_xarray, edid_yarray, 1, 0, 0, 16, 8, true,
    {FDATA.DDC_Data.DATA, 1, EDID_BYTES, EDID_BYTES},
    edid_draw, edid_cell, edit_hex, show_hex_bell, keep_edid_checksum,
};
// clang-format on

// The 128-byte EDID block with its checksum kept in byte 127.
int edid_info(void) { return table_editor(edid_editor); }

// ---------------------------------------------------------------------------
// Manufacturer ID editor
// ---------------------------------------------------------------------------

static const int16_t st7_xarray[9] = {10, 4, 4, 4, 4, 4, 4, 4, 4};
static const int16_t st7_yarray[2] = {1, 2};

// Heading and row labels in yellow, the characters in white.
static void st7_draw(int16_t* data, const int16_t*) {
    textcolor(14);
    put_at(22, 11, "   Manufacture ID String    ");
    put_at(11, 13, " Vendor ");
    put_at(11, 14, " Model ");
    textcolor(15);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 2; ++j) {
            gotoxy(23 + 5 * i, 13 + j);
            show_char(data[i * 2 + j]);
        }
}

// CURX 1 to 8 is the character, CURY 0 the vendor and 1 the model row.
static Cell st7_cell(int16_t curx, int16_t cury, const int16_t* xposi) {
    return Cell{static_cast<int16_t>(10 + xposi[curx] + 1), static_cast<int16_t>(10 + cury + 3), 2,
                static_cast<int16_t>((curx - 1) * 2 + cury)};
}

// One character into the low byte of the 16-bit cell, its terminating 0
// into the high byte; Enter alone leaves 0.
static void st7_edit(int16_t x, int16_t y, int16_t* value) {
    const auto bits = static_cast<uint16_t>(*value);
    char buf[2] = {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
    Aedit(x, y, 1, buf);
    *value = static_cast<int16_t>(static_cast<uint8_t>(buf[0]) | static_cast<uint8_t>(buf[1]) << 8);
}

// DATA[i][j], character i of string j (0 vendor, 1 model), as the record
// interleaves them.
// clang-format off
static const TableEditor st7_editor = {
    10, 10, 9, 2, st7_xarray, st7_yarray, 1, 0, 8, 8, 2, false,
    {&FDATA.MANUFAC_Data[0][0], 8, 2, sizeof FDATA.MANUFAC_Data[0]},
    st7_draw, st7_cell, st7_edit, show_char, nullptr,
};
// clang-format on

// The vendor and model strings of the manufacturer identification.
int st7_2ab_info(void) { return table_editor(st7_editor); }

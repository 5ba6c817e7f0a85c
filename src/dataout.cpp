// Adjustment items and bars, the adjustment screens, the factory commands,
// the framed box, and the port location and line reads.
#include "dataout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "adjust.h"
#include "bios.h"
#include "colorimeter.h"
#include "conio.h"
#include "dos.h"
#include "ddcout.h"
#include "edit1.h"
#include "fileio.h"
#include "fixed_codes.h"
#include "globals.h"
#include "jobrec.h"
#include "kbdmouse.h"

// ---------------------------------------------------------------------------
// Framed box
// ---------------------------------------------------------------------------

// Draws a filled double-line box from (bpxl, bpyt) to (bpxr, bpyb), positions
// from 0, lines in colour blc on background bbc.  Leaves the attribute at the
// box's colours and the cursor after the bottom-right corner.
void box(int16_t blc, int16_t bbc, int16_t bpxl, int16_t bpyt, int16_t bpxr, int16_t bpyb) {
    textcolor(blc);
    textbackground(bbc);
    for (int x = bpxl + 1; x <= bpxr - 1; ++x) {
        GotoXY(x, bpyt);
        cputs("\xCD");
        for (int y = bpyt + 1; y <= bpyb - 1; ++y) {
            GotoXY(x, y);
            cputs(" ");
        }
        GotoXY(x, bpyb);
        cputs("\xCD");
    }
    for (int y = bpyt + 1; y <= bpyb - 1; ++y) {
        GotoXY(bpxl, y);
        cputs("\xBA");
        GotoXY(bpxr, y);
        cputs("\xBA");
    }
    GotoXY(bpxl, bpyt);
    cputs("\xC9");
    GotoXY(bpxl, bpyb);
    cputs("\xC8");
    GotoXY(bpxr, bpyt);
    cputs("\xBB");
    GotoXY(bpxr, bpyb);
    cputs("\xBC");
}

// ---------------------------------------------------------------------------
// Port location and line reads
// ---------------------------------------------------------------------------

// How long the missing-adapter message stays before the main screen covers it.
static const unsigned LPT_MESSAGE_MS = 1500;

// Locates LPT1 from the BIOS data area and tests for the adapter: status
// bit 4 reads 0 when it is plugged in.  With no port at all (base 0) the
// registers are not touched and the port counts as missing.
int port_locate(void) {
    wport = static_cast<int16_t>(peek(0x0040, 0x0008));
    rport = static_cast<int16_t>(wport + 1);
    return wport != 0 && (inportb(static_cast<unsigned>(rport)) & 0x10) == 0 ? 1 : 0;
}

// The start-up check: a missing adapter is told, and the program goes on.
int port_chk(void) {
    if (port_locate() == 0) {
        dos_printf("Sorry, LPT1 not installed!");
        // The main screen drawn next covers the message: it stays long
        // enough to be read first.
        delay(LPT_MESSAGE_MS);
    }
    return 1;
}

// Reads the status register.  Without a port the lines read as released:
// nobody pulls them low.
static int read_status(void) {
    rdata = wport == 0 ? 0 : inportb(static_cast<unsigned>(rport));
    return rdata;
}

// 1 when SCL reads high: the adapter inverts it onto status bit 3.
int getSCL(void) { return (read_status() & 0x08) == 0 ? 1 : 0; }

// 1 when SDA reads high: the adapter inverts it onto status bit 6.
int getSDA(void) { return (read_status() & 0x40) == 0 ? 1 : 0; }

// One bit delay.  Timed on the clock rather than counted, so that the bus
// never runs faster than the monitor's slave can follow, whatever the CPU.
int Delay(void) {
    port_bit_delay();
    return 1;
}


// ---------------------------------------------------------------------------
// Adjustment item lines: title, value and bar
// ---------------------------------------------------------------------------

static const char BAR_DARK = '\xB2';    // above the value
static const char BAR_MEDIUM = '\xB1';  // the value's cell, value in its lower half
static const char BAR_LIGHT = '\xB0';   // below the value, or the value in its upper half
// The last column inside every adjustment frame (the geometry frame's right
// edge is column 76).  The longest bar of a usual maximum, 34 cells for 100,
// ends here; a longer one is cut, so that it neither crosses the frame nor
// outlives the screen's closing clear.
static const int LAST_COLUMN = 75;

// Values per bar cell.  A maximum below 31 would give 0; such a bar gets one
// cell per value instead, so the bar of a small maximum is short and nothing
// divides by zero (the all-zero record of a run without a model has them all).
static int bar_fact(int max) {
    int fact = (max + 1) / 32;
    return fact < 1 ? 1 : fact;
}

// One bar cell.  Cells past the frame's last column are dropped: a bar of an
// odd maximum (62 gives 63 cells) can be longer than the room in the frame.
static void put_cell(int x, int y, char shade) {
    if (x < 0 || x > LAST_COLUMN) return;
    const char cell[2] = {shade, '\0'};
    GotoXY(x, y);
    cputs(cell);
}

// Remainder of the value within its cell, taken in floating point as the bar
// has always done; for these integers it is the exact integer remainder.
static int cell_remainder(int v, int fact) {
    return static_cast<int>(std::fmod(static_cast<double>(v), static_cast<double>(fact)));
}

// A value outside 0 to the maximum (from the model record or the per-mode
// sums) has no cell of its own: the whole bar shows dark below 0 and light
// above the maximum.  True when it drew such a bar.
static bool draw_out_of_range(int v, int max, int fact, int16_t vpyt, int16_t vpxr) {
    if (v >= 0 && v <= max) return false;
    const char shade = v < 0 ? BAR_DARK : BAR_LIGHT;
    for (int cell = 0; cell <= max / fact; ++cell) put_cell(vpxr + cell, vpyt, shade);
    return true;
}

static void write_title(int16_t item, int16_t vpxr, int16_t vpyt) {
    GotoXY(vpxr + 10, vpyt - 1);
    cprintf("%s", adjtitle[item] != nullptr ? adjtitle[item] : "");
}

// Draws the whole line of item adjno: title above, bar from vpxr, value at vpxl.
void badisp(int16_t adjno, int16_t vpxl, int16_t vpyt, int16_t vpxr, int16_t vpcf) {
    const int v = adjdat[adjno];
    const int max = FDATA.ADJ_Data[2][adjno];

    textattr(0x30);
    write_title(adjno, vpxr, vpyt);

    textattr(vpcf);
    const int fact = bar_fact(max);
    if (!draw_out_of_range(v, max, fact, vpyt, vpxr)) {
        // Each value writes its cell; the last write of a cell is what shows.
        const int h = fact / 2;
        for (int j = v + 1; j <= max; ++j) put_cell(vpxr + j / fact, vpyt, BAR_DARK);
        for (int j = 0; j <= v; ++j) {
            const int r = cell_remainder(j, fact);
            if (r <= h) put_cell(vpxr + j / fact, vpyt, BAR_MEDIUM);
            if (r >= h) put_cell(vpxr + j / fact, vpyt, BAR_LIGHT);
        }
        if (v == 0) put_cell(vpxr, vpyt, BAR_DARK);
    }

    textattr(vpcf);
    GotoXY(vpxl, vpyt);
    cprintf("%3d", v);
}

// Updates the line of item adjno after a change of one step: the value's cell
// and the cell to its right, then value and title highlighted (blinking).
void bamove(int16_t adjno, int16_t vpxl, int16_t vpyt, int16_t vpxr, int16_t vpcf) {
    const int v = adjdat[adjno];
    const int max = FDATA.ADJ_Data[2][adjno];
    const int fact = bar_fact(max);

    textattr(vpcf);
    if (!draw_out_of_range(v, max, fact, vpyt, vpxr)) {
        const int k = v / fact;
        const int r = cell_remainder(v, fact);
        const int h = fact / 2;
        if (r <= h) put_cell(vpxr + k, vpyt, BAR_MEDIUM);
        if (r >= h) {
            put_cell(vpxr + k, vpyt, BAR_LIGHT);
            // After a step down across a cell boundary the old cell is right of us.
            if (k + 1 <= max / fact) put_cell(vpxr + k + 1, vpyt, BAR_DARK);
        }
        // After a step up into a new cell the cell left of it is full.  It
        // already is, but for cell 0 at one value per cell: value 0 drew it dark.
        if (r == 0 && k > 0) put_cell(vpxr + k - 1, vpyt, BAR_LIGHT);
        if (v == 0) put_cell(vpxr, vpyt, BAR_DARK);
    }

    textattr(vpcf + 0x80);
    GotoXY(vpxl, vpyt);
    cprintf("%3d", v);
    write_title(adjno, vpxr, vpyt);
}

// ---------------------------------------------------------------------------
// Adjustment screens: one skeleton, driven by a description per screen
// ---------------------------------------------------------------------------

static const int16_t ATTR_LINE = 0x17;      // a line that is not selected
static const int16_t ATTR_SELECTED = 0x1F;  // the selected line
static const int VALUE_COL = 37;
static const int BAR_COL = 42;

struct BoxArgs {
    int16_t colour, background, left, top, right, bottom;
};

// Where a line's value lives in Color_Data: [row + row_step (c - 1)]
// [col + col_step (c - 1)] for colour number c (1 on the screens without one).
struct ColourByte {
    int16_t row, row_step, col, col_step;
};

// One command of a screen's save, sent with value 0 or the colour number.
struct SaveCommand {
    uint8_t code;
    bool colour_value;
    unsigned wait_ms;
};

struct AdjScreen {
    int16_t number;  // barno
    int16_t lines;   // adjportmax[number] + 1
    int16_t items[6];
    ColourByte bytes[6];  // unused by the geometry screen, which keeps its values per mode
    BoxArgs frame;
    const char* title;
    int16_t title_x, title_y;
    bool colour_prompt;
    SaveCommand save[2];
    int16_t save_count;
    int16_t
        white_level;  // the window a sensor reads beside the screen (CA_HIGH, CA_LOW), or NO_WHITE
    const char* job;  // the name of an accepted adjustment on the station's records
};

static const int16_t NO_WHITE = -1;

// clang-format off
static const AdjScreen geometry_screen = {
    0, 6, {0, 1, 2, 3, 4, 5}, {},
    {15, 11, 32, 5, 76, 20}, "<< FOS ADJUSTMENT : MODE   >>", 40, 5, false,
    {{VCP_SAVE, false, 300}, {VCP_SAVE, false, 150}}, 2, NO_WHITE, "adjust geometry",
};
static const AdjScreen balance_screen = {
    1, 4, {6, 7, 8, 9}, {{11, 0, 0, 0}, {11, 0, 1, 0}, {12, 0, 0, 0}, {12, 0, 1, 0}},
    {15, 3, 32, 5, 77, 16}, "<< GEOMETRIC BALANCE ADJUSTMENT >>", 35, 5, false,
    {{VCP_SAVE, false, 300}, {VCP_SAVE, false, 150}}, 2, NO_WHITE, "adjust balance",
};
static const AdjScreen drive_screen = {
    3, 3, {13, 14, 15}, {{0, 3, 0, 0}, {2, 3, 0, 0}, {6, 0, 0, 1}},
    {15, 3, 32, 5, 77, 14}, "<< DRIVE ADJUSTMENT >>", 43, 5, true,
    {{VCP_SAVE_COLOUR, true, 150}}, 1, CA_HIGH, "adjust drive",
};
static const AdjScreen bias_screen = {
    4, 3, {16, 17, 18}, {{0, 3, 1, 0}, {1, 3, 1, 0}, {7, 0, 0, 1}},
    {15, 3, 32, 5, 77, 14}, "<< BIAS ADJUSTMENT >>", 43, 5, true,
    {{VCP_SAVE_COLOUR, true, 150}}, 1, CA_LOW, "adjust bias",
};
static const AdjScreen luminance_screen = {
    5, 3, {10, 11, 12}, {{8, 0, 0, 0}, {8, 0, 1, 0}, {9, 0, 0, 0}},
    {15, 3, 32, 5, 77, 14}, "<< LUMINANCE ADJUSTMENT >>", 43, 5, false,
    {{VCP_SAVE, false, 150}}, 1, NO_WHITE, "adjust luminance",
};
// clang-format on

static int16_t line_row(int line) { return static_cast<int16_t>(8 + 2 * line); }

static void draw_line(const AdjScreen& s, int line, int16_t attr) {
    badisp(s.items[line], VALUE_COL, line_row(line), BAR_COL, attr);
}

// Sends the values the screen opens with, so the monitor shows what the
// model record holds; skipped while the record switches live storing off.
static void send_opening_values(const AdjScreen& s) {
    if (NON_LINE_ADJ == 0) return;
    for (int line = 0; line < s.lines; ++line) {
        const int16_t item = s.items[line];
        set_vcp(FDATA.ADJ_Data[0][item], static_cast<uint8_t>(adjdat[item]));
        delay(30);
    }
}

// Frame, every line, the selected line highlighted, and the title.
static void open_draw(const AdjScreen& s) {
    barno = s.number;
    box(s.frame.colour, s.frame.background, s.frame.left, s.frame.top, s.frame.right,
        s.frame.bottom);
    for (int line = 0; line < s.lines; ++line) draw_line(s, line, ATTR_LINE);
    draw_line(s, adjport[barno], ATTR_SELECTED);
    textattr(ATTR_SELECTED);
    GotoXY(s.title_x, s.title_y);
    cputs(s.title);
}

// Shows a moved selection: the neighbours of the new line (wrapping round)
// back to normal, the new line highlighted.
static void redraw_selection(const AdjScreen& s, int line) {
    const int last = s.lines - 1;
    draw_line(s, line == 0 ? last : line - 1, ATTR_LINE);
    draw_line(s, line == last ? 0 : line + 1, ATTR_LINE);
    adjportold[barno] = static_cast<int16_t>(line);
    draw_line(s, line, ATTR_SELECTED);
}

// ---------------------------------------------------------------------------
// The white point line: a sensor's readings under the drive and bias screens
// ---------------------------------------------------------------------------

// Below the frame, inside the rectangle the closing clear covers, on the
// work area's own colours (a failure in red): the reading, and under it the
// white's colour temperature.
static const int WHITE_ROW = 16;
static const int TEMPERATURE_ROW = 17;
static const int WHITE_COL = 33;
static const int WHITE_WIDTH = 44;  // to column 76
static const int16_t ATTR_WHITE = 0x71;
static const int16_t ATTR_WHITE_FAILED = 0x74;
// After a failed reading the sensor is tried again this much later.
static const unsigned WHITE_RETRY_MS = 2000;

// The reading beside the screen: the values it was started on, so that
// only a reading taken since the last change is shown.
struct WhiteLine {
    int level;
    int colour;
    int16_t values[6];
};

// One of the white's rows, padded to the line's width.
static void show_white_row(int row, const char* text, int16_t attr) {
    char line[WHITE_WIDTH + 1];
    std::snprintf(line, sizeof line, "%-*.*s", WHITE_WIDTH, WHITE_WIDTH, text);
    textattr(attr);
    GotoXY(WHITE_COL, row);
    cputs(line);
}

// The reading's row, with the temperature's row cleared.
static void show_white(const char* text, int16_t attr) {
    show_white_row(WHITE_ROW, text, attr);
    show_white_row(TEMPERATURE_ROW, "", ATTR_WHITE);
}

static void start_white(WhiteLine& w, const AdjScreen& s) {
    for (int line = 0; line < s.lines; ++line) w.values[line] = adjdat[s.items[line]];
    const char* window = w.level == CA_HIGH ? "bright" : "dark";
    char text[WHITE_WIDTH + 1];
    if (ca_operator_window() != 0)
        std::snprintf(text, sizeof text, "Show the %s window; reading ...", window);
    else std::snprintf(text, sizeof text, "Reading the %s window ...", window);
    show_white(text, ATTR_WHITE);
    ca_start(w.level, w.colour);
}

static bool white_values_changed(const WhiteLine& w, const AdjScreen& s) {
    for (int line = 0; line < s.lines; ++line)
        if (w.values[line] != adjdat[s.items[line]]) return true;
    return false;
}

// x, y and luminance, and the distance from the colour's target.
static void show_reading(const ca_reading& r) {
    char text[WHITE_WIDTH + 1];
    const int used = std::snprintf(text, sizeof text, "x %6.4f y %6.4f Y %6.2f", r.x, r.y, r.Y);
    if (r.has_target != 0 && used > 0)
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "  %.6s d %6.4f",
                      r.target, r.distance);
    show_white(text, ATTR_WHITE);
    // The temperature only where the white has one; how far off the
    // Planckian locus it lies either way.
    if (r.has_cct != 0) std::snprintf(text, sizeof text, "CCT %.0f K  duv %+.4f", r.cct, r.duv);
    else std::snprintf(text, sizeof text, "no CCT (duv %+.4f)", r.duv);
    show_white_row(TEMPERATURE_ROW, text, ATTR_WHITE);
}

// Shows a reading that came in; after a failure reads again a little later.
static void poll_white(const WhiteLine& w) {
    ca_reading r;
    const int got = ca_poll(&r);
    if (got > 0) show_reading(r);
    if (got < 0) {
        show_white(r.message, ATTR_WHITE_FAILED);
        ca_start_later(w.level, w.colour, WHITE_RETRY_MS);
    }
}

// Shows the readings as they come in until a key is there; the key itself
// is never held up by a reading.
static void wait_key_with_white(const WhiteLine& w) {
    do poll_white(w);
    while (bioskey(1) == 0);
}

// Keys until Enter (true) or Esc (false); every change has been sent by then.
// With a sensor (white not null) its readings show beside the keys.
static bool adjust_cycle(const AdjScreen& s, WhiteLine* white = nullptr) {
    bool scan_pending = false;  // the key's scan code is still to come from getch
    for (;;) {
        const int line = adjport[barno];
        if (adjportold[barno] != line) redraw_selection(s, line);
        adjno = s.items[line];
        vcp = FDATA.ADJ_Data[0][adjno];
        bamove(adjno, VALUE_COL, line_row(line), BAR_COL, ATTR_SELECTED);
        if (white != nullptr && !scan_pending) wait_key_with_white(*white);
        data2keycheck();
        scan_pending = !scan_pending && kbdvalin == 0;
        if (white != nullptr && white_values_changed(*white, s)) start_white(*white, s);
        if (kbdval == chr::Esc) return false;
        if (kbdval == chr::Enter) return true;
    }
}

// The monitor's save command of the screen; results are not looked at.
static void send_save_commands(const AdjScreen& s, int colour) {
    for (int i = 0; i < s.save_count; ++i) {
        const SaveCommand& cmd = s.save[i];
        set_vcp(cmd.code, cmd.colour_value ? static_cast<uint8_t>(colour) : 0);
        delay(cmd.wait_ms);
    }
}

// Clears the screens' rectangle (31, 5)-(77, 20) to light grey, foreground
// kept, and gives the whole screen back as the text window.
static void close_clear(void) { ClearArea(32, 6, 78, 21, 7); }

static uint8_t& colour_byte(const ColourByte& b, int colour) {
    return FDATA.Color_Data[b.row + b.row_step * (colour - 1)][b.col + b.col_step * (colour - 1)];
}

// A stored value as the screen takes it: within 0 to the item's maximum, so
// that the figure shown, the bar and the byte sent all agree.  The record
// itself keeps the stored value until the operator accepts.
static int16_t loaded_value(int value, int item) {
    return static_cast<int16_t>(std::clamp(value, 0, static_cast<int>(FDATA.ADJ_Data[2][item])));
}

// An accepted adjustment on the station's records: the values it ended
// with, by VCP code, and the colour or mode it was for.
static void record_adjustment(const AdjScreen& s, const char* which, int number) {
    char model[sizeof workname];
    model_in_use(model);
    job_begin(s.job, model, FDATA.DDC_Data.DATA);
    job_value(which, number);
    for (int line = 0; line < s.lines; ++line) {
        char name[16];
        std::snprintf(name, sizeof name, "0x%02X", FDATA.ADJ_Data[0][s.items[line]] & 0xFF);
        job_value(name, adjdat[s.items[line]]);
    }
    job_end("accepted", 0);
}

// A reading started beside a screen is stopped when the screen's key loop
// is left, by Enter or Esc or by anything thrown out of its key wait, so
// that no instrument goes on reading for a screen that is gone.
class WhiteReadingScope {
public:
    explicit WhiteReadingScope(bool reading) : reading_(reading) {}
    WhiteReadingScope(const WhiteReadingScope&) = delete;
    WhiteReadingScope& operator=(const WhiteReadingScope&) = delete;
    ~WhiteReadingScope() {
        if (reading_) ca_stop();
    }

private:
    bool reading_;
};

// The screen's keys until Enter (true) or Esc, with the white point line
// below the box when the screen has one and a sensor is set.
static bool adjust_with_white(const AdjScreen& s, int colour) {
    WhiteLine white{s.white_level, colour, {}};
    const bool with_white = s.white_level != NO_WHITE && ca_present() != 0;
    const WhiteReadingScope reading(with_white);
    if (with_white) start_white(white, s);
    return adjust_cycle(s, with_white ? &white : nullptr);
}

// The balance, drive, bias and luminance screens.
static void colour_screen(const AdjScreen& s) {
    int colour = 1;
    if (s.colour_prompt) colour = user_input(30, 18, 1, "Color NO. for Adjust (1 or 2..) :");
    if (colour == 1 || colour == 2) {
        for (int line = 0; line < s.lines; ++line)
            adjdat[s.items[line]] = loaded_value(colour_byte(s.bytes[line], colour), s.items[line]);
        send_opening_values(s);
        open_draw(s);
        if (adjust_with_white(s, colour)) {
            send_save_commands(s, colour);
            record_adjustment(s, "colour", colour);
            if (NON_LINE_ADJ != 0) {
                for (int line = 0; line < s.lines; ++line)
                    colour_byte(s.bytes[line], colour) =
                        static_cast<uint8_t>(adjdat[s.items[line]]);
                data_save_auto();
            }
        }
    }
    close_clear();
}

// The screen whose lines hold the item, and its line; nullptr when none of
// the balance, drive, bias and luminance screens holds it.
static const AdjScreen* screen_of(int16_t item, int& line) {
    for (const AdjScreen* s : {&balance_screen, &drive_screen, &bias_screen, &luminance_screen})
        for (line = 0; line < s->lines; ++line)
            if (s->items[line] == item) return s;
    return nullptr;
}

int16_t colour_item_value(int16_t item, int colour) {
    int line = 0;
    const AdjScreen* s = screen_of(item, line);
    return s == nullptr ? 0 : loaded_value(colour_byte(s->bytes[line], colour), item);
}

void store_colour_item(int16_t item, int colour, int16_t value) {
    int line = 0;
    if (const AdjScreen* s = screen_of(item, line))
        colour_byte(s->bytes[line], colour) = static_cast<uint8_t>(value);
}

void balance_adj(void) { colour_screen(balance_screen); }
void drive_adj(void) { colour_screen(drive_screen); }
void bias_adj(void) { colour_screen(bias_screen); }
void luminance_adj(void) { colour_screen(luminance_screen); }

// Geometry of one timing mode.  Row 0 of Cal_Mnt holds mode 1's values; row
// m - 1 holds mode m's offsets from them, so the screen shows and edits sums.
static void load_geometry(int mode) {
    for (int i = 0; i < 6; ++i)
        adjdat[i] = loaded_value(
            mode == 1 ? FDATA.Cal_Mnt[0][i] : FDATA.Cal_Mnt[0][i] + FDATA.Cal_Mnt[mode - 1][i], i);
}

static void store_geometry(int mode) {
    for (int i = 0; i < 6; ++i) {
        if (mode == 1) FDATA.Cal_Mnt[0][i] = adjdat[i];
        else FDATA.Cal_Mnt[mode - 1][i] = static_cast<int16_t>(adjdat[i] - FDATA.Cal_Mnt[0][i]);
    }
}

// The geometry screen for the mode the operator names.  The mode number only
// picks the stored values; it is never sent.
void fos_adj(void) {
    adjno = 0;
    const int mode = user_input(30, 18, mode_no, "Input Mode NO. for Adjust :");
    if (mode >= 1 && mode <= 29) {
        mode_no = static_cast<int16_t>(mode);
        load_geometry(mode);
        send_opening_values(geometry_screen);
        open_draw(geometry_screen);
        GotoXY(65, 5);
        cprintf("%02d", mode);
        if (adjust_cycle(geometry_screen)) {
            send_save_commands(geometry_screen, 0);
            record_adjustment(geometry_screen, "mode", mode);
            if (NON_LINE_ADJ != 0) {
                store_geometry(mode);
                data_save_auto();
            }
        }
    }
    close_clear();
}

// ---------------------------------------------------------------------------
// Factory commands: one confirmation dialog for all eight
// ---------------------------------------------------------------------------

struct DialogGeometry {
    BoxArgs outer;
    int16_t title_x, title_y;
    BoxArgs inner;
    int16_t question_x, question_y;
    int16_t hint_x, hint_y;
    int16_t message_x, message_y;
    int16_t clear_left, clear_top;  // window of the clearing, from 1; it ends at (64, 21)
};

static const DialogGeometry command_dialog = {
    {15, 1, 17, 11, 63, 20}, 33, 11, {15, 7, 20, 13, 60, 15}, 22, 14, 20, 17, 0, 0, 17, 6,
};
static const DialogGeometry eeprom_dialog = {
    {15, 1, 17, 10, 63, 20}, 30, 10, {15, 7, 23, 12, 57, 14}, 25, 13, 21, 16, 24, 19, 17, 9,
};
static const DialogGeometry exit_dialog = {
    {15, 1, 17, 11, 63, 19}, 31, 11, {15, 7, 20, 13, 60, 15}, 25, 14, 25, 17, 0, 0, 17, 6,
};

struct FactoryStep {
    uint8_t code;
    unsigned wait_ms;
};

struct FactoryCommand {
    const DialogGeometry* geometry;
    const char* title;
    const char* question;
    const char* hint;
    FactoryStep steps[2];
    int16_t step_count;
    const char* done_message;  // shown for 100 ms after the steps, or none
    bool ends_program;         // exit_main: Y ends the program, N is no answer
};

// clang-format off
static const FactoryCommand factory_start = {
    &command_dialog, "<< ADJUST START >>", " Do you want to Start auto adjust ? ",
    "'Y' Key : You can start to adjust !!", {{VCP_AUTO_START, 0}}, 1, nullptr, false,
};
static const FactoryCommand factory_exit = {
    &command_dialog, "<< ADJUST EXIT >>", " Do you want to Quit auto adjust  ? ",
    "'Y' Key : will Quit auto adjust !!", {{VCP_AUTO_QUIT, 100}}, 1, nullptr, false,
};
static const FactoryCommand factory_on = {
    &command_dialog, "<<  FACTORY ON  >>", " Do you want to Factory mode on   ? ",
    "'Y' Key : You can start to adjust !!", {{VCP_AUTO_START, 100}, {VCP_FACTORY_ON, 500}}, 2, nullptr, false,
};
static const FactoryCommand factory_copy = {
    &command_dialog, "<< FACTORY OFF >>", " Do you want to Copy factory mode ? ",
    "'Y' Key : will Copy factory mode !", {{VCP_FACTORY_COPY, 1000}, {VCP_AUTO_QUIT, 200}}, 2, nullptr, false,
};
static const FactoryCommand factory_user_delete = {
    &command_dialog, "<< USER MD DEL. >>", " Do you want to user mode all delete? ",
    "'Y' Key : You can delete to u_mode !!", {{VCP_DELETE_USER_MODES, 0}}, 1, nullptr, false,
};
static const FactoryCommand factory_fact_delete = {
    &command_dialog, "<< FCT MD DEL. >>", " Do you want to fac. mode all delete? ",
    "'Y' Key : You can delete to f_mode !!", {{VCP_DELETE_FACTORY_MODES, 0}}, 1, nullptr, false,
};
static const FactoryCommand factory_eeprom_clear = {
    &eeprom_dialog, "<< EEPROM ALL CLEAR >>", " Do you want to clear EEPROM ?",
    " 'Y' KEY:All EEPROM will be erased !!!", {{VCP_EEPROM_CLEAR, 100}}, 1,
    " All data in EEPROM are erased !!!!", false,
};
static const FactoryCommand factory_exit_main = {
    &exit_dialog, "<< EXIT ADJUSTMENT >>", "Do you want to Exit Adjustment ?",
    "'Y' Key : Exit Adjustment !!", {}, 0, nullptr, true,
};
// clang-format on

// How long an unanswered command is sent again before it is given up.
static const unsigned long RETRY_LIMIT_MS = 2000;

bool send_until_acknowledged(uint8_t code, bool (*abandon)(void)) {
    const unsigned long start = clock_ms();
    for (;;) {
        if (set_vcp(code, 0) == 1) return true;
        if (clock_ms() - start >= RETRY_LIMIT_MS) return false;
        if (abandon()) return false;
    }
}

// The dialog's way out of the repetition: Esc.  Keys typed meanwhile are
// taken, so that an Esc behind them counts and none of them reaches the menu
// afterwards.
static bool operator_abandons(void) {
    while (bioskey(1) != 0)
        if ((bioskey(0) & 0xFF) == chr::Esc) return true;
    return false;
}

// Tells the operator, in the hint row, that the command went unanswered.
static void show_no_answer(const DialogGeometry& g) {
    static const char text[] = " Monitor does not answer ! ";
    const int inside = g.outer.right - g.outer.left - 1;
    textattr(0x1F);
    for (int x = g.outer.left + 1; x < g.outer.right; ++x) {
        GotoXY(x, g.hint_y);
        cputs(" ");
    }
    textattr(0x4F);
    GotoXY(g.outer.left + 1 + (inside - (static_cast<int>(sizeof text) - 1)) / 2, g.hint_y);
    cputs(text);
    delay(1000);
}

// The steps of a command, each sent until acknowledged and followed by its
// wait; an unanswered step ends the row there.  Returns the number of steps
// acknowledged.
static int send_factory_steps(const FactoryCommand& c, bool (*abandon)(void)) {
    for (int i = 0; i < c.step_count; ++i) {
        if (!send_until_acknowledged(c.steps[i].code, abandon)) return i;
        if (c.steps[i].wait_ms != 0) delay(c.steps[i].wait_ms);
    }
    return c.step_count;
}

static const char* factory_name_of(const FactoryCommand& c);

// A confirmed command on the screen: its steps, then its message, or the
// note that the monitor did not answer.  It is on the station's records
// from before its first step.
static void run_factory_steps(const FactoryCommand& c) {
    char job[48], model[sizeof workname];
    std::snprintf(job, sizeof job, "factory %s", factory_name_of(c));
    model_in_use(model);
    job_begin(job, model, nullptr);
    job_started();
    const int done = send_factory_steps(c, operator_abandons);
    for (int i = 0; i < c.step_count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "0x%02X", c.steps[i].code);
        job_value(name, i < done ? 1 : 0);  // acknowledged
    }
    job_end(done == c.step_count ? "acknowledged" : "no answer", done == c.step_count ? 0 : 1);
    if (done < c.step_count) {
        show_no_answer(*c.geometry);
        return;
    }
    if (c.done_message != nullptr) {
        textattr(0x1E);
        GotoXY(c.geometry->message_x, c.geometry->message_y);
        cputs(c.done_message);
        delay(100);
    }
}

// The commands that run without their dialog, by short name.
struct NamedFactoryCommand {
    const char* name;
    const FactoryCommand* command;
};

static const NamedFactoryCommand named_factory_commands[] = {
    {"start", &factory_start},
    {"quit", &factory_exit},
    {"factory-on", &factory_on},
    {"copy-factory", &factory_copy},
    {"delete-user-modes", &factory_user_delete},
    {"delete-factory-modes", &factory_fact_delete},
    {"eeprom-clear", &factory_eeprom_clear},
};

static const char* factory_name_of(const FactoryCommand& c) {
    for (const NamedFactoryCommand& n : named_factory_commands)
        if (n.command == &c) return n.name;
    return "";
}

const char* factory_command_name(int i) {
    const int count =
        static_cast<int>(sizeof named_factory_commands / sizeof named_factory_commands[0]);
    return i >= 0 && i < count ? named_factory_commands[i].name : nullptr;
}

int factory_command_steps(const char* name, uint8_t codes[2]) {
    for (const NamedFactoryCommand& n : named_factory_commands) {
        if (std::strcmp(n.name, name) != 0) continue;
        for (int i = 0; i < n.command->step_count; ++i) codes[i] = n.command->steps[i].code;
        return n.command->step_count;
    }
    return -1;
}

int run_factory_command(const char* name, bool (*abandon)(void)) {
    for (const NamedFactoryCommand& n : named_factory_commands)
        if (std::strcmp(n.name, name) == 0) return send_factory_steps(*n.command, abandon);
    return -1;
}

static void draw_dialog(const FactoryCommand& c) {
    const DialogGeometry& g = *c.geometry;
    box(g.outer.colour, g.outer.background, g.outer.left, g.outer.top, g.outer.right,
        g.outer.bottom);
    textattr(0x9B);
    GotoXY(g.title_x, g.title_y);
    cputs(c.title);
    box(g.inner.colour, g.inner.background, g.inner.left, g.inner.top, g.inner.right,
        g.inner.bottom);
    textattr(0x70);
    GotoXY(g.question_x, g.question_y);
    cputs(c.question);
    textattr(0x1F);
    GotoXY(g.hint_x, g.hint_y);
    cputs(c.hint);
}

// Leaves the program: a black, empty screen and the normal underline cursor.
// The model record is not written.
[[noreturn]] static void end_program(void) {
    textbackground(0);
    clrscr();
    SizeCursor(8, 9);
    dos_exit(1);
}

// Asks for confirmation and, on Y, carries out the command's steps.
static void confirm_dialog(const FactoryCommand& c) {
    if (c.ends_program) gethelp(12);
    draw_dialog(c);
    for (;;) {
        const int16_t key = mkeycheck();
        if (key == 'Y') {
            if (c.ends_program) end_program();
            run_factory_steps(c);
            break;
        }
        if (key == chr::Esc || (key == 'N' && !c.ends_program)) break;
    }
    ClearArea(c.geometry->clear_left, c.geometry->clear_top, 64, 21, 7);
}

void adj_start(void) { confirm_dialog(factory_start); }
void adj_exit(void) { confirm_dialog(factory_exit); }
void adj_facon(void) { confirm_dialog(factory_on); }
void adj_facoff(void) { confirm_dialog(factory_copy); }
void adj_usrdel(void) { confirm_dialog(factory_user_delete); }
void adj_facdel(void) { confirm_dialog(factory_fact_delete); }
void eeprom_clr(void) { confirm_dialog(factory_eeprom_clear); }
void exit_main(void) { confirm_dialog(factory_exit_main); }

// The ANSI screen writer: turns the screen memory into the fewest bytes that
// bring a terminal up to date, from the attributes to SGR parameters and the
// code page 437 glyphs to UTF-8 or the terminal's line drawing.
#include "screenwriter.h"

#include <cstdio>
#include <cstring>

#include "cp437.h"
#include "platform.h"

namespace plat {

// ---------------------------------------------------------------------------
// Attributes to SGR
// ---------------------------------------------------------------------------
namespace {

// PC colour order (blue bit 0, red bit 2) to ANSI order (red bit 0, blue bit 2).
int ansi_colour(int pc) { return ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2); }

// Colour: foreground, background, bright and blink as the CGA shows them.
Style colour_style(uint8_t attr, const TermCaps& caps) {
    Style s;
    const bool bright = (attr & 0x08) != 0;
    const int fg = ansi_colour(attr & 0x07);
    s.fg = (bright && !caps.bright_as_bold ? 90 : 30) + fg;
    s.bold = bright && caps.bright_as_bold;
    s.bg = 40 + ansi_colour((attr >> 4) & 0x07);
    s.blink = (attr & 0x80) != 0;
    return s;
}

// How a background shows in monochrome.  The dark ones (black, blue) show
// as the terminal's own background; every other one is reverse video, so
// that each selection the colour screen makes with a background stays
// visible without blink: green (menu bar highlight, table cell cursor) adds
// an underline and red (the cell being edited, pop-ups) bold, so that both
// differ from light grey (the Default Value table's cells at rest) and from
// each other.
struct MonoBackground {
    bool reverse, underline, bold;
};
constexpr MonoBackground kMonoBackgrounds[8] = {
    {false, false, false},  // black
    {false, false, false},  // blue
    {true, true, false},    // green
    {true, false, false},   // cyan
    {true, false, true},    // red
    {true, false, false},   // magenta
    {true, false, false},   // brown
    {true, false, false},   // light grey
};

// Monochrome: 0x00 and 0x08 show nothing, foreground 1 on a dark background
// is underlined, bit 3 is bright, bit 7 blinks, and the background as above.
Style mono_style(uint8_t attr) {
    Style s;
    if ((attr & 0x77) == 0x00) {
        s.invisible = true;
        return s;
    }
    const MonoBackground& bg = kMonoBackgrounds[(attr >> 4) & 0x07];
    s.bold = (attr & 0x08) != 0 || bg.bold;
    s.blink = (attr & 0x80) != 0;
    s.reverse = bg.reverse;
    s.underline = bg.underline || (!bg.reverse && (attr & 0x07) == 1);
    return s;
}

void append_int(std::string& out, int v) {
    char buf[12];
    int n = std::snprintf(buf, sizeof buf, "%d", v);
    out.append(buf, static_cast<size_t>(n));
}

}  // namespace

Style style_for(uint8_t attr, const TermCaps& caps) {
    return caps.mono ? mono_style(attr) : colour_style(attr, caps);
}

CursorView console_cursor() {
    CursorView c;
    c.x = console.curx < 0 ? 0 : console.curx >= COLS ? COLS - 1 : console.curx;
    c.y = console.cury < 0 ? 0 : console.cury >= ROWS ? ROWS - 1 : console.cury;
    c.hidden = cursor_hidden();
    // A shape that starts in the lower half of the cell is an underline.
    c.underline = (console.cursor_start & 0x1F) >= 4;
    return c;
}

// ---------------------------------------------------------------------------
// The diff writer
// ---------------------------------------------------------------------------
void ScreenWriter::set_caps(TermCaps caps) {
    caps_ = caps;
    invalidate();
}

void ScreenWriter::invalidate() {
    valid_ = false;
    tx_ = ty_ = -1;
    style_known_ = false;
    visible_ = -1;
    shape_ = -1;
    charset_ = -1;
    enacs_sent_ = false;
}

// Terminals that shift into the line-drawing set (screen, the Linux console)
// must have it put in place first (enacs), before the first shift into it on
// the glass: a frame may well start with normal glyphs.  A full redraw sends
// it again, since whatever ran in between (after a stop) may have changed it.
void ScreenWriter::set_charset(bool line_drawing, std::string& out) {
    const int want = line_drawing ? 1 : 0;
    if (charset_ == want) return;
    if (line_drawing && !enacs_sent_) {
        out += caps_.enacs;
        enacs_sent_ = true;
    }
    out += line_drawing ? caps_.smacs : caps_.rmacs;
    charset_ = want;
}

// A glyph as UTF-8, or on a terminal without it as a line-drawing character
// where the terminal has one, else as its ASCII stand-in.
void ScreenWriter::put_glyph(uint8_t ch, std::string& out) {
    if (caps_.utf8) {
        const Utf8Glyph& g = cp437_utf8(ch);
        out.append(g.bytes, g.len);
        return;
    }
    const AsciiGlyph g = cp437_ascii(ch);
    const char drawn =
        g.acs != 0 && caps_.smacs[0] != 0 ? caps_.acs[static_cast<uint8_t>(g.acs)] : 0;
    set_charset(drawn != 0, out);
    out += drawn != 0 ? drawn : g.ascii;
}

ScreenWriter::Look ScreenWriter::look_of(const uint8_t* cell) const {
    const Style s = style_for(cell[1], caps_);
    if (s.invisible) return {Style{}, ' '};
    return {s, cell[0]};
}

// One SGR that changes the terminal from the current style to s: a reset
// first when something must be switched off, then what differs.
void ScreenWriter::set_style(const Style& s, std::string& out) {
    if (style_known_ && s == style_) return;
    const Style& o = style_;
    const bool reset = !style_known_ || (o.bold && !s.bold) || (o.underline && !s.underline) ||
                       (o.blink && !s.blink) || (o.reverse && !s.reverse) ||
                       (o.fg != 39 && s.fg == 39) || (o.bg != 49 && s.bg == 49);
    const Style base = reset ? Style{} : o;
    out += "\x1b[";
    size_t start = out.size();
    auto param = [&](int v) {
        if (out.size() > start) out += ';';
        append_int(out, v);
    };
    if (reset) param(0);
    if (s.bold && !base.bold) param(1);
    if (s.underline && !base.underline) param(4);
    if (s.blink && !base.blink) param(5);
    if (s.reverse && !base.reverse) param(7);
    if (s.fg != base.fg) param(s.fg);
    if (s.bg != base.bg) param(s.bg);
    out += 'm';
    style_ = s;
    style_known_ = true;
}

// Moves the terminal's cursor to (x, y) the cheapest way we know: nothing,
// a carriage return (and line feed), a few unchanged cells written again, a
// forward move, or an absolute position.
void ScreenWriter::move_to(int x, int y, const uint8_t* screen, std::string& out) {
    if (tx_ == x && ty_ == y) return;
    if (ty_ == y && tx_ >= 0 && x > tx_ && style_known_) {
        const int gap = x - tx_;
        const size_t forward = gap == 1 ? 3 : gap < 10 ? 4 : 5;
        size_t rewrite = 0;
        for (int i = tx_; i < x && rewrite <= forward; ++i) {
            const Look l = look_of(screen + (y * COLS + i) * 2);
            const size_t len = caps_.utf8 ? cp437_utf8(l.ch).len : 1;
            rewrite = l.style == style_ ? rewrite + len : forward + 1;
        }
        if (rewrite <= forward) {
            for (int i = tx_; i < x; ++i) put_cell(i, y, screen, out);
            return;
        }
        out += "\x1b[";
        if (gap > 1) append_int(out, gap);
        out += 'C';
    } else if (x == 0 && ty_ == y) {
        out += '\r';
    } else if (x == 0 && ty_ >= 0 && y == ty_ + 1) {
        out += "\r\n";  // output processing is off: LF only moves down
    } else {
        out += "\x1b[";
        if (y > 0 || x > 0) append_int(out, y + 1);
        if (x > 0) {
            out += ';';
            append_int(out, x + 1);
        }
        out += 'H';
    }
    tx_ = x;
    ty_ = y;
}

void ScreenWriter::put_cell(int x, int y, const uint8_t* screen, std::string& out) {
    const uint8_t* cell = screen + (y * COLS + x) * 2;
    const Look l = look_of(cell);
    move_to(x, y, screen, out);
    set_style(l.style, out);
    put_glyph(l.ch, out);
    shown_[(y * COLS + x) * 2] = cell[0];
    shown_[(y * COLS + x) * 2 + 1] = cell[1];
    // With auto-wrap off the cursor stays on the last column; not every
    // terminal agrees where, so it counts as unknown there.
    tx_ = x + 1 < COLS ? x + 1 : -1;
}

void ScreenWriter::update_cursor(const CursorView& c, const uint8_t* screen, std::string& out) {
    if (c.hidden) {
        if (visible_ != 0) out += "\x1b[?25l";
        visible_ = 0;
        return;
    }
    const int shape = c.underline ? 1 : 0;
    if (shape_ != shape) out += c.underline ? caps_.cursor_underline : caps_.cursor_block;
    shape_ = shape;
    move_to(c.x, c.y, screen, out);
    if (visible_ != 1) out += "\x1b[?25h";
    visible_ = 1;
}

void ScreenWriter::frame(const uint8_t* screen, const CursorView& cursor, std::string& out) {
    for (int y = 0; y < ROWS; ++y) {
        const size_t row = static_cast<size_t>(y) * COLS * 2;
        if (valid_ && std::memcmp(shown_ + row, screen + row, COLS * 2) == 0) continue;
        for (int x = 0; x < COLS; ++x) {
            const size_t i = row + static_cast<size_t>(x) * 2;
            if (valid_ && shown_[i] == screen[i] && shown_[i + 1] == screen[i + 1]) continue;
            put_cell(x, y, screen, out);
        }
    }
    valid_ = true;
    update_cursor(cursor, screen, out);
}

}  // namespace plat

// The ANSI screen writer: the screen memory handed to the cell-diff engine,
// which sends only what changed, and the tool's encoder, from the attributes
// to SGR parameters and the code page 437 glyphs to UTF-8 or the terminal's
// line drawing.
#include "screenwriter.h"

#include <cstdio>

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
// The tool's encoder
// ---------------------------------------------------------------------------
// A full redraw follows: the style, the character set and its set-up are
// sent again.
void PcEncoder::forget() {
    style_known_ = false;
    charset_ = -1;
    enacs_sent_ = false;
}

// Terminals that shift into the line-drawing set (screen, the Linux console)
// must have it put in place first (enacs), before the first shift into it on
// the glass: a frame may well start with normal glyphs.  A full redraw sends
// it again, since whatever ran in between (after a stop) may have changed it.
void PcEncoder::set_charset(bool line_drawing, std::string& out) {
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
void PcEncoder::put_glyph(uint8_t ch, std::string& out) {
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

// The cell's style and the byte whose glyph shows.
PcEncoder::Look PcEncoder::look_of(const GlassCell& c) const {
    const Style s = style_for(static_cast<uint8_t>(c.look), caps_);
    if (s.invisible) return {Style{}, ' '};
    return {s, static_cast<uint8_t>(c.glyph)};
}

// One SGR that changes the terminal from the current style to s: a reset
// first when something must be switched off, then what differs.
void PcEncoder::set_style(const Style& s, std::string& out) {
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

// The cell's SGR where its style differs, then its glyph.
void PcEncoder::put(const GlassCell& c, std::string& out) {
    const Look l = look_of(c);
    set_style(l.style, out);
    put_glyph(l.ch, out);
}

// A glyph's own bytes, counted as one on a terminal without UTF-8.
size_t PcEncoder::rewrite_cost(const GlassCell& c) const {
    const Look l = look_of(c);
    if (!style_known_ || !(l.style == style_)) return NEEDS_LOOK;
    return caps_.utf8 ? cp437_utf8(l.ch).len : 1;
}

// ---------------------------------------------------------------------------
// The screen writer
// ---------------------------------------------------------------------------
// A terminal that shows cells otherwise: everything is drawn again.
void ScreenWriter::set_caps(TermCaps caps) {
    enc_ = PcEncoder(caps);
    invalidate();
}

// The glass and the cursor's look both forgotten.
void ScreenWriter::invalidate() {
    diff_.invalidate();
    visible_ = -1;
    shape_ = -1;
}

// The cursor's visibility, shape and place as the console has them.
void ScreenWriter::update_cursor(const CursorView& c, std::string& out) {
    if (c.hidden) {
        if (visible_ != 0) out += "\x1b[?25l";
        visible_ = 0;
        return;
    }
    const int shape = c.underline ? 1 : 0;
    if (shape_ != shape)
        out += c.underline ? enc_.caps().cursor_underline : enc_.caps().cursor_block;
    shape_ = shape;
    diff_.move_to(c.x, c.y, enc_, out);
    if (visible_ != 1) out += "\x1b[?25h";
    visible_ = 1;
}

// The screen memory (character, then attribute) as cells for the engine.
void ScreenWriter::frame(const uint8_t* screen, const CursorView& cursor, std::string& out) {
    for (size_t i = 0; i < cells_.size(); ++i) cells_[i] = {screen[2 * i], screen[2 * i + 1]};
    diff_.frame(cells_, COLS, ROWS, enc_, out);
    update_cursor(cursor, out);
}

}  // namespace plat

// The ANSI screen writer, apart from the terminal it writes to so that tests
// and benchmarks can drive it without one: the writer that turns the screen
// memory into ANSI output through the cell-diff engine (cell_diff.h), its
// encoder, and the terminal's capabilities they depend on.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cell_diff.h"

namespace plat {

// What the terminal can show.
struct TermCaps {
    bool mono = false;            // video mode 7: monochrome display rules
    bool bright_as_bold = false;  // only 8 colours: bright foregrounds as bold
    // UTF-8 glyphs; otherwise the terminal's line-drawing set for the lines
    // and plain ASCII for the other glyphs.
    bool utf8 = true;
    char acs[128] = {};  // the terminal's byte for each VT100 line-drawing character, 0: none
    char smacs[16] = {}, rmacs[16] = {}, enacs[16] = {};  // into and out of it, set it up
    // The cursor's shapes as the PC shows them (blinking), from terminfo's
    // Ss; empty where the terminal cannot set the shape, which is then left.
    char cursor_block[16] = "\x1b[1 q", cursor_underline[16] = "\x1b[3 q";
};

// The terminal's way into and out of its alternate screen, as terminfo has
// them for TERM on standard output: empty where its entry has none, so that
// they are not sent; xterm's for a terminal terminfo does not know.
void terminfo_alternate_screen(std::string& enter, std::string& leave);

// Where the cursor is and how it looks, as the console state says.
struct CursorView {
    int x = 0, y = 0;  // from 0
    bool hidden = true;
    bool underline = false;  // underline, else block
};
// The cursor view of the console state.
CursorView console_cursor();

// The look of one attribute on the terminal, as SGR parameters.
struct Style {
    int fg = 39, bg = 49;  // SGR colour parameters (39 and 49: the defaults)
    bool bold = false, underline = false, blink = false, reverse = false;
    bool invisible = false;  // monochrome 0x00 and 0x08: nothing shows
    bool operator==(const Style&) const = default;
};
Style style_for(uint8_t attr, const TermCaps& caps);

// The tool's encoder: a PC attribute as one SGR from the terminal's current
// look, a code page 437 byte as UTF-8 or as the terminal's line drawing and
// ASCII.  A cell's glyph is the byte and its look the attribute.
class PcEncoder final : public CellEncoder {
public:
    explicit PcEncoder(TermCaps caps) : caps_(caps) {}
    const TermCaps& caps() const { return caps_; }
    void forget() override;
    void put(const GlassCell& c, std::string& out) override;
    size_t rewrite_cost(const GlassCell& c) const override;

private:
    // How a cell is drawn: its style and the byte whose glyph shows (a blank
    // in plain style for a cell that shows nothing).
    struct Look {
        Style style;
        uint8_t ch;
    };
    Look look_of(const GlassCell& c) const;
    void set_style(const Style& s, std::string& out);
    void put_glyph(uint8_t ch, std::string& out);
    void set_charset(bool line_drawing, std::string& out);

    TermCaps caps_;
    Style style_{};
    bool style_known_ = false;
    int charset_ = -1;  // line drawing 1, normal 0, not known -1
    // The line-drawing set made reachable (enacs) since the last full redraw.
    bool enacs_sent_ = false;
};

// A cache of what is on the glass.  Each frame() appends the bytes that bring
// the terminal from the last frame to the given screen: only changed cells,
// cursor moves where needed, an SGR only when the attribute changes.
class ScreenWriter {
public:
    static constexpr int COLS = 80, ROWS = 25;

    explicit ScreenWriter(TermCaps caps = {}) : enc_(caps), cells_(COLS * ROWS) {}
    void set_caps(TermCaps caps);
    // Forget what is on the glass: the next frame draws every cell.
    void invalidate();
    void frame(const uint8_t* screen, const CursorView& cursor, std::string& out);

private:
    void update_cursor(const CursorView& cursor, std::string& out);

    PcEncoder enc_;
    CellDiff diff_;
    std::vector<GlassCell> cells_;  // the screen memory as the engine reads it
    int visible_ = -1;              // cursor shown 1, hidden 0, not known -1
    int shape_ = -1;                // underline 1, block 0, not known -1
};

}  // namespace plat

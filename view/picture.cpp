// What the view draws: the picture and the text lines as terminal cells, and
// the writer that sends only the cells that changed, through the cell-diff
// engine with the view's colours as the encoder.
#include "picture.h"

#include <algorithm>
#include <cstdlib>

#include "terminal.h"

namespace view {
namespace {

// Turns a ViewModel into a grid of terminal cells, then into escape sequences. compose_view
// renders the raster at two pixels per cell row and, in 256 colours, snaps each colour to the
// palette; ViewWriter::frame compares that grid with the cells it last sent and emits cursor
// moves, colours and characters for the differences. Both must use the same depth, because
// palette_index is valid only for colours to_palette gave. The writer's remembered cells, cursor
// and colours hold only while its output reaches the terminal in full and in order.
constexpr char32_t UPPER_HALF = U'\u2580';
constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb TEXT_COLOUR{192, 192, 192};

// The xterm palette's colour cube levels and grey ramp.
constexpr uint8_t CUBE[6] = {0, 95, 135, 175, 215, 255};
constexpr int GREY_FIRST = 8, GREY_STEP = 10, GREYS = 24;

// The strict comparison gives a tie to the lower level: 115 lies 20 from both 95 and 135 and
// yields index 1.
int nearest_cube(int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
        if (std::abs(CUBE[i] - v) < std::abs(CUBE[best] - v)) best = i;
    return best;
}

// Squared distance, enough for comparing; its largest value, 3 * 255 * 255 = 195075, fits an int.
int distance(const Rgb& a, const Rgb& b) {
    const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// The palette colour nearest to c, from the cube or the grey ramp.
Rgb to_palette(const Rgb& c) {
    const Rgb cube{CUBE[nearest_cube(c.r)], CUBE[nearest_cube(c.g)], CUBE[nearest_cube(c.b)]};
    const int mean = (c.r + c.g + c.b) / 3;
    // Adding half a step rounds to the nearest grey, and the clamp keeps the ends on the ramp. A
    // mean of 100 gives (100 - 8 + 5) / 10 = 9, grey 98; a mean of 255 gives 25, held to 23, grey
    // 238.
    const int step = std::clamp((mean - GREY_FIRST + GREY_STEP / 2) / GREY_STEP, 0, GREYS - 1);
    const auto g = static_cast<uint8_t>(GREY_FIRST + GREY_STEP * step);
    const Rgb grey{g, g, g};
    return distance(c, grey) < distance(c, cube) ? grey : cube;
}

// The palette index of a colour that to_palette gave.
int palette_index(const Rgb& c) {
    // Ramp greys end in 8 and cube levels in 0 or 5, so no colour can be mistaken for the other
    // kind.
    const bool cube = CUBE[nearest_cube(c.r)] == c.r && CUBE[nearest_cube(c.g)] == c.g &&
                      CUBE[nearest_cube(c.b)] == c.b;
    // For example (95, 135, 175) has levels 1, 2 and 3: 16 + 36 + 12 + 3 = 67.
    if (cube) return 16 + 36 * nearest_cube(c.r) + 6 * nearest_cube(c.g) + nearest_cube(c.b);
    return 232 + (c.r - GREY_FIRST) / GREY_STEP;
}

void append_int(std::string& out, int v) { out += std::to_string(v); }

}  // namespace

std::vector<ViewCell> compose_view(const ViewModel& model, int cols, int rows, ColourDepth depth) {
    std::vector<ViewCell> cells(static_cast<size_t>(std::max(cols, 0) * std::max(rows, 0)));
    if (cols <= 0 || rows <= 0) return cells;
    // With a single row the note gives way to the status line, and no row is left for the picture.
    const bool note = !model.note.empty() && rows >= 2;
    const int picture_rows = rows - (note ? 2 : 1);
    if (model.picture && picture_rows > 0) {
        const Picture p = render_raster(model.controls, cols, 2 * picture_rows);
        for (int y = 0; y < picture_rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                Rgb top = p.at(x, 2 * y), bottom = p.at(x, 2 * y + 1);
                // Snapping here, before the cells are compared, keeps colour changes too small to
                // alter the palette entry from being sent again.
                if (depth == ColourDepth::indexed256) {
                    top = to_palette(top);
                    bottom = to_palette(bottom);
                }
                ViewCell& c = cells[static_cast<size_t>(y * cols + x)];
                // An all-black cell stays a default blank, which put() writes without setting a
                // foreground.
                if (top == BLACK && bottom == BLACK) continue;
                c = ViewCell{UPPER_HALF, top, bottom};
            }
        }
    }
    // The text lines: printable ASCII only, cut to the width.
    const auto text_row = [&](int row, const std::string& text) {
        ViewCell* line = &cells[static_cast<size_t>(row * cols)];
        for (int x = 0; x < cols; ++x)
            line[x].fg = depth == ColourDepth::indexed256 ? to_palette(TEXT_COLOUR) : TEXT_COLOUR;
        for (size_t i = 0; i < text.size() && i < static_cast<size_t>(cols); ++i) {
            // Works byte by byte, so a two-byte UTF-8 character shows as two question marks.
            const unsigned char ch = static_cast<unsigned char>(text[i]);
            line[i].ch = ch >= 0x20 && ch < 0x7F ? ch : U'?';
        }
    };
    if (note) text_row(rows - 2, model.note);
    text_row(rows - 1, model.line);
    return cells;
}

// ---------------------------------------------------------------------------
// The view's encoder and writer
// ---------------------------------------------------------------------------
namespace {

// A cell's two colours as one look: the foreground above the background.
uint64_t look_of(const ViewCell& c) {
    const auto rgb = [](const Rgb& v) { return uint64_t{v.r} << 16 | uint64_t{v.g} << 8 | v.b; };
    return rgb(c.fg) << 24 | rgb(c.bg);
}

// The colour at `shift` bits of a look.
Rgb colour_at(uint64_t look, int shift) {
    const auto byte = [&](int s) { return static_cast<uint8_t>(look >> (shift + s)); };
    return Rgb{byte(16), byte(8), byte(0)};
}

}  // namespace

// One colour's SGR, unless the terminal has that colour already.
void RgbEncoder::colour(bool foreground, const Rgb& c, std::string& out) {
    bool& known = foreground ? fg_known_ : bg_known_;
    Rgb& current = foreground ? fg_ : bg_;
    if (known && current == c) return;
    out += foreground ? "\x1b[38;" : "\x1b[48;";
    if (depth_ == ColourDepth::indexed256) {
        out += "5;";
        append_int(out, palette_index(c));
    } else {
        out += "2;";
        append_int(out, c.r);
        out += ';';
        append_int(out, c.g);
        out += ';';
        append_int(out, c.b);
    }
    out += 'm';
    known = true;
    current = c;
}

// A blank shows only its background, so its foreground is left as it is.
void RgbEncoder::put(const plat::GlassCell& c, std::string& out) {
    if (c.glyph != U' ') colour(true, colour_at(c.look, 24), out);
    colour(false, colour_at(c.look, 0), out);
    plat::append_utf8(out, c.glyph);
}

// The glyph's UTF-8 when the cell's colours (a blank's background alone) are
// the terminal's.
size_t RgbEncoder::rewrite_cost(const plat::GlassCell& c) const {
    const bool fg_same = c.glyph == U' ' || (fg_known_ && fg_ == colour_at(c.look, 24));
    if (!fg_same || !bg_known_ || !(bg_ == colour_at(c.look, 0))) return NEEDS_LOOK;
    return c.glyph < 0x80 ? 1 : c.glyph < 0x800 ? 2 : c.glyph < 0x10000 ? 3 : 4;
}

// The view's cells handed to the engine as glyphs and looks.
void ViewWriter::frame(const std::vector<ViewCell>& cells, int cols, int rows, std::string& out) {
    glass_.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) glass_[i] = {cells[i].ch, look_of(cells[i])};
    diff_.frame(glass_, cols, rows, enc_, out);
}

}  // namespace view

// The cell-diff engine that both writers use: which cells it sends and how
// it moves the cursor, checked byte by byte with an encoder that writes
// glyphs plainly; then the view's writer on it, byte by byte and against a
// real terminal emulator.  The tool's writer on it is checked in
// test_terminal.cpp.
#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cell_diff.h"
#include "picture.h"

using plat::CellDiff;
using plat::GlassCell;

namespace {

// Writes a glyph as its character, and "<n>" before it when the look n is not
// the terminal's.
class PlainEncoder final : public plat::CellEncoder {
public:
    void forget() override {
        known_ = false;
        ++forgotten;
    }
    void put(const GlassCell& c, std::string& out) override {
        if (!known_ || c.look != look_) out += "<" + std::to_string(c.look) + ">";
        known_ = true;
        look_ = c.look;
        out += static_cast<char>(c.glyph);
    }
    size_t rewrite_cost(const GlassCell& c) const override {
        return known_ && c.look == look_ ? 1 : NEEDS_LOOK;
    }
    int forgotten = 0;

private:
    bool known_ = false;
    uint64_t look_ = 0;
};

struct Point {
    int x, y;
};
struct Change {
    int x, y;
    char glyph;
    uint64_t look;
};

// A glass of '.' in look 0, drawn once, with the cursor put at `start`.
struct Glass {
    Glass(int width, int height, Point start) : cols(width), rows(height) {
        cells.assign(static_cast<size_t>(cols * rows), GlassCell{U'.', 0});
        std::string drawn;
        diff.frame(cells, cols, rows, enc, drawn);
        diff.move_to(start.x, start.y, enc, drawn);
    }
    // The bytes of the frame with these changes made.
    std::string frame(const std::vector<Change>& changes) {
        for (const Change& c : changes)
            cells[static_cast<size_t>(c.y * cols + c.x)] = {static_cast<char32_t>(c.glyph), c.look};
        std::string out;
        diff.frame(cells, cols, rows, enc, out);
        return out;
    }
    int cols, rows;
    std::vector<GlassCell> cells;
    PlainEncoder enc;
    CellDiff diff;
};

TEST(CellDiff, SendsTheChangedCellsAndMovesTheCheapestWay) {
    struct Case {
        const char* what;
        int cols;
        Point start;
        std::vector<Change> changes;
        const char* bytes;
    };
    const Case cases[] = {
        {"a run: one move, none between",
         12,
         {0, 0},
         {{3, 1, 'a', 0}, {4, 1, 'b', 0}},
         "\x1b[2;4Hab"},
        {"the cursor already there", 12, {3, 1}, {{3, 1, 'a', 0}}, "a"},
        {"the next row's start", 12, {5, 0}, {{0, 1, 'a', 0}}, "\r\na"},
        {"this row's start", 12, {5, 1}, {{0, 1, 'a', 0}}, "\ra"},
        {"one cell on: written again", 12, {2, 1}, {{3, 1, 'a', 0}}, ".a"},
        {"four cells on: as cheap as a move", 12, {2, 1}, {{6, 1, 'a', 0}}, "....a"},
        {"five cells on: a forward move", 12, {2, 1}, {{7, 1, 'a', 0}}, "\x1b[5Ca"},
        {"a cell in another look on the way",
         12,
         {3, 1},
         {{3, 1, 'x', 1}, {5, 1, 'y', 1}},
         "<1>x\x1b[Cy"},
        {"a hundred and twenty on", 130, {2, 0}, {{122, 0, 'a', 0}}, "\x1b[120Ca"},
        {"up a row", 12, {5, 1}, {{2, 0, 'a', 0}}, "\x1b[1;3Ha"},
        {"two rows down, at the start", 12, {5, 0}, {{0, 2, 'a', 0}}, "\x1b[3Ha"},
        {"home", 12, {5, 1}, {{0, 0, 'a', 0}}, "\x1b[Ha"},
        {"left on the row", 12, {5, 1}, {{2, 1, 'a', 0}}, "\x1b[2;3Ha"},
    };
    for (const Case& c : cases) {
        Glass g(c.cols, 3, c.start);
        EXPECT_EQ(g.frame(c.changes), c.bytes) << c.what;
    }
}

TEST(CellDiff, TheLastColumnLeavesTheCursorUnknown) {
    Glass g(12, 3, {11, 0});
    EXPECT_EQ(g.frame({{11, 0, 'a', 0}}), "a");
    std::string out;
    g.diff.move_to(11, 0, g.enc, out);
    EXPECT_EQ(out, "\x1b[1;12H") << "where a terminal leaves the cursor there differs";
}

TEST(CellDiff, AForgottenGlassOrANewSizeDrawsEveryCellAfresh) {
    Glass g(4, 2, {0, 0});
    EXPECT_EQ(g.enc.forgotten, 1);
    EXPECT_EQ(g.frame({}), "") << "nothing changed";

    g.diff.invalidate();
    EXPECT_EQ(g.frame({}), "\x1b[H<0>....\r\n....");
    EXPECT_EQ(g.enc.forgotten, 2);

    std::vector<GlassCell> wider(6 * 2, GlassCell{U'-', 2});
    std::string out;
    g.diff.frame(wider, 6, 2, g.enc, out);
    EXPECT_EQ(out, "\x1b[H<2>------\r\n------");
    EXPECT_EQ(g.enc.forgotten, 3);
}

// ---------------------------------------------------------------------------
// The view's writer
// ---------------------------------------------------------------------------
using view::Rgb;
using view::ViewCell;

constexpr char32_t HALF = U'\u2580';

TEST(ViewWriter, ChangedCellsGoTheCheapWay) {
    const int cols = 10, rows = 3;
    const Rgb grey{192, 192, 192}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    std::vector<ViewCell> cells(cols * rows);
    cells[5] = {U'x', red, {}};
    view::ViewWriter w;
    std::string out;
    w.frame(cells, cols, rows, out);

    cells[1] = {U'A', grey, {}};
    cells[3] = {U'B', grey, {}};
    cells[6] = {U'C', grey, {}};
    cells[cols + 4] = cells[cols + 5] = {HALF, red, green};
    cells[2 * cols] = {U' ', {}, blue};
    out.clear();
    w.frame(cells, cols, rows, out);
    // The blank between A and B is written again rather than stepped over;
    // the red x on the way to C is stepped over, as writing it would need
    // its colour; the two half blocks follow each other with no move; the
    // next row starts with a carriage return and a line feed.
    EXPECT_EQ(out, "\x1b[1;2H\x1b[38;2;192;192;192mA B\x1b[2CC"
                   "\x1b[2;5H\x1b[38;2;255;0;0m\x1b[48;2;0;255;0m\u2580\u2580"
                   "\r\n\x1b[48;2;0;0;255m ");
}

TEST(ViewWriter, IndexedColoursAreThePalettes) {
    std::vector<ViewCell> cells(2, ViewCell{HALF, {95, 135, 175}, {8, 8, 8}});
    view::ViewWriter w(view::ColourDepth::indexed256);
    std::string out;
    w.frame(cells, 2, 1, out);
    EXPECT_EQ(out, "\x1b[H\x1b[38;5;67m\x1b[48;5;232m\u2580\u2580");
}

// The xterm palette's colour cube levels; its grey ramp is 8, 18, ... 238.
constexpr uint8_t CUBE[6] = {0, 95, 135, 175, 215, 255};

// A colour as a terminal holds it: a palette index (past 2^24), or RGB.
int held(const Rgb& c, view::ColourDepth depth) {
    if (depth == view::ColourDepth::direct) return c.r << 16 | c.g << 8 | c.b;
    const auto level = [](uint8_t v) {
        return static_cast<int>(std::find(CUBE, CUBE + 6, v) - CUBE);
    };
    const int r = level(c.r), g = level(c.g), b = level(c.b);
    const int index = r < 6 && g < 6 && b < 6 ? 16 + 36 * r + 6 * g + b : 232 + (c.r - 8) / 10;
    return 1 << 24 | index;
}

// A colour the 256-colour palette has: from its cube or its grey ramp.
Rgb palette_colour(std::mt19937& rng) {
    if (rng() % 4 == 0) {
        const auto g = static_cast<uint8_t>(8 + 10 * (rng() % 24));
        return {g, g, g};
    }
    return {CUBE[rng() % 6], CUBE[rng() % 6], CUBE[rng() % 6]};
}

// A cell as the terminal shows it, its colours as held().
struct Shown {
    char32_t ch;
    int fg, bg;
};

// A terminal emulator the view's bytes are fed into, with auto-wrap off as
// the view sets up its terminal.
class Emulator {
public:
    Emulator(int cols, int rows) {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
        feed("\x1b[?7l");
    }
    ~Emulator() { vterm_free(vt_); }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;
    void feed(const std::string& s) {
        vterm_input_write(vt_, s.data(), s.size());
        vterm_screen_flush_damage(screen_);
    }
    Shown cell(int x, int y) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
        return {c.chars[0] != 0 ? static_cast<char32_t>(c.chars[0]) : U' ', colour(c.fg),
                colour(c.bg)};
    }

private:
    static int colour(const VTermColor& c) {
        if (VTERM_COLOR_IS_INDEXED(&c)) return 1 << 24 | c.indexed.idx;
        return c.rgb.red << 16 | c.rgb.green << 8 | c.rgb.blue;
    }
    VTerm* vt_;
    VTermScreen* screen_;
};

// Random runs of cells, in both colour depths and wider than a hundred
// columns: after every frame the emulator shows every cell's glyph and
// colours (a blank's background only).
TEST(ViewWriter, RandomFramesKeepTheGlassInStep) {
    const int cols = 130, rows = 6;
    std::mt19937 rng(2580);
    for (view::ColourDepth depth : {view::ColourDepth::direct, view::ColourDepth::indexed256}) {
        std::vector<ViewCell> cells(cols * rows);
        view::ViewWriter w(depth);
        Emulator e(cols, rows);
        for (int round = 0; round < 120; ++round) {
            for (int edits = static_cast<int>(rng() % 8); edits > 0; --edits) {
                const int at = static_cast<int>(rng() % (cols * rows)), len = 1 + rng() % 20;
                const char32_t glyphs[] = {U' ', HALF, U'A', U'B'};
                const ViewCell c{glyphs[rng() % 4], palette_colour(rng), palette_colour(rng)};
                for (int i = 0; i < len && at + i < cols * rows; ++i) cells[at + i] = c;
            }
            if (rng() % 30 == 0) w.invalidate();
            std::string out;
            w.frame(cells, cols, rows, out);
            e.feed(out);
            for (int i = 0; i < cols * rows && !testing::Test::HasFailure(); ++i) {
                const ViewCell& want = cells[i];
                const Shown shown = e.cell(i % cols, i / cols);
                SCOPED_TRACE(testing::Message() << "round " << round << " cell " << i);
                EXPECT_EQ(shown.ch, want.ch);
                if (want.ch != U' ') {
                    EXPECT_EQ(shown.fg, held(want.fg, depth));
                }
                EXPECT_EQ(shown.bg, held(want.bg, depth));
            }
            if (testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace

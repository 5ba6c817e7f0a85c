// The cell-diff engine: which cells it sends and how it moves the cursor,
// checked byte by byte with an encoder that writes glyphs plainly.  The
// tool's writer on it is checked in test_terminal.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cell_diff.h"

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

}  // namespace

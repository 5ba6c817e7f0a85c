// The grid drawers: box characters, joints, corners and band separators.
#include <cstring>

#include "conio.h"
#include "edit1.h"
#include "fixture.h"

namespace {

// Draws grids with Text_Tag, Text_Fline and Text_Mline and compares the screen with pictures made
// of box characters. SetUp points video_seg at the simulated screen and marks every cell with '.',
// so both missing and stray lines show. The drawers take positions counted from 1, while the
// platform's char_at and attr_at count from 0.
class GridTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        video_seg = plat::screen_mem;
        // Untouched cells show as '.', in attribute 0x07.
        for (int i = 0; i < plat::SCREEN_BYTES; i += 2) plat::screen_mem[i] = '.';
        window(1, 1, 80, 25);
        // This differs from the 0x07 of untouched cells, so a cell's attribute tells whether it
        // was drawn.
        textattr(0x1A);
    }
    // Row y (from 1), columns x0 to x1 (from 1), with the box characters as
    // UTF-8 so that the expected pictures can be read.
    static std::string picture(int y, int x0, int x1) {
        static const struct {
            uint8_t code;
            const char* glyph;
        } glyphs[] = {{0xDA, "┌"}, {0xBF, "┐"}, {0xC0, "└"}, {0xD9, "┘"}, {0xC4, "─"}, {0xB3, "│"},
                      {0xC2, "┬"}, {0xC1, "┴"}, {0xC3, "├"}, {0xB4, "┤"}, {0xC5, "┼"}};
        std::string s;
        for (int x = x0; x <= x1; ++x) {
            const uint8_t c = plat::char_at(x - 1, y - 1);
            // Characters without a glyph stay as they are. A glyph takes several bytes in UTF-8,
            // so the length of a picture is not its number of columns.
            std::string g(1, static_cast<char>(c));
            for (const auto& e : glyphs)
                if (e.code == c) g = e.glyph;
            s += g;
        }
        return s;
    }
    static std::vector<std::string> pictures(int y0, int y1, int x0, int x1) {
        std::vector<std::string> rows;
        for (int y = y0; y <= y1; ++y) rows.push_back(picture(y, x0, x1));
        return rows;
    }
};

}  // namespace

TEST_F(GridTest, SmallGridWithJointsAndSeparators) {
    static const int16_t xs[] = {3, 1};
    static const int16_t ys[] = {1, 2};
    // Widths and heights count interior cells, and lines take one more each. From column 3, row 2,
    // the grid covers columns 3 to 9 and rows 2 to 7; the picture adds one cell of margin on every
    // side.
    Text_Tag(3, 2, 2, 2, xs, ys);
    const std::vector<std::string> expected = {
        ".........", ".┌───┬─┐.", ".│...│.│.", ".├───┼─┤.",
        ".│...│.│.", ".│...│.│.", ".└───┴─┘.", ".........",
    };
    EXPECT_EQ(pictures(1, 8, 2, 10), expected);
}

TEST_F(GridTest, LinesInTheCurrentColoursInteriorUntouched) {
    static const int16_t xs[] = {3, 1};
    static const int16_t ys[] = {1, 2};
    Text_Tag(3, 2, 2, 2, xs, ys);
    EXPECT_EQ(plat::attr_at(2, 1), 0x1A);   // corner
    EXPECT_EQ(plat::attr_at(4, 3), 0x1A);   // separator
    EXPECT_EQ(plat::attr_at(6, 5), 0x1A);   // column line
    EXPECT_EQ(plat::attr_at(3, 2), 0x07);   // interior
    EXPECT_EQ(plat::attr_at(10, 1), 0x07);  // outside
}

TEST_F(GridTest, ColourEditorGridGeometry) {
    // From column 10, the joints fall at 10 + 13 + 1 = 24 and 24 + 8 + 1 = 33, and the right edge
    // at 42.
    static const int16_t xs[] = {13, 8, 8};
    static const int16_t ys[] = {1, 14};
    Text_Tag(10, 6, 3, 2, xs, ys);
    const std::string top = "┌─────────────┬────────┬────────┐";
    const std::string rule = "├─────────────┼────────┼────────┤";
    const std::string body = "│.............│........│........│";
    const std::string bottom = "└─────────────┴────────┴────────┘";
    EXPECT_EQ(picture(6, 10, 42), top);
    EXPECT_EQ(picture(7, 10, 42), body);
    EXPECT_EQ(picture(8, 10, 42), rule);
    for (int y = 9; y <= 22; ++y) EXPECT_EQ(picture(y, 10, 42), body) << "row " << y;
    EXPECT_EQ(picture(23, 10, 42), bottom);
    // Joints at columns 24 and 33; nothing drawn past the grid.
    EXPECT_EQ(plat::char_at(23, 5), 0xC2);
    EXPECT_EQ(plat::char_at(32, 5), 0xC2);
    for (int y = 5; y <= 24; ++y) EXPECT_EQ(plat::char_at(42, y - 1), '.') << "row " << y;
    EXPECT_EQ(picture(5, 9, 43), std::string(35, '.'));
    EXPECT_EQ(picture(24, 9, 43), std::string(35, '.'));
}

TEST_F(GridTest, ColumnOfWidthZero) {
    static const int16_t xs[] = {0};
    // With no interior cells, the two corners stand side by side at columns 5 and 6.
    Text_Fline(5, 5, 1, xs);
    EXPECT_EQ(picture(5, 4, 7), ".┌┐.");
}

TEST_F(GridTest, LastBandOfHeightZeroEndsInTheBottomLine) {
    static const int16_t xs[] = {3, 1};
    // The separator under the first band is at row 4 and the bottom line follows at once at row 5,
    // with no body row between.
    static const int16_t ys[] = {1, 0};
    Text_Tag(3, 2, 2, 2, xs, ys);
    const std::vector<std::string> expected = {
        ".┌───┬─┐.", ".│...│.│.", ".├───┼─┤.", ".└───┴─┘.", ".........",
    };
    EXPECT_EQ(pictures(2, 6, 2, 10), expected);
}

TEST_F(GridTest, MlineAloneLeavesTopAndBottomRows) {
    static const int16_t xs[] = {2};
    static const int16_t ys[] = {1, 1};
    // Text_Mline puts a separator under each band, the last included, so these fall on rows 4 and
    // 6. In a full grid from Text_Tag, the bottom line shows in place of the last one.
    Text_Mline(2, 2, 1, 2, xs, ys);
    const std::vector<std::string> expected = {
        ".....", ".│..│", ".├──┤", ".│..│", ".├──┤", ".....",
    };
    EXPECT_EQ(pictures(2, 7, 1, 5), expected);
}

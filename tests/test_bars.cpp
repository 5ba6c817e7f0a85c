// The line of an adjustment item: title, value and bar, drawn whole and
// updated after one step.
#include "fixture.h"

#include <string>

#include "dataout.h"

namespace {

constexpr int ROW = 8;   // line 0
constexpr int BAR = 42;  // first bar column
constexpr int VALUE = 37;
constexpr int TITLE_X = 52;  // on the row above

// The bar row from its first column to the screen's edge: L light, M medium,
// D dark, '.' anything else (the blank screen).
std::string bar_cells(int row = ROW) {
    std::string out;
    for (int x = BAR; x < plat::COLS; ++x) {
        switch (plat::char_at(x, row)) {
        case 0xB0: out += 'L'; break;
        case 0xB1: out += 'M'; break;
        case 0xB2: out += 'D'; break;
        default: out += '.'; break;
        }
    }
    return out;
}

// A bar of the given runs, padded with blanks to the screen's edge.
std::string bar(std::initializer_list<std::pair<char, int>> runs) {
    std::string out;
    for (auto [c, n] : runs) out += std::string(static_cast<size_t>(n), c);
    out.resize(plat::COLS - BAR, '.');
    return out;
}

class BarsTest : public ProgramTest {
protected:
    // Item 10 (" CONTRAST ") with the given maximum and value.
    void set_item(int max, int value) {
        FDATA.ADJ_Data[2][10] = static_cast<uint8_t>(max);
        adjdat[10] = static_cast<int16_t>(value);
    }
    void draw(int16_t attr = 0x17) { badisp(10, VALUE, ROW, BAR, attr); }
    void move(int16_t attr = 0x17) { bamove(10, VALUE, ROW, BAR, attr); }
};

struct BarCase {
    int max, value;
    const char* shown;
    std::string cells;
};

TEST_F(BarsTest, FullDrawShowsValueAndBar) {
    const BarCase cases[] = {
        {255, 0, "  0", bar({{'D', 32}})},
        {255, 255, "255", bar({{'L', 32}})},
        {255, 11, " 11", bar({{'L', 1}, {'M', 1}, {'D', 30}})},
        {255, 12, " 12", bar({{'L', 2}, {'D', 30}})},
        {255, 200, "200", bar({{'L', 25}, {'M', 1}, {'D', 6}})},
        {255, 204, "204", bar({{'L', 26}, {'D', 6}})},
        {63, 62, " 62", bar({{'L', 31}, {'M', 1}})},
        {63, 63, " 63", bar({{'L', 32}})},
        {127, 1, "  1", bar({{'M', 1}, {'D', 31}})},
        {100, 0, "  0", bar({{'D', 34}})},
        {100, 100, "100", bar({{'L', 34}})},
        {100, 50, " 50", bar({{'L', 17}, {'D', 17}})},
        {31, 30, " 30", bar({{'L', 31}, {'D', 1}})},
        // Maxima below 31: one cell per value.
        {0, 0, "  0", bar({{'D', 1}})},
        {10, 5, "  5", bar({{'L', 6}, {'D', 5}})},
        {30, 30, " 30", bar({{'L', 31}})},
        // Out of range: the bar's own cells only, the value as it is.
        {255, -5, " -5", bar({{'D', 32}})},
        {255, 300, "300", bar({{'L', 32}})},
        {63, -1000, "-1000", bar({{'D', 32}})},
        // Bars longer than the room in the frame are cut at its edge.
        {62, 62, " 62", bar({{'L', 34}})},
        {94, 10, " 10", bar({{'L', 5}, {'M', 1}, {'D', 28}})},
        {100, 100, "100", bar({{'L', 34}})},
    };
    for (const BarCase& c : cases) {
        plat::reset_for_tests();
        set_item(c.max, c.value);
        draw();
        SCOPED_TRACE("max " + std::to_string(c.max) + " value " + std::to_string(c.value));
        EXPECT_EQ(bar_cells(), c.cells);
        EXPECT_EQ(plat::text_at(VALUE, ROW, static_cast<int>(std::string(c.shown).size())),
                  c.shown);
        EXPECT_EQ(plat::text_at(TITLE_X, ROW - 1, 10), " CONTRAST ");
        // Nothing spills onto the next row.
        EXPECT_EQ(plat::row_text(ROW + 1), std::string(plat::COLS, ' '));
    }
}

TEST_F(BarsTest, AttributesOfNormalAndSelectedLines) {
    set_item(255, 100);
    draw(0x1F);
    EXPECT_EQ(plat::attr_at(TITLE_X, ROW - 1), 0x30);
    EXPECT_EQ(plat::attr_at(VALUE, ROW), 0x1F);
    EXPECT_EQ(plat::attr_at(BAR, ROW), 0x1F);
    EXPECT_EQ(plat::attr_at(BAR + 31, ROW), 0x1F);

    move(0x1F);
    for (int x = VALUE; x < VALUE + 3; ++x) EXPECT_EQ(plat::attr_at(x, ROW), 0x9F) << x;
    for (int x = TITLE_X; x < TITLE_X + 10; ++x) EXPECT_EQ(plat::attr_at(x, ROW - 1), 0x9F) << x;

    draw(0x17);
    EXPECT_EQ(plat::attr_at(TITLE_X, ROW - 1), 0x30);
    EXPECT_EQ(plat::attr_at(VALUE + 2, ROW), 0x17);
}

TEST_F(BarsTest, StepDownAcrossCellBoundaryClearsOldCell) {
    set_item(255, 248);
    draw();
    adjdat[10] = 247;
    move();
    EXPECT_EQ(bar_cells(), bar({{'L', 31}, {'D', 1}}));

    set_item(31, 31);
    draw();
    adjdat[10] = 30;
    move();
    EXPECT_EQ(bar_cells(), bar({{'L', 31}, {'D', 1}}));
}

// After any one step, up or down, bamove leaves the picture a full draw of the
// new value gives, for every value of several scales, stepping into and out of
// the range as well (at one value per cell, 0 to 1 lights cell 0 too).
TEST_F(BarsTest, OneStepUpdateMatchesFullDraw) {
    for (int max : {255, 254, 127, 100, 63, 31, 10, 0}) {
        for (int v = -1; v <= max + 1; ++v) {
            for (int from : {v - 1, v + 1}) {
                plat::reset_for_tests();
                set_item(max, v);
                draw();
                const std::string expected = bar_cells();
                const std::string value = plat::text_at(VALUE, ROW, 3);

                plat::reset_for_tests();
                set_item(max, from);
                draw();
                adjdat[10] = static_cast<int16_t>(v);
                move();
                ASSERT_EQ(bar_cells(), expected)
                    << "max " << max << " from " << from << " to " << v;
                ASSERT_EQ(plat::text_at(VALUE, ROW, 3), value);
            }
        }
    }
}

}  // namespace

// The key-hint line on row 23.
#include "adjust.h"
#include "conio.h"
#include "fixture.h"

namespace {

class HintTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        SetSegment();
        // Rows 22 to 24 hold marks that a hint line must clear or leave alone.
        for (int y = 22; y <= 24; ++y)
            for (int x = 0; x < plat::COLS; ++x) {
                plat::screen_mem[2 * x + 160 * y] = '#';
                plat::screen_mem[2 * x + 160 * y + 1] = 0x47;
            }
    }

    // Columns 0, 1, 78, 79 of row 23 and the rows around it keep their marks.
    void expect_outside_untouched() {
        for (int x : {0, 1, 78, 79}) {
            EXPECT_EQ(plat::char_at(x, 23), '#') << "column " << x;
            EXPECT_EQ(plat::attr_at(x, 23), 0x47) << "column " << x;
        }
        for (int y : {22, 24})
            for (int x = 0; x < plat::COLS; ++x) {
                ASSERT_EQ(plat::char_at(x, y), '#') << x << "," << y;
                ASSERT_EQ(plat::attr_at(x, y), 0x47) << x << "," << y;
            }
    }
};

constexpr uint8_t LABEL = 0x3E, KEY = 0x3A;

struct Piece {
    int16_t helpno;
    int col;
    const char* text;
    uint8_t attr;
};

// clang-format off
const Piece pieces[] = {
    {1, 4, "Adjust : ", LABEL},        {1, 13, "<-.-> Key", KEY},
    {1, 35, "Save : ", LABEL},         {1, 42, "Enter", KEY},
    {1, 66, "Quit : ", LABEL},         {1, 73, "Esc", KEY},
    {2, 4, "Adjust : ", LABEL},        {2, 13, "<-.-> Key", KEY},
    {2, 27, "Select : ", LABEL},       {2, 36, "Up & Down", KEY},
    {2, 50, "Save : ", LABEL},         {2, 57, "Enter", KEY},
    {2, 67, "Quit : ", LABEL},         {2, 74, "Esc", KEY},
    {3, 7, "Run : ", LABEL},           {3, 13, "Y  Key ", KEY},
    {3, 53, "Quit : ", LABEL},         {3, 60, "Esc or N key ", KEY},
    {7, 3, "Don't save & Exit : ", LABEL}, {7, 22, " ESC key", KEY},
    {7, 33, "Edit : ", LABEL},         {7, 40, "Enter key", KEY},
    {7, 54, "Save & Exit : ", LABEL},  {7, 68, "F10 key", KEY},
    {9, 4, "Select : ", LABEL},        {9, 13, "<-.-> Key", KEY},
    {9, 35, "Action : ", LABEL},       {9, 44, "Enter", KEY},
    {9, 60, "Quit : ", LABEL},         {9, 67, "Esc", KEY},
    {10, 4, "MENU Move :", LABEL},     {10, 17, "Arrow or Space", KEY},
    {10, 56, "MENU Select :", LABEL},  {10, 70, "Enter", KEY},
    {11, 4, "MENU Move :", LABEL},     {11, 16, "Arrow or Space", KEY},
    {11, 37, "MENU Select :", LABEL},  {11, 51, "Enter", KEY},
    {11, 66, "Quit :", LABEL},         {11, 72, "Esc", KEY},
    {12, 4, "Exit : ", LABEL},         {12, 11, "'Y' key", KEY},
    {12, 57, "Quit : ", LABEL},        {12, 64, " Esc key", KEY},
};
// clang-format on

// The lines are drawn one over the other, each after an attribute of red
// background: every cell of columns 2 to 77 must come from the line just
// drawn, so nothing of the line before survives (10 then 3 among them).
TEST_F(HintTest, EveryLineAtItsColumnsInItsColours) {
    static const int16_t order[] = {10, 3, 1, 2, 7, 9, 11, 12, 10};
    for (int16_t helpno : order) {
        SCOPED_TRACE(testing::Message() << "hint line " << helpno);
        uint8_t chars[80], attrs[80];
        for (int x = 2; x <= 77; ++x) {
            chars[x] = ' ';
            attrs[x] = 0x37;  // the foreground of 0x47 on cyan
        }
        // Labels first, then key names over them, as the screen shows them.
        for (uint8_t kind : {LABEL, KEY})
            for (const Piece& p : pieces) {
                if (p.helpno != helpno || p.attr != kind) continue;
                for (int i = 0; p.text[i] != '\0'; ++i) {
                    chars[p.col + i] = static_cast<uint8_t>(p.text[i]);
                    attrs[p.col + i] = p.attr;
                }
            }

        textattr(0x47);
        gethelp(helpno);
        for (int x = 2; x <= 77; ++x) {
            EXPECT_EQ(plat::char_at(x, 23), chars[x]) << "column " << x;
            EXPECT_EQ(plat::attr_at(x, 23), attrs[x]) << "column " << x;
        }
        expect_outside_untouched();
        EXPECT_EQ(plat::console.attr, KEY);
        EXPECT_EQ(plat::console.winleft, 1);
        EXPECT_EQ(plat::console.wintop, 1);
        EXPECT_EQ(plat::console.winright, 80);
        EXPECT_EQ(plat::console.winbottom, 25);
    }
}

// A number without a line clears the line to cyan, keeping the foreground
// that was set before, and draws nothing.
TEST_F(HintTest, NumberWithoutLineLeavesLineCleared) {
    static const int16_t numbers[] = {0, 4, 5, 6, 8, 13, -1, 32767};
    for (int16_t helpno : numbers) {
        SCOPED_TRACE(testing::Message() << "hint line " << helpno);
        gethelp(10);
        textattr(0x4E);
        gethelp(helpno);
        for (int x = 2; x <= 77; ++x) {
            EXPECT_EQ(plat::char_at(x, 23), ' ') << "column " << x;
            EXPECT_EQ(plat::attr_at(x, 23), 0x3E) << "column " << x;
        }
        expect_outside_untouched();
        EXPECT_EQ(plat::console.attr, 0x3E);
    }
}

}  // namespace

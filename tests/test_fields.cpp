// The field editing primitives: cell colours, reading a field back from
// the screen, the decimal field editor, the value editor and the character
// editor.
#include <cstring>

#include "conio.h"
#include "dos.h"
#include "edit1.h"
#include "fixture.h"

namespace {

using key::Backspace;
using key::Enter;
using key::Esc;
using key::F10;
using key::Left;
using key::Right;

uint16_t k(char c) { return plat::key_for_char(c); }

// Gives the field routines a screen whose cells the tests can write and read directly, without
// going through the console output being tested.
class FieldTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The editors reach the cells through video_seg, and the full window makes console
        // positions equal to screen positions.
        video_seg = plat::screen_mem;
        window(1, 1, 80, 25);
    }
    // Writes text at (x, y), both from 1, straight into the cells.
    static void put(int x, int y, const char* text, uint8_t attr = 0x1F) {
        // Two bytes per cell, 80 cells per row: for x 19, y 7 the first byte is (6 * 80 + 18) * 2
        // = 996. The terminating zero is not written, so the cell after the text keeps its
        // content.
        for (int i = 0; text[i] != '\0'; ++i) {
            plat::screen_mem[((y - 1) * 80 + x - 1 + i) * 2] = static_cast<uint8_t>(text[i]);
            plat::screen_mem[((y - 1) * 80 + x - 1 + i) * 2 + 1] = attr;
        }
    }
    // The characters of len cells from (x, y), both from 1.
    static std::string field(int x, int y, int len) { return plat::text_at(x - 1, y - 1, len); }
};

}  // namespace

TEST_F(FieldTest, CursorShape) {
    cursor_on();
    EXPECT_EQ(plat::console.cursor_start, 6);
    EXPECT_EQ(plat::console.cursor_end, 7);
    EXPECT_FALSE(plat::cursor_hidden());
    cursor_off();
    // Bit 0x20 in the start line is what hides a text mode cursor.
    EXPECT_EQ(plat::console.cursor_start, 0x20);
    EXPECT_EQ(plat::console.cursor_end, 8);
    EXPECT_TRUE(plat::cursor_hidden());
}

TEST_F(FieldTest, ChangeAttrTakesBackgroundAndBlinkKeepsForeground) {
    // The result is the upper half of attr joined to the lower half of the old attribute. 0x4F
    // with 0x10 gives 0x1F, and 0x2F with 0x4A gives 0x4F because the A is ignored. 0x9E with 0x70
    // gives 0x7E, so an old blink bit is replaced too.
    struct Case {
        uint8_t before, attr, after;
    } const cases[] = {
        {0x1F, 0x20, 0x2F}, {0x70, 0x20, 0x20}, {0x4F, 0x10, 0x1F},
        {0x07, 0xC0, 0xC7}, {0x9E, 0x70, 0x7E}, {0x2F, 0x4A, 0x4F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.before) << " with " << int(c.attr));
        put(14, 10, "ABCD", c.before);
        // A colour and a cursor position unlike those of the field, so that the checks at the end
        // of the loop notice if change_attr() disturbs either.
        textattr(0x35);
        gotoxy(3, 3);
        // Starts at the B of ABCD and covers two cells, which leaves A and D as untouched
        // neighbours on both sides.
        change_attr(15, 10, 2, c.attr);
        EXPECT_EQ(plat::attr_at(13, 9), c.before);
        EXPECT_EQ(plat::attr_at(14, 9), c.after);
        EXPECT_EQ(plat::attr_at(15, 9), c.after);
        EXPECT_EQ(plat::attr_at(16, 9), c.before);
        EXPECT_EQ(field(14, 10, 4), "ABCD");
        EXPECT_EQ(plat::console.attr, 0x35);
        EXPECT_EQ(wherex(), 3);
        EXPECT_EQ(wherey(), 3);
    }
}

TEST_F(FieldTest, ReadScrnReadsTheFieldLikeAtol) {
    // Leading blanks are skipped, a sign is taken, and reading stops at the first other character,
    // so "1 2" is 1 and "x12" is 0. The result is cut to 16 bits: 70000 - 65536 = 4464.
    struct Case {
        const char* cells;
        int16_t value;
    } const cases[] = {
        {"  7", 7},  {" -4", -4}, {"-12", -12}, {"   ", 0}, {"  -", 0},
        {"12x", 12}, {"x12", 0},  {" +5", 5},   {"1 2", 1}, {"70000", 4464},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cells);
        const int16_t len = static_cast<int16_t>(std::strlen(c.cells));
        put(19, 7, c.cells);
        // Reading one cell too many would turn "  7" into 79.
        put(19 + len, 7, "9");  // the cell after the field does not count
        EXPECT_EQ(read_scrn(19, 7, len), c.value);
        // The buffer keeps the raw cells, blanks included, ended by a zero after len characters.
        EXPECT_STREQ(read_scrn_buf, c.cells);
    }
}

TEST_F(FieldTest, DirectAccessUsesTheOneScreenInMonochromeToo) {
    // Points video_seg at the monochrome segment while put() goes on writing to plat::screen_mem.
    // Reading 42 back shows that read_scrn() still reaches those same cells.
    video_seg = MK_FP(0xB000, 0);
    put(5, 5, " 42", 0x07);
    EXPECT_EQ(read_scrn(5, 5, 3), 42);
    change_attr(5, 5, 3, 0x70);
    // The old foreground 7 is kept under the new background 7, hence 0x77.
    EXPECT_EQ(plat::attr_at(4, 4), 0x77);
}

TEST_F(FieldTest, IreWrRightAlignsInTheCurrentColours) {
    // The field is read as a number and written back at full width, so a blank field or a lone
    // minus turns into 0.
    struct Case {
        const char* before;
        const char* after;
    } const cases[] = {{"12 ", " 12"}, {"-5 ", " -5"}, {"7  ", "  7"},
                       {"   ", "  0"}, {"-  ", "  0"}, {"999", "999"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        put(19, 7, c.before);
        // put() wrote the cells in 0x1F, so finding 0x40 afterwards proves that each cell was
        // rewritten, even for "999", whose text stays the same.
        textattr(0x40);
        ire_wr(19, 7, 3);
        EXPECT_EQ(field(19, 7, 3), c.after);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(plat::attr_at(18 + i, 6), 0x40);
    }
}

TEST_F(FieldTest, IedittextEditsTheScreen) {
    // Each case starts from " 12". Enter and Esc both clear from the cursor to the end of the
    // field and then right-align the rest; only the result, 1 or -1, tells them apart. With Right,
    // 5, Enter the blank is stepped over, the 5 replaces the 1 and the 2 is cleared, which leaves
    // 5.
    struct Case {
        const char* name;
        std::vector<uint16_t> keys;
        int result;
        const char* shown;  // the field afterwards, normalised
        int16_t read;
    } const cases[] = {
        {"Enter at once clears the field", {Enter}, 1, "  0", 0},
        {"a digit overwrites from the left", {k('7'), Enter}, 1, "  7", 7},
        {"stepped-over cells stay, the rest is cleared", {Right, k('5'), Enter}, 1, "  5", 5},
        {"Right keeps the digits it passes", {Right, Right, Enter}, 1, "  1", 1},
        {"minus alone reads as 0", {k('-'), Enter}, 1, "  0", 0},
        {"minus and a digit", {k('-'), k('4'), Enter}, 1, " -4", -4},
        {"Left steps back over a typed digit", {k('1'), k('2'), Left, k('3'), Enter}, 1, " 13", 13},
        {"a fourth character is ignored", {k('1'), k('2'), k('3'), k('4'), Enter}, 1, "123", 123},
        {"letters and other keys are ignored", {k('a'), F10, k(' '), k('8'), Enter}, 1, "  8", 8},
        {"Esc still clears and normalises", {k('9'), Esc}, -1, "  9", 9},
        {"Esc at once", {Esc}, -1, "  0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(19, 7, " 12", 0x70);
        for (uint16_t key : c.keys) plat::push_key(key);
        // The last two arguments are foreground 0 and background 4, which make the attribute 0x40
        // checked below.
        EXPECT_EQ(iedittext(19, 7, 3, 0, 4), c.result);
        EXPECT_EQ(plat::keys_pending(), 0u);
        EXPECT_EQ(field(19, 7, 3), c.shown);
        // iedittext() returns only how the edit ended, so the number has to be fetched from the
        // screen with read_scrn().
        EXPECT_EQ(read_scrn(19, 7, 3), c.read);
        // Typed black on red, the field rewritten in the same colours.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(plat::attr_at(18 + i, 6), 0x40);
        EXPECT_EQ(plat::char_at(21, 6), ' ');  // the cell after the field
        EXPECT_TRUE(plat::cursor_hidden());
    }
}

TEST_F(FieldTest, IeditHexValues) {
    // On Enter the value is built from the characters left of the cursor, while the cells keep
    // showing the rest. Typing 1 over 3F shows 1F but gives 1. Right stops on the last cell, so it
    // can bring only one character into the value; typing the second character moves the cursor
    // past the field and both count.
    struct Case {
        const char* name;
        int16_t start;
        std::vector<uint16_t> keys;
        int result;
        // A character counts as its code less 55 unless it is a decimal digit: the minus is 45 -
        // 55 = -10, so "-5" gives -10 * 16 + 5 = -155, and a space is 32 - 55 = -23, so " 1" gives
        // -367.
        int16_t value;
        const char* shown;
    } const cases[] = {
        {"Enter at once leaves nothing left of the cursor", 0x3F, {Enter}, 1, 0, "3F"},
        {"only the character left of the cursor counts", 0x3F, {Right, Enter}, 1, 3, "3F"},
        {"Right stops at the last cell", 0x3F, {Right, Right, Right, Enter}, 1, 3, "3F"},
        {"Left stops at the first cell", 0x3F, {Left, Right, Left, Left, Enter}, 1, 0, "3F"},
        {"two digits", 0x3F, {k('A'), k('5'), Enter}, 1, 0xA5, "A5"},
        {"a third character is ignored", 0x3F, {k('A'), k('5'), k('7'), Enter}, 1, 0xA5, "A5"},
        {"lower case is taken as upper case", 0x3F, {k('c'), k('e'), Enter}, 1, 0xCE, "CE"},
        {"Esc keeps the value", 0x3F, {k('A'), k('5'), Esc}, -1, 0x3F, "A5"},
        {"Esc at once", 0x3F, {Esc}, -1, 0x3F, "3F"},
        {"minus counts -10", 0x3F, {k('-'), k('5'), Enter}, 1, -155, "-5"},
        {"a space counts -23", 0x3F, {k(' '), k('1'), Enter}, 1, -367, " 1"},
        {"keys outside the digits are ignored", 0x3F, {k('G'), k('z'), k('1'), Enter}, 1, 1, "1F"},
        // F10 arrives as 0 and 'D': the scan code is not typed.
        {"an extended key's scan code is not typed", 0x3F, {F10, Enter}, 1, 0, "3F"},
        // Backspace takes the character under the cursor into the one left
        // of it and then blanks that one.
        {"Backspace", 0x3F, {Right, Backspace, k('C'), Enter}, 1, 0x0C, "CF"},
        {"Backspace at the start does nothing", 0x3F, {Backspace, k('1'), Enter}, 1, 1, "1F"},
        {"a one-digit value is right-aligned", 0x05, {Enter}, 1, 0, ".5"},
        // The text of 0xFFFF does not fit two cells: nothing is shown and
        // the buffer keeps "ff", whose lower-case f counts 102 - 55.
        {"a value too long for the field", -1, {Right, Enter}, 1, 47, ".."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The dots show which cells Iedit() writes: the value 5 leaves ".5", as the unused cell on
        // the left is not blanked.
        put(20, 5, "..", 0x1F);
        textcolor(15);
        textbackground(4);
        // Iedit() changes the value through the pointer, so each case works on its own copy of the
        // start value.
        int16_t value = c.start;
        for (uint16_t key : c.keys) plat::push_key(key);
        EXPECT_EQ(Iedit(20, 5, &value, 2, 16), c.result);
        EXPECT_EQ(plat::keys_pending(), 0u);
        EXPECT_EQ(value, c.value);
        // Screen and value are checked apart because they can differ: after A, 5, Esc the cells
        // show A5 but the value is still 0x3F.
        EXPECT_EQ(field(20, 5, 2), c.shown);
        EXPECT_TRUE(plat::cursor_hidden());
    }
}

TEST_F(FieldTest, IeditShowsTheValueInTheCurrentColoursAndLeavesTheCursorAfterIt) {
    put(20, 5, "..", 0x1F);
    textattr(0x4F);
    int16_t value = 0x3F;
    // The 7 finds the field full and is dropped, so it must not move the cursor any further.
    plat::push_keys({k('A'), k('5'), k('7'), Enter});
    Iedit(20, 5, &value, 2, 16);
    EXPECT_EQ(plat::attr_at(19, 4), 0x4F);
    EXPECT_EQ(plat::attr_at(20, 4), 0x4F);
    // After two characters the cursor waits one cell right of the field.
    EXPECT_EQ(plat::console.curx, 21);
    EXPECT_EQ(plat::console.cury, 4);
}

TEST_F(FieldTest, IeditDecimal) {
    put(20, 5, "...", 0x1F);
    int16_t value = 42;
    // The 4 of 42 and the blank before it are overwritten and the 2 stays on the screen, but only
    // "-5" lies left of the cursor. In base 10 the minus is a sign; counted as -10, as in base 16,
    // it would give -95.
    plat::push_keys({k('-'), k('5'), Enter});
    EXPECT_EQ(Iedit(20, 5, &value, 3, 10), 1);
    EXPECT_EQ(value, -5);
    EXPECT_EQ(field(20, 5, 3), "-52");
}

TEST_F(FieldTest, AeditOneCharacter) {
    // As in Iedit(), what counts is the text left of the cursor. After Q and Left the cell still
    // shows Q, but the stored string is empty.
    struct Case {
        const char* name;
        std::vector<uint16_t> keys;
        const char* stored;
        uint8_t shown;  // the field's cell afterwards
    } const cases[] = {
        {"a character", {k('D'), Enter}, "D", 'D'},
        {"Enter alone gives an empty string", {Enter}, "", '.'},
        {"only the first of two characters", {k('X'), k('Y'), Enter}, "X", 'X'},
        {"Esc ends the same way", {k('D'), Esc}, "D", 'D'},
        {"Right does not move within one cell", {Right, k('Q'), Enter}, "Q", 'Q'},
        {"the string ends at the cursor", {k('Q'), Left, Enter}, "", 'Q'},
        // Backspace reads the next code as an extended key's second code:
        // a following Enter ends the edit, another key is dropped.
        {"Backspace then Enter", {Backspace, Enter}, "", '.'},
        {"Backspace drops the key after it", {Backspace, k('Q'), Enter}, "", '.'},
        {"an arrow after Backspace is not typed", {Backspace, Right, Enter}, "", '.'},
        {"codes above 127 are taken", {0x00E1, Enter}, "\xE1", 0xE1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(24, 13, "..", 0x1F);
        // Room for one character and its terminator. It is filled with z and has no zero, so the
        // string comparison depends on Aedit() writing the terminator itself.
        char buf[2] = {'z', 'z'};
        for (uint16_t key : c.keys) plat::push_key(key);
        // The result is 1 for Esc as well, so a caller cannot tell a cancelled edit from an
        // accepted one, unlike with Iedit() and iedittext().
        EXPECT_EQ(Aedit(24, 13, 1, buf), 1);
        EXPECT_EQ(plat::keys_pending(), 0u);
        EXPECT_STREQ(buf, c.stored);
        EXPECT_EQ(plat::char_at(23, 12), c.shown);
        // The second dot lies outside the one-cell field and must survive, also when two
        // characters are typed.
        EXPECT_EQ(plat::char_at(24, 12), '.');
        EXPECT_TRUE(plat::cursor_hidden());
    }
}

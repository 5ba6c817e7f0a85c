// The yes/no question, the numeric prompt and the screen save pair.
#include <cstring>

#include "conio.h"
#include "edit1.h"
#include "fixture.h"
#include "screen_capture.h"

namespace {

// Cells of a captured screen by position from 0.
uint8_t cell_char(const Screen& s, int x, int y) { return s.bytes[(y * 80 + x) * 2]; }
uint8_t cell_attr(const Screen& s, int x, int y) { return s.bytes[(y * 80 + x) * 2 + 1]; }
std::string cells_text(const Screen& s, int x, int y, int len) {
    std::string t;
    for (int i = 0; i < len; ++i) t += static_cast<char>(cell_char(s, x + i, y));
    return t;
}

class PopupTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // A screen where every cell differs from its neighbours, so that a
        // pop-up that puts back the wrong cells shows.
        for (int i = 0; i < plat::SCREEN_BYTES / 2; ++i) {
            plat::screen_mem[2 * i] = static_cast<uint8_t>('!' + i % 90);
            plat::screen_mem[2 * i + 1] = static_cast<uint8_t>(i * 7 % 256);
        }
        std::memcpy(before_, plat::screen_mem, sizeof before_);
        window(3, 4, 60, 20);
        textattr(0x1E);
    }
    // The screen as before, the caller's window back, white on red left set.
    void expect_left_clean() {
        EXPECT_EQ(std::memcmp(before_, plat::screen_mem, sizeof before_), 0);
        text_info info;
        gettextinfo(&info);
        EXPECT_EQ(info.winleft, 3);
        EXPECT_EQ(info.wintop, 4);
        EXPECT_EQ(info.winright, 60);
        EXPECT_EQ(info.winbottom, 20);
        EXPECT_EQ(plat::console.attr, 0x4F);
    }
    uint8_t before_[plat::SCREEN_BYTES];
};

const char* const QUESTION = " Don't save and Exit ? : ( Y / N )  ";
const char* const COLOR_PROMPT = "Color NO. for Adjust (1 or 2..) :";

}  // namespace

TEST_F(PopupTest, YesNoAnswers) {
    struct Case {
        const char* name;
        std::vector<uint16_t> keys;
        int expected;
    } const cases[] = {
        {"y", {plat::key_for_char('y')}, 1},
        {"Y", {plat::key_for_char('Y')}, 1},
        {"n", {plat::key_for_char('n')}, 0},
        {"Esc", {key::Esc}, -1},
        {"other keys first",
         {plat::key_for_char('x'), key::Enter, key::Space, key::Right, plat::key_for_char('N')},
         0},
        // An extended key delivers 0 and then its scan code, which is read
        // as a character: here one that reads as 'N' or 'Y'.
        {"scan code N", {key::code('N', 0)}, 0},
        {"scan code Y", {key::code('Y', 0)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(plat::screen_mem, before_, sizeof before_);
        window(3, 4, 60, 20);
        textattr(0x1E);
        for (uint16_t k : c.keys) plat::push_key(k);
        EXPECT_EQ(yes_no(15, 20, QUESTION), c.expected);
        EXPECT_EQ(plat::keys_pending(), 0u);
        expect_left_clean();
    }
}

TEST_F(PopupTest, YesNoDrawsOnlyTheQuestion) {
    const auto s = screen_while_waiting([] { yes_no(15, 20, QUESTION); });
    const int len = static_cast<int>(std::strlen(QUESTION));
    EXPECT_EQ(cells_text(s, 14, 19, len), QUESTION);
    for (int i = 0; i < len; ++i) EXPECT_EQ(cell_attr(s, 14 + i, 19), 0x4F) << i;
    // The cell before and the four saved cells after it are untouched.
    for (int x : {13, 14 + len, 14 + len + 3}) {
        EXPECT_EQ(cell_char(s, x, 19), before_[(19 * 80 + x) * 2]) << x;
        EXPECT_EQ(cell_attr(s, x, 19), before_[(19 * 80 + x) * 2 + 1]) << x;
    }
}

TEST_F(PopupTest, UserInputResults) {
    using key::Backspace;
    using key::Enter;
    using key::Esc;
    const auto k = plat::key_for_char;
    struct Case {
        const char* name;
        int initial;
        std::vector<uint16_t> keys;
        int expected;
        size_t sounds;
    } const cases[] = {
        {"Enter keeps the initial value", 1, {Enter}, 1, 0},
        {"digits are appended", 1, {k('2'), Enter}, 12, 0},
        {"Backspace then a digit", 1, {Backspace, k('2'), Enter}, 2, 1},
        {"Esc gives 0 whatever was typed", 1, {k('5'), k('7'), Esc}, 0, 0},
        {"Backspace on an empty field is silent",
         1,
         {Backspace, Backspace, Backspace, Enter},
         0,
         1},
        {"every removing Backspace sounds", 345, {Backspace, Backspace, k('9'), Enter}, 39, 2},
        {"letters and signs are ignored", 1, {k('a'), k('-'), k('+'), k(' '), Enter}, 1, 0},
        // An extended key's scan code is read and thrown away, even one that
        // reads as the digit '2'.
        {"an extended key's second code is dropped", 1, {key::code('2', 0), key::F10, Enter}, 1, 0},
        {"a negative initial value keeps its sign", -5, {k('3'), Enter}, -53, 0},
        // Past 16 bits the number stays whole, so that callers see it as
        // out of range instead of a wrapped small number.
        {"a number past 16 bits is not wrapped",
         1,
         {Backspace, k('9'), k('9'), k('9'), k('9'), k('9'), Enter},
         99999,
         1},
        {"65541 is not 5", 6554, {k('1'), Enter}, 65541, 0},
        // With eight characters a ninth digit replaces the eighth...
        {"a ninth digit replaces the eighth", 1234567, {k('8'), k('9'), Enter}, 12345679, 0},
        // ... and a Backspace removes the eighth and the seventh.
        {"Backspace at the cap removes two", 1234567, {k('8'), Backspace, Enter}, 123456, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::reset_for_tests();
        std::memcpy(plat::screen_mem, before_, sizeof before_);
        window(3, 4, 60, 20);
        textattr(0x1E);
        for (uint16_t key : c.keys) plat::push_key(key);
        EXPECT_EQ(user_input(30, 18, c.initial, COLOR_PROMPT), c.expected);
        EXPECT_EQ(plat::keys_pending(), 0u);
        ASSERT_EQ(plat::sounds().size(), c.sounds);
        for (unsigned hz : plat::sounds()) EXPECT_EQ(hz, 500u);
        expect_left_clean();
    }
}

TEST_F(PopupTest, UserInputBackspaceSoundsForFiftyMilliseconds) {
    plat::push_keys({key::Backspace, key::Enter});
    user_input(30, 18, 1, COLOR_PROMPT);
    ASSERT_EQ(plat::waits().size(), 1u);
    EXPECT_EQ(plat::waits()[0].ms, 50u);
}

TEST_F(PopupTest, UserInputDrawsPromptAndField) {
    const auto s = screen_while_waiting([] { user_input(30, 18, 1, COLOR_PROMPT); });
    const int len = static_cast<int>(std::strlen(COLOR_PROMPT));
    // The whole row segment x .. x + len + 16 is painted white on red.
    for (int x = 29; x <= 29 + len + 16; ++x) EXPECT_EQ(cell_attr(s, x, 17), 0x4F) << x;
    EXPECT_EQ(cell_attr(s, 28, 17), before_[(17 * 80 + 28) * 2 + 1]);
    EXPECT_EQ(cell_char(s, 29, 17), ' ');
    EXPECT_EQ(cells_text(s, 30, 17, len), COLOR_PROMPT);
    // The field directly after the prompt: the value over a 10-cell blank.
    EXPECT_EQ(cells_text(s, 30 + len, 17, 11), "1          ");
}

TEST_F(PopupTest, UserInputFieldFollowsTyping) {
    const auto s = screen_while_waiting([] {
        plat::push_keys({key::Backspace, plat::key_for_char('4'), plat::key_for_char('2')});
        user_input(30, 18, 1, COLOR_PROMPT);
    });
    const int len = static_cast<int>(std::strlen(COLOR_PROMPT));
    EXPECT_EQ(cells_text(s, 30 + len, 17, 4), "42  ");
}

TEST_F(PopupTest, SaveAndRestoreKeepARectangle) {
    uint8_t* kept = nullptr;
    save(10, 5, 42, 23, &kept);
    ASSERT_NE(kept, nullptr);
    // Row by row, character then attribute, as gettext lays it out.
    EXPECT_EQ(kept[0], before_[(4 * 80 + 9) * 2]);
    EXPECT_EQ(kept[1], before_[(4 * 80 + 9) * 2 + 1]);
    EXPECT_EQ(kept[33 * 2], before_[(5 * 80 + 9) * 2]);
    window(1, 1, 80, 25);
    textattr(0x10);
    clrscr();
    restore(10, 5, 42, 23, kept);
    for (int y = 4; y <= 22; ++y)
        for (int x = 9; x <= 41; ++x) {
            ASSERT_EQ(plat::char_at(x, y), before_[(y * 80 + x) * 2]) << x << "," << y;
            ASSERT_EQ(plat::attr_at(x, y), before_[(y * 80 + x) * 2 + 1]) << x << "," << y;
        }
    EXPECT_EQ(plat::char_at(8, 4), ' ');
}

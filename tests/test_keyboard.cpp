// The key queue as bioskey and getch read it, headless: scripted keys, the
// virtual time an idle key test lets pass, and the end of the script.
#include "bios.h"
#include "conio.h"
#include "dos.h"
#include "fixture.h"

using KeyboardTest = ProgramTest;

TEST_F(KeyboardTest, KeyForCharGivesUsLayoutCodes) {
    struct Case {
        char c;
        uint16_t code;
    };
    static const Case cases[] = {
        {'\r', key::Enter}, {'\x1b', key::Esc}, {'\b', key::Backspace}, {'\t', key::Tab},
        {' ', key::Space},  {'a', 0x1E61},      {'A', 0x1E41},          {'z', 0x2C7A},
        {'1', 0x0231},      {'5', 0x0635},      {'0', 0x0B30},          {'-', 0x0C2D},
        {'_', 0x0C5F},      {'=', 0x0D3D},      {'!', 0x0221},          {'?', 0x353F},
        {'/', 0x352F},      {'~', 0x297E},      {'"', 0x2822},          {'|', 0x2B7C},
        {'\x03', 0x2E03},  // Ctrl-C: the C key
        {'\xe1', 0x00E1},  // beyond ASCII: no scan code
    };
    for (const Case& k : cases)
        EXPECT_EQ(plat::key_for_char(k.c), k.code)
            << std::hex << "char 0x" << int(static_cast<uint8_t>(k.c));
    // Every printable character has a key of its own.
    for (int c = 0x21; c < 0x7F; ++c)
        EXPECT_NE(plat::key_for_char(static_cast<char>(c)) >> 8, 0) << "char " << char(c);
}

TEST_F(KeyboardTest, BioskeyPeeksAndTakes) {
    plat::push_keys({key::F10, key::Esc});
    EXPECT_EQ(bioskey(1), key::F10);
    EXPECT_EQ(bioskey(1), key::F10);  // a key test does not take the key
    EXPECT_EQ(plat::keys_pending(), 2u);
    EXPECT_EQ(bioskey(0), key::F10);
    EXPECT_EQ(bioskey(0), key::Esc);
    EXPECT_EQ(plat::now_ns(), 0);  // keys that were there cost no time

    EXPECT_EQ(bioskey(1), 0);
    EXPECT_EQ(bioskey(1), 0);
    EXPECT_EQ(clock_ms(), 100u);  // each empty test lets 50 ms pass
    EXPECT_THROW(bioskey(0), plat::KeysExhausted);
}

TEST_F(KeyboardTest, GetchGivesZeroThenTheScanCodeOfAnExtendedKey) {
    plat::push_keys({key::Right, plat::key_for_char('x'), key::Enter});
    EXPECT_EQ(getch(), 0);
    // The scan code is getch's own: the queue already shows the next key.
    EXPECT_EQ(bioskey(1), plat::key_for_char('x'));
    EXPECT_EQ(getch(), scan::Right);
    EXPECT_EQ(getch(), 'x');
    EXPECT_EQ(getch(), chr::Enter);
    EXPECT_THROW(getch(), plat::KeysExhausted);
}

TEST_F(KeyboardTest, BothReadersShareTheQueue) {
    plat::push_text("ab");
    plat::push_key(key::Up);
    plat::push_text("Y");
    EXPECT_EQ(getch(), 'a');
    EXPECT_EQ(bioskey(0), plat::key_for_char('b'));
    EXPECT_EQ(getch(), 0);
    EXPECT_EQ(getch(), scan::Up);
    EXPECT_EQ(bioskey(0), plat::key_for_char('Y'));
    EXPECT_EQ(plat::keys_pending(), 0u);
}

TEST_F(KeyboardTest, LongIdlePollingEndsTheScript) {
    // A polling loop whose keys ran out must not hang a test: after about
    // 1000 s of virtual idle the key test gives up.
    long polls = 0;
    try {
        for (;;) {
            ASSERT_EQ(bioskey(1), 0);
            ++polls;
        }
    } catch (const plat::KeysExhausted&) {}
    EXPECT_EQ(polls, 20000);
    EXPECT_EQ(clock_ms(), 1'000'000u);
}

TEST_F(KeyboardTest, IdlePollingCountsOnlyEmptyTestsInARow) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 19999; ++i) ASSERT_EQ(bioskey(1), 0) << "round " << round;
        plat::push_key(key::Down);
        EXPECT_EQ(bioskey(1), key::Down);
        EXPECT_EQ(bioskey(0), key::Down);
    }
}

TEST_F(KeyboardTest, ResetEmptiesTheQueueAndThePendingScanCode) {
    plat::push_keys({key::F1, key::Esc});
    EXPECT_EQ(getch(), 0);
    plat::reset_for_tests();
    EXPECT_EQ(plat::keys_pending(), 0u);
    plat::push_text("q");
    EXPECT_EQ(getch(), 'q');
}

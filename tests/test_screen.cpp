// The text screen primitives: video mode check, cursor, clearing, saving and
// restoring the cells under a pull-down, and the framed box.
#include <cstring>

#include "adjust.h"
#include "conio.h"
#include "dataout.h"
#include "dos.h"
#include "fixture.h"

namespace {

using ScreenTest = ProgramTest;

// Gives every cell a character and an attribute of its own, so that a cell
// written or moved by mistake shows.
void fill_pattern() {
    for (int i = 0; i < plat::COLS * plat::ROWS; ++i) {
        plat::screen_mem[2 * i] = static_cast<uint8_t>('A' + i % 26);
        plat::screen_mem[2 * i + 1] = static_cast<uint8_t>(i % 251 + 1);
    }
}

std::vector<uint8_t> snapshot() {
    return {plat::screen_mem, plat::screen_mem + plat::SCREEN_BYTES};
}

struct ModeCase {
    int mode;
    unsigned segment;
};

TEST_F(ScreenTest, TextModesSelectTheirScreenMemory) {
    static const ModeCase cases[] = {{2, 0xB800}, {3, 0xB800}, {7, 0xB000}};
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        video_seg = nullptr;
        plat::set_video_mode(c.mode);
        EXPECT_EQ(VideoMode(), c.mode);
        SetSegment();
        EXPECT_EQ(video_seg, MK_FP(c.segment, 0));
    }
}

// Anything but an 80-column text mode ends the program at once, with the
// message on standard output and the screen not touched.
TEST_F(ScreenTest, OtherModesEndTheProgramBeforeDrawing) {
    static const int modes[] = {0x13, 0, 1, 4, 0x12};
    for (int mode : modes) {
        SCOPED_TRACE(mode);
        plat::reset_for_tests();
        reset_globals();
        plat::set_video_mode(mode);
        const std::vector<uint8_t> before = snapshot();
        testing::internal::CaptureStdout();
        int status = -1;
        try {
            iicadjust_main();
        } catch (const plat::ProgramExit& e) {
            status = e.status;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "\n\tVideo must be in 80 column text mode.\n");
        EXPECT_EQ(video_seg, nullptr);
        EXPECT_EQ(frame[1].p, nullptr) << "menus built before the mode check";
        EXPECT_TRUE(snapshot() == before) << "screen changed";
    }
}

TEST_F(ScreenTest, ClsBlanksEveryCellAndKeepsConsoleState) {
    SetSegment();
    fill_pattern();
    textattr(0x4E);
    GotoXY(12, 17);
    Cls();
    for (int y = 0; y < plat::ROWS; ++y)
        for (int x = 0; x < plat::COLS; ++x) {
            ASSERT_EQ(plat::char_at(x, y), ' ') << x << "," << y;
            ASSERT_EQ(plat::attr_at(x, y), 0x07) << x << "," << y;
        }
    EXPECT_EQ(plat::console.attr, 0x4E);
    EXPECT_EQ(plat::console.curx, 12);
    EXPECT_EQ(plat::console.cury, 17);
}

TEST_F(ScreenTest, CursorPlacementAndShape) {
    SetSegment();
    GotoXY(79, 24);
    EXPECT_EQ(plat::console.curx, 79);
    EXPECT_EQ(plat::console.cury, 24);
    GotoXY(0, 0);
    EXPECT_EQ(plat::console.curx, 0);
    EXPECT_EQ(plat::console.cury, 0);

    SizeCursor(1, 0);
    EXPECT_TRUE(plat::cursor_hidden());
    SizeCursor(8, 9);
    EXPECT_FALSE(plat::cursor_hidden());
    EXPECT_EQ(plat::console.cursor_start, 8);
    EXPECT_EQ(plat::console.cursor_end, 9);
}

// SaveVideo blanks the characters under the pull-down and keeps their
// colours; RestoreVideo brings back every byte, whatever was drawn between.
TEST_F(ScreenTest, SaveAndRestoreUnderAPulldown) {
    static const char* const items[] = {"    START   ", "    EXIT    ", "  FACT._ON  ",
                                        "  FACT._OFF ", " USR MD DEL.", " FCT MD DEL."};
    SetSegment();
    MakeMenu(3, items, "se", 6, 27, 3, 1);
    ASSERT_EQ(frame[3].endx, 40);
    ASSERT_EQ(frame[3].endy, 10);
    fill_pattern();
    const std::vector<uint8_t> before = snapshot();

    SaveVideo(3);
    for (int y = 0; y < plat::ROWS; ++y)
        for (int x = 0; x < plat::COLS; ++x) {
            const int at = 2 * x + 160 * y;
            const bool inside = x >= 27 && x <= 40 && y >= 3 && y <= 10;
            ASSERT_EQ(plat::char_at(x, y), inside ? ' ' : before[at]) << x << "," << y;
            ASSERT_EQ(plat::attr_at(x, y), before[at + 1]) << x << "," << y;
        }

    box(15, 1, 27, 3, 40, 10);
    DisplayMenu(3);
    frame[3].active = 1;
    RestoreVideo(3);
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(frame[3].active, 0);
}

struct BoxCase {
    int16_t blc, bbc;
    uint8_t attr;
};

// Only the low three bits of the background count, and the blink bit of the
// attribute before never survives.
TEST_F(ScreenTest, BoxFillsFrameAndInsideInItsColours) {
    static const BoxCase cases[] = {
        {1, 7, 0x71}, {0, 15, 0x70}, {15, 1, 0x1F}, {11, 1, 0x1B}, {15, 11, 0x3F}, {14, 12, 0x4E},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "box(" << c.blc << ", " << c.bbc << ")");
        plat::reset_for_tests();
        SetSegment();
        textattr(0xCF);
        box(c.blc, c.bbc, 0, 4, 78, 21);
        for (int y = 3; y <= 22; ++y)
            for (int x = 0; x < plat::COLS; ++x) {
                const bool inside = x <= 78 && y >= 4 && y <= 21;
                const bool top_bottom = y == 4 || y == 21, side = x == 0 || x == 78;
                uint8_t ch = ' ';
                if (inside && top_bottom && side)
                    ch = y == 4 ? (x == 0 ? 0xC9 : 0xBB) : (x == 0 ? 0xC8 : 0xBC);
                else if (inside && top_bottom) ch = 0xCD;
                else if (inside && side) ch = 0xBA;
                ASSERT_EQ(plat::char_at(x, y), ch) << x << "," << y;
                ASSERT_EQ(plat::attr_at(x, y), inside ? c.attr : 0x07) << x << "," << y;
            }
        EXPECT_EQ(plat::console.attr, c.attr);
    }
}

}  // namespace

// The console over the screen memory: attribute, window, cursor, output
// with wrapping and scrolling, rectangles, the BIOS video service, DOS
// standard output, and the virtual clock and speaker.
#include <cstring>
#include <string>

#include "conio.h"
#include "dos.h"
#include "fixture.h"

using ConsoleTest = ProgramTest;

namespace {

// Fills every cell with a character that tells its row, in attribute 0x1E,
// so that a test can see which cells moved and which were left alone.
void fill_rows() {
    for (int y = 0; y < plat::ROWS; ++y)
        for (int x = 0; x < plat::COLS; ++x) {
            // A cell takes two bytes, the character at the even offset and the attribute after it.
            // Row 0 is filled with 'A' and row 24 with 'Y', so a letter found elsewhere names the
            // row it came from.
            plat::screen_mem[(y * 80 + x) * 2] = static_cast<uint8_t>('A' + y);
            plat::screen_mem[(y * 80 + x) * 2 + 1] = 0x1E;
        }
}

std::string row_of(char c, int n = 80) { return std::string(static_cast<size_t>(n), c); }

// The one REGS serves as input and output, and registers not passed stay zero. Callers mask the
// result with 0xFF to get AL, which holds the video mode after service 0x0F.
int video_call(uint8_t ah, uint8_t al = 0, uint16_t cx = 0, uint16_t dx = 0) {
    REGS r{};
    r.h.ah = ah;
    r.h.al = al;
    r.x.cx = cx;
    r.x.dx = dx;
    return int86(0x10, &r, &r);
}

}  // namespace

TEST_F(ConsoleTest, ResetGivesTheStartState) {
    fill_rows();
    textattr(0x4F);
    window(5, 5, 10, 10);
    // CX carries the cursor shape, start line in the high byte and end line in the low one: 0x20
    // and 0 here, so the reset has a changed shape to put back.
    video_call(0x01, 0, 0x2000);
    plat::set_video_mode(7);
    video_call(0x0F);

    plat::reset_for_tests();

    // The step of two keeps i on the character byte and i + 1 on the attribute. ASSERT stops at
    // the first wrong cell instead of reporting the rest of the screen as well.
    for (int i = 0; i < plat::SCREEN_BYTES; i += 2) {
        ASSERT_EQ(plat::screen_mem[i], ' ') << "cell " << i / 2;
        ASSERT_EQ(plat::screen_mem[i + 1], 0x07) << "cell " << i / 2;
    }
    const plat::ConsoleState& c = plat::console;
    EXPECT_EQ(c.attr, 0x07);
    EXPECT_EQ(c.winleft, 1);
    EXPECT_EQ(c.wintop, 1);
    EXPECT_EQ(c.winright, 80);
    EXPECT_EQ(c.winbottom, 25);
    // The window edges count from 1, but curx and cury are screen positions counted from 0, so the
    // upper left corner is 1,1 in one and 0,0 in the other.
    EXPECT_EQ(c.curx, 0);
    EXPECT_EQ(c.cury, 0);
    EXPECT_EQ(c.cursor_start, 6);
    EXPECT_EQ(c.cursor_end, 7);
    EXPECT_FALSE(plat::cursor_hidden());
    EXPECT_EQ(video_call(0x0F) & 0xFF, 3);
}

TEST_F(ConsoleTest, TextColorAndBackgroundMasks) {
    struct Case {
        int start;
        bool background;
        int arg;
        int expected;
    };
    static const Case cases[] = {
        {0x1E, false, 4, 0x14},     // background kept
        {0x1E, false, 0x8C, 0x9C},  // blink bit comes from the colour
        {0x9E, false, 0x0F, 0x1F},  // ... and is cleared by it
        {0x1E, false, 0x7F, 0x1F},  // bits 4 to 6 of the colour ignored
        {0x8E, true, 4, 0xCE},      // foreground and blink kept
        {0x1E, true, 15, 0x7E},     // 15 gives light grey
        {0x4F, true, 8, 0x0F},      // 8 gives black
    };
    for (const Case& k : cases) {
        // Setting the whole attribute first makes the cases independent of their order. A colour
        // replaces bits 0 to 3 and 7: 0x1E with 0x8C keeps 0x10 and gives 0x9C. A background
        // replaces bits 4 to 6 with its low three bits: 15 becomes 7, so 0x1E turns into 0x7E.
        textattr(k.start);
        if (k.background) textbackground(k.arg);
        else textcolor(k.arg);
        EXPECT_EQ(plat::console.attr, k.expected)
            << std::hex << "start 0x" << k.start << (k.background ? " background " : " color ")
            << k.arg;
    }
}

TEST_F(ConsoleTest, WindowRejectsWhatDoesNotFit) {
    // Neither the window nor the cursor is at its default, so a refused call that reset one of
    // them would show. Position 2,2 in this window is column 3, row 4 on the screen counted from
    // 0.
    window(3, 4, 20, 10);
    gotoxy(2, 2);
    struct Rect {
        int l, t, r, b;
    };
    // The first four each break one screen limit by one, the next two have their edges in reverse
    // order, and the last lies wholly off the screen.
    static const Rect bad[] = {
        {0, 1, 10, 10}, {1, 0, 10, 10}, {1, 1, 81, 10}, {1, 1, 10, 26},
        {10, 1, 9, 10}, {1, 10, 10, 9}, {-5, -5, 0, 0},
    };
    for (const Rect& w : bad) {
        window(w.l, w.t, w.r, w.b);
        const plat::ConsoleState& c = plat::console;
        EXPECT_TRUE(c.winleft == 3 && c.wintop == 4 && c.winright == 20 && c.winbottom == 10)
            << "window(" << w.l << "," << w.t << "," << w.r << "," << w.b << ") was taken";
        EXPECT_TRUE(c.curx == 3 && c.cury == 4)
            << "window(" << w.l << "," << w.t << "," << w.r << "," << w.b << ") moved the cursor";
    }
    window(80, 25, 80, 25);  // a single cell is a window
    // An accepted window also moves the cursor to its upper left cell, here 79,24 counted from 0.
    EXPECT_EQ(plat::console.winleft, 80);
    EXPECT_EQ(plat::console.curx, 79);
    EXPECT_EQ(plat::console.cury, 24);
}

TEST_F(ConsoleTest, GotoxyIsRelativeToTheWindowAndIgnoredOutside) {
    window(11, 6, 20, 8);
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 1);
    // This is the lower right corner of a window 10 wide and 3 high: 11 - 1 + 10 - 1 = 19 and 6 -
    // 1 + 3 - 1 = 7. The cursor stays here as the reference for the refused moves below.
    gotoxy(10, 3);
    EXPECT_EQ(plat::console.curx, 19);
    EXPECT_EQ(plat::console.cury, 7);
    // The first four miss the left, top, right and bottom edge by one; the last has a negative
    // column.
    static const int outside[][2] = {{0, 1}, {1, 0}, {11, 1}, {1, 4}, {-1, 2}};
    for (const auto& p : outside) {
        gotoxy(p[0], p[1]);
        EXPECT_EQ(wherex(), 10) << "gotoxy(" << p[0] << "," << p[1] << ")";
        EXPECT_EQ(wherey(), 3) << "gotoxy(" << p[0] << "," << p[1] << ")";
    }
}

TEST_F(ConsoleTest, ClrscrFillsOnlyTheWindow) {
    fill_rows();
    window(3, 2, 6, 3);
    textattr(0x4F);
    // The cursor leaves the home position first, so that the final checks prove clrscr brings it
    // back.
    gotoxy(3, 2);
    clrscr();
    // Window columns 3 to 6 are cells 2 to 5, which leaves two letters before the four blanks and
    // 74 after them. row_text counts rows from 0, so window row 2 is row 1 here.
    EXPECT_EQ(plat::row_text(1), "BB    " + row_of('B', 74));
    EXPECT_EQ(plat::row_text(2), "CC    " + row_of('C', 74));
    EXPECT_EQ(plat::row_text(3), row_of('D'));
    EXPECT_EQ(plat::attr_at(2, 1), 0x4F);
    EXPECT_EQ(plat::attr_at(5, 2), 0x4F);
    EXPECT_EQ(plat::attr_at(6, 2), 0x1E);
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 1);
}

TEST_F(ConsoleTest, CputsWrapsAndScrollsInASmallWindow) {
    fill_rows();
    window(11, 3, 14, 4);  // 4 columns, 2 rows: screen rows 2 and 3
    textattr(0x2A);
    // Filling the last column moves the cursor on at once. The 'd' wraps to the second row, and
    // the 'h' fills the lower right cell and scrolls the window before 'i' is written.
    cputs("abcdefghij");
    // "abcd" scrolled away, "efgh" moved up, "ij" on the new bottom row.
    EXPECT_EQ(plat::text_at(8, 2, 8), "CCefghCC");
    EXPECT_EQ(plat::text_at(8, 3, 8), "DDij  DD");
    EXPECT_EQ(plat::row_text(1), row_of('B'));
    EXPECT_EQ(plat::row_text(4), row_of('E'));
    EXPECT_EQ(plat::attr_at(12, 3), 0x2A);  // the blank new row takes the current attribute
    EXPECT_EQ(plat::attr_at(14, 3), 0x1E);
    EXPECT_EQ(wherex(), 3);
    EXPECT_EQ(wherey(), 2);
}

TEST_F(ConsoleTest, CputsControlCodes) {
    window(21, 11, 30, 12);  // 10 columns, 2 rows
    gotoxy(3, 1);
    // Backspace moves the cursor without erasing; the 'b' disappears because 'X' is written over
    // it.
    cputs("ab\bX");
    EXPECT_EQ(plat::text_at(20, 10, 5), "  aX ");
    cputs("\r\b\bY");  // CR to the left edge; BS stops there
    EXPECT_EQ(plat::text_at(20, 10, 5), "Y aX ");
    // 'Y' left the cursor in column 2, so the line feed puts 'Z' in column 2 of the next row.
    cputs("\nZ");  // LF keeps the column
    EXPECT_EQ(plat::text_at(20, 11, 3), " Z ");
    cputs("\n");  // LF on the bottom row scrolls the window
    EXPECT_EQ(plat::text_at(20, 10, 3), " Z ");
    EXPECT_EQ(plat::text_at(20, 11, 3), "   ");
    EXPECT_EQ(wherex(), 3);
    EXPECT_EQ(wherey(), 2);

    const int bells = plat::bell_count();
    cputs("\a\a");  // the bell writes nothing and does not move the cursor
    EXPECT_EQ(plat::bell_count(), bells + 2);
    EXPECT_EQ(wherex(), 3);
    EXPECT_EQ(plat::text_at(20, 11, 3), "   ");
}

TEST_F(ConsoleTest, LowerRightCellOfTheFullScreenScrollsIt) {
    fill_rows();
    textattr(0x4F);
    gotoxy(80, 25);
    // The scroll comes with the character itself and does not wait for the next one, so 'X' is
    // already one row up when cputs returns.
    cputs("X");
    EXPECT_EQ(plat::row_text(0), row_of('B'));
    EXPECT_EQ(plat::row_text(23), row_of('Y', 79) + "X");
    EXPECT_EQ(plat::row_text(24), row_of(' '));
    EXPECT_EQ(plat::attr_at(0, 24), 0x4F);
    EXPECT_EQ(plat::console.curx, 0);
    EXPECT_EQ(plat::console.cury, 24);
}

TEST_F(ConsoleTest, CputsFromACursorBelowTheWindow) {
    // GotoXY places the cursor anywhere on the screen; output there wraps and
    // scrolls by the window's edges.
    fill_rows();
    window(1, 1, 80, 10);
    // DX holds the row in its high byte and the column in its low byte, both counted from 0: row
    // 20, column 78.
    video_call(0x02, 0, 0, 20 << 8 | 78);
    // The '2' lands in the last column and wraps. The next row is below the window's bottom, so
    // the window scrolls and the cursor goes to its last row, 9, while row 20 keeps the text.
    cputs("12");
    EXPECT_EQ(plat::text_at(78, 20, 2), "12");
    EXPECT_EQ(plat::row_text(0), row_of('B'));  // the wrap scrolled the window
    EXPECT_EQ(plat::row_text(9), row_of(' '));
    EXPECT_EQ(plat::row_text(10), row_of('K'));
    EXPECT_EQ(plat::console.curx, 0);
    EXPECT_EQ(plat::console.cury, 9);

    video_call(0x02, 0, 0, 20 << 8 | 10);
    cputs("z");  // no wrap: nothing scrolls
    EXPECT_EQ(plat::char_at(10, 20), 'z');
    EXPECT_EQ(plat::row_text(0), row_of('B'));
}

TEST_F(ConsoleTest, CprintfWritesLongOutputAndNulBytes) {
    const std::string long_text(300, 'q');
    // The 300 letters fill three rows of 80 and 60 cells of the fourth. The '!' goes to cell 60
    // and leaves the cursor on the next one, column 62 counted from 1.
    EXPECT_EQ(cprintf("%s!", long_text.c_str()), 301);
    EXPECT_EQ(plat::row_text(0), row_of('q'));
    EXPECT_EQ(plat::row_text(3), row_of('q', 60) + "!" + row_of(' ', 19));
    EXPECT_EQ(wherex(), 62);
    EXPECT_EQ(wherey(), 4);

    gotoxy(1, 10);
    textattr(0x1E);
    EXPECT_EQ(cprintf("%2c|%c", 0, 'k'), 4);
    // The explicit length keeps the bytes after the NUL in the expected string; without it the
    // string would end at the first blank.
    EXPECT_EQ(plat::text_at(0, 9, 5), std::string(" \0|k ", 5));
    EXPECT_EQ(plat::attr_at(1, 9), 0x1E);  // the NUL byte is a cell of its own
    EXPECT_EQ(wherex(), 5);
}

TEST_F(ConsoleTest, GettextPuttextRoundTrip) {
    fill_rows();
    // Cell 4 of row 2, counted from 0, is the middle of the rectangle's second row. Its own
    // character and attribute would expose swapped rows or bytes.
    plat::screen_mem[(2 * 80 + 4) * 2] = 'x';
    plat::screen_mem[(2 * 80 + 4) * 2 + 1] = 0x71;
    uint8_t saved[3 * 2 * 2];
    ASSERT_EQ(gettext(4, 2, 6, 3, saved), 1);
    // Two bytes a cell, character first, row by row.
    const uint8_t expected[] = {'B', 0x1E, 'B', 0x1E, 'B', 0x1E, 'C', 0x1E, 'x', 0x71, 'C', 0x1E};
    EXPECT_EQ(0, std::memcmp(saved, expected, sizeof expected));

    uint8_t before[plat::SCREEN_BYTES];
    std::memcpy(before, plat::screen_mem, sizeof before);
    // The screen is cleared in another attribute, so finding 0x71 afterwards shows that puttext
    // brings back the stored attributes and does not use the current one.
    textattr(0x07);
    clrscr();
    ASSERT_EQ(puttext(4, 2, 6, 3, saved), 1);
    EXPECT_EQ(plat::text_at(2, 1, 5), " BBB ");
    EXPECT_EQ(plat::text_at(2, 2, 5), " CxC ");
    EXPECT_EQ(plat::attr_at(4, 2), 0x71);

    // The whole screen round-trips too.
    std::memcpy(plat::screen_mem, before, sizeof before);
    uint8_t all[plat::SCREEN_BYTES];
    ASSERT_EQ(gettext(1, 1, 80, 25, all), 1);
    clrscr();
    ASSERT_EQ(puttext(1, 1, 80, 25, all), 1);
    EXPECT_EQ(0, std::memcmp(before, plat::screen_mem, sizeof before));

    // A rectangle off the screen or with reversed edges returns 0. The refusal has to come before
    // any copying, because saved holds just 12 bytes and this rectangle would need more.
    EXPECT_EQ(gettext(0, 1, 5, 5, saved), 0);
    EXPECT_EQ(puttext(78, 1, 81, 1, saved), 0);
    EXPECT_EQ(puttext(5, 5, 4, 5, saved), 0);
}

TEST_F(ConsoleTest, GettextinfoReportsWindowAttributeAndCursor) {
    plat::set_video_mode(7);
    window(3, 4, 20, 10);
    textattr(0x1E);
    gotoxy(5, 2);
    text_info info{};
    gettextinfo(&info);
    EXPECT_EQ(info.winleft, 3);
    EXPECT_EQ(info.wintop, 4);
    EXPECT_EQ(info.winright, 20);
    EXPECT_EQ(info.winbottom, 10);
    EXPECT_EQ(info.attribute, 0x1E);
    EXPECT_EQ(info.normattr, 0x07);
    EXPECT_EQ(info.currmode, 7);
    EXPECT_EQ(info.screenwidth, 80);
    EXPECT_EQ(info.screenheight, 25);
    // The cursor is reported relative to the window, counted from 1; the same position on the
    // screen is column 6, row 5 counted from 0.
    EXPECT_EQ(info.curx, 5);
    EXPECT_EQ(info.cury, 2);
}

TEST_F(ConsoleTest, VideoServiceModeCursorAndShape) {
    REGS in{}, out{};
    in.h.ah = 0x0F;
    // AX comes back both as the return value and in the output registers, with the column count 80
    // in AH and the mode in AL.
    EXPECT_EQ(int86(0x10, &in, &out), 80 << 8 | 3);
    EXPECT_EQ(out.h.al, 3);
    EXPECT_EQ(out.h.ah, 80);
    plat::set_video_mode(0x13);
    EXPECT_EQ(video_call(0x0F) & 0xFF, 0x13);

    // The BIOS cursor is the console's cursor, whatever the window.
    window(10, 10, 20, 20);
    video_call(0x02, 0, 0, 5 << 8 | 40);
    EXPECT_EQ(plat::console.curx, 40);
    EXPECT_EQ(plat::console.cury, 5);
    window(1, 1, 80, 25);
    // The window call above sent the cursor home, so it has to be placed again before the output.
    video_call(0x02, 0, 0, 24 << 8 | 7);
    cputs("ok");
    EXPECT_EQ(plat::text_at(7, 24, 2), "ok");

    struct Shape {
        uint8_t start, end;
        bool hidden;
    };
    // The cursor is hidden when the start line is past the end line or has bit 0x20 set. The last
    // case has its lines in order, so there the bit alone hides it; 7 to 7 is a visible single
    // line.
    static const Shape shapes[] = {
        {6, 7, false}, {0, 7, false},      {7, 7, false},
        {8, 7, true},  {0x20, 0x07, true}, {0x26, 0x27, true},
    };
    for (const Shape& s : shapes) {
        video_call(0x01, 0, static_cast<uint16_t>(s.start << 8 | s.end));
        EXPECT_EQ(plat::console.cursor_start, s.start);
        EXPECT_EQ(plat::console.cursor_end, s.end);
        EXPECT_EQ(plat::cursor_hidden(), s.hidden)
            << "shape " << int(s.start) << ".." << int(s.end);
    }
}

TEST_F(ConsoleTest, BothScreenSegmentsReachTheOneBuffer) {
    EXPECT_EQ(MK_FP(0xB800, 0), plat::screen_mem);
    EXPECT_EQ(MK_FP(0xB000, 0), plat::screen_mem);
    // Offset 3998 is the character byte of the last cell, since 80 * 25 * 2 is 4000.
    EXPECT_EQ(MK_FP(0xB800, 3998), plat::screen_mem + 3998);
    EXPECT_EQ(MK_FP(0xB000, 160), MK_FP(0xB800, 160));
}

TEST_F(ConsoleTest, DosPrintfGoesToStandardOutputUntilATextModeIsReported) {
    plat::set_video_mode(0x13);
    video_call(0x0F);  // not a text mode: still standard output
    testing::internal::CaptureStdout();
    // The result counts control characters too: 37 for the text, plus the tab and two newlines,
    // makes 40.
    EXPECT_EQ(dos_printf("\n\t%s\n", "Video must be in 80 column text mode."), 40);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\tVideo must be in 80 column text mode.\n");
    EXPECT_EQ(plat::row_text(0), row_of(' '));
    EXPECT_EQ(plat::console.curx, 0);
}

TEST_F(ConsoleTest, DosPrintfAfterATextModeIsTeletypeOutput) {
    // The start mode is 3, a text mode, and this call reports it. From then on dos_printf writes
    // to the screen, so the call has to come before the output.
    video_call(0x0F);
    fill_rows();
    textattr(0x4F);          // the console attribute plays no part
    window(10, 10, 20, 20);  // nor does the window
    video_call(0x02, 0, 0, 3 << 8 | 78);
    testing::internal::CaptureStdout();
    // 'x' and 'y' fill columns 78 and 79 and 'z' goes to the start of row 4. The first backspace
    // returns to column 0, the second stays there, and 'W' replaces 'z'.
    dos_printf("xyz\b\bW\r\n%d", 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(plat::text_at(76, 3, 4), "DDxy");  // wrapped at column 80
    EXPECT_EQ(plat::text_at(0, 4, 3), "WEE");
    EXPECT_EQ(plat::text_at(0, 5, 3), "42F");
    EXPECT_EQ(plat::attr_at(78, 3), 0x1E);

    // At the bottom the whole screen scrolls.
    video_call(0x02, 0, 0, 24 << 8 | 0);
    dos_printf("end\n");
    EXPECT_EQ(plat::row_text(0), row_of('B'));
    EXPECT_EQ(plat::text_at(0, 23, 4), "endY");
    EXPECT_EQ(plat::console.cury, 24);
    // A line feed without a carriage return keeps the column, here 3 after the three letters.
    EXPECT_EQ(plat::console.curx, 3);
}

TEST_F(ConsoleTest, VirtualDelaysAndSoundsAreRecorded) {
    EXPECT_EQ(clock_ms(), 0u);
    delay(5);
    plat::advance_virtual_ns(2'000'000);
    delay(150);
    sound(500);
    nosound();
    // Advancing the clock directly is not recorded as a wait, but it shifts the start of the next
    // one: 5 ms + 2 ms = 7,000,000 ns. The sound takes no virtual time, so the total is 5 + 2 +
    // 150 = 157 ms.
    ASSERT_EQ(plat::waits().size(), 2u);
    EXPECT_EQ(plat::waits()[0].at_ns, 0);
    EXPECT_EQ(plat::waits()[0].ms, 5u);
    EXPECT_EQ(plat::waits()[1].at_ns, 7'000'000);
    EXPECT_EQ(plat::waits()[1].ms, 150u);
    EXPECT_EQ(clock_ms(), 157u);
    EXPECT_EQ(plat::now_ns(), 157'000'000);
    EXPECT_EQ(plat::sounds(), std::vector<unsigned>{500});
    // Starting a tone counts as a bell as well.
    EXPECT_EQ(plat::bell_count(), 1);

    plat::reset_for_tests();
    EXPECT_EQ(clock_ms(), 0u);
    EXPECT_TRUE(plat::waits().empty());
    EXPECT_TRUE(plat::sounds().empty());
    EXPECT_EQ(plat::bell_count(), 0);
}

TEST_F(ConsoleTest, HeadlessExitThrowsTheStatus) {
    try {
        dos_exit(1);
        // Reached only if dos_exit comes back; in a headless run it must leave by throwing, with
        // the status in the exception.
        FAIL() << "dos_exit returned";
    } catch (const plat::ProgramExit& e) {
        EXPECT_EQ(e.status, 1);
    }
}

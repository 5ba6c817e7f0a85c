// The main screen as an operator sees it in a real terminal: the title line,
// the menu bar, the work area and the key-hint line, a pull-down opened by
// its hot key and closed with Esc, and the refusal of a small terminal.
#include "e2e_support.h"

namespace {

class ShellRun : public BlankModelTest {};

// Every cell of a screen, to compare one moment with another.
std::vector<vt::Cell> snapshot(const vt::Session& s) {
    std::vector<vt::Cell> cells;
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 80; ++x) cells.push_back(s.cell(x, y));
    return cells;
}

std::string repeat(const char* glyph, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += glyph;
    return s;
}

// The number of cells a UTF-8 text takes: one per code point.
size_t vt_len(const char* utf8) {
    size_t n = 0;
    for (const char* p = utf8; *p; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    return n;
}

// Columns x to x + len - 1 of row y all have these colours.
void expect_colours(const vt::Session& s, int x, int y, int len, int fg, int bg,
                    bool blink = false) {
    for (int i = x; i < x + len; ++i) {
        const vt::Cell c = s.cell(i, y);
        EXPECT_EQ(c.fg, fg) << "(" << i << ", " << y << ")";
        EXPECT_EQ(c.bg, bg) << "(" << i << ", " << y << ")";
        EXPECT_EQ(c.blink, blink) << "(" << i << ", " << y << ")";
    }
}

}  // namespace

TEST_F(ShellRun, MainScreen) {
    with_model();
    vt::Session s(options());
    ASSERT_TRUE(s.wait_for_text("MENU Select :"));
    ASSERT_TRUE(s.wait_quiet());

    // Title line: shades, title with the model name, shades; column 79 untouched.
    EXPECT_EQ(s.row(0), repeat("▓", 6) + repeat("▒", 6) + repeat("░", 5) +
                            "<< IIC ADJUSTMENT  PROGRAM :    DEMO.SFD  >>" + repeat("░", 5) +
                            repeat("▒", 6) + repeat("▓", 7) + " ");
    expect_colours(s, 0, 0, 17, 1, 7);
    expect_colours(s, 17, 0, 44, 5, 7);
    expect_colours(s, 61, 0, 18, 1, 7);
    expect_colours(s, 79, 0, 1, 7, 0);

    // Menu bar: white on blue, the first item highlighted (green, blinking).
    EXPECT_EQ(s.text(0, 1, 79), "╔" + repeat("═", 77) + "╗");
    struct Piece {
        int x, y;
        const char* text;
    };
    const Piece bar[] = {
        {0, 2, "║ "},           {2, 2, " DIST. ADJ "},  {13, 2, "  "},
        {15, 2, " COLOR ADJ "}, {28, 2, "  COMMAND  "}, {41, 2, "   EDIT    "},
        {54, 2, "  EEPROM   "}, {67, 2, "   EXIT    "}, {78, 2, "║ "},
    };
    for (const Piece& p : bar)
        EXPECT_EQ(s.text(p.x, p.y, static_cast<int>(vt_len(p.text))), p.text);
    expect_colours(s, 0, 2, 2, 15, 1);
    expect_colours(s, 2, 2, 11, 15, 2, true);
    expect_colours(s, 13, 2, 66, 15, 1);
    EXPECT_EQ(s.text(0, 3, 79), "╚" + repeat("═", 77) + "╝");

    // Work area: blue on light grey, empty inside.
    EXPECT_EQ(s.text(0, 4, 79), "╔" + repeat("═", 77) + "╗");
    EXPECT_EQ(s.text(0, 12, 79), "║" + std::string(77, ' ') + "║");
    EXPECT_EQ(s.text(0, 21, 79), "╚" + repeat("═", 77) + "╝");
    expect_colours(s, 0, 12, 79, 1, 7);

    // Key-hint box, light cyan on blue, with hint line 10 on cyan.
    const Piece hint[] = {
        {0, 23, "║   "}, {4, 23, "MENU Move :  "},   {17, 23, "Arrow or Space"},
        {31, 23, "  "},  {56, 23, "MENU Select : "}, {70, 23, "Enter   ║ "},
    };
    for (const Piece& p : hint)
        EXPECT_EQ(s.text(p.x, p.y, static_cast<int>(vt_len(p.text))), p.text);
    EXPECT_EQ(s.text(31, 23, 25), std::string(25, ' '));
    expect_colours(s, 0, 23, 2, 11, 1);
    expect_colours(s, 2, 23, 2, 11, 3);
    expect_colours(s, 4, 23, 11, 14, 3);
    expect_colours(s, 17, 23, 14, 10, 3);
    expect_colours(s, 56, 23, 13, 14, 3);
    expect_colours(s, 70, 23, 5, 10, 3);
    expect_colours(s, 75, 23, 3, 11, 3);
    expect_colours(s, 78, 23, 1, 11, 1);
    EXPECT_EQ(s.text(0, 22, 79), "╔" + repeat("═", 77) + "╗");
    EXPECT_FALSE(s.cursor_visible());
}

TEST_F(ShellRun, PullDownByHotKeyAndBackWithEsc) {
    with_model();
    vt::Session s(options());
    ASSERT_TRUE(s.wait_for_text("MENU Select :"));
    ASSERT_TRUE(s.wait_quiet());
    const std::vector<vt::Cell> before = snapshot(s);

    s.send("d");
    ASSERT_TRUE(s.wait_for_text("Quit :"));
    ASSERT_TRUE(s.wait_quiet());
    EXPECT_EQ(s.text(1, 3, 13), "╔═══════════╗");
    EXPECT_EQ(s.text(1, 4, 13), "║ FOS.  ADJ ║");
    EXPECT_EQ(s.text(1, 5, 13), "║  BALANCE  ║");
    EXPECT_EQ(s.text(1, 6, 13), "╚═══════════╝");
    expect_colours(s, 2, 4, 11, 15, 5, true);  // highlighted item
    expect_colours(s, 2, 5, 11, 15, 1);
    // Hint line 11 and no highlight left on the bar (the hot key did not move it).
    EXPECT_EQ(s.text(66, 23, 9), "Quit :Esc");
    expect_colours(s, 2, 2, 11, 15, 1);

    s.send(vt::key::Esc);
    ASSERT_TRUE(s.wait_until([&] { return s.text(1, 4, 13) != "║ FOS.  ADJ ║"; }));
    ASSERT_TRUE(s.wait_quiet());
    const std::vector<vt::Cell> after = snapshot(s);
    for (size_t i = 0; i < before.size(); ++i) {
        const vt::Cell &a = before[i], &b = after[i];
        EXPECT_TRUE(a.ch == b.ch && a.fg == b.fg && a.bg == b.bg && a.blink == b.blink)
            << "cell (" << i % 80 << ", " << i / 80 << ") differs after Esc";
    }
    EXPECT_TRUE(s.running());
}

// With no port the message stays on the screen, the program pausing on it,
// before the main screen covers it.
TEST_F(ShellRun, NoPortIsToldOnTheScreenBeforeTheMainScreen) {
    with_model();
    vt::Session s(options());
    // Written where the model name left the cursor, so it runs on to the
    // next row: the rows are read as one text.
    auto flowing = [&] {
        std::string t;
        for (int y = 0; y < 25; ++y) t += s.row(y);
        return t;
    };
    ASSERT_TRUE(s.wait_until([&] {
        return flowing().find("Sorry, LPT1 not installed!") != std::string::npos && s.pausing();
    })) << s.screen_text();
    EXPECT_EQ(s.screen_text().find("MENU Select :"), std::string::npos)
        << "the message was covered at once";
    ASSERT_TRUE(s.wait_for_text("MENU Select :"));
    EXPECT_TRUE(s.running());
}

TEST_F(ShellRun, WithoutWorkFileAPopUpComesFirst) {
    vt::Session s(options());
    ASSERT_TRUE(s.wait_for_text(" Can't Open Model File "));
    ASSERT_TRUE(s.wait_quiet());
    EXPECT_EQ(s.screen_text().find("MENU Select :"), std::string::npos);
    s.send(" ");
    ASSERT_TRUE(s.wait_for_text("MENU Select :"));
    EXPECT_NE(s.row(0).find("NONAME.SFD"), std::string::npos) << s.row(0);
}

TEST_F(ShellRun, SmallTerminalIsRefused) {
    with_model();
    vt::Session s(options(60, 20));
    const int status = s.wait_exit();
    EXPECT_EQ(vt::exit_code(status), 1);
    EXPECT_NE(s.output().find("\tVideo must be in 80 column text mode."), std::string::npos)
        << s.output();
    EXPECT_EQ(s.output().find("\x1b[?1049h"), std::string::npos) << "the screen was taken";
}

// The terminal backend: the diff writer checked against a real terminal
// emulator and byte by byte, the code page 437 glyphs, the monochrome rules,
// and the program in a pseudo-terminal for what only a real run shows
// (giving the terminal back, resizing, refusing).
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>

#include "cp437.h"
#include "e2e_support.h"
#include "screenwriter.h"
#include "terminfo.h"

using plat::ScreenWriter;
using plat::TermCaps;

namespace {

constexpr TermCaps kColour16{false, false};
constexpr TermCaps kColour8{false, true};
constexpr TermCaps kMono{true, false};

// A terminal emulator that the writer's output is fed into, set up as the
// display sets up the real one (auto-wrap off).
class Glass {
public:
    Glass() {
        vt_ = vterm_new(25, 80);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        callbacks_.settermprop = &Glass::on_prop;
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
        feed("\x1b[?7l");
    }
    ~Glass() { vterm_free(vt_); }
    void feed(const std::string& s) {
        vterm_input_write(vt_, s.data(), s.size());
        vterm_screen_flush_damage(screen_);
    }
    vt::Cell cell(int x, int y) const { return vt::read_cell(screen_, x, y); }
    VTermPos cursor() const {
        VTermPos p{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
        return p;
    }
    bool cursor_visible = true;
    int cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;

private:
    static int on_prop(VTermProp prop, VTermValue* val, void* user) {
        auto* g = static_cast<Glass*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) g->cursor_visible = val->boolean;
        if (prop == VTERM_PROP_CURSORSHAPE) g->cursor_shape = val->number;
        return 1;
    }
    VTerm* vt_;
    VTermScreen* screen_;
    VTermScreenCallbacks callbacks_{};
};

class WriterTest : public ProgramTest {
protected:
    void set(int x, int y, uint8_t ch, uint8_t attr) {
        screen_[(y * 80 + x) * 2] = ch;
        screen_[(y * 80 + x) * 2 + 1] = attr;
    }
    void fill(uint8_t ch, uint8_t attr) {
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 80; ++x) set(x, y, ch, attr);
    }
    std::string frame(ScreenWriter& w, plat::CursorView cursor = {}) {
        std::string out;
        w.frame(screen_, cursor, out);
        return out;
    }
    // Every cell of the glass shows the screen's character and colours; the
    // first cell that does not is reported.
    void expect_glass_shows_screen(const Glass& g, bool bright_as_bold) {
        for (int y = 0; y < 25; ++y) {
            for (int x = 0; x < 80; ++x) {
                const uint8_t ch = screen_[(y * 80 + x) * 2], a = screen_[(y * 80 + x) * 2 + 1];
                const vt::Cell c = g.cell(x, y);
                const bool ok = c.ch == (ch == 0 ? U' ' : plat::cp437_to_unicode(ch)) &&
                                c.fg == (bright_as_bold ? (a & 7) : (a & 15)) &&
                                c.bold == (bright_as_bold && (a & 8)) && c.bg == ((a >> 4) & 7) &&
                                c.blink == ((a & 0x80) != 0);
                if (!ok) {
                    ADD_FAILURE() << "cell (" << x << ", " << y << ") char 0x" << std::hex
                                  << int(ch) << " attr 0x" << int(a) << " shows U+" << int(c.ch)
                                  << std::dec << " fg " << c.fg << " bg " << c.bg << " bold "
                                  << c.bold << " blink " << c.blink;
                    return;
                }
            }
        }
    }
    uint8_t screen_[plat::SCREEN_BYTES] = {};
};

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

// The entry the display's probe read gives the terminal's life its
// alternate screen without a second read, and only while TERM names it.
TEST(Terminfo, AlternateScreenIsTheEntryOfTheTermInForce) {
    const char* was = std::getenv("TERM");
    const std::string before = was != nullptr ? was : "";
    std::string enter, leave;
    ::setenv("TERM", "xterm-256color", 1);
    plat::read_terminfo();
    plat::terminfo_alternate_screen(enter, leave);
    EXPECT_NE(enter.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(leave.find("\x1b[?1049l"), std::string::npos);
    ::setenv("TERM", "linux", 1);  // no alternate screen
    plat::terminfo_alternate_screen(enter, leave);
    EXPECT_EQ(enter + leave, "");
    ::setenv("TERM", "no-such-terminal", 1);  // xterm's, as for any unknown terminal
    plat::read_terminfo();
    plat::terminfo_alternate_screen(enter, leave);
    EXPECT_EQ(enter, "\x1b[?1049h");
    EXPECT_EQ(leave, "\x1b[?1049l");
    if (was != nullptr) ::setenv("TERM", before.c_str(), 1);
    else ::unsetenv("TERM");
}

TEST_F(WriterTest, FirstFrameDrawsEveryCellWithItsGlyphAndColours) {
    // Every character and every attribute somewhere, the last cell included.
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 80; ++x)
            set(x, y, static_cast<uint8_t>(x + y * 80), static_cast<uint8_t>(x * 7 + y * 13));
    for (TermCaps caps : {kColour16, kColour8}) {
        ScreenWriter w(caps);
        Glass g;
        g.feed(frame(w));
        expect_glass_shows_screen(g, caps.bright_as_bold);
    }
}

TEST_F(WriterTest, OnlyChangesAreSent) {
    fill(' ', 0x07);
    ScreenWriter w(kColour16);
    const std::string first = frame(w);
    EXPECT_EQ(count(first, "m"), 1u) << "one attribute, one SGR";
    EXPECT_EQ(frame(w), "") << "unchanged screen";

    set(10, 5, 'X', 0x1E);
    EXPECT_EQ(frame(w), "\x1b[6;11H\x1b[93;44mX");
    EXPECT_EQ(frame(w), "");

    // A run of cells in one attribute: one move, one SGR, the glyphs.
    for (int x = 20; x < 25; ++x) set(x, 7, 0xCD, 0x1F);
    EXPECT_EQ(frame(w), "\x1b[8;21H\x1b[97m\u2550\u2550\u2550\u2550\u2550");

    // Two cells a short way apart on one row, same look: the cells between
    // are cheaper to write again than to skip.
    set(30, 7, 'a', 0x07);
    set(32, 7, 'b', 0x07);
    EXPECT_EQ(frame(w), "\x1b[5C\x1b[37;40ma b");

    // Blink and bright switched off need a reset in the same SGR.
    set(0, 0, 'Z', 0xAF);
    frame(w);
    set(1, 0, 'Y', 0x2F);
    EXPECT_EQ(frame(w), "\x1b[0;97;42mY");
}

TEST_F(WriterTest, RandomEditsKeepTheGlassInStep) {
    std::mt19937 rng(437);
    for (TermCaps caps : {kColour16, kColour8}) {
        fill(' ', 0x07);
        ScreenWriter w(caps);
        Glass g;
        for (int round = 0; round < 150; ++round) {
            const int edits = static_cast<int>(rng() % 40);
            for (int e = 0; e < edits; ++e) {
                const int x = static_cast<int>(rng() % 80), y = static_cast<int>(rng() % 25);
                const int len = static_cast<int>(rng() % 12) + 1;
                const uint8_t a = static_cast<uint8_t>(rng());
                for (int i = 0; i < len && x + i < 80; ++i)
                    set(x + i, y, static_cast<uint8_t>(rng()),
                        rng() % 4 ? a : static_cast<uint8_t>(rng()));
            }
            plat::CursorView cur;
            cur.hidden = rng() % 2;
            cur.x = static_cast<int>(rng() % 80);
            cur.y = static_cast<int>(rng() % 25);
            g.feed(frame(w, cur));
            SCOPED_TRACE(testing::Message() << "round " << round);
            expect_glass_shows_screen(g, caps.bright_as_bold);
            if (!cur.hidden) {
                EXPECT_EQ(g.cursor().col, cur.x);
                EXPECT_EQ(g.cursor().row, cur.y);
            }
            if (HasFailure()) return;
        }
    }
}

TEST_F(WriterTest, ColoursInPcOrderBrightAndBlink) {
    struct Case {
        uint8_t attr;
        int fg, bg;
        bool blink;
    };
    // Attributes the program uses, and the red/blue pairs that would show a
    // missing swap.
    const Case cases[] = {
        {0x07, 7, 0, false}, {0x1F, 15, 1, false}, {0xAF, 15, 2, true},  {0x71, 1, 7, false},
        {0x75, 5, 7, false}, {0x3E, 14, 3, false}, {0x3A, 10, 3, false}, {0x1B, 11, 1, false},
        {0xDF, 15, 5, true}, {0x4C, 12, 4, false}, {0x06, 6, 0, false},  {0x08, 8, 0, false},
        {0x14, 4, 1, false}, {0x41, 1, 4, false},  {0x99, 9, 1, true},   {0x00, 0, 0, false},
    };
    for (TermCaps caps : {kColour16, kColour8}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "attr 0x" << std::hex << int(c.attr)
                                            << (caps.bright_as_bold ? " (8 colours)" : ""));
            fill('#', c.attr);
            ScreenWriter w(caps);
            Glass g;
            g.feed(frame(w));
            const vt::Cell cell = g.cell(40, 12);
            EXPECT_EQ(cell.fg, caps.bright_as_bold ? c.fg & 7 : c.fg);
            EXPECT_EQ(cell.bold, caps.bright_as_bold && (c.fg & 8));
            EXPECT_EQ(cell.bg, c.bg);
            EXPECT_EQ(cell.blink, c.blink);
        }
    }
}

TEST_F(WriterTest, MonochromeFollowsTheMdaRules) {
    struct Case {
        uint8_t attr;
        bool visible, bold, underline, blink, reverse;
    };
    const Case cases[] = {
        {0x07, true, false, false, false, false},  {0x0F, true, true, false, false, false},
        {0x01, true, false, true, false, false},   {0x09, true, true, true, false, false},
        {0x70, true, false, false, false, true},   {0xF0, true, false, false, true, true},
        {0x87, true, false, false, true, false},   {0x00, false, false, false, false, false},
        {0x08, false, false, false, false, false}, {0x1F, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "attr 0x" << std::hex << int(c.attr));
        fill('M', c.attr);
        ScreenWriter w(kMono);
        Glass g;
        g.feed(frame(w));
        const vt::Cell cell = g.cell(3, 3);
        EXPECT_EQ(cell.ch, c.visible ? U'M' : U' ');
        EXPECT_EQ(cell.fg, 7) << "no colours in monochrome";
        EXPECT_EQ(cell.bg, 0);
        EXPECT_EQ(cell.bold, c.bold);
        EXPECT_EQ(cell.underline, c.underline);
        EXPECT_EQ(cell.blink, c.blink);
        EXPECT_EQ(cell.reverse, c.reverse);
    }
}

TEST_F(WriterTest, CursorFollowsPositionShapeAndVisibility) {
    fill(' ', 0x07);
    ScreenWriter w(kColour16);
    Glass g;
    plat::CursorView cur;
    cur.hidden = true;
    g.feed(frame(w, cur));
    EXPECT_FALSE(g.cursor_visible);

    cur = {10, 5, false, true};
    const std::string shown = frame(w, cur);
    g.feed(shown);
    EXPECT_TRUE(g.cursor_visible);
    EXPECT_EQ(g.cursor_shape, VTERM_PROP_CURSORSHAPE_UNDERLINE);
    EXPECT_EQ(g.cursor().col, 10);
    EXPECT_EQ(g.cursor().row, 5);

    cur.x = 40;
    EXPECT_EQ(frame(w, cur), "\x1b[30C") << "a cursor move alone sends only the move";
    cur.underline = false;
    g.feed(frame(w, cur));
    EXPECT_EQ(g.cursor_shape, VTERM_PROP_CURSORSHAPE_BLOCK);
    EXPECT_EQ(frame(w, cur), "");
}

TEST_F(WriterTest, ConsoleCursorShapeReadsTheScanLines) {
    struct Case {
        int start, end;
        bool hidden, underline;
    };
    const Case cases[] = {
        {1, 0, true, false},                           // start after end
        {0x20, 7, true, false},                        // bit 5 of the start line
        {6, 7, false, true},                           // the PC's underline
        {8, 9, false, true},    {0, 7, false, false},  // full block
    };
    for (const Case& c : cases) {
        plat::console.cursor_start = c.start;
        plat::console.cursor_end = c.end;
        const plat::CursorView v = plat::console_cursor();
        EXPECT_EQ(v.hidden, c.hidden) << c.start << "-" << c.end;
        if (!c.hidden) {
            EXPECT_EQ(v.underline, c.underline) << c.start << "-" << c.end;
        }
    }
}

TEST(Cp437, GlyphsAsThePcShowsThem) {
    struct Case {
        uint8_t byte;
        char32_t u;
    };
    const Case cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x07, U'\u2022'}, {0x0A, U'\u25D9'},
        {0x0D, U'\u266A'}, {0x1B, U'\u2190'}, {0x1F, U'\u25BC'}, {0x41, U'A'},
        {0x7F, U'\u2302'}, {0x80, U'\u00C7'}, {0x9E, U'\u20A7'}, {0xB0, U'\u2591'},
        {0xB2, U'\u2593'}, {0xBA, U'\u2551'}, {0xC9, U'\u2554'}, {0xCD, U'\u2550'},
        {0xDB, U'\u2588'}, {0xE1, U'\u00DF'}, {0xE6, U'\u00B5'}, {0xFE, U'\u25A0'},
        {0xFF, U'\u00A0'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::cp437_to_unicode(c.byte), c.u) << std::hex << int(c.byte);
        std::string utf8;
        vt::append_utf8(utf8, c.u);
        const plat::Utf8Glyph& g = plat::cp437_utf8(c.byte);
        EXPECT_EQ(std::string(g.bytes, g.len), utf8) << std::hex << int(c.byte);
    }
    // The upper half is one to one, so input maps back to the same bytes.
    for (int b = 0x80; b < 0x100; ++b)
        EXPECT_EQ(plat::unicode_to_cp437(plat::cp437_to_unicode(static_cast<uint8_t>(b))), b);
}

// ---------------------------------------------------------------------------
// The program in a pseudo-terminal
// ---------------------------------------------------------------------------
class TerminalRun : public BlankModelTest {
protected:
    void SetUp() override {
        BlankModelTest::SetUp();
        with_model();
    }
    // On the simulated monitor, so that no port message holds up the start.
    vt::Options options(int cols = 80, int rows = 25) const {
        vt::Options o = BlankModelTest::options(cols, rows);
        o.env = {"IICADJUST_PORT=sim"};
        return o;
    }
};

// The terminal as the program found it: cooked, echoing, signals on.
void expect_cooked(const vt::Session& s) {
    const termios t = s.terminal_modes();
    EXPECT_NE(t.c_lflag & ICANON, 0u);
    EXPECT_NE(t.c_lflag & ECHO, 0u);
    EXPECT_NE(t.c_lflag & ISIG, 0u);
    EXPECT_NE(t.c_oflag & OPOST, 0u);
}

// The terminal as the program shows its screen: alternate screen, raw.
void expect_taken(const vt::Session& s) {
    EXPECT_TRUE(s.alt_screen());
    const termios t = s.terminal_modes();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

// Every cell of the screen, characters and looks.
std::vector<vt::Cell> snapshot(const vt::Session& s) {
    std::vector<vt::Cell> cells;
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 80; ++x) cells.push_back(s.cell(x, y));
    return cells;
}

bool same(const std::vector<vt::Cell>& a, const std::vector<vt::Cell>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ch != b[i].ch || a[i].fg != b[i].fg || a[i].bg != b[i].bg ||
            a[i].bold != b[i].bold || a[i].reverse != b[i].reverse)
            return false;
    return true;
}

TEST_F(TerminalRun, TerminalIsGivenBackOnSignals) {
    // Every signal whose default action ends the program gives the terminal
    // back first, the real-time ones included.
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGALRM, SIGPIPE, SIGPWR, SIGSTKFLT, SIGIO,
                    SIGRTMIN, SIGRTMAX, SIGQUIT, SIGSEGV}) {
        SCOPED_TRACE(strsignal(sig));
        vt::Session s(options());
        ASSERT_TRUE(s.wait_for_text("EXIT"));
        EXPECT_TRUE(s.alt_screen());
        // A frame ends with the cursor's state, which can come in a later
        // read than the text.
        EXPECT_TRUE(s.wait_until([&] { return !s.cursor_visible(); })) << "the cursor shows";
        s.signal(sig);
        const int st = s.wait_exit();
        ASSERT_NE(st, -1) << "still running";
        // A sanitizer's handler may report a crash signal and exit instead.
        if (sig != SIGSEGV && sig != SIGQUIT) {
            EXPECT_EQ(vt::term_signal(st), sig);
        }
        EXPECT_FALSE(s.alt_screen());
        EXPECT_TRUE(s.cursor_visible());
        expect_cooked(s);
        const std::string& out = s.output();
        EXPECT_NE(out.rfind("\x1b[?7h"), std::string::npos) << "auto-wrap back on";
        EXPECT_GT(out.rfind("\x1b[?1049l"), out.rfind("\x1b[?1049h"));
    }
}

// Stopped with SIGTSTP, the shell gets its terminal as on exit; continued
// with fg, the program takes it again and draws the whole screen from its
// memory.  The program runs under a shell with job control, as from an
// operator's prompt: a process group without one is never stopped.
TEST_F(TerminalRun, StopAndContinueGiveTheTerminalBackAndTakeItAgain) {
    const std::filesystem::path fifo = dir() / "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    vt::Session s(under_job_control(options(), dir(), IIC_EXECUTABLE, 2));
    ASSERT_TRUE(s.wait_for_text("EXIT"));
    ASSERT_TRUE(s.wait_quiet());
    const pid_t program = child_of(s.pid());
    ASSERT_GT(program, 0);
    const std::vector<vt::Cell> before = snapshot(s);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ::kill(program, SIGTSTP);
        ASSERT_TRUE(s.wait_until([&] { return process_state(program) == 'T'; })) << "not stopped";
        ASSERT_TRUE(s.wait_quiet());
        EXPECT_FALSE(s.alt_screen());
        EXPECT_TRUE(s.cursor_visible());
        expect_cooked(s);

        ASSERT_TRUE(bring_to_foreground(s, fifo));
        ASSERT_TRUE(s.wait_until([&] { return s.alt_screen() && same(snapshot(s), before); }))
            << "not redrawn:\n"
            << s.screen_text();
        expect_taken(s);
        // The cursor's state ends the frame, maybe in a later read than the cells.
        EXPECT_TRUE(s.wait_until([&] { return !s.cursor_visible(); })) << "the cursor shows";
    }
    // Keys work as before: D opens the FOS. ADJ pull-down.
    s.send("d");
    EXPECT_TRUE(s.wait_for_text("FOS.  ADJ"));
    ::kill(program, SIGTERM);
    EXPECT_TRUE(s.wait_until([&] { return !s.alt_screen(); }));
}

// A port that could not be opened is explained after the terminal is given
// back, also when a signal ends the program.
TEST_F(TerminalRun, PortRefusalIsToldAfterASignal) {
    vt::Options o = options();
    o.env = {"IICADJUST_PORT=" + (dir() / "no-such-parport").string()};
    vt::Session s(o);
    ASSERT_TRUE(s.wait_for_text("EXIT"));
    s.signal(SIGTERM);
    ASSERT_NE(s.wait_exit(), -1) << "still running";
    const std::string& out = s.output();
    const size_t reason = out.find("no-such-parport");
    ASSERT_NE(reason, std::string::npos) << "the reason is not told";
    EXPECT_GT(reason, out.rfind("\x1b[?1049l")) << "told before the terminal was given back";
}

// From the main screen: EXIT on the bar, its one item, then Y.
void exit_with_y(vt::Session& s) {
    s.send(vt::key::Left);
    s.send(vt::key::Enter);
    ASSERT_TRUE(s.wait_for_text("  EXIT  "));
    s.send(vt::key::Enter);
    ASSERT_TRUE(s.wait_for_text("Exit Adjustment"));
    s.send("Y");
}

TEST_F(TerminalRun, TerminalIsGivenBackWhenTheProgramEnds) {
    vt::Session s(options());
    ASSERT_TRUE(s.wait_for_text("EXIT"));
    const termios during = s.terminal_modes();
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u) << "raw mode";
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    exit_with_y(s);
    EXPECT_EQ(vt::exit_code(s.wait_exit()), 1);
    EXPECT_FALSE(s.alt_screen());
    EXPECT_TRUE(s.cursor_visible());
    const termios after = s.terminal_modes();
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    EXPECT_NE(after.c_lflag & ISIG, 0u);
    EXPECT_NE(after.c_oflag & OPOST, 0u);
    EXPECT_NE(s.output().rfind("\x1b[2 q"), std::string::npos)
        << "cursor shape back (terminfo's Se)";
}

// The PC's exit leaves the screen cleared with the cursor at the top left.
// A terminal without an alternate screen (the Linux console, screen with
// altscreen off, xterm with titeInhibit) shows that, however the program
// ends, and is sent nothing its terminfo entry does not have.
TEST_F(TerminalRun, WithoutAnAlternateScreenTheGlassIsLeftClear) {
    const struct Case {
        const char* term;
        bool ignores_alt_screen;  // has smcup, but the terminal ignores it
        bool by_signal;
        bool has_smcup, has_cursor_style;
    } cases[] = {
        {"linux", false, false, false, false},      {"linux", false, true, false, false},
        {"screen", true, false, true, false},       {"xterm-256color", true, false, true, true},
        {"xterm-256color", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.term << (c.by_signal ? ", SIGTERM" : ", EXIT and Y"));
        vt::Options o = options();
        o.term = c.term;
        o.alt_screen = !c.ignores_alt_screen;
        vt::Session s(o);
        ASSERT_TRUE(s.wait_for_text("EXIT"));
        ASSERT_TRUE(s.wait_quiet());
        if (c.by_signal) s.signal(SIGTERM);
        else exit_with_y(s);
        ASSERT_NE(s.wait_exit(), -1) << "still running";
        EXPECT_EQ(s.screen_text().find_first_not_of(" \n"), std::string::npos) << s.screen_text();
        EXPECT_EQ(s.cursor_x(), 0);
        EXPECT_EQ(s.cursor_y(), 0);
        EXPECT_TRUE(s.cursor_visible());
        const std::string& out = s.output();
        EXPECT_EQ(out.find("\x1b[?1049h") != std::string::npos, c.has_smcup);
        EXPECT_EQ(std::regex_search(out, std::regex("\x1b\\[[0-9]* q")), c.has_cursor_style)
            << "cursor style";
    }
}

TEST_F(TerminalRun, CtrlCIsAKeyNotASignal) {
    vt::Session s(options());
    ASSERT_TRUE(s.wait_for_text("EXIT"));
    s.send("\x03");
    ASSERT_TRUE(s.wait_quiet());
    EXPECT_TRUE(s.running());
}

// The harness's wait for a settled screen waits for a program that is slow
// to take a key, as on a busy machine, rather than for a quiet moment: a
// stopped program's key is not taken, and once it runs again the screen
// shows the key's effect as soon as the wait is over.
TEST_F(TerminalRun, SettledScreenWaitsForAProgramSlowToTakeItsKey) {
    vt::Session s(options());
    ASSERT_TRUE(s.wait_for_text("EXIT"));
    ASSERT_TRUE(s.wait_quiet());
    ::kill(s.pid(), SIGSTOP);
    ASSERT_TRUE(s.wait_until([&] { return process_state(s.pid()) == 'T'; })) << "not stopped";
    s.send("d");
    EXPECT_FALSE(s.wait_quiet(100, 1000)) << "settled with the key unread";
    ::kill(s.pid(), SIGCONT);
    ASSERT_TRUE(s.wait_quiet(100));
    EXPECT_NE(s.screen_text().find("FOS.  ADJ"), std::string::npos) << s.screen_text();
}

TEST_F(TerminalRun, LargerTerminalShowsTheScreenTopLeft) {
    vt::Session s(options(100, 30));
    ASSERT_TRUE(s.wait_for_text("EXIT"));
    ASSERT_TRUE(s.wait_quiet());
    EXPECT_EQ(s.cell(0, 0).ch, U'\u2593');
    EXPECT_EQ(s.cell(78, 24).ch, U'\u255D');
    EXPECT_EQ(s.text(79, 0, 21), std::string(21, ' '));
    EXPECT_EQ(s.row(25), std::string(100, ' '));
}

TEST_F(TerminalRun, ResizedBelowTheScreenShowsANoticeThenRedraws) {
    vt::Session s(options());
    ASSERT_TRUE(s.wait_for_text("EXIT"));
    s.resize(70, 20);
    ASSERT_TRUE(s.wait_for_text("Terminal too small: 80 x 25 needed"));
    ASSERT_TRUE(s.wait_quiet());
    EXPECT_EQ(s.screen_text().find("EXIT"), std::string::npos);
    // Keys still work while the notice shows.
    s.send("d");
    ASSERT_TRUE(s.wait_quiet());
    s.resize(80, 25);
    ASSERT_TRUE(s.wait_for_text("FOS.  ADJ"));
    EXPECT_EQ(s.screen_text().find("Terminal too small"), std::string::npos);
    EXPECT_EQ(s.cell(0, 0).ch, U'\u2593');
    EXPECT_TRUE(s.running());
}

TEST_F(TerminalRun, RefusesWhenStandardInputIsNoTerminal) {
    vt::Options o = options();
    o.stdin_not_tty = true;
    vt::Session s(o);
    EXPECT_EQ(vt::exit_code(s.wait_exit()), 1);
    EXPECT_NE(s.output().find("iicadjust: standard input is not a terminal"), std::string::npos);
    EXPECT_EQ(s.output().find("\x1b["), std::string::npos) << "the terminal was touched";
}

TEST_F(TerminalRun, FewColoursAndNoColor) {
    struct Case {
        const char* term;
        const char* no_color;
        bool mono, bold_bright;
    };
    const Case cases[] = {
        {"xterm-256color", nullptr, false, false},
        {"xterm", nullptr, false, true},
        {"xterm-256color", "NO_COLOR=1", true, false},
        {"xterm-mono", nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.term << " " << (c.no_color ? c.no_color : ""));
        vt::Options o = options();
        o.term = c.term;
        if (c.no_color) o.env.push_back(c.no_color);
        vt::Session s(o);
        ASSERT_TRUE(s.wait_for_text("EXIT"));
        ASSERT_TRUE(s.wait_quiet());
        // The menu bar box: white (bright) on blue.
        const vt::Cell box = s.cell(0, 1);
        if (c.mono) {
            EXPECT_EQ(box.bg, 0);
            EXPECT_TRUE(box.bold);
        } else {
            EXPECT_EQ(box.bg, 1);
            EXPECT_EQ(box.fg, c.bold_bright ? 7 : 15);
            EXPECT_EQ(box.bold, c.bold_bright);
        }
    }
}

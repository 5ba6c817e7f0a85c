// The main screen, the menu bar and the pull-downs, driven through the whole
// program with scripted keys; a script ends where its keys run out.
#include <cstring>
#include <initializer_list>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define IIC_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define IIC_HAVE_LSAN 1
#endif
#endif

#include "adjust.h"
#include "fixture.h"

namespace {


constexpr uint16_t ch(char c) {
    return c;  // stands for plat::key_for_char(c) in constant tables
}

// A script that ends inside a handler leaves that handler's buffers behind
// when the key wait gives up; they are not leaks of the program.
struct CutOffAllocations {
#ifdef IIC_HAVE_LSAN
    __lsan::ScopedDisabler disabler;
#endif
};

struct Pulldown {
    int16_t no;
    int16_t startx, starty, endx, endy;
    std::vector<const char*> items;
};

const Pulldown pulldowns[] = {
    {1, 1, 3, 13, 6, {" FOS.  ADJ ", "  BALANCE  "}},
    {2, 14, 3, 26, 7, {" DRIVE ADJ ", " BIAS  ADJ ", " LUMINANCE "}},
    {3,
     27,
     3,
     40,
     10,
     {"    START   ", "    EXIT    ", "  FACT._ON  ", "  FACT._OFF ", " USR MD DEL.",
      " FCT MD DEL."}},
    {4,
     40,
     3,
     53,
     9,
     {"  DEFAULT   ", " COLOR INFO ", " EDID  INFO ", " ADJ.  INFO ", "  2AB INFO  "}},
    {5, 52, 3, 65, 7, {" ALL  CLEAR ", "  ST7 2AB   ", " ST7 W_EDID "}},
    {6, 67, 3, 76, 5, {"  EXIT  "}},
};

const char* const bar_items[] = {" DIST. ADJ ", " COLOR ADJ ", "  COMMAND  ",
                                 "   EDIT    ", "  EEPROM   ", "   EXIT    "};

class MenuTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        write_file("MNT.WRK", "TEST.SFD\n");
        write_file("TEST.SFD", std::string(SFD_SIZE, '\0'));
    }

    // Starts the program afresh and runs it until the keys are used up.
    void run(std::initializer_list<uint16_t> keys) {
        plat::reset_for_tests();
        reset_globals();
        for (uint16_t k : keys) plat::push_key(k < 0x100 ? plat::key_for_char(char(k)) : k);
        EXPECT_THROW(iicadjust_main(), plat::KeysExhausted);
    }

    // Feeds more keys to the menu functions of a program that is running.
    void push(std::initializer_list<uint16_t> keys) {
        for (uint16_t k : keys) plat::push_key(k < 0x100 ? plat::key_for_char(char(k)) : k);
    }

    static std::vector<uint8_t> screen() {
        return {plat::screen_mem, plat::screen_mem + plat::SCREEN_BYTES};
    }

    // The bar items shown highlighted.
    static std::vector<int> highlighted_bar_items() {
        std::vector<int> on;
        for (int i = 0; i < 6; ++i)
            if (plat::attr_at(13 * i + 2, 2) == 0xAF) on.push_back(i);
        return on;
    }

    // The pull-down whose cells are saved, that is the one on the screen, or
    // 0 when none is.
    static int open_pulldown() {
        int open = 0;
        for (int n = 1; n <= 6; ++n)
            if (frame[n].active == 1) {
                EXPECT_EQ(open, 0) << "two pull-downs open";
                open = n;
            }
        return open;
    }

    // The items of pull-down n shown highlighted.
    static std::vector<int> highlighted_items(int n) {
        const Pulldown& p = pulldowns[n - 1];
        std::vector<int> on;
        for (int i = 0; i < static_cast<int>(p.items.size()); ++i)
            if (plat::attr_at(p.startx + 1, p.starty + 1 + i) == 0xDF) on.push_back(i);
        return on;
    }

    static std::string hint_row() { return plat::text_at(2, 23, 76); }
};

std::string hint_line_11() {
    std::string row(76, ' ');
    row.replace(4 - 2, 11, "MENU Move :");
    row.replace(16 - 2, 14, "Arrow or Space");
    row.replace(37 - 2, 13, "MENU Select :");
    row.replace(51 - 2, 5, "Enter");
    row.replace(66 - 2, 6, "Quit :");
    row.replace(72 - 2, 3, "Esc");
    return row;
}

TEST_F(MenuTest, MainScreenAfterStartUp) {
    run({});
    // Title line: shades, the title with the model name right-aligned at 45.
    std::string title = "\xB2\xB2\xB2\xB2\xB2\xB2\xB1\xB1\xB1\xB1\xB1\xB1\xB0\xB0\xB0\xB0\xB0";
    title += "<< IIC ADJUSTMENT  PROGRAM :    TEST.SFD  >>";
    title += "\xB0\xB0\xB0\xB0\xB0\xB1\xB1\xB1\xB1\xB1\xB1\xB2\xB2\xB2\xB2\xB2\xB2\xB2";
    EXPECT_EQ(plat::text_at(0, 0, 79), title);
    for (int x = 0; x <= 78; ++x)
        EXPECT_EQ(plat::attr_at(x, 0), x >= 17 && x <= 60 ? 0x75 : 0x71) << "column " << x;

    // Menu bar box with its items, the first highlighted.
    EXPECT_EQ(plat::char_at(0, 1), 0xC9);
    EXPECT_EQ(plat::char_at(78, 3), 0xBC);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(plat::text_at(13 * i + 2, 2, 11), bar_items[i]);
        EXPECT_EQ(plat::attr_at(13 * i + 2, 2), i == 0 ? 0xAF : 0x1F);
    }
    EXPECT_EQ(plat::attr_at(1, 2), 0x1F);

    // Work area: the blue-on-grey box, drawn once.
    EXPECT_EQ(plat::char_at(0, 4), 0xC9);
    EXPECT_EQ(plat::char_at(78, 21), 0xBC);
    for (int y = 4; y <= 21; ++y)
        for (int x = 0; x <= 78; ++x) ASSERT_EQ(plat::attr_at(x, y), 0x71) << x << "," << y;

    // Key-hint box with line 10.
    EXPECT_EQ(plat::char_at(0, 22), 0xC9);
    EXPECT_EQ(plat::attr_at(0, 23), 0x1B);
    EXPECT_EQ(plat::attr_at(78, 23), 0x1B);
    EXPECT_EQ(plat::text_at(4, 23, 11), "MENU Move :");
    EXPECT_EQ(plat::text_at(70, 23, 5), "Enter");

    // Column 79 is never written; the cursor is hidden.
    for (int y = 0; y < plat::ROWS; ++y) {
        EXPECT_EQ(plat::char_at(79, y), ' ') << "row " << y;
        EXPECT_EQ(plat::attr_at(79, y), 0x07) << "row " << y;
    }
    EXPECT_TRUE(plat::cursor_hidden());
    EXPECT_EQ(open_pulldown(), 0);
}

TEST_F(MenuTest, MenusBuiltWithTheirGeometry) {
    run({});
    EXPECT_EQ(frame[0].count, 6);
    EXPECT_STREQ(frame[0].keys, "dceq");
    for (const Pulldown& p : pulldowns) {
        SCOPED_TRACE(testing::Message() << "pull-down " << p.no);
        const menu_frame& f = frame[p.no];
        EXPECT_EQ(f.startx, p.startx);
        EXPECT_EQ(f.starty, p.starty);
        EXPECT_EQ(f.endx, p.endx);
        EXPECT_EQ(f.endy, p.endy);
        EXPECT_EQ(f.count, static_cast<int16_t>(p.items.size()));
        EXPECT_NE(f.p, nullptr);
        EXPECT_EQ(f.active, 0);
    }
}

TEST_F(MenuTest, EachPulldownOpensFramedWithFirstItemHighlighted) {
    for (const Pulldown& p : pulldowns) {
        SCOPED_TRACE(testing::Message() << "pull-down " << p.no);
        std::vector<uint16_t> keys(p.no - 1, key::Right);
        keys.push_back(key::Down);  // moves nothing on the bar
        keys.push_back(key::Enter);
        plat::reset_for_tests();
        reset_globals();
        for (uint16_t k : keys) plat::push_key(k);
        EXPECT_THROW(iicadjust_main(), plat::KeysExhausted);

        ASSERT_EQ(open_pulldown(), p.no);
        EXPECT_EQ(plat::char_at(p.startx, p.starty), 0xC9);
        EXPECT_EQ(plat::char_at(p.endx, p.starty), 0xBB);
        EXPECT_EQ(plat::char_at(p.startx, p.endy), 0xC8);
        EXPECT_EQ(plat::char_at(p.endx, p.endy), 0xBC);
        EXPECT_EQ(plat::char_at(p.startx, p.starty + 1), 0xBA);
        EXPECT_EQ(plat::char_at(p.startx + 1, p.endy), 0xCD);
        for (int y = p.starty; y <= p.endy; ++y)
            for (int x = p.startx; x <= p.endx; ++x) {
                const bool first_item = y == p.starty + 1 && x > p.startx && x < p.endx;
                EXPECT_EQ(plat::attr_at(x, y), first_item ? 0xDF : 0x1F) << x << "," << y;
            }
        for (size_t i = 0; i < p.items.size(); ++i)
            EXPECT_EQ(plat::text_at(p.startx + 1, p.starty + 1 + int(i), int(strlen(p.items[i]))),
                      p.items[i]);
        EXPECT_EQ(hint_row(), hint_line_11());
        EXPECT_EQ(highlighted_bar_items(), std::vector<int>{});
        EXPECT_EQ(Marrow_choice, p.no - 1);
    }
}

struct BarCase {
    const char* what;
    std::initializer_list<uint16_t> keys;
    int highlighted;
};

TEST_F(MenuTest, BarMovesAndWraps) {
    static const BarCase cases[] = {
        {"Left on the first item wraps to EXIT", {key::Left}, 5},
        {"Right on EXIT wraps to the first item", {key::Left, key::Right}, 0},
        {"Right twice", {key::Right, key::Right}, 2},
        {"Space moves like Right", {ch(' '), ch(' '), ch(' ')}, 3},
        {"six Spaces go round", {ch(' '), ch(' '), ch(' '), ch(' '), ch(' '), ch(' ')}, 0},
        {"Up, Down, Esc and other keys do nothing",
         {key::Right, key::Up, key::Down, key::Esc, ch('x'), key::F10, key::Home},
         1},
    };
    for (const BarCase& c : cases) {
        SCOPED_TRACE(c.what);
        run(c.keys);
        EXPECT_EQ(highlighted_bar_items(), std::vector<int>{c.highlighted});
        EXPECT_EQ(Marrow_choice, c.highlighted);
        EXPECT_EQ(OMarrow_choice, c.highlighted);
        EXPECT_EQ(open_pulldown(), 0);
    }
}

TEST_F(MenuTest, EscOnTheBarChangesNothing) {
    run({key::Right, key::Right});
    const std::vector<uint8_t> before = screen();
    run({key::Right, key::Right, key::Esc, key::Esc});
    EXPECT_TRUE(screen() == before);
    EXPECT_EQ(Marrow_choice, 2);
    EXPECT_EQ(open_pulldown(), 0);
}

struct HotKeyCase {
    uint16_t key;
    int pulldown;
};

// The bar's hot keys open a pull-down without moving the bar's position:
// Esc comes back to the item highlighted before.
TEST_F(MenuTest, BarHotKeysInEitherCase) {
    static const HotKeyCase cases[] = {
        {ch('d'), 1}, {ch('D'), 1}, {ch('c'), 2}, {ch('C'), 2},
        {ch('e'), 3}, {ch('E'), 3}, {ch('q'), 4}, {ch('Q'), 4},
    };
    for (const HotKeyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << char(c.key));
        run({key::Left, c.key});
        EXPECT_EQ(open_pulldown(), c.pulldown);
        EXPECT_EQ(highlighted_items(c.pulldown), std::vector<int>{0});
        EXPECT_EQ(highlighted_bar_items(), std::vector<int>{});
        EXPECT_EQ(Marrow_choice, 5);

        push({key::Esc});
        EXPECT_EQ(pulldown(int16_t(c.pulldown)), -1);
        RestoreVideo(int16_t(c.pulldown));
        EXPECT_THROW(Mpulldown(), plat::KeysExhausted);
        EXPECT_EQ(highlighted_bar_items(), std::vector<int>{5});
    }
}

struct PulldownMoveCase {
    const char* what;
    std::initializer_list<uint16_t> keys;  // after opening COMMAND (6 items)
    int highlighted;
};

TEST_F(MenuTest, PulldownMovesAndWraps) {
    static const PulldownMoveCase cases[] = {
        {"Up on the first item wraps to the last", {key::Up}, 5},
        {"Down on the last wraps to the first", {key::Up, key::Down}, 0},
        {"Down three times", {key::Down, key::Down, key::Down}, 3},
        {"Space moves like Down", {ch(' '), ch(' ')}, 2},
        {"other keys do nothing", {key::Down, ch('x'), key::Home, key::F10, ch('1')}, 1},
    };
    for (const PulldownMoveCase& c : cases) {
        SCOPED_TRACE(c.what);
        plat::reset_for_tests();
        reset_globals();
        push({ch('e')});
        for (uint16_t k : c.keys) plat::push_key(k < 0x100 ? plat::key_for_char(char(k)) : k);
        EXPECT_THROW(iicadjust_main(), plat::KeysExhausted);
        EXPECT_EQ(open_pulldown(), 3);
        EXPECT_EQ(highlighted_items(3), std::vector<int>{c.highlighted});
        EXPECT_EQ(arrow_choice, c.highlighted);
    }
}

// Esc in a pull-down puts back the cells under it and redraws the title,
// the bar and the hint box: the screen is the main screen again.
TEST_F(MenuTest, EscInPulldownRestoresTheMainScreen) {
    run({key::Right, key::Right, key::Right});
    const std::vector<uint8_t> main_screen = screen();
    run({key::Right, key::Right, key::Right, key::Enter, key::Down, key::Esc});
    EXPECT_TRUE(screen() == main_screen);
    EXPECT_EQ(open_pulldown(), 0);
    EXPECT_EQ(subcall, 0);
    EXPECT_EQ(Marrow_choice, 3);
}

struct NeighbourCase {
    const char* what;
    std::initializer_list<uint16_t> keys;
    int pulldown;
};

TEST_F(MenuTest, LeftAndRightOpenTheNeighbouringPulldown) {
    static const NeighbourCase cases[] = {
        {"Right from DIST. ADJ", {key::Enter, key::Down, key::Right}, 2},
        {"Left from DIST. ADJ wraps to EXIT", {key::Enter, key::Left}, 6},
        {"Right from EXIT wraps to DIST. ADJ", {key::Left, key::Enter, key::Right}, 1},
        {"two steps", {key::Enter, key::Right, key::Right}, 3},
        {"after a hot key, relative to the bar's item", {key::Right, ch('q'), key::Right}, 3},
        {"the new pull-down can be left with Esc", {key::Enter, key::Right, key::Esc}, 0},
    };
    for (const NeighbourCase& c : cases) {
        SCOPED_TRACE(c.what);
        run(c.keys);
        EXPECT_EQ(open_pulldown(), c.pulldown);
        if (c.pulldown == 0) {
            EXPECT_EQ(subcall, 0);
            EXPECT_EQ(highlighted_bar_items(), std::vector<int>{Marrow_choice});
            continue;
        }
        EXPECT_EQ(Marrow_choice, c.pulldown - 1);
        EXPECT_EQ(subcall, 1);
        EXPECT_EQ(highlighted_items(c.pulldown), std::vector<int>{0});
        EXPECT_EQ(highlighted_bar_items(), std::vector<int>{});
        EXPECT_EQ(hint_row(), hint_line_11());
        // The pull-down left was taken off the screen: the work area shows
        // through wherever the new one does not cover it.
        for (int y = 4; y <= 10; ++y)
            for (int x = 0; x <= 78; ++x) {
                const Pulldown& p = pulldowns[c.pulldown - 1];
                if (x >= p.startx && x <= p.endx && y <= p.endy) continue;
                ASSERT_EQ(plat::attr_at(x, y), 0x71) << x << "," << y;
            }
    }
}

// Moving to a neighbour goes straight from the pull-down to the next one:
// the title and the bar are not drawn again, unlike a return with Esc.
TEST_F(MenuTest, NeighbourSkipsTheBarRedrawEscDoesNot) {
    for (uint16_t leave : {key::Right, key::Esc}) {
        SCOPED_TRACE(leave == key::Esc ? "Esc" : "Right");
        run({key::Enter});
        ASSERT_EQ(open_pulldown(), 1);
        plat::screen_mem[2 * 30] = '*';            // a mark in the title
        plat::screen_mem[160 * 2 + 2 * 30] = '*';  // and one in the bar
        push({leave});
        EXPECT_EQ(pulldown(1), -1);
        RestoreVideo(1);
        if (leave == key::Right) {
            EXPECT_EQ(Mpulldown(), 1);
        } else {
            EXPECT_THROW(Mpulldown(), plat::KeysExhausted);
        }
        const bool kept = plat::char_at(30, 0) == '*' && plat::char_at(30, 2) == '*';
        EXPECT_EQ(kept, leave == key::Right);
    }
}

struct NothingCase {
    int pulldown;
    std::initializer_list<uint16_t> open;  // bar keys that open it, then moves
    uint16_t key;
    int highlighted;
};

// Hot keys past a pull-down's last item give results that run nothing: the
// pull-down is shown again as it was.
TEST_F(MenuTest, HotKeysWithoutAnItemRunNothing) {
    static const NothingCase cases[] = {
        {1, {key::Enter}, ch('b'), 0},
        {1, {key::Enter, key::Down}, ch('A'), 1},
        {4, {ch('q'), key::Down, key::Down}, ch('e'), 2},
        {4, {ch('q'), key::Up}, ch('a'), 4},
        {5, {key::Right, key::Right, key::Right, key::Right, key::Enter, key::Down}, ch('b'), 1},
    };
    for (const NothingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "pull-down " << c.pulldown << " key " << char(c.key));
        run(c.open);
        const std::vector<uint8_t> before = screen();
        plat::reset_for_tests();
        reset_globals();
        push(c.open);
        push({c.key});
        EXPECT_THROW(iicadjust_main(), plat::KeysExhausted);
        EXPECT_TRUE(screen() == before);
        EXPECT_EQ(open_pulldown(), c.pulldown);
        EXPECT_EQ(highlighted_items(c.pulldown), std::vector<int>{c.highlighted});
        EXPECT_EQ(arrow_choice, c.highlighted);
    }
}

struct DispatchCase {
    const char* item;
    std::initializer_list<uint16_t> keys;  // from the bar into the handler's first key wait
    int x, y;                              // where only this handler's screen has
    const char* text;                      // this text
};

// Every item runs its handler after its own hint line; the script ends at
// the handler's first key wait, where that hint line is still shown on
// row 23.  The EXIT handler draws its own line first, and the default value
// editor clears the whole screen, so its heading tells that it ran.
TEST_F(MenuTest, EachItemShowsItsHintAndRunsItsHandler) {
    using namespace key;
    static const char* const hint1 = "Save : ";     // at 35
    static const char* const hint2 = "Select : ";   // at 27
    static const char* const hint3 = "Run : ";      // at 7
    static const char* const hint7 = "Don't save";  // at 3
    static const DispatchCase cases[] = {
        {"FOS. ADJ", {Enter, Enter, Enter}, 27, 23, hint2},
        {"BALANCE", {Enter, Down, Enter}, 35, 23, hint1},
        {"DRIVE ADJ", {Right, Enter, Enter, Enter}, 27, 23, hint2},
        {"BIAS ADJ", {Right, Enter, Down, Enter, Enter}, 35, 23, hint1},
        {"LUMINANCE", {Right, Enter, Up, Enter}, 35, 23, hint1},
        {"START", {Right, Right, Enter, Enter}, 7, 23, hint3},
        {"EXIT auto adjust", {Right, Right, Enter, Down, Enter}, 7, 23, hint3},
        {"FACT._ON", {Right, Right, Enter, Down, Down, Enter}, 7, 23, hint3},
        {"FACT._OFF", {Right, Right, Enter, Up, Up, Up, Enter}, 7, 23, hint3},
        {"USR MD DEL.", {Right, Right, Enter, Up, Up, Enter}, 7, 23, hint3},
        {"FCT MD DEL.", {Right, Right, Enter, Up, Enter}, 7, 23, hint3},
        {"DEFAULT", {Left, Left, Left, Enter, Enter}, 4, 1, " Default Value "},
        {"COLOR INFO", {Left, Left, Left, Enter, Down, Enter}, 3, 23, hint7},
        {"EDID INFO", {Left, Left, Left, Enter, Down, Down, Enter}, 3, 23, hint7},
        {"ADJ. INFO", {Left, Left, Left, Enter, Up, Up, Enter}, 3, 23, hint7},
        {"2AB INFO", {Left, Left, Left, Enter, Up, Enter}, 3, 23, hint7},
        {"ALL CLEAR", {Left, Left, Enter, Enter}, 7, 23, hint3},
        {"ST7 2AB", {Left, Left, Enter, Down, Enter}, 7, 23, hint3},
        {"ST7 W_EDID", {Left, Left, Enter, Up, Enter}, 7, 23, hint3},
        {"EXIT", {Left, Enter, Enter}, 4, 23, "Exit : "},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.item);
        [[maybe_unused]] CutOffAllocations cut_off;
        run(c.keys);
        EXPECT_EQ(plat::text_at(c.x, c.y, int(strlen(c.text))), c.text);
    }
}

struct AfterHandlerCase {
    const char* what;
    std::initializer_list<uint16_t> keys;
    int highlighted;
    int bar;  // hot keys leave the bar's position where it was
};

// After a handler returns, the same pull-down is shown again with the item
// last highlighted, whether it was chosen with Enter or with a hot key.
TEST_F(MenuTest, HighlightKeptAfterAHandlerRan) {
    using namespace key;
    static const AfterHandlerCase cases[] = {
        {"EXIT chosen with Enter", {Right, Right, Enter, Down, Enter, Esc}, 1, 2},
        {"START by hot key from FACT._OFF", {ch('e'), Up, Up, Up, ch('s'), Esc}, 3, 0},
        {"two handlers in a row", {ch('e'), Up, Enter, ch('n'), Down, Enter, Esc}, 0, 0},
    };
    for (const AfterHandlerCase& c : cases) {
        SCOPED_TRACE(c.what);
        run(c.keys);
        EXPECT_EQ(open_pulldown(), 3);
        EXPECT_EQ(highlighted_items(3), std::vector<int>{c.highlighted});
        EXPECT_EQ(hint_row(), hint_line_11());
        EXPECT_EQ(Marrow_choice, c.bar);
    }
}

TEST_F(MenuTest, WithoutWorkFileTheTitleShowsNoname) {
    std::filesystem::remove(dir() / "MNT.WRK");
    run({ch('x')});  // acknowledges the message
    EXPECT_EQ(plat::text_at(45, 0, 12), "  NONAME.SFD");
    EXPECT_EQ(plat::attr_at(45, 0), 0x75);
    EXPECT_EQ(highlighted_bar_items(), std::vector<int>{0});
}

}  // namespace

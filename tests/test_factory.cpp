// The eight confirmation dialogs: their texts, the commands and waits on Y,
// the way out on N and Esc, leaving the program, and an unanswered command.
#include "fixture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dataout.h"
#include "dos.h"

namespace {

using key::Esc;

uint16_t ch(char c) { return plat::key_for_char(c); }

// One complete set command taken from the bus log. The code is byte 4 of the message, and acked
// tells whether the monitor took the message as a whole.
struct Attempt {
    uint8_t code;
    bool acked;  // every byte acknowledged
};

// Every set command on the bus, decoded by the passive listener.
std::vector<Attempt> attempts() {
    std::vector<Attempt> out;
    // msg and acked describe the message being collected. Both start over at each Start event, so
    // a repeated command becomes its own entry.
    std::vector<uint8_t> msg;
    bool acked = true;
    for (const plat::BusEvent& e : plat::bus_events()) {
        if (e.kind == plat::BusEvent::Start) {
            msg.clear();
            acked = true;
        } else if (e.kind == plat::BusEvent::Byte) {
            // Bytes are collected whether or not they were acknowledged, so a command sent to an
            // absent monitor still reaches 8 bytes and is listed with acked false.
            msg.push_back(e.value);
            // One unacknowledged byte makes the flag false for the rest of the message; the next
            // Start sets it again.
            acked = acked && e.acked;
        } else if (msg.size() == 8 && msg[0] == 0x6E && msg[3] == 0x03) {
            // Every factory command is a set command with the value 0.
            EXPECT_EQ(msg[2], 0x84);
            // Bytes 5 and 6 hold the value. The checks sit in the helper, so each test that calls
            // attempts() or codes_sent() also verifies the form of the commands.
            EXPECT_EQ(msg[5], 0x00);
            EXPECT_EQ(msg[6], 0x00) << "code 0x" << std::hex << int(msg[4]);
            out.push_back({msg[4], acked});
        }
    }
    return out;
}

std::vector<int> codes_sent() {
    std::vector<int> out;
    // Order and repetitions are kept, so comparing with Dialog::codes fails on a swapped, missing
    // or doubled command.
    for (const Attempt& a : attempts()) out.push_back(a.code);
    return out;
}

std::vector<unsigned> wait_list() {
    std::vector<unsigned> out;
    for (const plat::Wait& w : plat::waits()) out.push_back(w.ms);
    return out;
}

// What one dialog draws and does. Screen positions count from 0, as plat::text_at and
// plat::attr_at take them, while the window limits in expect_cleared count from 1.
struct Dialog {
    const char* name;
    void (*run)();
    const char* title;
    int title_x, title_y;
    const char* question;
    int question_x, question_y;
    const char* hint;
    int hint_x, hint_y;
    int outer_top, outer_bottom;
    std::vector<int> codes;       // sent on Y
    std::vector<unsigned> waits;  // made on Y, each command's own 5 ms included
};

// clang-format off
const Dialog dialogs[] = {
    {"adj_start", adj_start, "<< ADJUST START >>", 33, 11, " Do you want to Start auto adjust ? ", 22, 14,
     "'Y' Key : You can start to adjust !!", 20, 17, 11, 20, {0xFC}, {5}},
    {"adj_exit", adj_exit, "<< ADJUST EXIT >>", 33, 11, " Do you want to Quit auto adjust  ? ", 22, 14,
     "'Y' Key : will Quit auto adjust !!", 20, 17, 11, 20, {0xFD}, {5, 100}},
    {"adj_facon", adj_facon, "<<  FACTORY ON  >>", 33, 11, " Do you want to Factory mode on   ? ", 22, 14,
     "'Y' Key : You can start to adjust !!", 20, 17, 11, 20, {0xFC, 0xF3}, {5, 100, 5, 500}},
    {"adj_facoff", adj_facoff, "<< FACTORY OFF >>", 33, 11, " Do you want to Copy factory mode ? ", 22, 14,
     "'Y' Key : will Copy factory mode !", 20, 17, 11, 20, {0xF4, 0xFD}, {5, 1000, 5, 200}},
    {"adj_usrdel", adj_usrdel, "<< USER MD DEL. >>", 33, 11, " Do you want to user mode all delete? ", 22,
     14, "'Y' Key : You can delete to u_mode !!", 20, 17, 11, 20, {0xF7}, {5}},
    {"adj_facdel", adj_facdel, "<< FCT MD DEL. >>", 33, 11, " Do you want to fac. mode all delete? ", 22,
     14, "'Y' Key : You can delete to f_mode !!", 20, 17, 11, 20, {0xF5}, {5}},
    {"eeprom_clr", eeprom_clr, "<< EEPROM ALL CLEAR >>", 30, 10, " Do you want to clear EEPROM ?", 25, 13,
     " 'Y' KEY:All EEPROM will be erased !!!", 21, 16, 10, 20, {0xEA}, {5, 100, 100}},
    {"exit_main", exit_main, "<< EXIT ADJUSTMENT >>", 31, 11, "Do you want to Exit Adjustment ?", 25, 14,
     "'Y' Key : Exit Adjustment !!", 25, 17, 11, 19, {}, {}},
};
// clang-format on
constexpr int COMMAND_DIALOGS = 7;  // the first seven send commands; exit_main ends the program

// Runs the dialogs against the simulated monitor on port "sim". Tests that loop over several
// dialogs call fresh() before each one, because they compare whole logs of bus events and waits.
class FactoryTest : public ProgramTest {
protected:
    // The base fixture is set up first; the empty fault string then gives a monitor that answers.
    void SetUp() override {
        ProgramTest::SetUp();
        fresh("");
    }
    // Brings platform, globals and port back to a known state. The port is configured after the
    // reset and before port_chk() uses it. The tests compare logs from here on, so port_chk() must
    // leave no bus events or waits behind it.
    void fresh(const std::string& faults) {
        plat::reset_for_tests();
        reset_globals();
        plat::PortSettings sim;
        sim.port = "sim";
        sim.sim_faults = faults;
        plat::configure_port(sim);
        port_chk();
    }
    void fill_screen() {
        // Each cell is two bytes, the character and then its attribute. The background of 0x4E is
        // 0x40, so a cell the dialog fails to clear differs from the expected grey in both
        // character and colour.
        for (int i = 0; i < plat::SCREEN_BYTES; i += 2) {
            plat::screen_mem[i] = 'X';
            plat::screen_mem[i + 1] = 0x4E;
        }
    }
    // The dialog's rectangle is light grey spaces, the cells around it untouched.
    void expect_cleared(int top) {
        // The scan runs one cell beyond the rectangle on each side, columns 15 and 64 and rows top
        // - 1 and 21, so clearing one row or column too many is caught. It relies on fill_screen()
        // having been called before the dialog.
        for (int y = top - 1; y <= 21; ++y) {
            for (int x = 15; x <= 64; ++x) {
                const bool inside = x >= 16 && x <= 63 && y >= top && y <= 20;
                if (inside) {
                    ASSERT_EQ(plat::char_at(x, y), ' ') << x << "," << y;
                    // The mask leaves only the background bits, so any foreground colour passes:
                    // 0x70 and 0x7F both count as light grey.
                    ASSERT_EQ(plat::attr_at(x, y) & 0x70, 0x70) << x << "," << y;
                } else {
                    ASSERT_EQ(plat::char_at(x, y), 'X') << x << "," << y;
                }
            }
        }
        // The text window must be the full 80 by 25 screen again, or later positions would be
        // taken relative to the dialog's window.
        EXPECT_EQ(plat::console.winleft, 1);
        EXPECT_EQ(plat::console.wintop, 1);
        EXPECT_EQ(plat::console.winright, 80);
        EXPECT_EQ(plat::console.winbottom, 25);
    }
    // The first cleared row lies above the box itself: row 8 for eeprom_clr, whose box begins at
    // row 10, and row 5 for the others, whose boxes begin at row 11.
    static int clear_top(const Dialog& d) { return d.run == eeprom_clr ? 8 : 5; }
};

TEST_F(FactoryTest, DialogTextsAndColours) {
    for (const Dialog& d : dialogs) {
        SCOPED_TRACE(d.name);
        fresh("");
        // No key is queued, so the dialog draws itself and the exception ends it when it asks for
        // an answer. That leaves the finished drawing on the screen for the checks below.
        EXPECT_THROW(d.run(), plat::KeysExhausted);
        const auto text = [](int x, int y, const char* s) {
            return plat::text_at(x, y, static_cast<int>(std::strlen(s)));
        };
        EXPECT_EQ(text(d.title_x, d.title_y, d.title), d.title);
        // 0x9B is the blink bit 0x80, background 1 and foreground 0x0B.
        EXPECT_EQ(plat::attr_at(d.title_x, d.title_y), 0x9B);
        EXPECT_EQ(text(d.question_x, d.question_y, d.question), d.question);
        EXPECT_EQ(plat::attr_at(d.question_x, d.question_y), 0x70);
        EXPECT_EQ(text(d.hint_x, d.hint_y, d.hint), d.hint);
        EXPECT_EQ(plat::attr_at(d.hint_x, d.hint_y), 0x1F);
        // 0xC9 and 0xBC are the upper left and lower right corners of a double line frame in the
        // PC character set, so two cells fix the extent of the outer box.
        EXPECT_EQ(plat::char_at(17, d.outer_top), 0xC9);
        EXPECT_EQ(plat::attr_at(17, d.outer_top), 0x1F);
        EXPECT_EQ(plat::char_at(63, d.outer_bottom), 0xBC);
        EXPECT_EQ(plat::attr_at(d.question_x - 1, d.question_y), 0x7F);  // inside the inner box
    }
}

TEST_F(FactoryTest, ConfirmedCommandsAndTheirWaits) {
    // exit_main is left out because its Y throws ProgramExit instead of returning.
    for (int i = 0; i < COMMAND_DIALOGS; ++i) {
        const Dialog& d = dialogs[i];
        SCOPED_TRACE(d.name);
        fresh("");
        fill_screen();
        plat::push_key(ch('y'));
        d.run();
        EXPECT_EQ(codes_sent(), d.codes);
        for (const Attempt& a : attempts()) EXPECT_TRUE(a.acked);
        // The waits are compared in order. For adj_facon they are 5 and 100 for the first command,
        // then 5 and 500 for the second. Codes and waits are separate lists, so how they
        // interleave is not checked.
        EXPECT_EQ(wait_list(), d.waits);
        expect_cleared(clear_top(d));
    }
}

// N and Esc leave without sending; other keys, extended ones included, are
// no answer.
TEST_F(FactoryTest, NoAndEscSendNothing) {
    // The last row mixes keys that are no answer with a closing n, which is needed to end the
    // dialog.
    const std::vector<std::vector<uint16_t>> answers = {
        {ch('n')}, {ch('N')}, {Esc}, {ch('x'), key::Enter, key::F1, ch('n')}};
    for (int i = 0; i < COMMAND_DIALOGS; ++i) {
        for (const auto& keys : answers) {
            const Dialog& d = dialogs[i];
            SCOPED_TRACE(d.name);
            fresh("");
            fill_screen();
            for (uint16_t k : keys) plat::push_key(k);
            d.run();
            EXPECT_TRUE(plat::bus_events().empty());
            // An empty queue shows that the dialog read past the keys that are no answer and did
            // not stop at the first of them.
            EXPECT_EQ(plat::keys_pending(), 0u);
            expect_cleared(clear_top(d));
        }
    }
}

TEST_F(FactoryTest, ExitMainIgnoresNAndLeavesOnEsc) {
    fill_screen();
    // Only the Esc can end this run, since n and N are no answer here, unlike in the command
    // dialogs.
    plat::push_keys({ch('n'), ch('N'), Esc});
    exit_main();
    expect_cleared(5);
    EXPECT_TRUE(plat::bus_events().empty());

    // The exception can come only if the n is passed over and the y is read; a dialog that took n
    // as an answer would return normally.
    plat::push_keys({ch('n'), ch('y')});
    EXPECT_THROW(exit_main(), plat::ProgramExit);
}

TEST_F(FactoryTest, ExitMainEndsWithBlackScreenAndStatusOne) {
    std::strcpy(workname, "TEST.SFD");
    fill_screen();
    plat::push_key(ch('Y'));
    // Stays -1 if exit_main() returns without throwing, so the check for status 1 fails then too.
    int status = -1;
    try {
        exit_main();
    } catch (const plat::ProgramExit& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    for (int y = 0; y < plat::ROWS; ++y) {
        ASSERT_EQ(plat::row_text(y), std::string(plat::COLS, ' ')) << "row " << y;
        for (int x = 0; x < plat::COLS; ++x)
            ASSERT_EQ(plat::attr_at(x, y) & 0x70, 0) << x << "," << y;
    }
    EXPECT_EQ(plat::console.cursor_start, 8);
    EXPECT_EQ(plat::console.cursor_end, 9);
    // Leaving must not create the work file named above.
    EXPECT_FALSE(std::filesystem::exists(dir() / "TEST.SFD"));
    EXPECT_TRUE(plat::bus_events().empty());
}

// With no monitor answering, a command is repeated for 2 seconds, the dialog
// then pauses a second on its message, and the row's later commands are
// not sent.
TEST_F(FactoryTest, UnansweredCommandGivesUpAfterTwoSeconds) {
    struct {
        void (*run)();
        int code;
    } const cases[] = {{adj_facon, 0xFC}, {adj_facoff, 0xF4}, {eeprom_clr, 0xEA}};
    for (const auto& c : cases) {
        fresh("absent");
        fill_screen();
        plat::push_key(ch('y'));
        // The clock is read after fresh() and the key push, so only the dialog's own time counts.
        const unsigned long start = clock_ms();
        c.run();
        const unsigned long elapsed = clock_ms() - start;

        const std::vector<Attempt> sent = attempts();
        // Besides showing that the command is repeated, this keeps the loop below from passing on
        // an empty list.
        ASSERT_GT(sent.size(), 10u);
        for (const Attempt& a : sent) {
            // Only the first code of the row may appear: adj_facoff repeats 0xF4 and does not go
            // on to 0xFD.
            EXPECT_EQ(a.code, c.code);
            EXPECT_FALSE(a.acked);
        }
        // 2 s of attempts, then the 1 s message; none of the row's own waits.
        EXPECT_GE(elapsed, 3000u);
        EXPECT_LT(elapsed, 3200u);
        const std::vector<unsigned> waits = wait_list();
        // back() and the size arithmetic below need at least one entry.
        ASSERT_FALSE(waits.empty());
        EXPECT_EQ(waits.back(), 1000u);
        // Each wait before the last is the 5 ms of one attempt, so the 100 and 500 ms of adj_facon
        // must not show up.
        for (size_t i = 0; i + 1 < waits.size(); ++i) EXPECT_EQ(waits[i], 5u) << i;
        expect_cleared(c.run == eeprom_clr ? 8 : 5);
    }
}

// What a dialog shows while it waits: the EEPROM message during its 100 ms,
// the no-answer message during its second.
TEST_F(FactoryTest, MessagesShowWhileTheDialogWaits) {
    // A copy of one screen row taken during a wait, with the attribute of each cell.
    struct Seen {
        std::string row;
        std::vector<int> attrs;
    };
    struct {
        const char* faults;
        void (*run)();
        unsigned wait_ms;
        int x, y;  // where the message stands
        const char* text;
        int attr;
    } const cases[] = {
        {"", eeprom_clr, 100, 24, 19, " All data in EEPROM are erased !!!!", 0x1E},
        {"absent", adj_start, 1000, -1, 17, " Monitor does not answer ! ", 0x4F},
        {"absent", eeprom_clr, 1000, -1, 16, " Monitor does not answer ! ", 0x4F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fresh(c.faults);
        std::vector<Seen> seen;
        // The callback runs while the dialog is waiting, the one moment the message can be seen,
        // as the dialog clears its area before it returns. Waits of other lengths are skipped.
        plat::on_wait([&](unsigned ms) {
            if (ms != c.wait_ms) return;
            Seen now{plat::row_text(c.y), {}};
            for (int x = 0; x < plat::COLS; ++x) now.attrs.push_back(plat::attr_at(x, c.y));
            seen.push_back(now);
        });
        plat::push_key(ch('y'));
        c.run();
        ASSERT_FALSE(seen.empty());
        // eeprom_clr waits 100 ms twice, and the copy from the second wait is the one examined.
        const std::string& row = seen.back().row;  // the last wait of that length
        const size_t at = row.find(c.text);
        ASSERT_NE(at, std::string::npos) << row;
        // An x of -1 leaves the column open; the text must then only stand somewhere in the row.
        if (c.x >= 0) {
            EXPECT_EQ(at, static_cast<size_t>(c.x));
        }
        for (size_t i = 0; i < std::string(c.text).size(); ++i)
            EXPECT_EQ(seen.back().attrs[at + i], c.attr) << "cell " << at + i;
        // The message is gone once the dialog is cleared.
        EXPECT_EQ(plat::row_text(c.y).find(c.text), std::string::npos);
    }
}

TEST_F(FactoryTest, EscEndsTheRepetitionAtOnce) {
    // Keys typed before the Esc do not hide it.
    const std::vector<uint16_t> typed[] = {{Esc}, {ch('x'), key::Right, Esc}};
    for (const std::vector<uint16_t>& keys : typed) {
        fresh("absent");
        // The y starts the command; the keys pushed after it are still queued when the repetition
        // looks for an Esc.
        plat::push_key(ch('y'));
        for (uint16_t k : keys) plat::push_key(k);
        const unsigned long start = clock_ms();
        adj_facoff();
        EXPECT_EQ(attempts().size(), 1u);
        // One 5 ms wait and one of 1000 ms fit in this limit, while the full two seconds of
        // attempts would not.
        EXPECT_LT(clock_ms() - start, 1100u);
        // The 5 and 200 ms that belong to 0xFD are missing, so the Esc also drops the second
        // command.
        EXPECT_EQ(wait_list(), (std::vector<unsigned>{5, 1000}));
        // The keys were taken, so none of them reaches the menu.
        EXPECT_EQ(plat::keys_pending(), 0u);
    }
}

}  // namespace

// The five adjustment screens over the simulated monitor: what they load,
// send, draw and store, and how they end.
#include "fixture.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bus_commands.h"
#include "dataout.h"
#include "hex.h"
#include "sensor.h"
#include "simmonitor.h"

namespace {

using key::Backspace;
using key::Down;
using key::Enter;
using key::Esc;
using key::Right;
using key::Up;

uint16_t ch(char c) { return plat::key_for_char(c); }

// The last n waits made, in order.
std::vector<unsigned> last_waits(size_t n) {
    std::vector<unsigned> out;
    const auto& w = plat::waits();
    for (size_t i = w.size() >= n ? w.size() - n : 0; i < w.size(); ++i) out.push_back(w[i].ms);
    return out;
}

constexpr int VCP_BASE = 0x20;  // item n has VCP code 0x20 + n

struct ColourScreen {
    const char* name;
    void (*run)();
    std::vector<uint16_t> prompt;  // answer to the colour prompt, if any
    std::vector<int> items;
    std::vector<std::pair<int, int>> bytes;  // Color_Data [row][col] of each line
    std::vector<std::string> save;
    std::vector<unsigned> save_waits;
    int frame_bottom;
    const char* title;
    int title_x;
};

// clang-format off
const ColourScreen colour_screens[] = {
    {"balance", balance_adj, {}, {6, 7, 8, 9}, {{11, 0}, {11, 1}, {12, 0}, {12, 1}},
     {"set 0xf1 0x00", "set 0xf1 0x00"}, {5, 300, 5, 150}, 16,
     "<< GEOMETRIC BALANCE ADJUSTMENT >>", 35},
    {"drive colour 1", drive_adj, {Enter}, {13, 14, 15}, {{0, 0}, {2, 0}, {6, 0}},
     {"set 0xfa 0x01"}, {5, 150}, 14, "<< DRIVE ADJUSTMENT >>", 43},
    {"drive colour 2", drive_adj, {Backspace, ch('2'), Enter}, {13, 14, 15}, {{3, 0}, {5, 0}, {6, 1}},
     {"set 0xfa 0x02"}, {5, 150}, 14, "<< DRIVE ADJUSTMENT >>", 43},
    {"bias colour 1", bias_adj, {Enter}, {16, 17, 18}, {{0, 1}, {1, 1}, {7, 0}},
     {"set 0xfa 0x01"}, {5, 150}, 14, "<< BIAS ADJUSTMENT >>", 43},
    {"bias colour 2", bias_adj, {Backspace, ch('2'), Enter}, {16, 17, 18}, {{3, 1}, {4, 1}, {7, 1}},
     {"set 0xfa 0x02"}, {5, 150}, 14, "<< BIAS ADJUSTMENT >>", 43},
    {"luminance", luminance_adj, {}, {10, 11, 12}, {{8, 0}, {8, 1}, {9, 0}},
     {"set 0xf1 0x00"}, {5, 150}, 14, "<< LUMINANCE ADJUSTMENT >>", 43},
};
// clang-format on

class AdjScreensTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        fresh();
    }
    // The start state for one case: sim monitor, a model with VCP codes 0x20 +
    // item, maxima 255, distinct colour bytes and mode 1's geometry.
    void fresh() {
        plat::reset_for_tests();
        reset_globals();
        std::filesystem::remove(dir() / "TEST.SFD");
        plat::PortSettings sim;
        sim.port = "sim";
        plat::configure_port(sim);
        port_chk();
        std::strcpy(workname, "TEST.SFD");
        for (int i = 0; i < 30; ++i) {
            FDATA.ADJ_Data[0][i] = static_cast<uint8_t>(VCP_BASE + i);
            FDATA.ADJ_Data[2][i] = 255;
        }
        for (int r = 0; r < 19; ++r)
            for (int c = 0; c < 2; ++c)
                FDATA.Color_Data[r][c] = static_cast<uint8_t>(10 + 2 * r + c);
        const int16_t mode1[6] = {100, 90, 80, 70, 60, 50};
        std::memcpy(FDATA.Cal_Mnt[0], mode1, sizeof mode1);
    }

    void keys(const std::vector<uint16_t>& codes) {
        for (uint16_t k : codes) plat::push_key(k);
    }
    // Runs a screen on the queued keys, stopping it where the keys run out.
    void run_until_keys_end(void (*screen)()) { EXPECT_THROW(screen(), plat::KeysExhausted); }
    bool model_file_written() { return std::filesystem::exists(dir() / "TEST.SFD"); }
    std::string record_bytes() {
        return std::string(reinterpret_cast<const char*>(&FDATA), SFD_SIZE);
    }
};

// Opening sends each stored value, Right sends the first line's new value,
// Enter sends the screen's save command and stores the values in their bytes
// and the model file.
TEST_F(AdjScreensTest, ColourScreensLoadSendAndStore) {
    for (const ColourScreen& s : colour_screens) {
        SCOPED_TRACE(s.name);
        fresh();
        SFD expected = FDATA;
        std::vector<std::string> commands;
        for (size_t k = 0; k < s.items.size(); ++k)
            commands.push_back(set_line(VCP_BASE + s.items[k],
                                        FDATA.Color_Data[s.bytes[k].first][s.bytes[k].second]));
        const auto [r0, c0] = s.bytes[0];
        commands.push_back(set_line(VCP_BASE + s.items[0], FDATA.Color_Data[r0][c0] + 1));
        commands.insert(commands.end(), s.save.begin(), s.save.end());
        expected.Color_Data[r0][c0]++;

        keys(s.prompt);
        keys({Right, Enter});
        s.run();

        EXPECT_EQ(sent_commands(), commands);
        std::vector<unsigned> waits;
        for (size_t k = 0; k <= s.items.size(); ++k) waits.insert(waits.end(), {5, 30});
        waits.insert(waits.end(), s.save_waits.begin(), s.save_waits.end());
        EXPECT_EQ(last_waits(waits.size()), waits);
        EXPECT_EQ(std::memcmp(&FDATA, &expected, sizeof FDATA), 0);
        EXPECT_EQ(read_file("TEST.SFD"), record_bytes());
    }
}

TEST_F(AdjScreensTest, ColourScreensOpeningDraw) {
    for (const ColourScreen& s : colour_screens) {
        SCOPED_TRACE(s.name);
        fresh();
        keys(s.prompt);
        run_until_keys_end(s.run);

        EXPECT_EQ(plat::char_at(32, 5), 0xC9);
        EXPECT_EQ(plat::attr_at(32, 5), 0x3F);
        EXPECT_EQ(plat::char_at(77, s.frame_bottom), 0xBC);
        const std::string title = s.title;
        EXPECT_EQ(plat::text_at(s.title_x, 5, static_cast<int>(title.size())), title);
        EXPECT_EQ(plat::attr_at(s.title_x, 5), 0x1F);
        for (size_t k = 0; k < s.items.size(); ++k) {
            const int row = 8 + 2 * static_cast<int>(k);
            const std::string item_title = adjtitle[s.items[k]];
            EXPECT_EQ(plat::text_at(52, row - 1, static_cast<int>(item_title.size())), item_title);
            const int value = FDATA.Color_Data[s.bytes[k].first][s.bytes[k].second];
            EXPECT_EQ(plat::text_at(37, row, 3), value3(value)) << "line " << k;
            // Line 0 is selected and blinks; the others are plain.
            EXPECT_EQ(plat::attr_at(37, row), k == 0 ? 0x9F : 0x17) << "line " << k;
        }
    }
}

// With the record's switch off nothing is sent on opening and Enter stores
// nothing: only the change and the save command reach the monitor.
TEST_F(AdjScreensTest, SwitchOffSendsOnlyChangesAndSave) {
    for (const ColourScreen& s : colour_screens) {
        SCOPED_TRACE(s.name);
        fresh();
        NON_LINE_ADJ = 0;
        const std::string before = record_bytes();
        const auto [r0, c0] = s.bytes[0];
        std::vector<std::string> commands{
            set_line(VCP_BASE + s.items[0], FDATA.Color_Data[r0][c0] + 1)};
        commands.insert(commands.end(), s.save.begin(), s.save.end());

        keys(s.prompt);
        keys({Right, Enter});
        s.run();

        EXPECT_EQ(sent_commands(), commands);
        EXPECT_EQ(record_bytes(), before);
        EXPECT_FALSE(model_file_written());
    }
}

TEST_F(AdjScreensTest, GeometrySwitchOffSendsOnlyChangesAndSave) {
    NON_LINE_ADJ = 0;
    const std::string before = record_bytes();
    keys({Enter, Right, Enter});
    fos_adj();
    EXPECT_EQ(sent_commands(),
              (std::vector<std::string>{set_line(VCP_BASE, FDATA.Cal_Mnt[0][0] + 1),
                                        "set 0xf1 0x00", "set 0xf1 0x00"}));
    EXPECT_EQ(record_bytes(), before);
    EXPECT_FALSE(model_file_written());
}

TEST_F(AdjScreensTest, EscKeepsRecordAndReopensOnStoredValues) {
    keys({Right, Right, Esc});
    const std::string before = record_bytes();
    luminance_adj();
    EXPECT_EQ(sent_commands(),
              (std::vector<std::string>{set_line(0x2A, 26), set_line(0x2B, 27), set_line(0x2C, 28),
                                        set_line(0x2A, 27), set_line(0x2A, 28)}));
    EXPECT_EQ(record_bytes(), before);
    EXPECT_FALSE(model_file_written());

    plat::clear_bus_events();
    keys({Esc});
    luminance_adj();
    EXPECT_EQ(sent_commands().front(), set_line(0x2A, 26));
}

// Every key event is one step and one command: 20 repeats of Right from 240
// reach the maximum and send 20 commands, each followed by 30 ms.
TEST_F(AdjScreensTest, HeldKeyStepsOncePerRepeat) {
    FDATA.Color_Data[8][0] = 240;
    for (int i = 0; i < 20; ++i) keys({Right});
    keys({Enter});
    luminance_adj();
    const std::vector<std::string> sent = sent_commands();
    ASSERT_EQ(sent.size(), 3u + 20u + 1u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(sent[3 + static_cast<size_t>(i)], set_line(0x2A, std::min(241 + i, 255)));
    EXPECT_EQ(FDATA.Color_Data[8][0], 255);
    std::vector<unsigned> waits;
    for (int i = 0; i < 20; ++i) waits.insert(waits.end(), {5, 30});
    waits.insert(waits.end(), {5, 150});
    EXPECT_EQ(last_waits(waits.size()), waits);
}

// A moved selection shows the old line plain (value 0x17, title 0x30) and the
// new one blinking; the selection is kept for the next visit.
TEST_F(AdjScreensTest, SelectionColoursAndMemory) {
    struct {
        const char* name;
        void (*run)();
        std::vector<uint16_t> keys;
        int selected;
        std::vector<int> plain;
    } const cases[] = {
        {"balance, line 2 to 3", balance_adj, {Down, Down, Down}, 3, {0, 1, 2}},
        {"geometry, Up on line 0", fos_adj, {Enter, Up}, 5, {0, 4}},
        {"drive, Up then Down", drive_adj, {Enter, Up, Down}, 0, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        keys(c.keys);
        run_until_keys_end(c.run);
        const int row = 8 + 2 * c.selected;
        EXPECT_EQ(plat::attr_at(37, row), 0x9F);
        EXPECT_EQ(plat::attr_at(52, row - 1), 0x9F);
        for (int line : c.plain) {
            EXPECT_EQ(plat::attr_at(37, 8 + 2 * line), 0x17) << "line " << line;
            EXPECT_EQ(plat::attr_at(52, 7 + 2 * line), 0x30) << "line " << line;
        }
    }

    // The balance screen reopens on the line it was left on.
    fresh();
    keys({Down, Down, Down, Esc});
    balance_adj();
    run_until_keys_end(balance_adj);
    EXPECT_EQ(plat::attr_at(37, 14), 0x9F);
    EXPECT_EQ(plat::attr_at(37, 8), 0x17);
}

// Values of mode m are mode 1's plus row m - 1's offsets; what Enter stores
// goes back to row 0 for mode 1 and as an offset for the others.
TEST_F(AdjScreensTest, GeometryPerModeArithmetic) {
    struct {
        std::vector<uint16_t> prompt;
        int mode;
        int16_t offset;  // Cal_Mnt[mode - 1][0] before
        int shown;       // H-POSI on opening
        int16_t stored;  // Cal_Mnt[mode - 1][0] after Right, Right, Enter
    } const cases[] = {
        {{Enter}, 1, 100, 100, 102},
        {{Backspace, ch('2'), Enter}, 2, -3, 97, -1},
        {{Backspace, ch('2'), ch('9'), Enter}, 29, 20, 120, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        fresh();
        if (c.mode != 1) FDATA.Cal_Mnt[c.mode - 1][0] = c.offset;
        FDATA.Cal_Mnt[c.mode - 1][3] = static_cast<int16_t>(c.mode == 1 ? 70 : 7);
        SFD expected = FDATA;
        expected.Cal_Mnt[c.mode - 1][0] = c.stored;

        keys(c.prompt);
        keys({Right, Right, Enter});
        fos_adj();

        // Opening: H-POSI as shown, V-SIZE 70 (mode 1) or 70 + 7, the rest mode 1's.
        std::vector<std::string> commands{
            set_line(VCP_BASE, c.shown), set_line(VCP_BASE + 1, 90),
            set_line(VCP_BASE + 2, 80),  set_line(VCP_BASE + 3, c.mode == 1 ? 70 : 77),
            set_line(VCP_BASE + 4, 60),  set_line(VCP_BASE + 5, 50)};
        commands.insert(commands.end(),
                        {set_line(VCP_BASE, c.shown + 1), set_line(VCP_BASE, c.shown + 2),
                         "set 0xf1 0x00", "set 0xf1 0x00"});
        EXPECT_EQ(sent_commands(), commands);
        EXPECT_EQ(last_waits(4), (std::vector<unsigned>{5, 300, 5, 150}));
        EXPECT_EQ(std::memcmp(&FDATA, &expected, sizeof FDATA), 0);
        EXPECT_EQ(FDATA.Cal_Mnt[0][0], c.mode == 1 ? 102 : 100);
        EXPECT_EQ(read_file("TEST.SFD"), record_bytes());
        EXPECT_EQ(mode_no, c.mode);
    }
}

TEST_F(AdjScreensTest, GeometryEscKeepsRecordButLastValueWasSent) {
    FDATA.Cal_Mnt[1][0] = -3;
    const std::string before = record_bytes();
    keys({Backspace, ch('2'), Enter, Right, Right, Esc});
    fos_adj();
    EXPECT_EQ(record_bytes(), before);
    EXPECT_FALSE(model_file_written());
    const std::vector<std::string> sent = sent_commands();
    EXPECT_EQ(sent.back(), set_line(VCP_BASE, 99));
    EXPECT_EQ(sim::sim_vcp(VCP_BASE), 99);
    for (const std::string& line : sent) EXPECT_NE(line, "set 0xf1 0x00");
    // The accepted mode is the next prompt's default.
    EXPECT_EQ(mode_no, 2);
    plat::clear_bus_events();
    keys({Enter, Esc});
    fos_adj();
    EXPECT_EQ(sent_commands().front(), set_line(VCP_BASE, 97));
}

TEST_F(AdjScreensTest, GeometryOpeningDraw) {
    FDATA.Cal_Mnt[6][0] = -3;
    FDATA.Cal_Mnt[6][5] = 5;
    keys({Backspace, ch('7'), Enter});
    run_until_keys_end(fos_adj);
    EXPECT_EQ(plat::text_at(40, 5, 29), "<< FOS ADJUSTMENT : MODE 07>>");
    EXPECT_EQ(plat::attr_at(65, 5), 0x1F);
    EXPECT_EQ(plat::char_at(32, 5), 0xC9);
    EXPECT_EQ(plat::char_at(76, 20), 0xBC);
    EXPECT_EQ(plat::attr_at(76, 20), 0x3F);
    const char* values[6] = {" 97", " 90", " 80", " 70", " 60", " 55"};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(plat::text_at(37, 8 + 2 * k, 3), values[k]) << "line " << k;
        EXPECT_EQ(plat::text_at(52, 7 + 2 * k, static_cast<int>(std::strlen(adjtitle[k]))),
                  adjtitle[k]);
    }
}

// A prompt answer that names no mode or colour ends the screen at once: the
// screen's rectangle is cleared to light grey and nothing is sent or drawn.
TEST_F(AdjScreensTest, CancelledPromptClearsAndSendsNothing) {
    struct {
        const char* name;
        void (*run)();
        std::vector<uint16_t> keys;
        // clang-format off
    } const cases[] = {
        {"mode 0", fos_adj, {Backspace, ch('0'), Enter}},
        {"mode 30", fos_adj, {Backspace, ch('3'), ch('0'), Enter}},
        {"mode Esc", fos_adj, {Esc}},
        {"mode 65541 (5 in 16 bits)", fos_adj, {Backspace, ch('6'), ch('5'), ch('5'), ch('4'), ch('1'), Enter}},
        {"colour 0", drive_adj, {Backspace, ch('0'), Enter}},
        {"colour 3", bias_adj, {Backspace, ch('3'), Enter}},
        {"colour Esc", drive_adj, {Esc}},
        {"colour 65538 (2 in 16 bits)", bias_adj, {Backspace, ch('6'), ch('5'), ch('5'), ch('3'), ch('8'), Enter}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (int i = 0; i < plat::SCREEN_BYTES; i += 2) {
            plat::screen_mem[i] = 'X';
            plat::screen_mem[i + 1] = 0x4E;
        }
        const std::string before = record_bytes();
        keys(c.keys);
        c.run();
        for (int y = 4; y <= 21; ++y) {
            for (int x = 30; x <= 78; ++x) {
                const bool inside = x >= 31 && x <= 77 && y >= 5 && y <= 20;
                if (inside) {
                    ASSERT_EQ(plat::char_at(x, y), ' ') << x << "," << y;
                    ASSERT_EQ(plat::attr_at(x, y) & 0x70, 0x70) << x << "," << y;
                } else {
                    ASSERT_EQ(plat::char_at(x, y), 'X') << x << "," << y;
                }
            }
        }
        EXPECT_TRUE(plat::bus_events().empty());
        EXPECT_EQ(record_bytes(), before);
        EXPECT_EQ(mode_no, 1);
        EXPECT_EQ(plat::console.winleft, 1);
        EXPECT_EQ(plat::console.winbottom, 25);
    }
}

// A stored value outside 0 to its item's maximum is taken into that range as
// the screen loads it: the figure, the bar and the byte sent agree, and the
// record keeps the stored value unless the operator accepts.
TEST_F(AdjScreensTest, LoadedValuesAreTakenIntoTheItemsRange) {
    struct {
        const char* name;
        int16_t stored;  // mode 1's H-POSI
        int max;
        std::vector<uint16_t> keys;  // after the prompt
        int sent_last;
        const char* shown;
    } const cases[] = {
        {"999 over a maximum of 255", 999, 255, {}, 255, "255"},
        {"32767 stepped down once", 32767, 255, {key::Left}, 254, "254"},
        {"negative", -40, 255, {}, 0, "  0"},
        {"above a small maximum", 120, 100, {}, 100, "100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        FDATA.Cal_Mnt[0][0] = c.stored;
        FDATA.ADJ_Data[2][0] = static_cast<uint8_t>(c.max);
        const std::string before = record_bytes();
        keys({Enter});
        keys(c.keys);
        run_until_keys_end(fos_adj);
        EXPECT_EQ(sent_commands().front(), set_line(VCP_BASE, std::clamp<int>(c.stored, 0, c.max)));
        std::vector<std::string> h_posi;
        for (const std::string& line : sent_commands())
            if (line.rfind(set_line(VCP_BASE, 0).substr(0, 9), 0) == 0) h_posi.push_back(line);
        EXPECT_EQ(h_posi.back(), set_line(VCP_BASE, c.sent_last));
        EXPECT_EQ(plat::text_at(37, 8, 3), c.shown);
        EXPECT_EQ(record_bytes(), before);
    }
    // A colour byte above its item's maximum, stored as taken once accepted.
    fresh();
    FDATA.Color_Data[8][0] = 200;
    FDATA.ADJ_Data[2][10] = 100;
    keys({Enter});
    luminance_adj();
    EXPECT_EQ(sent_commands().front(), set_line(VCP_BASE + 10, 100));
    EXPECT_EQ(FDATA.Color_Data[8][0], 100);
}

// The sensor a case sets, taken away again however the case ends.
class SensorSetting {
public:
    explicit SensorSetting(const char* value) { ::setenv("IICADJUST_SENSOR", value, 1); }
    ~SensorSetting() { ::unsetenv("IICADJUST_SENSOR"); }
};

// Whether this process still has a child, running or not yet reaped.
bool child_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

// A reading beside a colour screen goes with the screen however the screen
// is left: by its keys, or by the keys running out in its key wait, which
// throws through it.  No reading stays pending and no instrument's process
// is left behind.
TEST_F(AdjScreensTest, LeavingAColourScreenStopsItsReading) {
    const SensorSetting instrument("exec:exec sleep 30 #");  // a reading that never comes
    struct {
        const char* name;
        void (*run)();
        std::vector<uint16_t> keys;
        bool keys_run_out;
    } const cases[] = {
        {"drive, keys run out", drive_adj, {Enter}, true},
        {"bias, keys run out", bias_adj, {Enter}, true},
        {"drive, Esc", drive_adj, {Enter, Esc}, false},
        {"bias, Enter", bias_adj, {Enter, Enter}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        keys(c.keys);
        if (c.keys_run_out) {
            run_until_keys_end(c.run);
            EXPECT_EQ(plat::text_at(33, 16, 12), "Reading the ") << "the reading was under way";
        } else {
            c.run();
        }
        EXPECT_FALSE(plat::reading_pending()) << "a reading is still under way";
        EXPECT_FALSE(child_left()) << "the instrument's process is left";
        plat::stop_reading();
    }
}

}  // namespace

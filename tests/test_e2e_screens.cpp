// End to end: the built program in a pseudo-terminal read by a terminal
// emulator, one scenario per kind of screen, on a copy of the demo model with
// the simulated monitor.  What is checked is what the operator sees (glyphs,
// colours, keys), what went over the bus (decoded by sigrok-cli, not by our
// own listener) and what the model file holds afterwards.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "e2e_support.h"
#include "hex.h"
#include "sigrok.h"

namespace {

namespace fs = std::filesystem;

// Offsets into the model record of the bytes the scenarios change.
constexpr size_t COLOR_DATA = 1013;
constexpr size_t CONTRAST = COLOR_DATA + 8 * 2;  // Color_Data[8][0]
constexpr size_t RED_DRIVE_1 = COLOR_DATA;       // Color_Data[0][0]

// Glyphs of code page 437 as the terminal shows them.
const char* const LIGHT_SHADE = "\u2591";   // 0xB0
const char* const MEDIUM_SHADE = "\u2592";  // 0xB1
const char* const DARK_SHADE = "\u2593";    // 0xB2

// The bytes of a trace as sigrok's I2C decoder reads them, one string per
// transaction ("6E 50 84 03 12 00 5B F0"), addresses unshifted.
std::vector<std::string> decode_trace(const fs::path& vcd) {
    std::vector<std::string> messages;
    for (const std::string& what : sigrok_i2c(vcd)) {
        const bool address = what.rfind("Address ", 0) == 0;
        const bool data = what.rfind("Data ", 0) == 0;
        if (!address && !data) continue;
        if (address || messages.empty()) messages.emplace_back();
        if (!messages.back().empty()) messages.back() += ' ';
        messages.back() += what.substr(what.rfind(' ') + 1);
    }
    return messages;
}

// A VCP set command as it must appear on the bus.
std::string set_command(int code, int value) {
    return "6E 50 84 03 " + hex2(code) + " 00 " + hex2(value) + " " + hex2(0xB9 ^ code ^ value);
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& m : v) s += m + '\n';
    return s;
}

class ScreensTest : public DemoModelTest {
protected:
    // Starts the program on the simulated monitor, tracing the bus, and waits
    // for the main screen.
    void start(std::vector<std::string> env = {}) {
        vt::Options opt;
        opt.cwd = dir();
        opt.env = {"IICADJUST_PORT=sim", "IICADJUST_TRACE=" + trace().string(),
                   "IICADJUST_SIM_LOG=" + (dir() / "monitor.log").string()};
        opt.env.insert(opt.env.end(), env.begin(), env.end());
        s_ = std::make_unique<vt::Session>(opt);
        ASSERT_TRUE(s_->wait_for_text("IIC ADJUSTMENT  PROGRAM", TIMEOUT_MS)) << screen();
        ASSERT_TRUE(s_->wait_for_text("MENU Move", TIMEOUT_MS)) << screen();
        ASSERT_TRUE(s_->wait_quiet(150, TIMEOUT_MS));
    }

    // From a pull-down or the menu bar: leaves by the README's way out, and
    // returns the exit status (-1 when the program did not end).
    int quit() { return leave_through_exit(*s_); }

    fs::path trace() const { return dir() / "bus.vcd"; }
    std::string monitor_log() { return read_file("monitor.log"); }
};

// LUMINANCE: three steps up on CONTRAST and Enter.  The screen shows the new
// value and its bar, the bus carries the stored values, every step and the
// save command, and the model file holds the new value.
TEST_F(ScreensTest, AdjustmentScreenSendsEveryStepAndStoresOnEnter) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int stored = static_cast<uint8_t>(model_before_[CONTRAST]);
    ASSERT_LE(stored + 3, 100) << "the demo's contrast must leave room for three steps";

    keys({"c", "a"});  // COLOR ADJ, LUMINANCE
    ASSERT_TRUE(s_->wait_for_text("<< LUMINANCE ADJUSTMENT >>", TIMEOUT_MS)) << screen();
    EXPECT_EQ(s_->text(52, 7, 10), " CONTRAST ");
    EXPECT_EQ(s_->text(37, 8, 3), value3(stored));

    keys({vt::key::Right, vt::key::Right, vt::key::Right});
    const int value = stored + 3;
    ASSERT_TRUE(s_->wait_until([&] { return s_->text(37, 8, 3) == value3(value); }, TIMEOUT_MS))
        << screen();
    // The selected line blinks white on blue; the frame is white on cyan.
    const vt::Cell v = s_->cell(37, 8);
    EXPECT_TRUE(v.blink);
    EXPECT_EQ(v.fg, 15);
    EXPECT_EQ(v.bg, 1);
    EXPECT_EQ(s_->cell(32, 5).bg, 3);
    // Maximum 100: three values a cell, 34 cells; 93 fills cells 0 to 30,
    // its own cell 31 is half full, and 32 and 33 are empty.
    const int cell = value / 3;
    for (int c = 0; c < cell; ++c) EXPECT_EQ(s_->text(42 + c, 8, 1), LIGHT_SHADE) << "cell " << c;
    EXPECT_EQ(s_->text(42 + cell, 8, 1), value % 3 == 0 ? MEDIUM_SHADE : LIGHT_SHADE);
    for (int c = cell + 1; c <= 33; ++c)
        EXPECT_EQ(s_->text(42 + c, 8, 1), DARK_SHADE) << "cell " << c;

    keys({vt::key::Enter});
    ASSERT_TRUE(s_->wait_until(
        [&] { return s_->screen_text().find("LUMINANCE ADJUSTMENT") == std::string::npos; },
        TIMEOUT_MS))
        << screen();
    EXPECT_EQ(quit(), 1);

    const std::string model = read_file("DEMO.SFD");
    ASSERT_EQ(model.size(), static_cast<size_t>(SFD_SIZE));
    EXPECT_EQ(static_cast<uint8_t>(model[CONTRAST]), value);
    std::string expected = model_before_;
    expected[CONTRAST] = static_cast<char>(value);
    EXPECT_EQ(model, expected) << "only the contrast byte may change";

    const std::vector<std::string> bus = decode_trace(trace());
    const int contrast_vcp = static_cast<uint8_t>(model_before_[360 + 10]);  // ADJ_Data[0][10]
    for (int v2 = stored; v2 <= value; ++v2)
        EXPECT_TRUE(contains(bus, set_command(contrast_vcp, v2)))
            << "missing " << set_command(contrast_vcp, v2) << " in\n"
            << joined(bus);
    EXPECT_TRUE(contains(bus, set_command(0xF1, 0))) << joined(bus);
}

// A signal in the middle of a session: the bus trace is written out whole
// as the terminal is given back, so the decoder sees the last command.
TEST_F(ScreensTest, TraceIsCompleteAfterSigterm) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int stored = static_cast<uint8_t>(model_before_[CONTRAST]);
    keys({"c", "a", vt::key::Right});
    ASSERT_TRUE(
        s_->wait_until([&] { return s_->text(37, 8, 3) == value3(stored + 1); }, TIMEOUT_MS))
        << screen();
    s_->signal(SIGTERM);
    EXPECT_EQ(vt::term_signal(s_->wait_exit(TIMEOUT_MS)), SIGTERM);

    const std::string vcd = read_file("bus.vcd");
    ASSERT_FALSE(vcd.empty());
    const size_t last_line = vcd.rfind('\n', vcd.size() - 2);
    EXPECT_EQ(vcd.back(), '\n');
    EXPECT_EQ(vcd[last_line + 1], '#') << "ends with its closing timestamp";
    const std::vector<std::string> bus = decode_trace(trace());
    const int contrast_vcp = static_cast<uint8_t>(model_before_[360 + 10]);  // ADJ_Data[0][10]
    EXPECT_TRUE(contains(bus, set_command(contrast_vcp, stored + 1)))
        << "missing " << set_command(contrast_vcp, stored + 1) << " in\n"
        << joined(bus);
}

// A trace or monitor log that cannot be written is told on standard error
// once the terminal is given back, with how much was lost, whether the
// program ends through EXIT or a signal.
TEST_F(ScreensTest, TraceOrLogWriteErrorIsToldAtTheEnd) {
    struct Case {
        const char* setting;
        const char* what;
    } const cases[] = {
        {"IICADJUST_TRACE=/dev/full", "the bus trace"},
        {"IICADJUST_SIM_LOG=/dev/full", "the simulated monitor's log"},
    };
    for (const Case& c : cases)
        for (bool by_signal : {false, true}) {
            SCOPED_TRACE(std::string(c.setting) + (by_signal ? ", SIGTERM" : ", EXIT"));
            ASSERT_NO_FATAL_FAILURE(start({c.setting}));
            keys({"c", "a", vt::key::Right, vt::key::Enter});
            // The save's flush may outlast a quiet moment on a busy machine.
            ASSERT_TRUE(s_->wait_until(
                [&] { return s_->screen_text().find("LUMINANCE ADJUSTMENT") == std::string::npos; },
                TIMEOUT_MS))
                << screen();
            if (by_signal) {
                s_->signal(SIGTERM);
                EXPECT_EQ(vt::term_signal(s_->wait_exit(TIMEOUT_MS)), SIGTERM);
            } else {
                EXPECT_EQ(quit(), 1);
            }
            const std::string& out = s_->output();
            const size_t told = out.find("/dev/full: ");
            ASSERT_NE(told, std::string::npos)
                << out.substr(out.size() > 400 ? out.size() - 400 : 0);
            EXPECT_GT(told, out.rfind("\x1b[?1049l")) << "told before the terminal was given back";
            const std::string note = out.substr(told, out.find('\n', told) - told);
            EXPECT_NE(note.find(c.what), std::string::npos) << note;
            EXPECT_NE(note.find("bytes lost"), std::string::npos) << note;
            EXPECT_EQ(note.find("; 0 bytes lost"), std::string::npos) << note;
            EXPECT_NE(note.find("No space left on device"), std::string::npos) << note;
            s_.reset();
        }
}

// What a cell looks like without blink, which many terminals do not show.
struct Look {
    int fg, bg;
    bool bold, underline, reverse;
    bool operator==(const Look&) const = default;
};
Look look(const vt::Cell& c) { return {c.fg, c.bg, c.bold, c.underline, c.reverse}; }

// The cells of a screen whose look differs between two moments.
std::vector<int> changed_looks(const std::vector<Look>& a, const std::vector<Look>& b) {
    std::vector<int> cells;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) cells.push_back(static_cast<int>(i));
    return cells;
}

std::vector<Look> looks(const vt::Session& s) {
    std::vector<Look> v;
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 80; ++x) v.push_back(look(s.cell(x, y)));
    return v;
}

// In monochrome every selection stays visible without blink: the menu bar's
// and the pull-down's highlight, and in each table editor the cell cursor
// (its move shows) and the cell being edited (Enter shows).
TEST_F(ScreensTest, MonochromeShowsEverySelectionWithoutBlink) {
    ASSERT_NO_FATAL_FAILURE(start({"NO_COLOR=1"}));
    EXPECT_FALSE(look(s_->cell(3, 2)) == look(s_->cell(16, 2))) << "the bar highlight";
    keys({"q"});  // EDIT
    ASSERT_TRUE(s_->wait_for_text(" COLOR INFO ", TIMEOUT_MS)) << screen();
    int first = -1, second = -1;
    for (int y = 0; y < 25; ++y) {
        if (s_->row(y).find("  DEFAULT   ") != std::string::npos) first = y;
        if (s_->row(y).find(" COLOR INFO ") != std::string::npos) second = y;
    }
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const int x = static_cast<int>(s_->row(second).find(" COLOR INFO ")) + 3;  // ASCII row
    EXPECT_FALSE(look(s_->cell(x, first)) == look(s_->cell(x, second)))
        << "the pull-down highlight";
    s_.reset();

    const char* const editors[] = {"d", "s", "r", "c"};  // COLOR, EDID, ADJ., 2AB INFO
    for (const char* key : editors) {
        SCOPED_TRACE(testing::Message() << "EDIT, key " << key);
        ASSERT_NO_FATAL_FAILURE(start({"NO_COLOR=1"}));
        keys({"q", key});
        const std::vector<Look> at_first = looks(*s_);
        keys({vt::key::Right});
        const std::vector<Look> moved = looks(*s_);
        EXPECT_FALSE(changed_looks(at_first, moved).empty()) << "the cell cursor's move:\n"
                                                             << screen();
        keys({vt::key::Enter});
        EXPECT_FALSE(changed_looks(moved, looks(*s_)).empty()) << "the edit mark:\n" << screen();
        s_.reset();
    }
}

// COMMAND, START: the dialog as drawn, N cancels without a command, Y sends
// the start command once and takes the dialog away.
TEST_F(ScreensTest, FactoryCommandAsksThenSendsOnY) {
    ASSERT_NO_FATAL_FAILURE(start());
    keys({"e", "s"});  // COMMAND, START
    ASSERT_TRUE(s_->wait_for_text("<< ADJUST START >>", TIMEOUT_MS)) << screen();
    EXPECT_EQ(s_->text(22, 14, 36), " Do you want to Start auto adjust ? ");
    EXPECT_EQ(s_->text(20, 17, 36), "'Y' Key : You can start to adjust !!");
    const vt::Cell title = s_->cell(33, 11);
    EXPECT_TRUE(title.blink);
    EXPECT_EQ(title.fg, 11);
    EXPECT_EQ(title.bg, 1);
    const vt::Cell question = s_->cell(22, 14);
    EXPECT_EQ(question.fg, 0);
    EXPECT_EQ(question.bg, 7);
    EXPECT_EQ(s_->text(17, 11, 1), "\u2554");  // the outer box's corner

    keys({"n"});
    ASSERT_TRUE(s_->wait_until(
        [&] { return s_->screen_text().find("ADJUST START") == std::string::npos; }, TIMEOUT_MS));
    EXPECT_EQ(monitor_log().find("set 0xFC"), std::string::npos) << "N must send nothing";

    keys({"s"});  // the pull-down is open again: START once more
    ASSERT_TRUE(s_->wait_for_text("<< ADJUST START >>", TIMEOUT_MS)) << screen();
    keys({"Y"});
    ASSERT_TRUE(s_->wait_until(
        [&] { return s_->screen_text().find("ADJUST START") == std::string::npos; }, TIMEOUT_MS))
        << screen();
    EXPECT_EQ(quit(), 1);

    EXPECT_NE(monitor_log().find("set 0xFC 0x00"), std::string::npos) << monitor_log();
    const std::vector<std::string> bus = decode_trace(trace());
    EXPECT_EQ(std::count(bus.begin(), bus.end(), set_command(0xFC, 0)), 1) << joined(bus);
    EXPECT_EQ(read_file("DEMO.SFD"), model_before_) << "a factory command changes no model data";
}

// EEPROM, ST7 W_EDID: every byte shown as sent and as read back, and the
// verdict, for a monitor whose memory keeps the block and for one with a bad
// memory cell.
TEST_F(ScreensTest, EdidDownloadShowsBytesAndVerdict) {
    struct Case {
        const char* faults;
        const char* verdict;
    };
    const Case cases[] = {
        {"", "EDID Write OK !!"},
        {"IICADJUST_SIM=flip=0x0290", "Error bytes =   1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        std::vector<std::string> env;
        if (*c.faults != '\0') env.emplace_back(c.faults);
        ASSERT_NO_FATAL_FAILURE(start(env));
        keys({vt::key::Left, vt::key::Left, vt::key::Enter, "6"});  // EEPROM, ST7 W_EDID
        ASSERT_TRUE(s_->wait_for_text(c.verdict, TIMEOUT_MS)) << screen();
        const vt::Cell verdict = s_->cell(61, 19);
        EXPECT_TRUE(verdict.blink);
        EXPECT_EQ(verdict.bg, 1);

        // Row 6: bytes 0 to 9 of the block, each "sent:read".
        const auto edid = [&](int k) { return static_cast<uint8_t>(model_before_[885 + k]); };
        char expect[80];
        std::snprintf(expect, sizeof expect, "000  : %02X:%02X %02X:%02X", edid(0), edid(0),
                      edid(1), edid(1));
        EXPECT_EQ(s_->text(5, 6, 18), expect) << screen();
        EXPECT_EQ(s_->text(5, 18, 6), "120  :");
        EXPECT_EQ(s_->cell(12, 6).fg, 15);  // sent: white on blue
        EXPECT_EQ(s_->cell(14, 6).fg, 3);   // separator: cyan
        EXPECT_EQ(s_->cell(15, 6).fg, 13);  // read back: light magenta

        keys({" "});  // any key ends the screen
        ASSERT_TRUE(s_->wait_until(
            [&] { return s_->screen_text().find(c.verdict) == std::string::npos; }, TIMEOUT_MS));
        EXPECT_EQ(quit(), 1);

        const std::string log = monitor_log();
        for (int page = 0; page < 8; ++page) {
            char line[16];
            std::snprintf(line, sizeof line, "write 0x%04X", 0x0280 + 16 * page);
            EXPECT_NE(log.find(line), std::string::npos) << line << " missing in\n" << log;
        }
        EXPECT_NE(log.find("read 0x0280"), std::string::npos) << log;
        EXPECT_EQ(read_file("DEMO.SFD"), model_before_) << "the download only reads the model";
        s_.reset();
    }
}

// EDIT, COLOR INFO: one cell typed in hexadecimal and saved with F10.  The
// grid is drawn with its box glyphs, the edited cell is shown, and the model
// file holds the new byte and nothing else changed.
TEST_F(ScreensTest, TableEditorSavesWithF10) {
    ASSERT_NO_FATAL_FAILURE(start());
    keys({"q", "d"});  // EDIT, COLOR INFO
    ASSERT_TRUE(s_->wait_for_text(" DRIVE", TIMEOUT_MS)) << screen();
    EXPECT_EQ(s_->text(9, 5, 1), "\u250C");  // the grid's top-left corner, (10, 6) from 1
    EXPECT_EQ(s_->text(10, 6, 8), "   ITEM ");
    EXPECT_EQ(s_->cell(10, 6).fg, 14);  // headings in yellow on blue
    EXPECT_EQ(s_->cell(10, 6).bg, 1);
    EXPECT_EQ(s_->text(27, 8, 2), hex2(static_cast<uint8_t>(model_before_[RED_DRIVE_1])));
    EXPECT_EQ(s_->cell(27, 8).bg, 2) << "the cell cursor starts on Red-1, DRIVE";

    keys({vt::key::Enter, "5", "a", vt::key::Enter});
    ASSERT_TRUE(s_->wait_until([&] { return s_->text(27, 8, 2) == "5A"; }, TIMEOUT_MS)) << screen();
    keys({vt::key::F10});
    ASSERT_TRUE(s_->wait_until(
        [&] { return s_->screen_text().find(" DRIVE") == std::string::npos; }, TIMEOUT_MS))
        << screen();
    EXPECT_EQ(quit(), 1);

    std::string expected = model_before_;
    expected[RED_DRIVE_1] = 0x5A;
    EXPECT_EQ(read_file("DEMO.SFD"), expected);
}

// The way out that the README and the guide give (Esc, then Left or Right
// to EXIT, Enter, q, then Y) ends the program from wherever the operator
// is: every pull-down, opened by its hot key or by the arrows and Enter,
// and the menu bar itself.  Nothing reaches the monitor but what the
// screens send anyway.
TEST_F(ScreensTest, TheExitRecipeWorksFromEveryHighlight) {
    struct From {
        std::string what;
        std::vector<const char*> keys;
    };
    std::vector<From> froms = {{"the menu bar", {}}};
    const char* hot[] = {"d", "c", "e", "q"};  // the bar's hot keys, for its first four
    for (const char* key : hot) froms.push_back({std::string("hot key ") + key, {key}});
    for (int item = 0; item < 6; ++item) {
        From f{"arrows to item " + std::to_string(item), {}};
        for (int i = 0; i < item; ++i) f.keys.push_back(vt::key::Right);
        f.keys.push_back(vt::key::Enter);
        froms.push_back(f);
    }
    for (const From& f : froms) {
        SCOPED_TRACE(f.what);
        fs::remove(dir() / "monitor.log");
        ASSERT_NO_FATAL_FAILURE(start());
        for (const char* k : f.keys) keys({k});
        EXPECT_EQ(quit(), 1) << screen();
        EXPECT_EQ(monitor_log().find("0x"), std::string::npos) << monitor_log();
        EXPECT_EQ(read_file("DEMO.SFD"), model_before_);
    }
}

// Keys typed before the tool takes the terminal (while a build still ran,
// say) were meant for the shell: they are thrown away, not read as the
// tool's, where the old way out could have run EEPROM, ALL CLEAR.
TEST_F(ScreensTest, KeysTypedBeforeTheToolStartsAreDiscarded) {
    vt::Options opt;
    opt.cwd = dir();
    opt.env = {"IICADJUST_PORT=sim", "IICADJUST_SIM_LOG=" + (dir() / "monitor.log").string()};
    opt.executable = "/bin/sh";
    opt.args = {"-c", "sleep 0.5; exec '" IIC_EXECUTABLE "'"};
    s_ = std::make_unique<vt::Session>(opt);
    s_->send(std::string(vt::key::Left) + vt::key::Enter + vt::key::Enter + "y");
    ASSERT_TRUE(s_->wait_for_text("MENU Move", TIMEOUT_MS)) << screen();
    ASSERT_TRUE(s_->wait_quiet(300, TIMEOUT_MS));
    EXPECT_TRUE(s_->running()) << "the keys typed before the start ended the tool";
    EXPECT_EQ(s_->screen_text().find("EXIT ADJUSTMENT"), std::string::npos) << screen();
    EXPECT_EQ(quit(), 1) << screen();
}

// EXIT, EXIT: N is ignored, Y ends the program with status 1 and the
// terminal is given back: the alternate screen left and the cursor shown.
TEST_F(ScreensTest, ExitGivesTheTerminalBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(s_->alt_screen()) << "the program draws on the alternate screen";
    EXPECT_FALSE(s_->cursor_visible()) << "the main screen hides the cursor";
    keys({vt::key::Left, vt::key::Enter});  // EXIT
    keys({vt::key::Enter});
    ASSERT_TRUE(s_->wait_for_text("<< EXIT ADJUSTMENT >>", TIMEOUT_MS)) << screen();
    EXPECT_EQ(s_->text(25, 14, 32), "Do you want to Exit Adjustment ?");
    EXPECT_NE(s_->row(23).find("'Y' key"), std::string::npos) << s_->row(23);

    keys({"n"});
    EXPECT_TRUE(s_->running()) << "N does not leave";
    EXPECT_TRUE(s_->wait_for_text("<< EXIT ADJUSTMENT >>", 200));

    s_->send("y");
    const int status = s_->wait_exit(TIMEOUT_MS);
    EXPECT_EQ(vt::exit_code(status), 1);
    EXPECT_FALSE(s_->alt_screen());
    EXPECT_TRUE(s_->cursor_visible());
    EXPECT_EQ(s_->screen_text().find("IIC ADJUSTMENT"), std::string::npos)
        << "the normal screen is back:\n"
        << screen();
    EXPECT_EQ(read_file("DEMO.SFD"), model_before_);
}

}  // namespace

// The white point line of the drive and bias screens, as the operator sees
// it in a terminal: the newest reading below the box with its distance from
// the colour's target and under it the colour temperature where the white
// has one, the bias screen's read at the low level, a failing sensor told
// in red, keys that never wait for a slow reading, and one spotread for a
// screen.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "e2e_support.h"
#include "spotread_standin.h"

namespace {

constexpr int WHITE_ROW = 16;
constexpr int TEMPERATURE_ROW = 17;

class WhiteLineTest : public DemoModelTest {
protected:
    void start(const std::vector<std::string>& env) {
        ASSERT_NO_FATAL_FAILURE(start_on_sim(env));
        ASSERT_TRUE(s_->wait_quiet(150, TIMEOUT_MS));
    }
    // COLOR ADJ, the item `down` lines below DRIVE ADJ, colour 1.
    void open_colour_screen(int down, const char* title) {
        keys({"c"});
        for (int i = 0; i < down; ++i) keys({vt::key::Down});
        keys({vt::key::Enter, vt::key::Enter});
        ASSERT_TRUE(s_->wait_for_text(title, TIMEOUT_MS)) << screen();
    }
    std::string white() const { return s_->text(33, WHITE_ROW, 44); }
    std::string temperature() const { return s_->text(33, TEMPERATURE_ROW, 44); }
    // x of the line's reading, or -1 while there is none.
    double white_x() const {
        const std::string w = white();
        return w.rfind("x ", 0) == 0 ? std::atof(w.c_str() + 2) : -1;
    }
    bool white_shows(const std::string& text) {
        return s_->wait_until([&] { return white().find(text) != std::string::npos; }, TIMEOUT_MS);
    }
};

// The drive screen reads the bright window: x, y, luminance and how far
// from 9300 K; more red drive, more x, on the line at once.  The bias
// screen reads the dark window; Esc leaves nothing of the line behind.
TEST_F(WhiteLineTest, DriveAndBiasScreensShowTheNewestReading) {
    ASSERT_NO_FATAL_FAILURE(start({"IICADJUST_SENSOR=sim", "IICADJUST_TARGET_1=9300K"}));
    ASSERT_NO_FATAL_FAILURE(open_colour_screen(0, "<< DRIVE ADJUSTMENT >>"));
    ASSERT_TRUE(white_shows("9300K d ")) << screen();
    const std::string line = white();
    EXPECT_EQ(line.substr(0, 2), "x ");
    EXPECT_NE(line.find(" y 0.29"), std::string::npos) << line;
    const double Y = std::atof(line.c_str() + line.find(" Y ") + 3);
    EXPECT_NEAR(Y, 100, 5) << "cd/m2: " << line;
    EXPECT_EQ(temperature().substr(0, 5), "CCT 9") << temperature();
    EXPECT_NE(temperature().find(" K  duv "), std::string::npos) << temperature();
    EXPECT_EQ(s_->cell(33, WHITE_ROW).bg, 7) << "on the work area's grey";
    const double before = white_x();
    keys({vt::key::Right, vt::key::Right, vt::key::Right, vt::key::Right, vt::key::Right});
    ASSERT_TRUE(s_->wait_until([&] { return white_x() > before + 0.003; }, TIMEOUT_MS))
        << before << "\n"
        << screen();
    keys({vt::key::Esc});
    ASSERT_TRUE(s_->wait_until(
        [&] { return (white() + temperature()).find_first_not_of(' ') == std::string::npos; },
        TIMEOUT_MS))
        << screen();

    ASSERT_NO_FATAL_FAILURE(open_colour_screen(1, "<< BIAS ADJUSTMENT >>"));
    ASSERT_TRUE(white_shows("9300K d ")) << screen();
    EXPECT_NE(white().find(" Y   2."), std::string::npos) << "the dark window: " << white();
}

// A sensor that fails is told in red on the line, and the screen goes on.
TEST_F(WhiteLineTest, AFailingSensorIsToldOnTheLine) {
    ASSERT_NO_FATAL_FAILURE(start({"IICADJUST_SENSOR=exec:echo no probe >&2; exit 2"}));
    ASSERT_NO_FATAL_FAILURE(open_colour_screen(0, "<< DRIVE ADJUSTMENT >>"));
    ASSERT_TRUE(white_shows("the command failed (status 2): no probe")) << screen();
    EXPECT_EQ(s_->cell(33, WHITE_ROW).fg, 4);
    keys({vt::key::Right});
    ASSERT_TRUE(s_->wait_until([&] { return s_->text(37, 8, 3) == "201"; }, TIMEOUT_MS))
        << screen();
}

// A reading that takes long holds no key up: values change and go out while
// the line still waits, and only a reading since the last change shows.
TEST_F(WhiteLineTest, KeysDoNotWaitForAReading) {
    // The instrument waits on a FIFO until the test lets it go: asleep in a
    // wait, not in a timed pause, so that the keys' settling sees it still.
    ASSERT_EQ(::mkfifo((dir() / "go").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(start({"IICADJUST_SENSOR=exec:cat go >/dev/null; echo 30 30 30 #"}));
    ASSERT_NO_FATAL_FAILURE(open_colour_screen(0, "<< DRIVE ADJUSTMENT >>"));
    ASSERT_TRUE(white_shows("Reading the bright window ...")) << screen();
    keys({vt::key::Right, vt::key::Right});
    ASSERT_TRUE(s_->wait_until([&] { return s_->text(37, 8, 3) == "202"; }, TIMEOUT_MS))
        << screen();
    EXPECT_NE(white().find("Reading the bright window"), std::string::npos) << white();
    std::ofstream(dir() / "go").close();  // the reading under way may go
    ASSERT_TRUE(white_shows("x 0.3333 y 0.3333 Y  30.00")) << screen();
}

// A white too far off the Planckian locus has no colour temperature: the
// line says so, with the distance.
TEST_F(WhiteLineTest, AWhiteOffThePlanckianLocusHasNoTemperature) {
    ASSERT_NO_FATAL_FAILURE(start({"IICADJUST_SENSOR=exec:echo 30 60 30 #"}));
    ASSERT_NO_FATAL_FAILURE(open_colour_screen(0, "<< DRIVE ADJUSTMENT >>"));
    ASSERT_TRUE(white_shows("x 0.2500 y 0.5000 Y  60.00")) << screen();
    EXPECT_EQ(temperature().substr(0, 19), "no CCT (duv +0.0925") << temperature();
}

// A screen keeps one spotread while it is open: every reading is a key to
// it, and leaving the screen ends it as spotread expects (q); the next
// screen opens it again.
TEST_F(WhiteLineTest, AScreenKeepsOneSpotreadWhileItIsOpen) {
    install_spotread(dir());
    const auto lines = [&](const char* name) {
        std::ifstream in(dir() / name);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    ASSERT_NO_FATAL_FAILURE(start({"IICADJUST_SENSOR=argyll", "IICADJUST_PATTERN=true",
                                   "PATH=" + (dir() / "bin").string() + ":/usr/bin:/bin"}));
    ASSERT_NO_FATAL_FAILURE(open_colour_screen(0, "<< DRIVE ADJUSTMENT >>"));
    ASSERT_TRUE(white_shows("x 0.2914 y 0.3000 Y  94.87")) << screen();
    keys({vt::key::Right, vt::key::Right});
    ASSERT_TRUE(s_->wait_until([&] { return lines("spotread.keys") >= 2; }, TIMEOUT_MS));
    ASSERT_TRUE(white_shows("x 0.2914")) << screen();
    EXPECT_EQ(lines("spotread.args"), 1) << "one spotread for the screen";
    keys({vt::key::Esc});
    ASSERT_TRUE(s_->wait_until([&] { return std::filesystem::exists(dir() / "quit"); }, TIMEOUT_MS))
        << "the screen left spotread running";
    ASSERT_NO_FATAL_FAILURE(open_colour_screen(1, "<< BIAS ADJUSTMENT >>"));
    ASSERT_TRUE(white_shows("x 0.2914")) << screen();
    EXPECT_EQ(lines("spotread.args"), 2);
}

}  // namespace

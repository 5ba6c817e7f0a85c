// The white point line of the drive and bias screens, as the operator sees
// it in a terminal: the newest reading below the box with its distance from
// the colour's target, the bias screen's read at the low level, a failing
// sensor told in red, and keys that never wait for a slow reading.
#include <cstdlib>

#include "e2e_support.h"

namespace {

constexpr int WHITE_ROW = 16;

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
    EXPECT_EQ(s_->cell(33, WHITE_ROW).bg, 7) << "on the work area's grey";
    const double before = white_x();
    keys({vt::key::Right, vt::key::Right, vt::key::Right, vt::key::Right, vt::key::Right});
    ASSERT_TRUE(s_->wait_until([&] { return white_x() > before + 0.003; }, TIMEOUT_MS))
        << before << "\n"
        << screen();
    keys({vt::key::Esc});
    ASSERT_TRUE(s_->wait_until([&] { return white().find_first_not_of(' ') == std::string::npos; },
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
    write_file("go", "");
    ASSERT_NO_FATAL_FAILURE(
        start({"IICADJUST_SENSOR=exec:while [ -e go ]; do sleep 0.05; done; echo 30 30 30 #"}));
    ASSERT_NO_FATAL_FAILURE(open_colour_screen(0, "<< DRIVE ADJUSTMENT >>"));
    ASSERT_TRUE(white_shows("Reading the bright window ...")) << screen();
    keys({vt::key::Right, vt::key::Right});
    ASSERT_TRUE(s_->wait_until([&] { return s_->text(37, 8, 3) == "202"; }, TIMEOUT_MS))
        << screen();
    EXPECT_NE(white().find("Reading the bright window"), std::string::npos) << white();
    std::filesystem::remove(dir() / "go");
    ASSERT_TRUE(white_shows("x 0.3333 y 0.3333 Y  30.00")) << screen();
}

}  // namespace

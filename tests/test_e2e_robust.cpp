// End to end, the hard ways: a terminal resized under a screen, signals in the
// middle of a screen, and a program started without a proper terminal.  The
// built program runs in a pseudo-terminal read by a terminal emulator.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t CONTRAST = 1013 + 8 * 2;  // Color_Data[8][0] in the model record
constexpr size_t RED_DRIVE_1 = 1013;       // Color_Data[0][0]

class RobustTest : public DemoModelTest {
protected:
    vt::Options options() const { return sim_options(); }

    // Starts the program and waits for the main screen.
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_on_sim());
        ASSERT_TRUE(s_->wait_quiet(150, TIMEOUT_MS));
    }

    bool gone(const char* text) {
        return s_->wait_until([&] { return s_->screen_text().find(text) == std::string::npos; },
                              TIMEOUT_MS);
    }
};

// A terminal made smaller than 80 x 25 under the luminance screen shows a
// notice; the program keeps taking keys, and once the terminal is large
// enough again the screen is back, with the key's effect.
TEST_F(RobustTest, ResizeBelowTheScreenShowsANoticeThenTheScreen) {
    ASSERT_NO_FATAL_FAILURE(start());
    keys({"c", "a"});  // COLOR ADJ, LUMINANCE
    ASSERT_TRUE(s_->wait_for_text("<< LUMINANCE ADJUSTMENT >>", TIMEOUT_MS)) << screen();
    const int stored = static_cast<uint8_t>(model_before_[CONTRAST]);
    ASSERT_EQ(s_->text(37, 8, 3), value3(stored));

    s_->resize(60, 20);
    ASSERT_TRUE(s_->wait_for_text("too small", TIMEOUT_MS)) << screen();
    EXPECT_EQ(s_->screen_text().find("LUMINANCE ADJUSTMENT"), std::string::npos)
        << "a cut-off screen is not shown:\n"
        << screen();
    keys({vt::key::Right});
    EXPECT_TRUE(s_->running());

    s_->resize(80, 25);
    ASSERT_TRUE(s_->wait_for_text("<< LUMINANCE ADJUSTMENT >>", TIMEOUT_MS)) << screen();
    ASSERT_TRUE(s_->wait_quiet(150, TIMEOUT_MS));
    EXPECT_EQ(s_->screen_text().find("too small"), std::string::npos) << screen();
    EXPECT_TRUE(
        s_->wait_until([&] { return s_->text(37, 8, 3) == value3(stored + 1); }, TIMEOUT_MS))
        << "the key taken while small:\n"
        << screen();
    EXPECT_NE(s_->row(0).find("IIC ADJUSTMENT"), std::string::npos) << "the whole screen redrawn";
    EXPECT_NE(s_->row(23).find("Quit"), std::string::npos) << s_->row(23);

    // A larger terminal shows the screen at its top left.
    s_->resize(100, 30);
    ASSERT_TRUE(s_->wait_quiet(150, TIMEOUT_MS));
    EXPECT_NE(s_->row(0).find("IIC ADJUSTMENT"), std::string::npos) << screen();
    EXPECT_EQ(s_->text(37, 8, 3), value3(stored + 1));
}

// A signal in the middle of an editor: the terminal is given back and the
// model file holds what the last accepted change saved, not the edit that
// was under way.
TEST_F(RobustTest, SignalsGiveTheTerminalBackAndKeepTheModelFile) {
    const int signals[] = {SIGHUP, SIGTERM, SIGINT};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        // The program starts as from an operator's shell, with the signal's
        // default action: a test run in the background would otherwise hand
        // it SIGINT ignored.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
        fs::copy_file(fs::path(IIC_SOURCE_DIR) / "demo" / "DEMO.SFD", dir() / "DEMO.SFD",
                      fs::copy_options::overwrite_existing);
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_TRUE(s_->alt_screen());

        // An accepted change: contrast one up, saved with Enter.
        keys({"c", "a", vt::key::Right, vt::key::Enter});
        ASSERT_TRUE(gone("LUMINANCE ADJUSTMENT")) << screen();
        std::string saved = model_before_;
        saved[CONTRAST] = static_cast<char>(static_cast<uint8_t>(saved[CONTRAST]) + 1);
        ASSERT_EQ(read_file("DEMO.SFD"), saved);

        // An edit under way in COLOR INFO, not saved.
        keys({vt::key::Esc, "q", "d"});
        ASSERT_TRUE(s_->wait_for_text(" DRIVE", TIMEOUT_MS)) << screen();
        keys({vt::key::Enter, "1", "2", vt::key::Enter});
        ASSERT_TRUE(s_->wait_until([&] { return s_->text(27, 8, 2) == "12"; }, TIMEOUT_MS))
            << screen();

        s_->signal(sig);
        const int status = s_->wait_exit(TIMEOUT_MS);
        ASSERT_NE(status, -1) << "the program did not end";
        EXPECT_TRUE(vt::term_signal(status) == sig || vt::exit_code(status) == 128 + sig)
            << "wait status " << status;
        EXPECT_FALSE(s_->alt_screen()) << "the alternate screen must be left";
        EXPECT_TRUE(s_->cursor_visible());
        EXPECT_EQ(read_file("DEMO.SFD"), saved);
        EXPECT_NE(static_cast<uint8_t>(read_file("DEMO.SFD")[RED_DRIVE_1]), 0x12);
        s_.reset();
    }
}

// A hang-up that was ignored when the program started (as under nohup) stays
// ignored: the program keeps its screen and goes on taking keys.
TEST_F(RobustTest, HangUpIgnoredAtStartLeavesTheProgramRunning) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &previous);
    ASSERT_NO_FATAL_FAILURE(start());
    sigaction(SIGHUP, &previous, nullptr);

    s_->signal(SIGHUP);
    keys({"c"});  // COLOR ADJ
    ASSERT_TRUE(s_->wait_for_text(" LUMINANCE ", TIMEOUT_MS)) << screen();
    EXPECT_TRUE(s_->running());
    EXPECT_TRUE(s_->alt_screen());

    keys({vt::key::Esc, vt::key::Left, vt::key::Enter, "q"});  // EXIT, EXIT
    ASSERT_TRUE(s_->wait_for_text("Do you want to Exit Adjustment ?", TIMEOUT_MS)) << screen();
    s_->send("y");
    EXPECT_EQ(vt::exit_code(s_->wait_exit(TIMEOUT_MS)), 1);
    EXPECT_FALSE(s_->alt_screen());
}

// Standard input not a terminal while standard output is one: a message on
// standard error, exit status 1, and the terminal never taken over.
TEST_F(RobustTest, StandardInputNotATerminalIsRefused) {
    struct Case {
        const char* what;
        const char* command;  // runs the program, found in $IIC
    };
    const Case cases[] = {
        {"/dev/null", "exec \"$IIC\" </dev/null"},
        {"a pipe", "echo q | \"$IIC\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path script = dir() / "run.sh";
        write_file("run.sh", "#!/bin/sh\nexec 2>'" + (dir() / "stderr.txt").string() + "'\n" +
                                 c.command + "\n");
        fs::permissions(script, fs::perms::owner_all);
        vt::Options opt = options();
        opt.executable = script.string();
        opt.env.push_back(std::string("IIC=") + IIC_EXECUTABLE);
        vt::Session s(opt);
        const int status = s.wait_exit(TIMEOUT_MS);
        EXPECT_EQ(vt::exit_code(status), 1) << "wait status " << status;
        const std::string err = read_file("stderr.txt");
        EXPECT_NE(err.find("terminal"), std::string::npos) << "standard error: " << err;
        EXPECT_EQ(s.output().find("\x1b[?1049h"), std::string::npos)
            << "the alternate screen was entered";
        EXPECT_FALSE(s.alt_screen());
        EXPECT_EQ(read_file("DEMO.SFD"), model_before_);
    }
}

// A terminal smaller than 80 x 25 at start, or output that is no terminal:
// the program refuses with its own message and status 1 before it touches
// the terminal.
TEST_F(RobustTest, UnsuitableTerminalIsRefusedBeforeItIsTouched) {
    struct Case {
        int cols, rows;
    };
    const Case cases[] = {{79, 25}, {80, 24}, {40, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        vt::Options opt = options();
        opt.cols = c.cols;
        opt.rows = c.rows;
        vt::Session s(opt);
        const int status = s.wait_exit(TIMEOUT_MS);
        EXPECT_EQ(vt::exit_code(status), 1) << "wait status " << status;
        EXPECT_NE(s.output().find("Video must be in 80 column text mode."), std::string::npos)
            << s.output();
        EXPECT_EQ(s.output().find("\x1b[?1049h"), std::string::npos);
    }
}

// A terminal that cannot place the cursor is refused like a small one,
// before it is touched, saying what is needed; an unknown TERM still runs.
TEST_F(RobustTest, TerminalWithoutCursorAddressingIsRefused) {
    vt::Options opt = options();
    opt.term = "dumb";
    vt::Session s(opt);
    const int status = s.wait_exit(TIMEOUT_MS);
    EXPECT_EQ(vt::exit_code(status), 1) << "wait status " << status;
    EXPECT_NE(s.output().find("cursor addressing"), std::string::npos) << s.output();
    EXPECT_EQ(s.output().find("\x1b["), std::string::npos) << "the terminal was touched";

    opt.term = "no-such-terminal";
    s_ = std::make_unique<vt::Session>(opt);
    EXPECT_TRUE(s_->wait_for_text("MENU Move", TIMEOUT_MS)) << screen();
}

// Standard output not a terminal: the refusal goes to standard error, which
// says so, while the program's own message goes to the file.
TEST_F(RobustTest, StandardOutputNotATerminalIsToldOnStandardError) {
    write_file("run.sh", "exec \"$IIC\" >out.txt 2>err.txt\n");
    vt::Options opt = options();
    opt.executable = "/bin/sh";
    opt.args = {"run.sh"};
    opt.env.push_back(std::string("IIC=") + IIC_EXECUTABLE);
    vt::Session s(opt);
    EXPECT_EQ(vt::exit_code(s.wait_exit(TIMEOUT_MS)), 1);
    EXPECT_NE(read_file("err.txt").find("standard output is not a terminal"), std::string::npos)
        << read_file("err.txt");
    EXPECT_NE(read_file("out.txt").find("Video must be in 80 column text mode."),
              std::string::npos);
}

// The screen of a terminal just reset once it has been sent bytes: what a
// terminal shows after a full redraw when it was reset in between.
class FreshTerminal {
public:
    explicit FreshTerminal(std::string_view bytes) : vt_(vterm_new(25, 80)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
        vterm_input_write(vt_, bytes.data(), bytes.size());
    }
    ~FreshTerminal() { vterm_free(vt_); }
    FreshTerminal(const FreshTerminal&) = delete;
    FreshTerminal& operator=(const FreshTerminal&) = delete;

    std::string text(int x, int y, int len) const {
        std::string s;
        for (int i = 0; i < len; ++i) vt::append_utf8(s, vt::read_cell(screen_, x + i, y).ch);
        return s;
    }

private:
    VTerm* vt_;
    VTermScreen* screen_;
};

// In a locale that is not UTF-8 the frames are drawn with the terminal's own
// line-drawing set and everything else in ASCII: no byte above 0x7F is sent.
// Terminals reach that set in different ways: xterm designates it into G0,
// screen and the Linux console shift to G1 once enacs has put it there, and
// vt220's switches carry padding, which is a delay and no output.  A full
// redraw (here after a stop and continue) sets the line-drawing set up anew,
// so that a terminal reset while the program was stopped shows frames too.
TEST_F(RobustTest, NonUtf8LocaleDrawsWithLineDrawingCharacters) {
    const char* const terms[] = {"xterm-256color", "screen", "linux", "vt220"};
    for (const char* term : terms) {
        SCOPED_TRACE(term);
        vt::Options opt = options();
        opt.term = term;
        opt.env.push_back("LC_ALL=C");
        s_ = std::make_unique<vt::Session>(opt);
        ASSERT_TRUE(s_->wait_for_text("MENU Move", TIMEOUT_MS)) << screen();
        ASSERT_TRUE(s_->wait_quiet(150, TIMEOUT_MS));
        EXPECT_EQ(s_->text(0, 1, 3), "\u250C\u2500\u2500") << "the menu bar's frame:\n" << screen();
        EXPECT_EQ(s_->text(78, 3, 1), "\u2518");
        EXPECT_EQ(s_->text(0, 2, 1), "\u2502");
        EXPECT_NE(s_->row(0).find("<< IIC ADJUSTMENT  PROGRAM :"), std::string::npos) << s_->row(0);

        s_->signal(SIGSTOP);
        const size_t before_continue = s_->output().size();
        s_->signal(SIGCONT);
        ASSERT_TRUE(
            s_->wait_until([&] { return s_->output().size() > before_continue; }, TIMEOUT_MS))
            << "no redraw after the stop";
        ASSERT_TRUE(s_->wait_quiet(150, TIMEOUT_MS));
        const FreshTerminal reset(std::string_view(s_->output()).substr(before_continue));
        EXPECT_EQ(reset.text(0, 1, 3), "\u250C\u2500\u2500") << "the redraw on a reset terminal";
        EXPECT_EQ(reset.text(0, 23, 1), "\u2502");

        keys({"c", "a"});  // the luminance screen's bars
        ASSERT_TRUE(s_->wait_for_text("LUMINANCE ADJUSTMENT", TIMEOUT_MS)) << screen();
        const std::string& out = s_->output();
        EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](char c) { return (c & 0x80) != 0; }))
            << "a byte above 0x7F was sent";
        EXPECT_EQ(out.find("$<"), std::string::npos) << "terminfo padding written out";
        s_.reset();
    }
}

}  // namespace

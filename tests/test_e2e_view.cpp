// End to end: the tool on the simulated monitor in one terminal and
// `iicadjust view` in another, both real terminal emulators.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "e2e_support.h"

namespace {

constexpr char32_t UPPER_HALF = U'\u2580';
constexpr size_t H_SIZE_VCP = 361;  // in the model file: ADJ_Data[0][1]

// The columns of the drawn raster: the first and last cell with a lit
// half block, over all picture rows.
struct Extent {
    int left = -1, right = -1;
    int width() const { return left < 0 ? 0 : right - left + 1; }
};
Extent raster_extent(const vt::Session& s) {
    Extent e;
    for (int y = 0; y + 1 < s.rows(); ++y)
        for (int x = 0; x < s.cols(); ++x)
            if (s.cell(x, y).ch == UPPER_HALF) {
                if (e.left < 0 || x < e.left) e.left = x;
                if (x > e.right) e.right = x;
            }
    return e;
}

}  // namespace

class ViewTest : public DemoModelTest {
protected:
    void SetUp() override {
        DemoModelTest::SetUp();
        state_ = (dir() / "sim.state").string();
        // The harness starts a program without arguments: a small script
        // gives the view its verb.
        const std::string script = (dir() / "view.sh").string();
        std::ofstream(script) << "#!/bin/sh\nexec '" << IIC_EXECUTABLE << "' view \"$@\"\n";
        ::chmod(script.c_str(), 0755);
        script_ = script;
    }
    vt::Options view_options(const std::string& term = "xterm-256color") const {
        vt::Options o;
        o.cols = 100;
        o.rows = 30;
        o.cwd = dir();
        o.term = term;
        o.env = {"IICADJUST_SIM_STATE=" + state_, "COLORTERM="};
        o.executable = script_;
        return o;
    }
    vt::Options tool_options() const {
        vt::Options o;
        o.cwd = dir();
        o.env = {"IICADJUST_PORT=sim", "IICADJUST_SIM_STATE=" + state_};
        return o;
    }
    // From the menu bar, on a model whose H-SIZE code is 0x7A: 40 Rights
    // on H-SIZE widen the raster; then ADJ. INFO puts H-SIZE back on 0x22,
    // which the monitor never took, and F10 saves it to `saved`: the view
    // draws the nominal raster again, with no command in between.
    void widen_then_save_the_nominal_code(vt::Session& view, const std::string& saved) {
        keys({"d", "f", vt::key::Enter, vt::key::Down});  // DIST. ADJ, FOS. ADJ, mode 1, H-SIZE
        ASSERT_TRUE(view.wait_for_text("last command: set 0x2A", TIMEOUT_MS)) << view.screen_text();
        ASSERT_TRUE(view.wait_quiet(200, TIMEOUT_MS));
        const int before = raster_extent(view).width();
        for (int i = 0; i < 40; ++i) s_->send(vt::key::Right);
        ASSERT_TRUE(view.wait_for_text("last command: set 0x7A", TIMEOUT_MS)) << view.screen_text();
        ASSERT_TRUE(
            view.wait_until([&] { return raster_extent(view).width() > before; }, TIMEOUT_MS))
            << "H-SIZE on 0x7A widens the raster\n"
            << view.screen_text();
        EXPECT_EQ(view.screen_text().find("demo model's codes"), std::string::npos);

        keys({vt::key::Esc, vt::key::Esc, "q", "r"});  // the menu bar, EDIT, ADJ. INFO
        ASSERT_TRUE(s_->wait_for_text("Save & Exit", TIMEOUT_MS)) << screen();
        keys({vt::key::Right, vt::key::Enter, "2", "2", vt::key::Enter});
        ASSERT_TRUE(view.wait_quiet(200, TIMEOUT_MS));
        const int edited = raster_extent(view).width();
        const std::string last = view.row(view.rows() - 1);
        keys({vt::key::F10});
        ASSERT_EQ(read_file(saved)[H_SIZE_VCP], 0x22);
        ASSERT_TRUE(
            view.wait_until([&] { return raster_extent(view).width() < edited; }, TIMEOUT_MS))
            << "the saved edit is followed\n"
            << view.screen_text();
        EXPECT_EQ(view.row(view.rows() - 1), last) << "with no command in between";
    }
    // DEMO.SFD becomes a link to models/NAME, which holds `model`.
    void link_model(const std::string& name, const std::string& model) {
        std::filesystem::create_directories(dir() / "models");
        std::filesystem::remove(dir() / "DEMO.SFD");
        write_file("models/" + name, model);
        std::filesystem::create_symlink("models/" + name, dir() / "DEMO.SFD");
    }
    std::string state_, script_;
};

TEST_F(ViewTest, RightOnHSizeWidensTheDrawnRaster) {
    vt::Session view(view_options());
    ASSERT_TRUE(view.wait_for_text("waiting for the simulated monitor", TIMEOUT_MS))
        << view.screen_text();
    EXPECT_TRUE(view.alt_screen());
    // The cursor's state ends a frame and can come in a later read than its text.
    EXPECT_TRUE(view.wait_until([&] { return !view.cursor_visible(); }, TIMEOUT_MS))
        << "the cursor shows";

    s_ = std::make_unique<vt::Session>(tool_options());
    ASSERT_TRUE(s_->wait_for_text("EXIT", TIMEOUT_MS));
    ASSERT_TRUE(view.wait_for_text("no command yet", TIMEOUT_MS)) << view.screen_text();
    keys({"d", "f", vt::key::Enter, vt::key::Down});  // DIST. ADJ, FOS. ADJ, mode 1, H-SIZE
    ASSERT_TRUE(view.wait_for_text("last command: set 0x2A", TIMEOUT_MS)) << view.screen_text();
    ASSERT_TRUE(view.wait_quiet(200, TIMEOUT_MS));
    const Extent before = raster_extent(view);
    ASSERT_GT(before.width(), 0) << view.screen_text();

    for (int i = 0; i < 40; ++i) s_->send(vt::key::Right);
    ASSERT_TRUE(
        view.wait_until([&] { return raster_extent(view).width() > before.width(); }, TIMEOUT_MS))
        << view.screen_text();
    const Extent after = raster_extent(view);
    EXPECT_LE(after.left, before.left);
    EXPECT_GE(after.right, before.right);

    // The tool ends: the view says so and keeps waiting.
    s_->signal(SIGTERM);
    s_->wait_exit(TIMEOUT_MS);
    ASSERT_TRUE(view.wait_for_text("the tool has ended", TIMEOUT_MS)) << view.screen_text();
    EXPECT_TRUE(view.running());
    view.signal(SIGTERM);
    EXPECT_EQ(vt::term_signal(view.wait_exit(TIMEOUT_MS)), SIGTERM);
    EXPECT_FALSE(view.alt_screen()) << "the terminal is given back";
    EXPECT_TRUE(view.cursor_visible());
}

// Stopped with SIGTSTP, the view gives the shell its terminal as the tool
// does; continued with fg, it takes it again and draws the picture anew.  It
// runs under a shell with job control, as from an operator's prompt.
TEST_F(ViewTest, StopAndContinueGiveTheTerminalBackAndTakeItAgain) {
    const std::filesystem::path fifo = dir() / "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    vt::Session view(under_job_control(view_options(), dir(), script_, 1));
    ASSERT_TRUE(view.wait_for_text("waiting for the simulated monitor", TIMEOUT_MS))
        << view.screen_text();
    const pid_t program = child_of(view.pid());
    ASSERT_GT(program, 0);

    ::kill(program, SIGTSTP);
    ASSERT_TRUE(view.wait_until([&] { return process_state(program) == 'T'; }, TIMEOUT_MS))
        << "not stopped";
    ASSERT_TRUE(view.wait_quiet(100, TIMEOUT_MS));
    EXPECT_FALSE(view.alt_screen()) << "the terminal is given back";
    EXPECT_TRUE(view.cursor_visible());
    EXPECT_NE(view.terminal_modes().c_lflag & ECHO, 0u) << "typed keys echo again";

    ASSERT_TRUE(bring_to_foreground(view, fifo));
    ASSERT_TRUE(view.wait_until(
        [&] {
            return view.alt_screen() &&
                   view.screen_text().find("waiting for the simulated monitor") !=
                       std::string::npos;
        },
        TIMEOUT_MS))
        << "not drawn again:\n"
        << view.screen_text();
    EXPECT_EQ(view.terminal_modes().c_lflag & ECHO, 0u);
    ::kill(program, SIGTERM);
    EXPECT_TRUE(view.wait_until([&] { return !view.alt_screen(); }, TIMEOUT_MS));
}

// Without --model the view follows the model the tool runs, here one with
// H-SIZE on a code of its own, and reads it again when the tool saves an
// ADJ. INFO edit, with no command in between.  A model that cannot be read
// leaves the demo model's codes and a line saying so.
TEST_F(ViewTest, FollowsTheModelTheToolRunsAndItsSavedEdits) {
    std::string model = model_before_;
    model[H_SIZE_VCP] = 0x7A;
    write_file("DEMO.SFD", model);
    vt::Session view(view_options());
    s_ = std::make_unique<vt::Session>(tool_options());
    ASSERT_TRUE(s_->wait_for_text("EXIT", TIMEOUT_MS));
    ASSERT_NO_FATAL_FAILURE(widen_then_save_the_nominal_code(view, "DEMO.SFD"));

    // The model gone, then a FIFO in its place: the demo codes, said so.
    std::filesystem::remove(dir() / "DEMO.SFD");
    ASSERT_TRUE(view.wait_for_text("demo model's codes: cannot read", TIMEOUT_MS))
        << view.screen_text();
    EXPECT_NE(view.screen_text().find("DEMO.SFD (No such file"), std::string::npos)
        << view.screen_text();
    ASSERT_EQ(::mkfifo((dir() / "DEMO.SFD").c_str(), 0600), 0);
    ASSERT_TRUE(view.wait_for_text("(not a regular file)", TIMEOUT_MS)) << view.screen_text();
    EXPECT_TRUE(view.running());
    EXPECT_GT(raster_extent(view).width(), 0) << "the picture stays";
}

// A model reached through a link is saved by replacing the file the link
// points at, in its own folder: the view still follows the save at once.
TEST_F(ViewTest, FollowsASavedEditToAModelReachedThroughALink) {
    std::string model = model_before_;
    model[H_SIZE_VCP] = 0x7A;
    link_model("DEMO.SFD", model);
    vt::Session view(view_options());
    s_ = std::make_unique<vt::Session>(tool_options());
    ASSERT_TRUE(s_->wait_for_text("EXIT", TIMEOUT_MS));
    ASSERT_NO_FATAL_FAILURE(widen_then_save_the_nominal_code(view, "models/DEMO.SFD"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir() / "DEMO.SFD"));
}

// The model is read when it is named and when a watch says it changed:
// a link pointed at another model is followed at once, with no command in
// between.
TEST_F(ViewTest, FollowsTheModelsLinkPointedElsewhere) {
    std::string wide = model_before_;
    wide[H_SIZE_VCP] = 0x7A;
    write_file("NOMINAL.SFD", model_before_);
    link_model("WIDE.SFD", wide);
    vt::Session view(view_options());
    s_ = std::make_unique<vt::Session>(tool_options());
    ASSERT_TRUE(s_->wait_for_text("EXIT", TIMEOUT_MS));
    keys({"d", "f", vt::key::Enter, vt::key::Down});  // DIST. ADJ, FOS. ADJ, mode 1, H-SIZE
    for (int i = 0; i < 40; ++i) s_->send(vt::key::Right);
    ASSERT_TRUE(view.wait_for_text("last command: set 0x7A", TIMEOUT_MS)) << view.screen_text();
    ASSERT_TRUE(view.wait_quiet(200, TIMEOUT_MS));
    const int widened = raster_extent(view).width();
    const std::string last = view.row(view.rows() - 1);

    std::filesystem::remove(dir() / "DEMO.SFD");
    std::filesystem::create_symlink("NOMINAL.SFD", dir() / "DEMO.SFD");
    ASSERT_TRUE(view.wait_until([&] { return raster_extent(view).width() < widened; }, TIMEOUT_MS))
        << "the model the link now names is followed\n"
        << view.screen_text();
    EXPECT_EQ(view.row(view.rows() - 1), last) << "with no command in between";
}

// A view started before its folder exists, or left waiting while the
// folder is removed and made afresh (as `make demo` does), finds the tool.
TEST_F(ViewTest, AWaitingViewFindsTheToolInAFolderMadeAfresh) {
    const std::filesystem::path folder = dir() / "demo";
    state_ = (folder / "sim.state").string();
    vt::Session view(view_options());
    ASSERT_TRUE(view.wait_for_text("waiting for the simulated monitor", TIMEOUT_MS))
        << view.screen_text();
    for (const char* round : {"made", "made again"}) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        s_ = std::make_unique<vt::Session>(tool_options());
        ASSERT_TRUE(view.wait_for_text("no command yet", TIMEOUT_MS)) << view.screen_text();
        s_->signal(SIGTERM);
        s_->wait_exit(TIMEOUT_MS);
        ASSERT_TRUE(view.wait_for_text("the tool has ended", TIMEOUT_MS)) << view.screen_text();
    }
}

TEST_F(ViewTest, FactoryCommandShowsUnderThePicture) {
    vt::Session view(view_options());
    s_ = std::make_unique<vt::Session>(tool_options());
    ASSERT_TRUE(s_->wait_for_text("EXIT", TIMEOUT_MS));
    keys({"e", "s", "y"});  // COMMAND, START, confirmed
    ASSERT_TRUE(view.wait_for_text("auto adjustment running", TIMEOUT_MS)) << view.screen_text();
}

TEST_F(ViewTest, ResizeRedrawsAtTheNewSize) {
    vt::Session view(view_options());
    s_ = std::make_unique<vt::Session>(tool_options());
    ASSERT_TRUE(view.wait_for_text("no command yet", TIMEOUT_MS)) << view.screen_text();
    ASSERT_TRUE(view.wait_quiet(200, TIMEOUT_MS));
    const int wide = raster_extent(view).width();
    view.resize(50, 20);
    // Narrower, with the text on the new last row.
    ASSERT_TRUE(view.wait_until(
        [&] {
            return raster_extent(view).width() > 0 && raster_extent(view).width() < wide &&
                   view.row(19).find("no command yet") != std::string::npos;
        },
        TIMEOUT_MS))
        << view.screen_text();
}

TEST_F(ViewTest, TooFewColoursAndBadOptionsAreRefused) {
    struct Case {
        const char* name;
        std::string term;
        std::string extra;  // appended to the script's arguments
        int status;
        const char* message;
    } const cases[] = {
        {"8 colours", "xterm", "", 1, "needs 256 or more"},
        {"unknown option", "xterm-256color", "--frob", 2, "--frob"},
        {"not a model", "xterm-256color", "--model MNT.WRK", 1, "not a model file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::Options o = view_options(c.term);
        if (!c.extra.empty()) {
            const std::string script = (dir() / "view2.sh").string();
            std::ofstream(script) << "#!/bin/sh\nexec '" << IIC_EXECUTABLE << "' view " << c.extra
                                  << "\n";
            ::chmod(script.c_str(), 0755);
            o.executable = script;
        }
        vt::Session view(o);
        EXPECT_EQ(vt::exit_code(view.wait_exit(TIMEOUT_MS)), c.status);
        EXPECT_NE(view.screen_text().find(c.message), std::string::npos) << view.screen_text();
        EXPECT_FALSE(view.alt_screen());
    }
}

// A state file that is endless (a link to /dev/zero) or a FIFO nobody
// writes: the view neither reads for ever nor waits in the open, and says
// it cannot read the file.
TEST_F(ViewTest, AStateFileThatIsNoFileIsToldAtOnce) {
    ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0666), 0);
    std::filesystem::create_symlink("/dev/zero", dir() / "endless");
    for (const char* name : {"endless", "fifo"}) {
        SCOPED_TRACE(name);
        state_ = (dir() / name).string();
        vt::Session view(view_options());
        ASSERT_TRUE(view.wait_for_text("cannot read " + state_, TIMEOUT_MS)) << view.screen_text();
        EXPECT_TRUE(view.running());
    }
}

// `rm -rf demo; mkdir demo` while a shell is still in the old folder: the
// old folder lives on for the kernel, and the view follows the path to the
// new one.
TEST_F(ViewTest, FollowsTheFolderMadeAfreshWhileTheOldOneIsStillInUse) {
    const std::filesystem::path folder = dir() / "demo";
    std::filesystem::create_directory(folder);
    state_ = (folder / "sim.state").string();
    vt::Session view(view_options());
    ASSERT_TRUE(view.wait_for_text("waiting for the simulated monitor", TIMEOUT_MS))
        << view.screen_text();
    vt::Options shell;
    shell.cwd = folder;
    shell.executable = "/bin/sh";
    shell.args = {"-c", "exec sleep 600"};
    vt::Session in_old_folder(shell);
    ASSERT_TRUE(in_old_folder.wait_until([&] {
        std::error_code ec;
        return std::filesystem::read_symlink(
                   "/proc/" + std::to_string(in_old_folder.pid()) + "/cwd", ec) == folder;
    })) << "the shell is in the old folder";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    s_ = std::make_unique<vt::Session>(tool_options());
    ASSERT_TRUE(view.wait_for_text("no command yet", TIMEOUT_MS)) << view.screen_text();
}

// Ended by a signal on a terminal without an alternate screen, the view
// leaves the glass cleared with the cursor at the top left, and sends no
// alternate-screen switch where terminfo has none (the Linux console).
TEST_F(ViewTest, WithoutAnAlternateScreenTheGlassIsLeftClear) {
    const struct {
        const char* term;
        bool has_smcup;
    } cases[] = {{"xterm-256color", true}, {"linux", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        vt::Options o = view_options(c.term);
        o.alt_screen = false;
        o.env.push_back("COLORTERM=truecolor");
        vt::Session view(o);
        ASSERT_TRUE(view.wait_for_text("waiting for the simulated monitor", TIMEOUT_MS))
            << view.screen_text();
        view.signal(SIGTERM);
        ASSERT_NE(view.wait_exit(TIMEOUT_MS), -1) << "still running";
        EXPECT_EQ(view.screen_text().find_first_not_of(" \n"), std::string::npos)
            << view.screen_text();
        EXPECT_EQ(view.cursor_x(), 0);
        EXPECT_EQ(view.cursor_y(), 0);
        EXPECT_TRUE(view.cursor_visible());
        EXPECT_EQ(view.output().find("\x1b[?1049h") != std::string::npos, c.has_smcup);
    }
}

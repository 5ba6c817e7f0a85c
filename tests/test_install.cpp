// Installation: the build's install step puts the executable, the manual page
// and the demo model under a prefix, and what it installs works from there;
// the set-up steps of a new checkout work for an ordinary user.
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "fixture.h"
#include "privilege.h"
#include "e2e_support.h"
#include "vterm_harness.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool have_tool(const char* name) {
    return run_command(std::string("command -v ") + name + " >/dev/null").status == 0;
}

// The model file named by the first word of a work file: the word less its
// last four characters, with ".SFD".
std::string model_named_in(const std::string& work) {
    const size_t start = work.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return ".SFD";
    const size_t end = work.find_first_of(" \t\r\n", start);
    const std::string word = work.substr(start, end - start);
    return word.substr(0, word.size() > 4 ? word.size() - 4 : 0) + ".SFD";
}

class InstallTest : public ProgramTest {
protected:
    // One install into the scratch folder, shared by the cases of a test.
    void install() {
        prefix_ = dir() / "prefix";
        const CommandResult r = run_command("cmake --install " + quoted(IIC_BINARY_DIR) +
                                            " --prefix " + quoted(prefix_));
        ASSERT_EQ(r.status, 0) << r.output;
    }
    fs::path prefix_;
};

TEST_F(InstallTest, InstallsAWorkingExecutable) {
    ASSERT_NO_FATAL_FAILURE(install());
    const fs::path exe = prefix_ / "bin" / "iicadjust";
    ASSERT_TRUE(fs::is_regular_file(exe)) << exe;
    EXPECT_EQ(access(exe.c_str(), X_OK), 0) << "not executable: " << exe;

    // Output to a pipe is no 80 x 25 text screen: the installed program must
    // refuse with its own message and status, which shows that it runs.
    const CommandResult r =
        run_command("cd " + quoted(dir()) + " && " + quoted(exe) + " </dev/null");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Video must be in 80 column text mode."), std::string::npos)
        << r.output;
}

TEST_F(InstallTest, InstallsTheDemoModelWhole) {
    ASSERT_NO_FATAL_FAILURE(install());
    const fs::path demo = prefix_ / "share" / "iicadjust" / "demo";
    const fs::path work = demo / "MNT.WRK";
    ASSERT_TRUE(fs::is_regular_file(work)) << work;
    const fs::path model = demo / model_named_in(slurp(work));
    ASSERT_TRUE(fs::is_regular_file(model))
        << "MNT.WRK names a model that is not installed: " << model;
    EXPECT_EQ(fs::file_size(model), static_cast<uintmax_t>(SFD_SIZE)) << model;

    // Every model file and work file of the source tree, byte for byte.
    for (const auto& entry : fs::directory_iterator(fs::path(IIC_SOURCE_DIR) / "demo")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".SFD" && ext != ".WRK") continue;
        const fs::path installed = demo / entry.path().filename();
        ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
        EXPECT_EQ(slurp(installed), slurp(entry.path())) << installed;
    }
}

TEST_F(InstallTest, InstallsAManualPageThatFormats) {
    ASSERT_NO_FATAL_FAILURE(install());
    const fs::path page = prefix_ / "share" / "man" / "man1" / "iicadjust.1";
    ASSERT_TRUE(fs::is_regular_file(page)) << page;
    const std::string text = slurp(page);

    // The page's frame, and every setting the program reads.
    EXPECT_EQ(text.rfind(".TH IICADJUST 1", 0), 0u) << "the page must start with its .TH line";
    for (const char* needle :
         {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH ENVIRONMENT", ".SH FILES",
          ".SH EXIT STATUS", "IICADJUST_PORT", "IICADJUST_DELAY_US", "IICADJUST_TRACE",
          "IICADJUST_SIM", "IICADJUST_SIM_LOG", "NO_COLOR", "MNT.WRK", ".SFD"}) {
        EXPECT_NE(text.find(needle), std::string::npos) << "the page lacks " << needle;
    }

    // The page must format without a single warning (groff comes with CI).
    ASSERT_TRUE(have_tool("groff")) << "groff is needed to check the manual page";
    {
        const CommandResult r = run_command("groff -man -Tutf8 -ww -z " + quoted(page));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "") << "groff warns:\n" << r.output;
        const CommandResult shown = run_command("groff -man -Tascii -P-cbou " + quoted(page));
        EXPECT_NE(shown.output.find("iicadjust - factory alignment tool"), std::string::npos)
            << shown.output;
    }
}

// make install's way: into a DESTDIR under the prefix, and the installed
// tool runs on the installed demo model; make uninstall's list then takes
// away exactly what was put there, the program's own folders with it.
TEST_F(InstallTest, DestdirInstallRunsItsDemoAndUninstallTakesItAway) {
    const fs::path dest = dir() / "dest";
    const CommandResult r = run_command("DESTDIR=" + quoted(dest) + " cmake --install " +
                                        quoted(IIC_BINARY_DIR) + " --prefix /usr/local");
    ASSERT_EQ(r.status, 0) << r.output;
    const fs::path prefix = dest / "usr" / "local";
    const fs::path exe = prefix / "bin" / "iicadjust";
    ASSERT_TRUE(fs::is_regular_file(exe)) << exe;

    // The demo as the guide says: a copy of the installed demo folder.
    const fs::path work = dir() / "station";
    fs::copy(prefix / "share" / "iicadjust" / "demo", work, fs::copy_options::recursive);
    vt::Options opt;
    opt.cwd = work;
    opt.executable = exe.string();
    opt.env = {"IICADJUST_PORT=sim"};
    vt::Session s(opt);
    ASSERT_TRUE(s.wait_for_text("MENU Move", TIMEOUT_MS)) << s.screen_text();
    EXPECT_NE(s.row(0).find("DEMO"), std::string::npos) << s.row(0);
    EXPECT_EQ(leave_through_exit(s), 1) << s.screen_text();

    const std::string uninstall = "DESTDIR=" + quoted(dest) + " " +
                                  quoted(fs::path(IIC_SOURCE_DIR) / "tools" / "uninstall") + " " +
                                  quoted(IIC_BINARY_DIR);
    const CommandResult gone = run_command(uninstall);
    EXPECT_EQ(gone.status, 0) << gone.output;
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_FALSE(fs::exists(prefix / "share" / "iicadjust")) << gone.output;
    EXPECT_FALSE(fs::exists(prefix / "lib" / "iicadjust")) << gone.output;
    EXPECT_FALSE(fs::exists(prefix / "share" / "man" / "man1" / "iicadjust.1"));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dest))
        if (!e.is_directory()) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
    // Nothing installed from here any more: said, not done twice.
    EXPECT_NE(run_command(uninstall).status, 0);
}

// The set-up steps as an ordinary user in a scratch copy of the checkout:
// the dependency step, and make demo with the program already in the copy's
// build folder (`-o all` leaves the build alone).
class SetupTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        copy_ = dir() / "checkout";
        const fs::path src = IIC_SOURCE_DIR;
        fs::create_directories(copy_ / "build");
        fs::copy_file(src / "Makefile", copy_ / "Makefile");
        fs::copy(src / "tools", copy_ / "tools", fs::copy_options::recursive);
        fs::copy(src / "demo", copy_ / "demo", fs::copy_options::recursive);
        fs::copy_file(IIC_EXECUTABLE, copy_ / "build" / "iicadjust");
        ASSERT_TRUE(give_to_ordinary_user(dir()));
    }
    // make demo in the copy, as the ordinary user, with no pause before the
    // screen and none of the suite's own make settings.
    std::string make_demo() const {
        return ordinary_user_shell(
            "env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -s --no-print-directory"
            " -o all DEMO_PAUSE=0 -C " +
            quoted(copy_) + " demo");
    }
    // make demo in a terminal of the given size.
    std::unique_ptr<vt::Session> start_demo(int cols, int rows) const {
        vt::Options opt;
        opt.cols = cols;
        opt.rows = rows;
        opt.executable = "/bin/sh";
        opt.args = {"-c", make_demo()};
        return std::make_unique<vt::Session>(opt);
    }
    fs::path scratch() const { return copy_ / "build" / "demo"; }

    fs::path copy_;
};

TEST_F(SetupTest, DependencyStepFindsEverythingInstalled) {
    const CommandResult r =
        run_command(ordinary_user_shell(quoted(copy_ / "tools" / "deps") + " build </dev/null"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

// Without a terminal nothing is set up and make fails; on a terminal the
// tool refuses (too small), make says that the tool did not start, with the
// tool's own reason, and fails.
TEST_F(SetupTest, DemoThatCannotStartSaysSoAndFails) {
    const CommandResult piped = run_command(make_demo() + " </dev/null");
    EXPECT_NE(piped.status, 0) << piped.output;
    EXPECT_NE(piped.output.find("make demo: the tool needs a terminal"), std::string::npos)
        << piped.output;
    EXPECT_FALSE(fs::exists(scratch())) << "the scratch folder was made";

    const std::unique_ptr<vt::Session> s = start_demo(60, 20);
    const int status = s->wait_exit();
    EXPECT_NE(vt::exit_code(status), 0) << "wait status " << status;
    const std::string shown = s->screen_text();
    EXPECT_NE(shown.find("make demo: the tool did not start:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("iicadjust: the terminal is too small"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Bus trace of this session"), std::string::npos) << shown;
}

// The banner says how to leave; doing just that ends the demo, which then
// names its trace in the checkout's own scratch folder.
TEST_F(SetupTest, DemoStartsInTheCheckoutAndLeavesAsTheBannerSays) {
    const std::unique_ptr<vt::Session> s = start_demo(80, 25);
    ASSERT_TRUE(s->wait_for_text("MENU Move")) << s->screen_text();
    EXPECT_NE(s->output().find("To leave the tool: Esc, then Left or Right until EXIT is "
                               "highlighted, Enter, q, then Y"),
              std::string::npos)
        << s->output();
    EXPECT_EQ(leave_through_exit(*s), 0) << "make's own status:\n" << s->screen_text();
    const std::string trace = (scratch() / "bus.vcd").string();
    EXPECT_NE(s->screen_text().find("Bus trace of this session: " + trace), std::string::npos)
        << s->screen_text();
    EXPECT_TRUE(fs::is_regular_file(trace));
    EXPECT_TRUE(fs::is_regular_file(scratch() / "DEMO.SFD"));
}

}  // namespace

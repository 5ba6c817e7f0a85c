// Installation: the build's install step puts the executable, the manual page
// and the demo model under a prefix, and what it installs works from there.
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "fixture.h"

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
    ASSERT_TRUE(fs::is_regular_file(model)) << "MNT.WRK names a model that is not installed: "
                                            << model;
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

}  // namespace

// The package check in front of the make targets, driven with fake
// dpkg-query, apt-get, sudo and id that record their calls. The script runs
// with a clean environment and only the fakes' folder on PATH, as CI runs
// it: no DEBIAN_FRONTEND, no standard input, and no real sudo or apt-get to
// fall back on.
#include <algorithm>
#include <sstream>

#include "command.h"
#include "fixture.h"
#include "vterm_harness.h"

namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(IIC_SOURCE_DIR) / "tools" / "deps";

// Packages only the tests and benchmarks use.
const std::vector<std::string> kTestOnly = {"libgtest-dev",    "libbenchmark-dev",
                                            "libvterm-dev",    "tmux",
                                            "sigrok-cli",      "edid-decode",
                                            "groff-base",      "umockdev",
                                            "libumockdev-dev", "clang",
                                            "libclang-rt-dev", "chromium",
                                            "nftables",        "dialog"};

// Runs a shell command with no standard input, as CI runs the make targets.
CommandResult shell(const std::string& command) { return run_command(command + " </dev/null"); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

enum class Sudo { none, passes, refuses, asks_then_passes, asks_then_refuses };

class DepsTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        bin_ = dir() / "bin";
        log_ = dir() / "calls";
        fs::create_directory(bin_);
        for (const char* tool : {"bash", "sh", "env", "make"}) link_real(tool);
        fake("true", "exit 0\n");  // what sudo runs to see whether it may
        const CommandResult list = shell(kScript.string() + " --list test");
        ASSERT_EQ(list.status, 0) << list.output;
        every_package_ = lines_of(list.output);
    }

    void link_real(const char* tool) {
        const CommandResult where = shell(std::string("command -v ") + tool);
        ASSERT_EQ(where.status, 0) << tool << " is needed by this test";
        fs::create_symlink(lines_of(where.output).at(0), bin_ / tool);
    }

    void fake(const std::string& name, const std::string& body) {
        const fs::path p = bin_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
    }

    // dpkg-query knows the packages of `known`, each given with its status
    // ("tmux deinstall ok config-files"); the rest it has never heard of.
    void dpkg_knows(const std::vector<std::string>& known) {
        std::ofstream db(dir() / "db");
        for (const std::string& k : known) db << k << '\n';
        fake("dpkg-query",
             "printf '%s\\n' \"dpkg-query $*\" >>'" + log_.string() + "'\n" +
                 "shift 2\n"
                 "st=0\n"
                 "for p; do\n"
                 "  hit=\n"
                 "  while read -r q s; do [ \"$q\" = \"$p\" ] && hit=\"$q $s\"; done <'" +
                 (dir() / "db").string() + "'\n" +
                 "  if [ -n \"$hit\" ]; then echo \"$hit\"; else\n"
                 "    echo \"dpkg-query: no packages found matching $p\" >&2; st=1; fi\n"
                 "done\n"
                 "exit $st\n");
    }

    // Every package of both sets installed except those of `missing`, which
    // dpkg does not know or, for those of `removed`, lists as removed with
    // their configuration files left behind.
    void installed_except(const std::vector<std::string>& missing,
                          const std::vector<std::string>& removed = {}) {
        std::vector<std::string> known;
        for (const std::string& p : every_package_)
            if (std::find(missing.begin(), missing.end(), p) == missing.end())
                known.push_back(p + " install ok installed");
        for (const std::string& p : removed) known.push_back(p + " deinstall ok config-files");
        dpkg_knows(known);
    }

    void apt_get(int update_status, int install_status) {
        fake("apt-get", "echo \"apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset}\" >>'" +
                            log_.string() + "'\n" + "case \"$1\" in update) exit " +
                            std::to_string(update_status) + ";; install) exit " +
                            std::to_string(install_status) + ";; esac\n");
    }

    void user(int uid, Sudo sudo) {
        fake("id", "echo " + std::to_string(uid) + "\n");
        const std::string record = "echo \"sudo $*\" >>'" + log_.string() + "'\n";
        if (sudo == Sudo::passes) fake("sudo", record + "[ \"$1\" = -n ] && shift\nexec \"$@\"\n");
        if (sudo == Sudo::refuses)
            fake("sudo", record + "echo 'sudo: a password is required' >&2\nexit 1\n");
        // At a terminal: -v asks for the password, as sudo does, and then
        // either keeps the credentials or finds the user without rights.
        const std::string ask = "if [ \"$1\" = -v ]; then printf '[sudo] password for tester: ';"
                                " read -r pw; echo;";
        if (sudo == Sudo::asks_then_passes)
            fake("sudo", record + ask + " exit 0; fi\n[ \"$1\" = -n ] && shift\nexec \"$@\"\n");
        if (sudo == Sudo::asks_then_refuses)
            fake("sudo", record + ask +
                             " echo 'tester is not in the sudoers file.' >&2; exit 1; fi\n"
                             "echo 'sudo: a password is required' >&2\nexit 1\n");
    }

    CommandResult run(const std::string& command) {
        return shell("env -i PATH='" + bin_.string() + "' " + command);
    }
    CommandResult deps(const std::string& set) { return run("'" + kScript.string() + "' " + set); }

    std::vector<std::string> calls() {
        std::ifstream in(log_);
        return lines_of(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    fs::path bin_, log_;
    std::vector<std::string> every_package_;
};

TEST_F(DepsTest, NothingMissingRunsOneQueryAndNoApt) {
    installed_except({});
    apt_get(0, 0);
    user(1000, Sudo::passes);
    const CommandResult r = deps("test");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    const std::vector<std::string> log = calls();
    ASSERT_EQ(log.size(), 1u) << joined(log);
    EXPECT_TRUE(log[0].starts_with("dpkg-query -W ")) << log[0];
    for (const std::string& p : every_package_) EXPECT_TRUE(contains(log[0], " " + p)) << p;
}

// Two missing: one dpkg never heard of, one removed with its configuration
// files left behind. Both go into a single install after a single update,
// non-interactive also when the caller did not say so.
TEST_F(DepsTest, InstallsExactlyTheMissingAfterOneUpdate) {
    struct Case {
        const char* who;
        int uid;
        std::vector<std::string> expected;
    };
    const std::string ni = " DEBIAN_FRONTEND=noninteractive";
    const std::string install = "apt-get install -y --no-install-recommends libvterm-dev tmux";
    const Case cases[] = {
        {"root", 0, {"apt-get update" + ni, install + ni}},
        {"a user with sudo",
         1000,
         {"sudo -n true", "sudo -n env DEBIAN_FRONTEND=noninteractive apt-get update",
          "apt-get update" + ni, "sudo -n env DEBIAN_FRONTEND=noninteractive " + install,
          install + ni}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        fs::remove(log_);
        installed_except({"libvterm-dev", "tmux"}, {"tmux"});
        apt_get(0, 0);
        user(c.uid, Sudo::passes);
        const CommandResult r = deps("test");
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<std::string> log = calls();
        ASSERT_FALSE(log.empty());
        log.erase(log.begin());  // the dpkg-query
        EXPECT_EQ(log, c.expected) << joined(log);
        const std::vector<std::string> out = lines_of(r.output);
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(
            contains(out[0], "libvterm-dev tmux missing, needed to build and run the tests"))
            << out[0];
    }
}

// Missing packages that cannot be installed stop the build with status 2
// and the command line that would install them.
TEST_F(DepsTest, CannotInstallStopsWithTheCommandToRun) {
    struct Case {
        const char* what;
        int uid;
        Sudo sudo;
        bool have_apt;
        int install_status;
        std::string advice;
    };
    const std::string cmd =
        "apt-get update && apt-get install -y --no-install-recommends cmake tmux";
    const Case cases[] = {
        {"not root, no sudo", 1000, Sudo::none, true, 0, "su -c '" + cmd + "'"},
        {"sudo wants a password", 1000, Sudo::refuses, true, 0,
         "sudo apt-get update && sudo apt-get install -y --no-install-recommends cmake tmux"},
        {"apt-get fails", 0, Sudo::none, true, 100, cmd},
        {"no apt-get", 0, Sudo::none, false, 0, cmd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bin_);
        fs::create_directory(bin_);
        for (const char* tool : {"bash", "sh", "env"}) link_real(tool);
        installed_except({"cmake", "tmux"});
        if (c.have_apt) apt_get(0, c.install_status);
        user(c.uid, c.sudo);
        const CommandResult r = deps("test");
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_TRUE(contains(r.output, "\n  " + c.advice + "\n")) << r.output;
    }
}

// A sudo that wants a password, with no terminal to type it on, is said
// once for what it is, before apt-get is asked anything.
TEST_F(DepsTest, SudoWantingAPasswordIsToldOnceBeforeApt) {
    installed_except({"tmux"});
    apt_get(0, 0);
    user(1000, Sudo::refuses);
    const CommandResult r = deps("test");
    EXPECT_EQ(r.status, 2) << r.output;
    const std::string says = "sudo needs a password, and without a terminal it cannot ask for one";
    const size_t at = r.output.find(says);
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(says, at + 1), std::string::npos) << "told twice:\n" << r.output;
    EXPECT_FALSE(contains(r.output, "apt-get update failed")) << r.output;
    std::vector<std::string> log = calls();
    ASSERT_FALSE(log.empty());
    log.erase(log.begin());  // the dpkg-query
    EXPECT_EQ(log, std::vector<std::string>{"sudo -n true"}) << joined(log);
}

// At a terminal, a user is told before sudo asks what the password is for,
// and sudo asks once: a user with the rights gets the install without a
// second prompt; one without them is told that sudo refused (not that
// apt-get failed) and given the one command an administrator runs.
TEST_F(DepsTest, AtATerminalSudoAsksOnceAndARefusalIsToldAsSuch) {
    struct Case {
        const char* who;
        Sudo sudo;
        int status;
        std::vector<std::string> calls;  // after the dpkg-query
        const char* says;
    };
    const std::string env = "sudo -n env DEBIAN_FRONTEND=noninteractive ";
    const std::string install = "apt-get install -y --no-install-recommends tmux";
    const Case cases[] = {
        {"a user with sudo rights",
         Sudo::asks_then_passes,
         0,
         {"sudo -v", "sudo -n true", env + "apt-get update",
          "apt-get update DEBIAN_FRONTEND=noninteractive", env + install,
          install + " DEBIAN_FRONTEND=noninteractive"},
         "installing with apt-get"},
        {"a user without them",
         Sudo::asks_then_refuses,
         2,
         {"sudo -v"},
         "an administrator installs them, as root, with:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        fs::remove(log_);
        installed_except({"tmux"});
        apt_get(0, 0);
        user(1000, c.sudo);
        vt::Options opt;
        opt.cols = 200;
        opt.cwd = dir();
        opt.executable = kScript.string();
        opt.args = {"test"};
        opt.env = {"PATH=" + bin_.string()};
        vt::Session s(opt);
        ASSERT_TRUE(s.wait_for_text("[sudo] password for tester:", 10000)) << s.screen_text();
        const std::string before = s.screen_text();
        EXPECT_TRUE(contains(before, "installing them needs root")) << before;
        EXPECT_LT(before.find("needs root"), before.find("[sudo] password")) << before;
        s.send("secret\r");
        EXPECT_EQ(vt::exit_code(s.wait_exit(10000)), c.status) << s.screen_text();
        const std::string all = s.screen_text();
        EXPECT_TRUE(contains(all, c.says)) << all;
        EXPECT_EQ(all.find("[sudo] password"), all.rfind("[sudo] password")) << "asked twice:\n"
                                                                             << all;
        EXPECT_FALSE(contains(all, "apt-get update failed")) << all;
        EXPECT_TRUE(c.status == 0 || contains(all, "  apt-get update && " + install)) << all;
        std::vector<std::string> log = calls();
        ASSERT_FALSE(log.empty());
        log.erase(log.begin());  // the dpkg-query
        EXPECT_EQ(log, c.calls) << joined(log);
    }
}

TEST_F(DepsTest, FailedUpdateStillTriesTheInstall) {
    installed_except({"tmux"});
    apt_get(100, 0);
    user(0, Sudo::none);
    const CommandResult r = deps("test");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "apt-get update failed")) << r.output;
    const std::vector<std::string> log = calls();
    ASSERT_EQ(log.size(), 3u) << joined(log);
    EXPECT_TRUE(log[2].starts_with("apt-get install -y --no-install-recommends tmux ")) << log[2];
}

// Without dpkg nothing can be checked: the script names what to look for
// and leaves the verdict to CMake.
TEST_F(DepsTest, WithoutDpkgNamesThePackagesAndGoesOn) {
    apt_get(0, 0);
    user(0, Sudo::none);
    const CommandResult r = deps("build");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "no dpkg")) << r.output;
    EXPECT_TRUE(contains(r.output, "cmake ninja-build g++")) << r.output;
    EXPECT_TRUE(calls().empty()) << joined(calls());
}

// On a machine with none of the packages, each make target asks for its
// own set; the install fails, so make stops before it builds anything.
TEST_F(DepsTest, EachMakeTargetAsksForItsOwnSet) {
    struct Case {
        const char* target;
        bool wants_test_packages;
    };
    const Case cases[] = {{"all", false}, {"demo", false}, {"install", false},
                          {"test", true}, {"bench", true}, {"soak", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        fs::remove(log_);
        dpkg_knows({});
        apt_get(0, 100);
        user(0, Sudo::none);
        const CommandResult r =
            run("make -s -C '" IIC_SOURCE_DIR "' JOBS=1 " + std::string(c.target));
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(contains(r.output, "could not install")) << r.output;
        std::string install;
        for (const std::string& call : calls())
            if (call.starts_with("apt-get install")) install = call + " ";
        ASSERT_FALSE(install.empty()) << joined(calls());
        EXPECT_TRUE(contains(install, " cmake ")) << install;
        for (const std::string& p : kTestOnly)
            EXPECT_EQ(contains(install, " " + p + " "), c.wants_test_packages)
                << p << ": " << install;
    }
}

}  // namespace

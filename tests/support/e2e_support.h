// Shared set-up of the end-to-end tests, which run the built program in the
// pseudo-terminal harness inside the scratch folder of ProgramTest.
//
//   DemoModelTest  a copy of the shipped demo model (DEMO.SFD and the rest of
//                  demo/), the session in s_, keys() and screen()
//   BlankModelTest a model file of zeros named by the work file (with_model())
//                  and options() for a run with no port
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>

#include "fixture.h"
#include "hex.h"
#include "vterm_harness.h"

// How long any one wait on the program may take.
inline constexpr int TIMEOUT_MS = vt::DEFAULT_TIMEOUT_MS;

// The way out the README gives, from wherever the tool is: Esc, then Right
// until EXIT (the sixth title) is highlighted (white on green), Enter, q,
// then Y.  The tool's exit status, -1 when it did not end so.
inline int leave_through_exit(vt::Session& s) {
    const auto press = [&](const char* key) {
        s.wait_quiet(150, TIMEOUT_MS);
        s.send(key);
    };
    press(vt::key::Esc);  // closes a pull-down; on the bar it does nothing
    s.wait_quiet(150, TIMEOUT_MS);
    int at = -1;
    for (int i = 0; i < 6; ++i)
        if (s.cell(13 * i + 3, 2).bg == 2) at = i;
    if (at < 0) return -1;
    for (; at != 5; at = (at + 1) % 6) press(vt::key::Right);
    press(vt::key::Enter);
    press("q");
    if (!s.wait_for_text("Do you want to Exit Adjustment ?", TIMEOUT_MS)) return -1;
    s.send("y");
    return vt::exit_code(s.wait_exit(TIMEOUT_MS));
}

// Every case starts with a copy of the demo model in its scratch folder;
// model_before_ holds DEMO.SFD as it was copied.
class DemoModelTest : public ProgramTest {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        ProgramTest::SetUp();
        for (const auto& entry : fs::directory_iterator(fs::path(IIC_SOURCE_DIR) / "demo"))
            fs::copy_file(entry.path(), dir() / entry.path().filename());
        model_before_ = read_file("DEMO.SFD");
        ASSERT_EQ(model_before_.size(), static_cast<size_t>(SFD_SIZE))
            << "the demo model DEMO.SFD is missing";
    }

    // The tool in the scratch folder on the simulated monitor, with more
    // settings.
    vt::Options sim_options(const std::vector<std::string>& env = {}) const {
        vt::Options opt;
        opt.cwd = dir();
        opt.env = {"IICADJUST_PORT=sim"};
        opt.env.insert(opt.env.end(), env.begin(), env.end());
        return opt;
    }
    // Starts it and waits for the main screen.
    void start_on_sim(const std::vector<std::string>& env = {}) {
        s_ = std::make_unique<vt::Session>(sim_options(env));
        ASSERT_TRUE(s_->wait_for_text("MENU Move", TIMEOUT_MS)) << screen();
    }

    // Sends keys and waits until the screen has settled.
    void keys(std::initializer_list<const char*> ks) {
        for (const char* k : ks) {
            s_->send(k);
            ASSERT_TRUE(s_->wait_quiet(100, TIMEOUT_MS));
        }
    }

    std::string screen() const { return s_ ? s_->screen_text() : std::string(); }

    std::unique_ptr<vt::Session> s_;
    std::string model_before_;
};

// Runs on a model of zeros, or on none at all, with no port.
class BlankModelTest : public ProgramTest {
protected:
    // A model file of zeros named by the work file.
    void with_model() {
        write_file("MNT.WRK", "DEMO.SFD\r\n");
        write_file("DEMO.SFD", std::string(1067, '\0'));
    }
    vt::Options options(int cols = 80, int rows = 25) const {
        vt::Options o;
        o.cols = cols;
        o.rows = rows;
        o.cwd = dir();
        o.env = {"IICADJUST_PORT=none"};
        return o;
    }
};

// The process state letter from /proc ('T' when stopped).
inline char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// The first child of a process, or -1.
inline pid_t child_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long child = -1;
    in >> child;
    return static_cast<pid_t>(child);
}

// Options that run `program` as from an operator's prompt, under a shell
// with job control (a process group without one is never stopped): bash
// runs it from a script in `dir`, then `rounds` times waits for a line on
// the FIFO `dir`/go (bring_to_foreground) and brings it back with fg.
inline vt::Options under_job_control(vt::Options o, const std::filesystem::path& dir,
                                     const std::string& program, int rounds) {
    std::string script = "set -m\n\"$PROGRAM\"\n";
    for (int i = 0; i < rounds; ++i) script += "read x <go\nfg\n";
    std::ofstream(dir / "run.sh") << script;
    o.executable = "/bin/bash";
    o.args = {"run.sh"};
    o.env.push_back("PROGRAM=" + program);
    return o;
}

// The shell's fg for a program stopped under under_job_control: the
// terminal to the program's group, then SIGCONT.  False when the shell did
// not take the line.
inline bool bring_to_foreground(vt::Session& s, const std::filesystem::path& fifo) {
    int w = -1;
    if (!s.wait_until([&] { return (w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        return false;
    const bool written = ::write(w, "\n", 1) == 1;
    ::close(w);
    return written;
}

// In a child that the test will end with `sig`: the signal as an operator's
// shell hands it over (a test run in the background has SIGINT ignored, and
// the program keeps an ignored signal ignored), no core file in the scratch
// folder, and the child gone with its parent.
inline void take_signal_as_from_a_shell(int sig) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_DUMPABLE, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

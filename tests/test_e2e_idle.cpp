// The tool idle in a real terminal: a loop that does nothing but poll the
// keyboard sleeps until input comes, with no timer that wakes it, also while
// a screen waits on the instrument's reading, while a loop that works
// between its key tests (a factory command sent again until its time is up)
// keeps its pace.
#include <sys/syscall.h>

#include <fstream>
#include <sstream>

#include "e2e_support.h"

namespace {

class IdleTest : public DemoModelTest {
protected:
    void start(const std::vector<std::string>& env = {}) { start_on_sim(env); }

    // The program blocked in a wait for input that has no timeout: ppoll
    // with no time limit, as /proc/PID/syscall shows the call it sleeps in
    // (its number, then its arguments; the third is the time limit).
    bool waiting_without_timer() const {
        std::ifstream in("/proc/" + std::to_string(s_->pid()) + "/syscall");
        std::string number, fds, nfds, limit;
        if (!(in >> number >> fds >> nfds >> limit)) return false;
        return number == std::to_string(SYS_ppoll) && limit == "0x0";
    }
};

// On the menu bar the program only polls the keyboard: it comes to sleep
// for good, and a key still wakes it at once.
TEST_F(IdleTest, TheIdleMenuSleepsUntilAKeyComes) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(s_->wait_until([&] { return waiting_without_timer(); }, TIMEOUT_MS))
        << "the idle menu still wakes on a timer";
    const vt::Cell before = s_->cell(3, 2);
    keys({vt::key::Right});
    EXPECT_NE(s_->cell(3, 2).bg, before.bg) << "Right moved the highlight:\n" << screen();
    EXPECT_TRUE(s_->wait_until([&] { return waiting_without_timer(); }, TIMEOUT_MS));
}

// COMMAND, START with no monitor: the command is sent again between key
// tests until its two seconds are up, and then told as unanswered, exactly
// as before; the key tests in that loop never block.
TEST_F(IdleTest, AFactoryCommandStillGivesUpAfterItsTime) {
    ASSERT_NO_FATAL_FAILURE(start({"IICADJUST_SIM=absent"}));
    keys({"e", "s"});  // COMMAND, START
    ASSERT_TRUE(s_->wait_for_text("<< ADJUST START >>", TIMEOUT_MS)) << screen();
    s_->send("Y");
    EXPECT_TRUE(s_->wait_for_text("Monitor does not answer !", TIMEOUT_MS)) << screen();
}

// The drive screen waiting on a reading sleeps until the reading comes (or
// a key): the instrument, a script of the test's own, counts the program's
// wake-ups over its own second, and its reading then shows at once.
TEST_F(IdleTest, AScreenWaitingOnAReadingSleepsUntilItComes) {
    std::filesystem::create_directories(dir() / "bin");
    write_file("bin/meter",
               "#!/bin/sh\n"
               "switches() { awk '/^voluntary_ctxt_switches/ { print $2 }' /proc/$PPID/status; }\n"
               "a=$(switches)\nsleep 1\nb=$(switches)\necho $((b - a)) > wakeups\n"
               "echo 30 30 30\n");
    std::filesystem::permissions(dir() / "bin/meter", std::filesystem::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(start({"IICADJUST_SENSOR=exec:" + (dir() / "bin/meter").string()}));
    keys({"c", vt::key::Enter, vt::key::Enter});  // COLOR ADJ, DRIVE ADJ, colour 1
    ASSERT_TRUE(s_->wait_for_text("x 0.3333 y 0.3333", TIMEOUT_MS)) << screen();
    EXPECT_LE(std::stoi(read_file("wakeups")), 3) << "the screen woke while the reading ran";
}

}  // namespace

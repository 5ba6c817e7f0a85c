// The tool idle in a real terminal: a loop that does nothing but poll the
// keyboard sleeps until input comes, with no timer that wakes it, while a
// loop that works between its key tests (a factory command sent again until
// its time is up) keeps its pace.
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

}  // namespace

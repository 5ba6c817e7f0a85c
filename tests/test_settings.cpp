// The settings from the environment: what is accepted, and a setting with a
// mistake refused before the program touches the terminal, with the variable,
// the bad word and what would be accepted.
#include <cstdlib>

#include "e2e_support.h"
#include "port_internal.h"
#include "simmonitor.h"

namespace {

// Every variable that this file changes with setenv has to be listed here, or its value stays in
// the process for the cases that run later. The target and sensor variables of the last test are
// passed through vt::Options instead.
constexpr const char* kVariables[] = {"IICADJUST_PORT", "IICADJUST_DELAY_US", "IICADJUST_TRACE",
                                      "IICADJUST_SIM", "IICADJUST_SIM_LOG"};

// The environment of one case, put back afterwards.
class SettingsTest : public BlankModelTest {
protected:
    // GoogleTest runs this after a failed assertion too, so a case that stops halfway still leaves
    // the variables unset.
    void TearDown() override {
        for (const char* name : kVariables) unsetenv(name);
        BlankModelTest::TearDown();
    }
};

// One setting that must be refused: the message has to contain both name and accepted as plain
// substrings.
struct Bad {
    const char* name;
    const char* value;
    const char* accepted;  // part of the message that says what would do
};
// Several rows sit one step past a limit: 1000001, 1001, and 0x10000 just above 0xFFFF. "absent
// stuck-scl" has no comma, so it counts as one unknown word. The twenty-digit delay does not fit
// in 64 bits, so it must be refused rather than wrapped into the range.
const Bad kBadSettings[] = {
    {"IICADJUST_SIM", "absent,stretch=x", "0 to 1000000"},
    {"IICADJUST_SIM", "ABSENT,bogus", "unknown fault"},
    {"IICADJUST_SIM", "stretch=-5", "0 to 1000000"},
    {"IICADJUST_SIM", "stretch=1000001", "0 to 1000000"},
    {"IICADJUST_SIM", "nack-byte=-1", "0 to 255"},
    {"IICADJUST_SIM", "nack-byte", "0 to 255"},
    {"IICADJUST_SIM", "flip=0x10000", "0xFFFF"},
    {"IICADJUST_SIM", "absent stuck-scl", "unknown fault"},
    {"IICADJUST_DELAY_US", "abc", "1 to 1000"},
    {"IICADJUST_DELAY_US", "0", "1 to 1000"},
    {"IICADJUST_DELAY_US", "1001", "1 to 1000"},
    {"IICADJUST_DELAY_US", "1000000", "1 to 1000"},
    {"IICADJUST_DELAY_US", "-5", "1 to 1000"},
    {"IICADJUST_DELAY_US", " 5", "1 to 1000"},
    {"IICADJUST_DELAY_US", "99999999999999999999", "1 to 1000"},
    {"IICADJUST_PORT", "parport0", "i2c:NAME, sim or none"},
    {"IICADJUST_PORT", "SIM", "i2c:NAME, sim or none"},
};

TEST_F(SettingsTest, MistakesAreRefusedWithTheVariableTheWordAndWhatIsAccepted) {
    for (const Bad& b : kBadSettings) {
        SCOPED_TRACE(std::string(b.name) + "=" + b.value);
        setenv(b.name, b.value, 1);
        plat::PortSettings s;
        std::string error;
        EXPECT_FALSE(plat::read_port_settings(s, error));
        EXPECT_NE(error.find(b.name), std::string::npos) << error;
        EXPECT_NE(error.find(b.accepted), std::string::npos) << error;
        // Unset before the next row, so that each row fails by its own mistake. A bad
        // IICADJUST_SIM left behind would make the delay rows fail whatever their value.
        unsetenv(b.name);
    }
}

TEST_F(SettingsTest, SpacesAroundCommasAndLetterCaseInFaultNamesAreAccepted) {
    std::vector<std::string> errors;
    const sim::SimFaults f =
        sim::parse_sim_faults(" Absent , STRETCH = 3,nack-byte=0 ,Stuck-SCL, flip=0xFFFF", errors);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(f.absent);
    EXPECT_TRUE(f.stuck_scl);
    EXPECT_EQ(f.stretch, 3);
    EXPECT_EQ(f.nack_bytes, std::vector<int>{0});
    EXPECT_EQ(f.flips, std::vector<unsigned>{0xFFFF});

    // Both ends of the accepted range; the table above refuses their neighbours 0 and 1001.
    for (const char* delay : {"1", "1000"}) {
        setenv("IICADJUST_DELAY_US", delay, 1);
        plat::PortSettings s;
        std::string error;
        EXPECT_TRUE(plat::read_port_settings(s, error)) << error;
        EXPECT_EQ(s.delay_us, static_cast<unsigned>(std::atoi(delay)));
    }
    // The delay of 1000 from the loop is still set here. It is valid, so only the port decides the
    // result.
    setenv("IICADJUST_PORT", "/dev/i2c-3", 1);
    plat::PortSettings s;
    std::string error;
    EXPECT_TRUE(plat::read_port_settings(s, error)) << "any device path: " << error;
}

// The built program: status 2, the message on standard error, and the
// terminal never taken.
TEST_F(SettingsTest, TheProgramStopsBeforeTheScreenWithStatus2) {
    with_model();
    const Bad cases[] = {
        {"IICADJUST_SIM", "absent, stretch=-5", "0 to 1000000"},
        {"IICADJUST_DELAY_US", "1000000", "1 to 1000"},
        {"IICADJUST_TARGET_1", "0.9,0.05", "lies outside the spectral locus"},
        {"IICADJUST_TARGET_2", "0.5,0.5", "lies outside the spectral locus"},
        {"IICADJUST_SENSOR", "argyll:100", "not understood: sim, argyll"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(std::string(b.name) + "=" + b.value);
        vt::Options o = options();
        // The port is given a valid value, so the row's own variable is the only mistake the
        // program can report.
        o.env = {"IICADJUST_PORT=sim", std::string(b.name) + "=" + b.value};
        vt::Session s(o);
        const int status = s.wait_exit(TIMEOUT_MS);
        EXPECT_EQ(vt::exit_code(status), 2) << "wait status " << status;
        EXPECT_NE(s.output().find(b.name), std::string::npos) << s.output();
        EXPECT_NE(s.output().find(b.accepted), std::string::npos) << s.output();
        // ESC followed by [ opens a terminal control sequence, so a single one in the output would
        // show that the screen had been started.
        EXPECT_EQ(s.output().find("\x1b["), std::string::npos) << "the terminal was touched";
    }
}

}  // namespace

// The sensors and the white points, through the built program's measure:
// the simulated monitor's colorimeter, an instrument of the test's own
// behind exec:, spotread's output from a stand-in of the test's own (no
// instrument is attached here), and every way a reading fails.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>

#include "colour.h"
#include "fixture.h"
#include "program_run.h"
#include "sensor.h"

namespace {

class SensorTest : public ProgramTest {
protected:
    // An executable script in the scratch folder's bin/.
    std::string script(const std::string& name, const std::string& body) {
        std::filesystem::create_directories(dir() / "bin");
        const std::string path = (dir() / "bin" / name).string();
        write_file("bin/" + name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    Outcome measure(const std::string& args, const std::string& env = "") {
        return run_program(dir(), "PATH='" + (dir() / "bin").string() + ":/usr/bin:/bin' " + env,
                           "measure --json " + args);
    }
};

// The simulated monitor's own colorimeter: the reading and its sums.
TEST_F(SensorTest, SimReadsTheSimulatedMonitor) {
    const Outcome o = measure("--port sim --sensor sim");
    ASSERT_EQ(o.status, 0) << o.err;
    const nlohmann::json j = o.json();
    EXPECT_EQ(j["command"], "measure");
    EXPECT_EQ(j["status"], 0);
    const double X = j["XYZ"][0], Y = j["XYZ"][1], Z = j["XYZ"][2];
    EXPECT_DOUBLE_EQ(j["luminance"].get<double>(), Y);
    EXPECT_NEAR(j["xy"][0].get<double>(), X / (X + Y + Z), 1e-12);
    EXPECT_NEAR(j["xy"][1].get<double>(), Y / (X + Y + Z), 1e-12);
    EXPECT_EQ(j["cct"].get<double>(), std::round(j["cct"].get<double>()));
    const Outcome text = measure("--sensor sim --level low", "IICADJUST_PORT=sim");
    EXPECT_EQ(text.status, 0) << text.err;
}

// An instrument of the test's own: it is given the level as an argument of
// its own, and its one line is the reading.  Its text is the operator's, so
// it may hold what a shell reads (quotes, a pipe).
TEST_F(SensorTest, ExecRunsTheCommandWithTheLevelAsItsArgument) {
    script("meter", "echo \"$#:$1\" >> levels\nprintf '%s\\n' '95.0 100.0 108.0'\n");
    for (const char* level : {"high", "low"}) {
        const Outcome o = measure(std::string("--sensor 'exec:meter' --level ") + level);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NEAR(o.json()["xy"][0].get<double>(), 95.0 / 303.0, 1e-9);
        EXPECT_EQ(o.json()["luminance"], 100.0);
    }
    EXPECT_EQ(read_file("levels"), "1:high\n1:low\n") << "the level is an argument, not text";
    const Outcome shell = measure("--sensor \"exec:echo '1 2 3' | cat; true\" ");
    EXPECT_EQ(shell.status, 0) << "the level after 'true' goes to true: " << shell.err;
    const Outcome env = measure("", "IICADJUST_SENSOR='exec:meter'");
    EXPECT_EQ(env.status, 0) << env.err;
}

// spotread as ArgyllCMS prints it (a stand-in of the test's own in PATH):
// its options are the emissive mode, the port, one reading, then what
// IICADJUST_SENSOR_ARGS adds; the pattern generator is switched first.
TEST_F(SensorTest, ArgyllParsesSpotreadsOwnOutput) {
    script(
        "spotread",
        "echo \"$*\" > spotread.args\n"
        "cat <<'OUT'\n"
        "Place instrument on spot to be measured,\n"
        "and hit [A-Z] to read white and setup FWA compensation (keyed to letter)\n"
        "Hit ESC or Q to exit, any other key to take a reading: \n"
        " Result is XYZ: 92.153521 94.873216 129.221834, D50 Lab: 97.973381 3.411205 -33.802104\n"
        "                           CCT = 9280K (Delta E 2.034567)\n"
        " Closest Planckian temperature = 9290K (Delta E 1.976334)\n"
        "OUT\n");
    script("pattern", "echo \"$1\" >> shown\n");
    const Outcome o = measure("--sensor argyll:2 --level low",
                              "IICADJUST_SENSOR_ARGS='-y l -X my.ccss' IICADJUST_PATTERN=pattern");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.json()["XYZ"], nlohmann::json({92.153521, 94.873216, 129.221834}));
    EXPECT_EQ(read_file("spotread.args"), "-e -c 2 -O -y l -X my.ccss\n");
    EXPECT_EQ(read_file("shown"), "low\n");
}

// Every failed reading: status 1, the sensor's message, nothing measured;
// settings that cannot be used: status 2.
TEST_F(SensorTest, EveryFailureIsToldWithTheSensorsMessage) {
    script("spotread-none", "echo 'Instrument Type:   (No instrument found)'\nexit 0\n");
    script("pattern-broken", "echo 'generator offline' >&2\nexit 4\n");
    struct Case {
        const char* args;
        const char* env;
        int status;
        const char* said;
    } const cases[] = {
        {"--sensor 'exec:echo lamp failed >&2; exit 3'", "", 1, "failed (status 3): lamp failed"},
        {"--sensor 'exec:echo 1 2'", "", 1, "did not print one line X Y Z: 1 2 high"},
        {"--sensor 'exec:echo 1 2 x #'", "", 1, "did not print one line X Y Z"},
        {"--sensor 'exec:true'", "", 1, "(it printed nothing)"},
        {"--sensor 'exec:echo 0 0 0 #'", "", 1, "holds no light"},
        {"--sensor 'exec:kill -9 $$'", "", 1, "ended by Killed"},
        {"--sensor argyll", "IICADJUST_PATTERN=true PATH=/nonexistent", 1,
         "spotread: No such file or directory"},
        {"--sensor argyll", "", 1, "set IICADJUST_PATTERN"},
        {"--sensor argyll", "IICADJUST_PATTERN=pattern-broken", 1,
         "the pattern generator failed (status 4): generator offline"},
        {"--sensor sim", "IICADJUST_PORT=none", 2, "needs the port sim"},
        {"--sensor sim --port /dev/null", "", 2, "needs the port sim"},
        {"--sensor gadget", "", 2, "'gadget' not understood: sim, argyll"},
        {"--sensor argyll:0", "", 2, "not understood"},
        {"--sensor exec:", "", 2, "not understood"},
        {"", "", 2, "no sensor"},
        {"--sensor sim --level middle", "", 2, "middle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " with " + c.env);
        const Outcome o = measure(c.args, c.env);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        if (c.status == 1) {
            EXPECT_EQ(o.json()["result"], "sensor failed");
            EXPECT_FALSE(o.json().contains("XYZ"));
        }
    }
    // spotread that found no instrument gives no reading.
    script("spotread", "echo 'Instrument Type:   (No instrument found)'\n");
    const Outcome none = measure("--sensor argyll", "IICADJUST_PATTERN=true");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("spotread gave no reading: Instrument Type:   (No instrument found)"),
              std::string::npos)
        << none.err;
}

// A reading that does not come within 30 s has failed; the command is
// stopped, with whatever it started, and never waited on for ever.
TEST_F(SensorTest, AReadingThatTakesTooLongIsStopped) {
    const Outcome o = measure("--sensor 'exec:sleep 300 & echo $! > pid; wait'");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("no reading within 30 s"), std::string::npos) << o.err;
    const std::string pid = read_file("pid");
    ASSERT_FALSE(pid.empty());
    // Gone, or dead and waiting for whoever took it over to reap it.
    const std::string stat = read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    const size_t state = stat.rfind(") ");
    EXPECT_TRUE(stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z'))
        << "the command's own child was stopped too: " << stat;
}

// Ctrl-C during a reading (the instrument hands it to iicadjust, then takes
// its time): the reading is stopped at once, the report says interrupted,
// and the program ends by the signal.
TEST_F(SensorTest, CtrlCStopsTheReading) {
    script("meter", std::string(INTERRUPT_IICADJUST) + "exec sleep 60\n");
    const Outcome o = measure("--sensor exec:meter");
    EXPECT_EQ(o.status, 128 + SIGINT) << o.err;
    const nlohmann::json j = o.json();
    EXPECT_EQ(j["result"], "interrupted");
    EXPECT_EQ(j["signal"], "SIGINT");
    EXPECT_FALSE(j.contains("XYZ"));
}

// A reading left running beside the program, as a case that ends inside a
// screen leaves it, is stopped by the next case's reset: no reading pending,
// the instrument's process gone.
TEST_F(SensorTest, TheTestsResetStopsAReadingLeftRunning) {
    plat::SensorSettings s;
    std::string error;
    ASSERT_TRUE(plat::read_sensor_settings("exec:exec sleep 30 #", s, error)) << error;
    plat::start_reading(s, plat::SensorLevel::High);
    ASSERT_TRUE(plat::reading_pending());
    plat::reset_for_tests();
    EXPECT_FALSE(plat::reading_pending());
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the instrument's process is left";
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace

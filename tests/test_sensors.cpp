// The sensors, through the built program's measure and through the
// platform's readings: the simulated monitor's colorimeter, an instrument of
// the test's own behind exec:, spotread from a stand-in of the test's own
// (no instrument is attached here) kept open for a run and calibrated once,
// and every way a reading fails or is refused.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <csignal>

#include "colour.h"
#include "fixture.h"
#include "program_run.h"
#include "sensor.h"
#include "spotread_standin.h"
#include "vterm_harness.h"

namespace {

class SensorTest : public ProgramTest {
protected:
    void TearDown() override {
        plat::reset_sensors();
        if (!path_before_.empty()) ::setenv("PATH", path_before_.c_str(), 1);
        for (const char* name : {"STANDIN_SPOTREAD", "IICADJUST_SENSOR_ARGS"}) ::unsetenv(name);
        ProgramTest::TearDown();
    }
    // An executable script in the scratch folder's bin/.
    std::string script(const std::string& name, const std::string& body) {
        std::filesystem::create_directories(dir() / "bin");
        const std::string path = (dir() / "bin" / name).string();
        write_file("bin/" + name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string path_env() const {
        return "PATH='" + (dir() / "bin").string() + ":/usr/bin:/bin' ";
    }
    Outcome measure(const std::string& args, const std::string& env = "") {
        return run_program(dir(), path_env() + env, "measure --json " + args);
    }
    // The scratch folder's bin/ first in this process's PATH, for the
    // readings taken here.
    void bin_first_in_path() {
        path_before_ = std::getenv("PATH");
        ::setenv("PATH", ((dir() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    static plat::SensorSettings sensor(const std::string& text) {
        plat::SensorSettings s;
        std::string error;
        EXPECT_TRUE(plat::read_sensor_settings(text, s, error)) << error;
        return s;
    }
    // The lines of a file in the scratch folder.
    std::vector<std::string> lines(const std::string& name) {
        std::vector<std::string> out;
        std::istringstream in(read_file(name));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::string path_before_;
};

// Whether this process still has a child, running or not yet reaped.
bool child_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

// The simulated monitor's own colorimeter: the reading and its sums.
TEST_F(SensorTest, SimReadsTheSimulatedMonitor) {
    const Outcome o = measure("--port sim --sensor sim");
    ASSERT_EQ(o.status, 0) << o.err;
    const nlohmann::json j = o.json();
    EXPECT_EQ(j["command"], "measure");
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["instrument"], "sim");
    const double X = j["XYZ"][0], Y = j["XYZ"][1], Z = j["XYZ"][2];
    EXPECT_DOUBLE_EQ(j["luminance"].get<double>(), Y);
    EXPECT_NEAR(j["xy"][0].get<double>(), X / (X + Y + Z), 1e-12);
    EXPECT_NEAR(j["xy"][1].get<double>(), Y / (X + Y + Z), 1e-12);
    EXPECT_EQ(j["cct"].get<double>(), std::round(j["cct"].get<double>()));
    EXPECT_LT(std::fabs(j["duv"].get<double>()), 0.01);
    const Outcome text = measure("--sensor sim --level low", "IICADJUST_PORT=sim");
    EXPECT_EQ(text.status, 0) << text.err;
}

// An instrument of the test's own: a simple command is given the level as
// its last argument, any command has it as $1 and in IICADJUST_LEVEL, and
// its one line is the reading.  Its text is the operator's, so it may hold
// what a shell reads (quotes, a pipe, a list, a redirection).
TEST_F(SensorTest, ExecHasTheLevelAlsoWithShellSyntax) {
    script("meter",
           "echo \"$#:$1:$IICADJUST_LEVEL\" >> levels\nprintf '%s\\n' '95.0 100.0 108.0'\n");
    struct Case {
        const char* command;
        const char* level;
        const char* meter_saw;  // its arguments' count, its first, the variable
    } const cases[] = {
        {"meter", "high", "1:high:high"},
        {"meter", "low", "1:low:low"},
        {"meter 2>/dev/null", "low", "1:low:low"},
        {"meter | cat", "high", "0::high"},
        {"true && meter \"$1\"", "low", "1:low:low"},
        {"meter; true", "high", "0::high"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::filesystem::remove(dir() / "levels");
        const Outcome o =
            measure(std::string("--sensor 'exec:") + c.command + "' --level " + c.level);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NEAR(o.json()["xy"][0].get<double>(), 95.0 / 303.0, 1e-9);
        EXPECT_EQ(o.json()["luminance"], 100.0);
        EXPECT_EQ(o.json()["instrument"], c.command);
        EXPECT_EQ(read_file("levels"), std::string(c.meter_saw) + "\n");
    }
    const Outcome env = measure("", "IICADJUST_SENSOR='exec:meter'");
    EXPECT_EQ(env.status, 0) << env.err;
}

// A command that printed its line and ended is taken then, though a child
// it left behind still holds its output open.
TEST_F(SensorTest, ACommandsLeftoverChildDoesNotHoldTheReading) {
    script("meter", "sleep 30 &\necho $! > pid\necho 95 100 108\n");
    const Outcome o = measure("--sensor exec:meter");
    const std::string pid = read_file("pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.json()["XYZ"], nlohmann::json({95.0, 100.0, 108.0}));
}

// A command's reading is waited for asleep: the program wakes for the
// command's output and end, not on a timer (the meter counts the
// program's wake-ups over its own half second).
TEST_F(SensorTest, AReadingIsWaitedForAsleep) {
    script("meter",
           "switches() { awk '/^voluntary_ctxt_switches/ { print $2 }' /proc/$PPID/status; }\n"
           "a=$(switches)\nsleep 0.5\nb=$(switches)\necho $((b - a)) > wakeups\n"
           "echo 95 100 108\n");
    const Outcome o = measure("--sensor exec:meter");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_LE(std::stoi(read_file("wakeups")), 3) << "the program woke while it waited";
}

// The colour temperature where the white has one, with its distance from
// the Planckian locus; null, with that distance, where it has none.
TEST_F(SensorTest, TheTemperatureIsGivenOnlyWhereItIsDefined) {
    struct Case {
        const char* xyz;
        bool defined;
        const char* line;
    } const cases[] = {
        {"95 100 108", true, "CCT 6449 K"},
        {"30 60 30", false, "no CCT (duv 0.0925, off the Planckian locus by more than 0.05)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xyz);
        const Outcome o = measure(std::string("--sensor 'exec:echo ") + c.xyz + " #'");
        ASSERT_EQ(o.status, 0) << o.err;
        const nlohmann::json j = o.json();
        EXPECT_EQ(j["cct"].is_number(), c.defined) << j.dump();
        EXPECT_EQ(j["cct"].is_null(), !c.defined) << j.dump();
        EXPECT_EQ(std::fabs(j["duv"].get<double>()) <= 0.05, c.defined) << j.dump();
        const Outcome text =
            run_program(dir(), "", std::string("measure --sensor 'exec:echo ") + c.xyz + " #'");
        EXPECT_NE(text.out.find(c.line), std::string::npos) << text.out;
    }
}

// spotread as ArgyllCMS prints it (the stand-in in PATH): verbose (it names
// the instrument), emissive, the port, no calibration of its own, a CRT's
// refresh mode unless the operator's options set one, then those options;
// the pattern generator is switched first.
TEST_F(SensorTest, ArgyllDrivesSpotreadWithTheOperatorsOptions) {
    install_spotread(dir());
    script("pattern", "echo \"$1 $IICADJUST_LEVEL\" >> shown\n");
    struct Case {
        const char* args;
        const char* spotread_got;
    } const cases[] = {
        {"-y l -X my.ccss", "-v -e -c 2 -N -Y r -y l -X my.ccss"},
        {"-Y n", "-v -e -c 2 -N -Y n"},
        {"", "-v -e -c 2 -N -Y r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::filesystem::remove(dir() / "spotread.args");
        const Outcome o =
            measure("--sensor argyll:2 --level low", std::string("IICADJUST_SENSOR_ARGS='") +
                                                         c.args + "' IICADJUST_PATTERN=pattern");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.json()["XYZ"], nlohmann::json({92.153521, 94.873216, 129.221834}));
        EXPECT_EQ(o.json()["instrument"], "i1 DisplayPro, ColorMunki Display, serial A01234");
        EXPECT_EQ(read_file("spotread.args"), std::string(c.spotread_got) + "\n");
        EXPECT_EQ(lines("spotread.keys").back(), "read:q") << "ended as it expects";
    }
    EXPECT_EQ(read_file("shown"), "low low\nlow low\nlow low\n");
}

// One spotread for a run: every reading of the same settings is a key to
// the same session; another port is another instrument; stop_reading
// closes it, and the next reading opens it again.
TEST_F(SensorTest, ArgyllKeepsOneSpotreadForTheRun) {
    install_spotread(dir());
    bin_first_in_path();
    const plat::SensorSettings port1 = sensor("argyll");
    for (const plat::SensorLevel level :
         {plat::SensorLevel::High, plat::SensorLevel::Low, plat::SensorLevel::High}) {
        const plat::SensorReading r = plat::read_sensor(port1, level);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_DOUBLE_EQ(r.xyz.Y, 94.873216);
    }
    EXPECT_EQ(lines("spotread.args").size(), 1u) << "opened once";
    EXPECT_EQ(lines("spotread.keys"), std::vector<std::string>(3, "read: "));
    EXPECT_EQ(plat::instrument_identity(), "i1 DisplayPro, ColorMunki Display, serial A01234");
    ASSERT_TRUE(plat::read_sensor(sensor("argyll:3"), plat::SensorLevel::High).ok);
    EXPECT_NE(lines("spotread.args").back().find("-c 3"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir() / "quit")) << "the first was ended with q";
    plat::stop_reading();
    EXPECT_FALSE(child_left());
    ASSERT_TRUE(plat::read_sensor(sensor("argyll:3"), plat::SensorLevel::High).ok);
    EXPECT_EQ(lines("spotread.args").size(), 3u) << "opened again after stop_reading";
}

// align white reads many times through one spotread, opened for the run
// and ended with q at its end.
TEST_F(SensorTest, AlignWhiteReadsThroughOneSpotread) {
    install_spotread(dir());
    write_demo_model();
    const Outcome o =
        run_program(dir(), path_env() + "IICADJUST_PORT=sim IICADJUST_PATTERN=true",
                    "align white --json --colour 1 --target 0.2914,0.3 --sensor argyll --settle 0");
    EXPECT_EQ(o.json()["result"], "aligned") << o.err;
    EXPECT_EQ(lines("spotread.args").size(), 1u) << "opened once for the run";
    const std::vector<std::string> keys = lines("spotread.keys");
    EXPECT_GE(std::count(keys.begin(), keys.end(), "read: "), 2) << "the two windows at least";
    EXPECT_EQ(keys.back(), "read:q");
}

// spotread's own words are the message: its diagnostic (not the last line
// of its usage), a misread, a request to calibrate (with what to do), or
// the reason it could not run.
TEST_F(SensorTest, SpotreadsOwnWordsAreTheMessage) {
    install_spotread(dir());
    struct Case {
        const char* standin;
        const char* env;
        const char* said;
    } const cases[] = {
        {"no-instrument", "",
         "measure: spotread: Unknown, inappropriate or no instrument detected"},
        {"misread", "",
         "measure: spotread: Spot read failed due to misread (Reading is inconsistent)"},
        {"calibrate", "",
         "spotread: the instrument must be calibrated first: run iicadjust measure --calibrate"},
        {"", "PATH=/nonexistent", "spotread: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.standin) + " " + c.env);
        const Outcome o = measure("--sensor argyll", std::string("STANDIN_SPOTREAD=") + c.standin +
                                                         " IICADJUST_PATTERN=true " + c.env);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("logfile"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("within"), std::string::npos) << o.err;
        EXPECT_EQ(o.json()["result"], "sensor failed");
        EXPECT_FALSE(o.json().contains("XYZ"));
    }
}

// measure --calibrate at a terminal: spotread may calibrate, each step it
// asks for told to the operator in its words and Enter awaited, then the
// reading; later runs read without calibrating (-N).  Without a terminal
// there is nobody to tell.
TEST_F(SensorTest, CalibrationIsDoneOnceWithTheOperatorTold) {
    install_spotread(dir());
    vt::Options opt;
    opt.cwd = dir();
    opt.env = {"PATH=" + (dir() / "bin").string() + ":/usr/bin:/bin", "STANDIN_SPOTREAD=calibrate",
               "IICADJUST_PATTERN=true", "IICADJUST_RECORDS=none"};
    opt.args = {"measure", "--calibrate", "--sensor", "argyll"};
    vt::Session s(opt);
    const auto said = [&](const char* text) {
        return s.wait_until([&] { return s.output().find(text) != std::string::npos; });
    };
    ASSERT_TRUE(said("The instrument asks: Place cap on the instrument, or place on a dark "
                     "surface, or place on the white calibration reference.\r\nDo so, then "
                     "press Enter: "))
        << s.output();
    EXPECT_FALSE(std::filesystem::exists(dir() / "calibrated")) << "before the operator's Enter";
    s.send("\r");
    ASSERT_TRUE(said("Put the instrument back on the monitor, then press Enter: ")) << s.output();
    EXPECT_EQ(lines("spotread.keys"), std::vector<std::string>{"cal: "}) << "no reading yet";
    s.send("\r");
    EXPECT_EQ(vt::exit_code(s.wait_exit()), 0) << s.output();
    EXPECT_NE(s.output().find("high: XYZ 92.1535 94.8732 129.2218"), std::string::npos)
        << s.output();
    EXPECT_TRUE(std::filesystem::exists(dir() / "calibrated"));
    EXPECT_EQ(lines("spotread.args").front(), "-v -e -c 1 -Y r") << "allowed to calibrate";

    const Outcome later =
        measure("--sensor argyll", "STANDIN_SPOTREAD=calibrate IICADJUST_PATTERN=true");
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(lines("spotread.args").back(), "-v -e -c 1 -N -Y r");

    const Outcome no_terminal =
        measure("--calibrate --sensor argyll", "STANDIN_SPOTREAD=calibrate IICADJUST_PATTERN=true");
    EXPECT_EQ(no_terminal.status, 1);
    EXPECT_NE(no_terminal.err.find("needs the operator at a terminal"), std::string::npos)
        << no_terminal.err;
}

// Every failed reading: status 1, the sensor's message, nothing measured;
// settings that cannot be used: status 2.  Numbers that cannot be light
// are refused with their reason.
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
        {"--sensor 'exec:echo 0 0 0 #'", "", 1, "cannot be light: X, Y and Z are all 0"},
        {"--sensor 'exec:echo -0.5 100 108 #'", "", 1, "cannot be light: X is negative (-0.5)"},
        {"--sensor 'exec:echo 95 nan 108 #'", "", 1, "cannot be light: Y is not a finite number"},
        {"--sensor 'exec:echo 95 100 1e400 #'", "", 1, "Z is not a finite number"},
        {"--sensor 'exec:echo 1e308 1e308 1e308 #'", "", 1, "X + Y + Z overflows"},
        {"--sensor 'exec:echo 0 100 0 #'", "", 1, "x 0, y 1 lies outside the spectral locus"},
        {"--sensor 'exec:echo 0x10 100 108 #'", "", 1, "a hexadecimal number (0x10)"},
        {"--sensor 'exec:echo 95 100 0x1p3 #'", "", 1, "a hexadecimal number (0x1p3)"},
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
    // spotread that ended without a reading says so, with its last words.
    script("spotread", "echo 'Instrument Type:   (No instrument found)'\n");
    const Outcome none = measure("--sensor argyll", "IICADJUST_PATTERN=true");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("spotread ended (status 0) without a reading"), std::string::npos)
        << none.err;
}

// A reading that does not come in its time has failed: the command is
// stopped with whatever it started, spotread likewise, and neither is
// waited on for ever.
TEST_F(SensorTest, AReadingThatTakesTooLongIsStopped) {
    install_spotread(dir());
    bin_first_in_path();
    plat::set_reading_timeout_ms(1000);  // time enough for the command to tell its child
    const plat::SensorReading r =
        plat::read_sensor(sensor("exec:sleep 300 & echo $! > pid; wait"), plat::SensorLevel::High);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "no reading within 1 s: the command was stopped");
    const std::string pid = read_file("pid");
    ASSERT_FALSE(pid.empty());
    // Gone, or dead and waiting for whoever took it over to reap it, once
    // the kill has reached it.
    const std::string proc = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    const auto stopped = [&](std::string& stat) {
        stat = read_file(proc);
        const size_t state = stat.rfind(") ");
        return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
    };
    std::string stat;
    for (int i = 0; i < 500 && !stopped(stat); ++i) ::usleep(10'000);
    EXPECT_TRUE(stopped(stat)) << "the command's own child was stopped too: " << stat;

    plat::set_reading_timeout_ms(300);
    ::setenv("STANDIN_SPOTREAD", "silent", 1);
    const plat::SensorReading silent = plat::read_sensor(sensor("argyll"), plat::SensorLevel::High);
    EXPECT_EQ(silent.error, "no reading within 0.3 s: spotread was stopped");
    EXPECT_FALSE(child_left()) << "spotread is left";
}

// A reading started for later (the screens' try again after a failure)
// starts when its time comes on the program's clock, not before.
TEST_F(SensorTest, AReadingForLaterWaitsForItsTime) {
    script("meter", "echo run >> runs\necho 95 100 108\n");
    bin_first_in_path();
    plat::start_reading_after(sensor("exec:meter"), plat::SensorLevel::High, 2000);
    plat::SensorReading r;
    EXPECT_FALSE(plat::reading_done(r));
    plat::advance_virtual_ns(1'999'000'000);
    EXPECT_FALSE(plat::reading_done(r));
    EXPECT_TRUE(plat::reading_pending());
    EXPECT_EQ(read_file("runs"), "") << "started before its time";
    plat::advance_virtual_ns(1'000'000);
    while (!plat::reading_done(r)) plat::wait_reading(nullptr);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_file("runs"), "run\n");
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
// the instrument's process gone, spotread's session too.
TEST_F(SensorTest, TheTestsResetStopsAReadingLeftRunning) {
    install_spotread(dir());
    bin_first_in_path();
    for (const char* instrument : {"exec:exec sleep 30 #", "argyll"}) {
        SCOPED_TRACE(instrument);
        plat::start_reading(sensor(instrument), plat::SensorLevel::High);
        ASSERT_TRUE(plat::reading_pending());
        plat::reset_for_tests();
        EXPECT_FALSE(plat::reading_pending());
        EXPECT_FALSE(child_left()) << "the instrument's process is left";
    }
}

}  // namespace

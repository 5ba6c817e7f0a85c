// The simulated monitor in colour and as one monitor across runs, through
// the built program: its colorimeter's answer to the drive and bias
// controls, each unit's own tube, and the monitor that the next process
// takes up from the state file (or not, with the state off), one process at
// a time.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>

#include "colour.h"
#include "simmonitor.h"
#include "fixture.h"
#include "program_run.h"

namespace {

class ColorimeterTest : public ProgramTest {
protected:
    // env ahead of every run: the simulated port, with its state in the
    // scratch folder.
    Outcome run(const std::string& args, const std::string& env = "") {
        return run_program(dir(), "IICADJUST_PORT=sim " + env, args);
    }
    void set(int code, int value, const std::string& env = "") {
        char args[32];
        std::snprintf(args, sizeof args, "set %02X %d", code, value);
        const Outcome o = run(args, env);
        ASSERT_EQ(o.status, 0) << o.err;
    }
    // x, y and Y of one reading.
    nlohmann::json measure(const std::string& level = "high", const std::string& env = "") {
        const Outcome o = run("measure --sensor sim --json --level " + level, env);
        EXPECT_EQ(o.status, 0) << o.err;
        return o.json();
    }
};

constexpr int R_DRIVE = 0x16, B_DRIVE = 0x1A, R_BIAS = 0x6C, G_BIAS = 0x6E, SUB_CONTRAST = 0xE1;

// Each gain moves its own colour at full signal, each cut-off its own near
// black: x follows red, y follows green, and blue pulls both down.
TEST_F(ColorimeterTest, ControlsMoveTheWhiteTheWayTheGunsDo) {
    struct Case {
        int code;
        const char* level;
        int low, high;
        int axis;  // 0 x, 1 y
        int sign;  // +1: more of the control, more of the axis
    } const cases[] = {
        {R_DRIVE, "high", 180, 220, 0, +1},
        {B_DRIVE, "high", 160, 200, 1, -1},
        {G_BIAS, "low", 110, 140, 1, +1},
        {R_BIAS, "low", 110, 140, 0, +1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " at " + c.level);
        set(c.code, c.low);
        const double before = measure(c.level)["xy"][c.axis];
        set(c.code, c.high);
        const double after = measure(c.level)["xy"][c.axis];
        EXPECT_GT(c.sign * (after - before), 0.005) << before << " -> " << after;
        set(c.code, 128);
    }
    // SUB CONTRAST moves the luminance, not the white.
    set(SUB_CONTRAST, 40);
    const nlohmann::json dim = measure();
    set(SUB_CONTRAST, 120);
    const nlohmann::json bright = measure();
    EXPECT_GT(bright["luminance"].get<double>(), 1.3 * dim["luminance"].get<double>());
    EXPECT_NEAR(bright["xy"][0].get<double>(), dim["xy"][0].get<double>(), 0.002);
}

// The factory's white on the nominal tube is 9300 K at about 100 cd/m2; the
// low level is a dark grey near the same white; readings scatter a little,
// more at the low level.
TEST_F(ColorimeterTest, TheNominalTubeShowsTheFactoryWhite) {
    const nlohmann::json high = measure("high");
    EXPECT_NEAR(high["xy"][0].get<double>(), 0.2848, 0.002);
    EXPECT_NEAR(high["xy"][1].get<double>(), 0.2932, 0.002);
    EXPECT_NEAR(high["luminance"].get<double>(), 100, 5);
    EXPECT_NEAR(high["cct"].get<double>(), 9300, 150);
    const nlohmann::json low = measure("low");
    EXPECT_LT(low["luminance"].get<double>(), 5);
    EXPECT_GT(low["luminance"].get<double>(), 0.5);
    EXPECT_NEAR(low["xy"][0].get<double>(), 0.2848, 0.01);
    EXPECT_NE(measure("high")["XYZ"], high["XYZ"]) << "two readings are never quite the same";
}

// Every unit is a tube of its own, read the same (within the noise) each
// time; the controls reach far enough to correct any of them.
TEST_F(ColorimeterTest, EachUnitHasItsOwnTubeWithinWhatTheControlsCorrect) {
    std::vector<colour::Chromaticity> whites;
    for (int unit : {1, 2, 3}) {
        const std::string env = "IICADJUST_SIM=unit=" + std::to_string(unit);
        const nlohmann::json a = measure("high", env), b = measure("high", env);
        EXPECT_NEAR(a["xy"][0].get<double>(), b["xy"][0].get<double>(), 0.001) << "unit " << unit;
        whites.push_back({a["xy"][0], a["xy"][1]});
    }
    for (size_t i = 1; i < whites.size(); ++i)
        EXPECT_GT(colour::target_distance(whites[i], whites[0]), 0.002) << "units 1 and " << i + 1;
    for (int unit = 1; unit <= 200; ++unit) {
        const sim::SimTube t = sim::sim_tube(unit);
        for (int g = 0; g < 3; ++g) {
            EXPECT_LE(std::fabs(t.gain[g] - 1), 0.15) << "unit " << unit;
            EXPECT_LE(std::fabs(t.cutoff[g]), 0.03) << "unit " << unit;
        }
    }
}

// What one process set, the next one finds: controls, memory and unit;
// with the state off every process has a new monitor.
TEST_F(ColorimeterTest, TheNextProcessTakesUpTheSameMonitor) {
    write_file("MNT.WRK", "DEMO.SFD\r\n");
    write_file("DEMO.SFD", read_file(IIC_SOURCE_DIR "/demo/DEMO.SFD"));
    const double factory = measure("high", "IICADJUST_SIM=unit=7")["xy"][0];
    set(R_DRIVE, 240);
    const double warm = measure()["xy"][0];
    EXPECT_GT(warm, factory + 0.01) << "the drive set by the last process, on unit 7";
    ASSERT_EQ(run("download edid").status, 0);
    const std::string state = read_file("iicadjust-sim.state");
    EXPECT_NE(state.find("unit 7\n"), std::string::npos) << state;
    EXPECT_NE(state.find("memory 0x0280 00FFFFFFFFFFFF00"), std::string::npos) << state;
    set(B_DRIVE, 170);
    const std::string later = read_file("iicadjust-sim.state");
    EXPECT_NE(later.find("memory 0x0280 00FFFFFFFFFFFF00"), std::string::npos) << "memory kept";
    EXPECT_NE(later.find("control 0x16 240"), std::string::npos) << later;

    // Another unit on the bench is another monitor, with the factory's values.
    EXPECT_LT(measure("high", "IICADJUST_SIM=unit=8")["xy"][0].get<double>(), warm - 0.005);

    const std::string off = "IICADJUST_SIM_STATE=none";
    set(R_DRIVE, 240, off);
    EXPECT_NEAR(measure("high", off)["xy"][0].get<double>(), 0.2848, 0.002)
        << "a new monitor each time";
}

// One process at a time has the monitor, as a bus takes one master: a
// second is refused as a busy port is, and gets it once the first is done.
TEST_F(ColorimeterTest, ASecondProcessIsRefusedWhileOneHasTheMonitor) {
    const int fd = ::open((dir() / "iicadjust-sim.state.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::write(fd, "4242\n4242424242\n", 16), 16);
    const Outcome busy = run("set 10 50 --json");
    EXPECT_EQ(busy.status, 3) << busy.err;
    EXPECT_NE(busy.err.find("in use by another program (pid 4242)"), std::string::npos) << busy.err;
    ::close(fd);
    EXPECT_EQ(run("set 10 50").status, 0);
    // The next holder's pid is written over what the last one left, longer
    // as that was, and nothing of it is left.
    std::ifstream lock(dir() / "iicadjust-sim.state.lock");
    const std::string left(std::istreambuf_iterator<char>(lock), {});
    EXPECT_TRUE(std::regex_match(left, std::regex("[1-9][0-9]*\n"))) << left;
}

}  // namespace

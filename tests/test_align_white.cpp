// align white through the built program, on the demo model: several units
// of the simulated monitor at 9300K and D65, an instrument of the test's
// own whose monitor answers nothing like the simulated one, the tests' noisy
// tube and instrument (an outlier, a warming white, a unit only the
// cut-offs bring onto the target), a target out of reach, a failing sensor,
// Ctrl-C in the middle, the model held by another iicadjust, the model's
// switch that keeps the screens from storing, and the progress as an
// operator sees it on a terminal.
#include <sys/file.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <sstream>

#include "colour.h"
#include "e2e_support.h"
#include "noisy_tube.h"
#include "program_run.h"

namespace {

// The six controls' VCP codes in the demo model, in screen order, and
// where each colour's values live in the model file (Color_Data).
constexpr int CODES[6] = {0x16, 0x1A, 0xE1, 0x6C, 0x6E, 0xE2};
const char* const NAMES[6] = {"R-DRIVE", "B-DRIVE", "SUB CONTRAST",
                              "R-BIAS",  "G-BIAS",  "SUB BRIGHT"};
constexpr size_t COLOR_DATA = 1013;
size_t colour_byte(int colour, int control) {
    const size_t c = static_cast<size_t>(colour - 1);
    const size_t at[6][2] = {{3 * c, 0}, {3 * c + 2, 0}, {6, c},
                             {3 * c, 1}, {3 * c + 1, 1}, {7, c}};
    return COLOR_DATA + 2 * at[control][0] + at[control][1];
}

// An instrument of the test's own on a monitor of its own: it reads the
// values the simulated monitor holds from its state file and answers with
// a response nothing like the simulated tube's (B-DRIVE moves x, R-DRIVE y,
// both the other way round, the dark window pulled hard by the drives).
constexpr const char* FOREIGN_RESPONSE = R"(
    R = v["0x16"]; B = v["0x1A"]; RB = v["0x6C"]; GB = v["0x6E"]
    if (level == "high") {
        x = 0.2700 - 0.0009 * (B - 180) + 0.0001 * (GB - 122)
        y = 0.2650 - 0.0012 * (R - 200) + 0.0002 * (B - 180)
        Y = 140
    } else {
        x = 0.3100 - 0.0008 * (R - 200) + 0.0005 * (B - 180) - 0.0001 * (RB - 128) - 0.0007 * (GB - 122)
        y = 0.2800 + 0.0004 * (R - 200) - 0.0006 * (B - 180) - 0.0008 * (RB - 128) + 0.0001 * (GB - 122)
        Y = 3
    })";

class AlignWhiteTest : public DemoModelTest {
protected:
    // An executable script in the scratch folder's bin/.
    void script(const std::string& name, const std::string& body) {
        std::filesystem::create_directories(dir() / "bin");
        write_file("bin/" + name, "#!/bin/sh\n" + body);
        ::chmod((dir() / "bin" / name).c_str(), 0755);
    }
    // The foreign instrument as bin/meter; `before` runs first in it.
    void foreign_meter(const std::string& before = "") {
        script("meter",
               before + "awk -v level=\"$1\" '$1 == \"control\" { v[$2] = $3 }\nEND {" +
                   FOREIGN_RESPONSE +
                   "\n    printf \"%.6f %.6f %.6f\\n\", x / y * Y, Y, (1 - x - y) / y * Y\n}' "
                   "iicadjust-sim.state\n");
    }
    // The noisy tube of tests/support/noisy_tube.h as an exec: sensor, with
    // its options; its reading count starts afresh.
    std::string noisy(const std::string& options) {
        std::filesystem::remove(dir() / "noisy-instrument.count");
        return "--sensor 'exec:" + std::string(IIC_NOISY_INSTRUMENT) + " " + options +
               "' --settle 0";
    }
    // The white the noisy tube truly shows at the values a run left in the
    // monitor, at the moment it ended (its warm-up included).
    colour::Chromaticity truly(const noisy::Properties& p, int unit, int level) {
        std::map<int, int> m = monitor();
        int values[6];
        for (int c = 0; c < 6; ++c) values[c] = m[CODES[c]];
        const int readings = std::stoi(read_file("noisy-instrument.count"));
        return noisy::Tube(unit, p).truth(level, values, readings);
    }
    Outcome align(const std::string& args, const std::string& env = "") {
        return run_program(dir(),
                           "IICADJUST_PORT=sim IICADJUST_SIM_LOG=monitor.log PATH='" +
                               (dir() / "bin").string() + ":/usr/bin:/bin' " + env,
                           "align white --json " + args);
    }
    // The values the simulated monitor holds, from its state file.
    std::map<int, int> monitor() {
        std::map<int, int> controls;
        std::istringstream in(read_file("iicadjust-sim.state"));
        for (std::string word, code; in >> word;)
            if (word == "control" && in >> code) in >> controls[std::stoi(code, nullptr, 16)];
        return controls;
    }
    // The set commands the monitor took, as its log has them.
    std::vector<std::string> sets() {
        std::vector<std::string> lines;
        std::istringstream in(read_file("monitor.log"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("set ", 0) == 0) lines.push_back(line);
        return lines;
    }
    static std::string set_line(int code, int value) {
        char text[32];
        std::snprintf(text, sizeof text, "set 0x%02X 0x%02X", code, value);
        return text;
    }
    // The stored values of the colour as the model file holds them.
    std::vector<int> stored(int colour) {
        const std::string model = read_file("DEMO.SFD");
        std::vector<int> v;
        for (int c = 0; c < 6; ++c)
            v.push_back(static_cast<uint8_t>(model[colour_byte(colour, c)]));
        return v;
    }
    // After a run that failed: the stored values went out first and again
    // last, nothing was stored in the monitor or the model.
    void expect_sent_back(int colour) {
        const std::vector<int> before = stored(colour);
        EXPECT_EQ(read_file("DEMO.SFD"), model_before_);
        const std::vector<std::string> s = sets();
        ASSERT_GE(s.size(), 12u);
        for (int c = 0; c < 6; ++c) {
            EXPECT_EQ(s[static_cast<size_t>(c)],
                      set_line(CODES[c], before[static_cast<size_t>(c)]));
            EXPECT_EQ(s[s.size() - 6 + static_cast<size_t>(c)],
                      set_line(CODES[c], before[static_cast<size_t>(c)]));
            EXPECT_EQ(monitor()[CODES[c]], before[static_cast<size_t>(c)]) << NAMES[c];
        }
        for (const std::string& line : s)
            EXPECT_EQ(line.find("set 0xFA"), std::string::npos) << line;
    }
};

double distance(const nlohmann::json& level, const colour::Chromaticity& target) {
    return colour::target_distance({level["xy"][0].get<double>(), level["xy"][1].get<double>()},
                                   target);
}

// Units of the simulated spread, colour 1 to 9300K and colour 2 to D65: each
// aligned within the tolerances, the values stored in the monitor (0xFA
// with the colour) and in the model where the screens keep them; the first
// unit of each colour from cold, the next from what it taught.
TEST_F(AlignWhiteTest, AlignsUnitsOfTheSimulatedSpreadAtBothTargets) {
    struct Line {
        int colour;
        const char* target;
        colour::Chromaticity xy;
    } const lines[] = {{1, "9300K", {0.2848, 0.2932}}, {2, "D65", {0.31271, 0.32902}}};
    for (const Line& line : lines) {
        for (int unit : {3, 17, 42}) {
            SCOPED_TRACE(std::string(line.target) + " unit " + std::to_string(unit));
            const std::vector<int> before = stored(line.colour);
            std::filesystem::remove(dir() / "monitor.log");
            const Outcome o = align(std::string("--colour ") + std::to_string(line.colour) +
                                        " --target " + line.target + " --sensor sim",
                                    "IICADJUST_SIM=unit=" + std::to_string(unit));
            ASSERT_EQ(o.status, 0) << o.err << o.out;
            const nlohmann::json j = o.json();
            EXPECT_EQ(j["result"], "aligned");
            EXPECT_EQ(j["start"], unit == 3 ? "cold" : "learned");
            EXPECT_EQ(j["instrument"], "sim") << "the record names what read the white";
            EXPECT_LE(distance(j["final"]["high"], line.xy), 0.002);
            EXPECT_LE(distance(j["final"]["low"], line.xy), 0.004);
            EXPECT_LE(j["readings"].get<int>(), 40);
            const std::vector<std::string> s = sets();
            for (int c = 0; c < 6; ++c) {
                EXPECT_EQ(s.at(static_cast<size_t>(c)),
                          set_line(CODES[c], before[static_cast<size_t>(c)]))
                    << "the stored values go out first";
                const int value = j["values"][NAMES[c]];
                EXPECT_EQ(monitor()[CODES[c]], value) << NAMES[c];
                EXPECT_EQ(stored(line.colour)[static_cast<size_t>(c)], value) << NAMES[c];
            }
            EXPECT_EQ(s.back(), set_line(0xFA, line.colour));
        }
    }
    EXPECT_EQ(read_file("DEMO.SFD").substr(0, COLOR_DATA), model_before_.substr(0, COLOR_DATA))
        << "nothing but the colours' values changed";
    EXPECT_NE(read_file("DEMO.align").find("\"colour 2\""), std::string::npos);
}

// A monitor and instrument that answer nothing like the simulated ones: the
// white lands on the target as that instrument reads it, also when the
// start taught by the simulated monitor misleads at first.
TEST_F(AlignWhiteTest, LearnsAnInstrumentItHasNeverSeen) {
    foreign_meter();
    for (const char* taught : {"none", "by the simulated monitor"}) {
        SCOPED_TRACE(taught);
        write_file("DEMO.SFD", model_before_);
        if (std::string(taught) != "none") {
            ASSERT_EQ(align("--colour 1 --target 9300K --sensor sim").status, 0);
        }
        const Outcome o = align("--colour 1 --target 9300K --sensor exec:meter --settle 0");
        ASSERT_EQ(o.status, 0) << o.err;
        const nlohmann::json j = o.json();
        EXPECT_EQ(j["result"], "aligned");
        // The meter's own arithmetic at the values stored.
        const double R = j["values"]["R-DRIVE"], B = j["values"]["B-DRIVE"],
                     GB = j["values"]["G-BIAS"];
        EXPECT_NEAR(0.2700 - 0.0009 * (B - 180) + 0.0001 * (GB - 122), 0.2848, 0.002);
        EXPECT_NEAR(0.2650 - 0.0012 * (R - 200) + 0.0002 * (B - 180), 0.2932, 0.002);
        EXPECT_LE(distance(j["final"]["low"], {0.2848, 0.2932}), 0.004);
    }
}

// A target the controls cannot reach: out of range, the values from before
// sent back, nothing stored, nothing taught kept.
TEST_F(AlignWhiteTest, ATargetOutOfReachIsOutOfRange) {
    const Outcome o = align("--colour 1 --target 3000K --sensor sim", "IICADJUST_SIM=unit=9");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.json()["result"], "out of range");
    EXPECT_NE(
        o.err.find(
            "out of range: R-DRIVE at 255, its limit, before the target; the values from before "
            "were sent back and nothing was stored"),
        std::string::npos)
        << o.err;
    expect_sent_back(1);
    EXPECT_FALSE(std::filesystem::exists(dir() / "DEMO.align"));
}

// A sensor that fails in the middle: its message, the values sent back.
TEST_F(AlignWhiteTest, AFailingSensorSendsTheValuesBack) {
    foreign_meter("n=$(cat n 2>/dev/null || echo 0); echo $((n + 1)) > n\n"
                  "[ \"$n\" -lt 2 ] || { echo 'probe unplugged' >&2; exit 3; }\n");
    const Outcome o = align("--colour 1 --target 9300K --sensor exec:meter --settle 0");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.json()["result"], "sensor failed");
    EXPECT_EQ(o.json()["readings"], 2);
    EXPECT_NE(o.err.find("sensor failed: the command failed (status 3): probe unplugged"),
              std::string::npos)
        << o.err;
    expect_sent_back(1);
}

// Every alignment that reached the monitor goes on the station's records:
// the aligned unit with its values, the failed one with its result.
TEST_F(AlignWhiteTest, EachAlignmentIsOnRecord) {
    const std::string records = "IICADJUST_RECORDS=sqlite:line.sqlite ";
    const Outcome aligned =
        align("--colour 1 --target 9300K --sensor sim", records + "IICADJUST_SIM=unit=5");
    ASSERT_EQ(aligned.status, 0) << aligned.err;
    foreign_meter("echo 'probe unplugged' >&2; exit 3\n");
    const Outcome failed = align("--colour 2 --target D65 --sensor exec:meter --settle 0", records);
    ASSERT_EQ(failed.status, 1) << failed.err;

    const Outcome listed = run_program(dir(), records, "records --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const nlohmann::json list = listed.json()["records"];
    ASSERT_EQ(list.size(), 2u) << listed.out;
    EXPECT_EQ(list[0]["job"], "align white");
    EXPECT_EQ(list[0]["result"], "aligned");
    EXPECT_EQ(list[0]["status"], 0);
    EXPECT_EQ(list[0]["details"]["values"], aligned.json()["values"]);
    EXPECT_EQ(list[1]["job"], "align white");
    EXPECT_EQ(list[1]["result"], "sensor failed");
    EXPECT_EQ(list[1]["status"], 1);
}

// Ctrl-C in the middle of a reading (the instrument hands it to iicadjust
// on its third reading, then takes its time): the reading is stopped, the
// values from before go back, nothing is stored, and the program ends by
// the signal.
TEST_F(AlignWhiteTest, CtrlCSendsTheValuesBack) {
    foreign_meter("n=$(cat n 2>/dev/null || echo 0); echo $((n + 1)) > n\n"
                  "if [ \"$n\" -eq 2 ]; then\n" +
                  std::string(INTERRUPT_IICADJUST) + "    exec sleep 60\nfi\n");
    const Outcome o = align("--colour 1 --target 9300K --sensor exec:meter --settle 0");
    EXPECT_EQ(o.status, 128 + SIGINT) << o.err;
    const nlohmann::json j = o.json();
    EXPECT_EQ(j["result"], "interrupted");
    EXPECT_EQ(j["signal"], "SIGINT");
    EXPECT_EQ(j["readings"], 2);
    expect_sent_back(1);
}

// The model held by another iicadjust: refused as busy, nothing sent.
TEST_F(AlignWhiteTest, AHeldModelIsBusy) {
    const int fd = ::open((dir() / "DEMO.SFD").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const Outcome o = align("--colour 1 --target 9300K --sensor sim");
    ::close(fd);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.json()["result"], "model busy");
    EXPECT_NE(o.err.find("DEMO.SFD is in use by another iicadjust"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir() / "monitor.log"))
        << "the monitor was not even opened";
}

// A model whose switch keeps the screens from storing: the stored values
// still go out first, the colour is stored in the monitor, the model is
// left as it was.
TEST_F(AlignWhiteTest, TheModelsSwitchKeepsTheValuesOutOfTheModel) {
    std::string model = model_before_;
    model[385] = static_cast<char>(0xFF);
    write_file("DEMO.SFD", model);
    const Outcome o = align("--colour 2 --target D65 --sensor sim", "IICADJUST_SIM=unit=5");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.json()["stored"], "monitor");
    EXPECT_EQ(read_file("DEMO.SFD"), model);
    const std::vector<std::string> s = sets();
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(s.at(static_cast<size_t>(c)),
                  set_line(CODES[c], static_cast<uint8_t>(model[colour_byte(2, c)])));
    EXPECT_EQ(s.back(), set_line(0xFA, 2));
}

// What cannot be used is refused with status 2 before the monitor is
// touched.
TEST_F(AlignWhiteTest, RefusesWhatItCannotUse) {
    struct Case {
        const char* args;
        const char* said;
    } const cases[] = {
        {"--colour 1 --target 9000 --sensor sim", "--target: "},
        {"--colour 1 --target D65 --luminance 0 --sensor sim", "--luminance: '0'"},
        {"--colour 1 --target D65 --luminance 90,x --sensor sim", "--luminance: '90,x'"},
        {"--colour 1 --target D65 --tolerance 0.5 --sensor sim", "--tolerance: '0.5'"},
        {"--colour 1 --target D65", "no sensor"},
        {"--colour 1 --target D65 --sensor sim --port none", "needs the port sim"},
        {"--colour 1 --target D65 --sensor sim NOSUCH.SFD", "NOSUCH.SFD"},
        {"--colour 3 --target D65 --sensor sim", "--colour"},
        {"--colour 1 --target D65 --sensor sim --settle -5", "--settle"},
        {"--colour 1 --target D65 --luminance 20000 --sensor sim", "at most 10000"},
        {"--colour 1 --target D65 --luminance 90,100 --sensor sim",
         "the dark window's 100.00 cd/m2 is not below the bright window's 90.00"},
        {"--colour 1 --target D65 --luminance 90,90 --sensor sim", "is not below"},
        {"--colour 1 --sensor sim", "no target: give --target or set IICADJUST_TARGET_1"},
        {"--colour 2 --sensor sim", "set IICADJUST_TARGET_2"},
        {"--colour 1 --target D65 --sensor sim --warm-up -1", "--warm-up"},
        {"--colour 1 --target D65 --sensor sim --warm-up 4000", "--warm-up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = align(c.args);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "monitor.log"));
    EXPECT_EQ(read_file("DEMO.SFD"), model_before_);
    // The colour's target setting stands in for --target, as
    // IICADJUST_SENSOR for --sensor; one not understood names itself.
    const Outcome bad = align("--colour 2 --sensor sim", "IICADJUST_TARGET_2=9000");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.json()["result"], "bad setting");
    EXPECT_NE(bad.err.find("align white: IICADJUST_TARGET_2: '9000' is no target"),
              std::string::npos)
        << bad.err;
}

// Without --target the colour's IICADJUST_TARGET_1 or _2 is the target.
TEST_F(AlignWhiteTest, TheColoursTargetSettingStandsInForTarget) {
    const Outcome o = align("--colour 2 --sensor sim",
                            "IICADJUST_SIM=unit=5 IICADJUST_TARGET_1=9300K IICADJUST_TARGET_2=D65");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.json()["target"], "D65");
    EXPECT_LE(distance(o.json()["final"]["high"], {0.31271, 0.32902}), 0.002);
}

// On a terminal, a line per reading (its level, the level's values, x, y,
// Y and the distance), then the result; without one, none of them.
TEST_F(AlignWhiteTest, ShowsEachReadingOnATerminal) {
    vt::Options opt;
    opt.cwd = dir();
    opt.cols = 100;
    opt.alt_screen = false;
    opt.env = {"IICADJUST_PORT=sim", "IICADJUST_SIM=unit=42"};
    opt.args = {"align", "white", "--colour", "1", "--target", "9300K", "--sensor", "sim"};
    vt::Session s(opt);
    ASSERT_EQ(s.wait_exit(TIMEOUT_MS), 0) << s.screen_text();
    const std::string screen = s.screen_text();
    const auto trimmed = [&s](int row) {
        const std::string text = s.row(row);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    };
    EXPECT_EQ(trimmed(0), "   high: R-DRIVE B-DRIVE SUB CONTRAST") << screen;
    EXPECT_EQ(trimmed(1), "   low:  R-BIAS G-BIAS SUB BRIGHT") << screen;
    EXPECT_EQ(s.row(2).rfind(" 1 high 200 180  80  x 0.", 0), 0u) << screen;
    EXPECT_NE(s.row(2).find(" Y 10"), std::string::npos) << screen;
    EXPECT_NE(s.row(2).find(" d 0.01"), std::string::npos)
        << "unit 42 is 0.011 off 9300K: " << screen;
    EXPECT_EQ(s.row(3).substr(0, 8), " 2 high ") << screen;
    EXPECT_NE(screen.find(" low  128 122  64  x "), std::string::npos) << screen;
    // Every line within the terminal's own 80 columns, though this one has
    // 100: a note that would not fit goes on a line of its own.
    for (int row = 0; row < s.rows(); ++row) EXPECT_LE(trimmed(row).size(), 80u) << trimmed(row);
    EXPECT_NE(screen.find("align white colour 1 to 9300K: aligned in "), std::string::npos)
        << screen;
    write_file("DEMO.SFD", model_before_);
    const Outcome quiet = run_program(dir(), "IICADJUST_PORT=sim IICADJUST_SIM=unit=42",
                                      "align white --colour 1 --target 9300K --sensor sim");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.find(" 1 high"), std::string::npos) << quiet.out;
}

// The tests' noisy tube and instrument as they come (its noise, one
// reading in 50 far off, a white that moves 0.003 over the first 30
// readings): aligned, and truly so at that moment; each level's final
// reading is the mean of its newest readings, on the target by more than
// two of its standard errors.
TEST_F(AlignWhiteTest, AlignsTheNoisyTubeTruly) {
    const noisy::Properties p;
    const Outcome o = align("--colour 1 --target 9300K " + noisy("--unit 4"));
    ASSERT_EQ(o.status, 0) << o.err;
    const nlohmann::json j = o.json();
    EXPECT_EQ(j["result"], "aligned");
    EXPECT_NE(j["instrument"].get<std::string>().find("noisy_instrument --unit 4"),
              std::string::npos)
        << j["instrument"];
    EXPECT_LE(j["readings"].get<int>(), 80);
    const double tolerance[2] = {0.002, 0.004};
    const colour::Chromaticity target = colour::planckian(9300);
    for (int level = 0; level < 2; ++level) {
        SCOPED_TRACE(level);
        const nlohmann::json f = j["final"][level == 0 ? "high" : "low"];
        EXPECT_GE(f["readings"].get<int>(), 2);
        for (int k = 0; k < 2; ++k) {
            const double off = std::fabs(f["xy"][k].get<double>() - (k == 0 ? target.x : target.y));
            EXPECT_LE(off + 2 * f["se"][k].get<double>(), tolerance[level]);
        }
        EXPECT_LE(colour::target_distance(truly(p, 4, level), target), tolerance[level]);
    }
}

// A reading far off is read again and left out: the unit is aligned on the
// others, and truly.
TEST_F(AlignWhiteTest, AnOutlierIsLeftOut) {
    noisy::Properties p;
    p.noise = 0.2;
    p.warm_up = 0;
    const Outcome o = align("--colour 1 --target 9300K " +
                            noisy("--unit 4 --noise 0.2 --warm-up 0,1 --outlier-every 0 "
                                  "--outliers 2,9"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.json()["result"], "aligned");
    EXPECT_GE(o.json()["outliers"].get<int>(), 1);
    for (int level = 0; level < 2; ++level)
        EXPECT_LE(colour::target_distance(truly(p, 4, level), colour::planckian(9300)),
                  level == 0 ? 0.002 : 0.004);
}

// A tube that warms up fast (its white 0.03 off and moving for 20 readings):
// without a warm-up allowed it is not settled, the values from before go
// back and nothing is stored; allowed 30 s, the alignment reads the white
// until it stands still and aligns it then.
TEST_F(AlignWhiteTest, AWarmingTubeIsNotSettledOrWaitedFor) {
    const std::string tube = "--unit 4 --noise 0.2 --warm-up 0.03,20 --outlier-every 0";
    const Outcome hurried = align("--colour 1 --target 9300K " + noisy(tube));
    EXPECT_EQ(hurried.status, 1) << hurried.err;
    EXPECT_EQ(hurried.json()["result"], "not settled");
    EXPECT_NE(hurried.err.find("not settled: the white of the"), std::string::npos) << hurried.err;
    EXPECT_NE(hurried.err.find("moves with the values unchanged"), std::string::npos)
        << hurried.err;
    expect_sent_back(1);
    EXPECT_FALSE(std::filesystem::exists(dir() / "DEMO.align"));

    std::filesystem::remove(dir() / "monitor.log");
    const Outcome waited = align("--colour 1 --target 9300K --warm-up 30 " + noisy(tube));
    ASSERT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.json()["result"], "aligned");
    EXPECT_GT(std::stoi(read_file("noisy-instrument.count")), 20)
        << "aligned once the white stood still";
}

// A unit whose red gun is weak: R-DRIVE at its limit leaves the bright
// window 0.003 short of the target in x, and only the cut-offs (R-BIAS
// lifts red at full signal too) bring it there.  A cold start tries them
// before it gives up: aligned, R-DRIVE at 255.
TEST_F(AlignWhiteTest, AUnitOnlyTheCutOffsBringOntoTheTarget) {
    const Outcome o = align("--colour 1 --target 9300K " +
                            noisy("--unit 7 --red-gain 0.86 --noise 0 --warm-up 0,1 "
                                  "--outlier-every 0"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.json()["result"], "aligned");
    EXPECT_EQ(o.json()["values"]["R-DRIVE"], 255);
    EXPECT_GT(o.json()["values"]["R-BIAS"].get<int>(), 128);
}

}  // namespace

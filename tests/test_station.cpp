// The station commands as a line's script runs them: the built program
// against the simulated monitor and its faults, no terminal, with the exit
// status, the plain lines and the JSON object.
#include <grp.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "fixture.h"
#include "privilege.h"
#include "program_run.h"

namespace {

class StationTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        write_file("DEMO.SFD", read_path(IIC_SOURCE_DIR "/demo/DEMO.SFD"));
        write_file("MNT.WRK", "DEMO.SFD\r\n");
    }
    static std::string read_path(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // `iicadjust ARGS` in the scratch folder with the given environment.
    Outcome iicadjust(const std::string& args, const std::string& env = "",
                      const std::string& executable = IIC_EXECUTABLE) {
        return run_program(dir(), "-u IICADJUST_PORT -u IICADJUST_SIM " + env, args, executable);
    }
    // `iicadjust ARGS` as the user nobody, in a child that gives up root
    // first: root may open any node.  The program
    // runs from a copy in the scratch folder, as the build folder may lie
    // where nobody cannot reach (a private temporary folder).
    Outcome iicadjust_as_nobody(const std::string& args) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) return {};
        namespace fs = std::filesystem;
        fs::permissions(dir(), fs::perms::all);  // for .out and .err
        const fs::path copy = dir() / ".iicadjust";
        fs::copy_file(IIC_EXECUTABLE, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        const int status =
            as_ordinary_user([&] { return iicadjust(args, "", copy.string()).status; });
        return {status, read_file(".out"), read_file(".err")};
    }
};

// Every wiring fault stops the self-test at its own step with its own cause;
// a healthy bus passes every step, an absent monitor only the last fails.
TEST_F(StationTest, CheckNamesEachFaultAtItsStep) {
    const struct {
        const char* faults;
        const char* failing;  // the failed step, empty when all pass
        const char* cause;
    } cases[] = {
        {"", "", ""},
        {"absent", "monitor acknowledges its address 0x6E", "nothing acknowledges 0x6E"},
        {"stuck-scl", "both lines idle high", "SCL is low while released"},
        {"stuck-sda", "both lines idle high", "SDA is low while released"},
        {"no-pullup=scl", "SCL released reads high again",
         "no pull-up on SCL, or the monitor holds the clock"},
        {"no-pullup=sda", "SDA released reads high again", "no pull-up on SDA"},
        {"short", "SCL pulled low reads low, SDA stays high", "the two lines are shorted together"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        const std::string env = std::string("IICADJUST_SIM=") + c.faults;
        const Outcome plain = iicadjust("check --port sim", env);
        const bool healthy = *c.failing == '\0';
        EXPECT_EQ(plain.status, healthy ? 0 : 1) << plain.out << plain.err;
        if (healthy) {
            EXPECT_EQ(plain.out.find("FAIL"), std::string::npos) << plain.out;
            EXPECT_NE(plain.out.find("pass  monitor acknowledges its address 0x6E"),
                      std::string::npos);
        } else {
            EXPECT_NE(plain.out.find(std::string("FAIL  ") + c.failing + "\n      "),
                      std::string::npos)
                << plain.out;
            EXPECT_NE(plain.out.find(c.cause), std::string::npos) << plain.out;
        }
        const Outcome json = iicadjust("check --port sim --json", env);
        EXPECT_EQ(json.status, plain.status);
        const nlohmann::json j = json.json();
        EXPECT_EQ(j["result"], healthy ? "passed" : "failed");
        const nlohmann::json& last = j["steps"].back();
        EXPECT_EQ(last["passed"], healthy);
        if (!healthy) {
            EXPECT_EQ(last["step"], c.failing);
            // Nothing is tried after the first failure.
            for (size_t i = 0; i + 1 < j["steps"].size(); ++i) EXPECT_TRUE(j["steps"][i]["passed"]);
        }
    }
}

TEST_F(StationTest, SetReportsTheAcknowledgement) {
    const Outcome ok = iicadjust("set 0x10 50 --port sim", "IICADJUST_SIM_LOG=monitor.log");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "set 0x10 0x32: acknowledged\n");
    EXPECT_EQ(read_file("monitor.log"), "set 0x10 0x32\n");

    for (const char* faults : {"absent", "nack-byte=7"}) {
        SCOPED_TRACE(faults);
        const Outcome none =
            iicadjust("set 0x10 50 --port sim --json", std::string("IICADJUST_SIM=") + faults);
        EXPECT_EQ(none.status, 1);
        const nlohmann::json j = none.json();
        EXPECT_EQ(j["result"], "no answer");
        EXPECT_EQ(j["code"], 0x10);
        EXPECT_EQ(j["value"], 50);
        EXPECT_EQ(j["port"], "sim");
    }
}

// The downloads through the screens' own code: every differing byte with
// its address, what was sent and what came back.
TEST_F(StationTest, DownloadsCompareTheReadBack) {
    const std::string block = read_path(IIC_SOURCE_DIR "/demo/DEMO.SFD").substr(885, 128);
    const Outcome ok = iicadjust("download edid --port sim --json");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.json()["result"], "ok");
    EXPECT_TRUE(ok.json()["differing"].empty());

    const Outcome flipped =
        iicadjust("download edid DEMO.SFD --port sim", "IICADJUST_SIM=flip=0x02C5");
    EXPECT_EQ(flipped.status, 1);
    char line[64];
    std::snprintf(line, sizeof line, "  0x02C5: sent 0x%02X, read 0x%02X",
                  static_cast<uint8_t>(block[0x45]), static_cast<uint8_t>(block[0x45] ^ 1));
    EXPECT_NE(flipped.out.find(std::string("1 of 128 bytes read back differ:\n") + line),
              std::string::npos)
        << flipped.out;
    EXPECT_NE(flipped.err.find("Error bytes = 1"), std::string::npos) << flipped.err;

    const Outcome absent = iicadjust("download id --port sim --json", "IICADJUST_SIM=absent");
    EXPECT_EQ(absent.status, 1);
    const nlohmann::json j = absent.json();
    EXPECT_EQ(j["result"], "read-back differs");
    ASSERT_EQ(j["differing"].size(), 16u);  // the demo's ID has no 0xFF byte
    EXPECT_EQ(j["differing"][0]["address"], 0x05F0);
    EXPECT_EQ(j["differing"][0]["read"], 0xFF);
}

// A factory command by name: the same codes and bounded repetition as its
// dialog, and the dialog's message when the monitor stays silent.
TEST_F(StationTest, FactoryCommandsByName) {
    const Outcome copy =
        iicadjust("factory copy-factory --port sim --json", "IICADJUST_SIM_LOG=monitor.log");
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(read_file("monitor.log"), "set 0xF4 0x00\nset 0xFD 0x00\n");
    EXPECT_EQ(copy.json()["steps"].size(), 2u);

    const Outcome silent = iicadjust("factory eeprom-clear --port sim", "IICADJUST_SIM=absent");
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(silent.err.find("0xEA Monitor does not answer !"), std::string::npos) << silent.err;
}

TEST_F(StationTest, UsageErrorsAndPortsThatDoNotOpen) {
    const struct {
        const char* args;
        const char* env;
        int status;
        const char* says;
    } cases[] = {
        {"set 256 0 --port sim", "", 2, "numbers from 0 to 255"},
        {"set 0x10 --port sim", "", 2, "VALUE is required"},
        {"factory reboot --port sim", "", 2, "no command is named 'reboot' (there are start, quit"},
        {"download edid NOSUCH.SFD --port sim", "", 2, "NOSUCH.SFD"},
        {"set 1 1 --port bogus", "", 2, "--port: 'bogus' not understood"},
        {"check --port sim", "IICADJUST_SIM=smoke", 2, "IICADJUST_SIM: 'smoke': unknown fault"},
        {"check --port sim", "IICADJUST_SIM=no-pullup=clk", 2,
         "no-pullup= takes the line without its pull-up"},
        {"check --port /dev/parport-none", "", 3, "/dev/parport-none: No such file or directory"},
        {"set 1 1 --port /dev/i2c-99", "", 3, "no such adapter"},
        // --port wins over the environment, even a wrong one.
        {"set 1 1 --port sim", "IICADJUST_PORT=/dev/i2c-99", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = iicadjust(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    const nlohmann::json j = iicadjust("set 1 1 --port /dev/i2c-99 --json").json();
    EXPECT_EQ(j["result"], "port not opened");
    EXPECT_EQ(j["status"], 3);
}

// The listing of a machine's ports, from a tree standing for / .
TEST_F(StationTest, PortsListsNodesNamesAndConnectors) {
    namespace fs = std::filesystem;
    const fs::path root = dir() / "root";
    fs::create_directories(root / "dev");
    for (const char* node : {"parport0", "i2c-3", "i2c-10", "i2c-dev-ignored", "ttyS0"})
        std::ofstream(root / "dev" / node);
    fs::create_symlink("/nowhere", root / "dev" / "i2c-5");  // a node that is gone
    for (const char* bus : {"i2c-3", "i2c-5", "i2c-10"})
        fs::create_directories(root / "sys/bus/i2c/devices" / bus);
    std::ofstream(root / "sys/bus/i2c/devices/i2c-3/name") << "i915 gmbus vga\n";
    std::ofstream(root / "sys/bus/i2c/devices/i2c-10/name") << "DPDDC-B\n";
    fs::create_directories(root / "sys/class/drm/card0-VGA-1");
    fs::create_directories(root / "sys/class/drm/card0-DP-1/i2c-10");
    fs::create_symlink("../../../devices/i2c-3", root / "sys/class/drm/card0-VGA-1/ddc");

    const Outcome plain = iicadjust("ports --root '" + root.string() + "'");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out,
              "/dev/parport0  parallel port: may be opened\n"
              "/dev/i2c-3  I2C adapter \"i915 gmbus vga\", connector card0-VGA-1: may be opened\n"
              "/dev/i2c-5  I2C adapter: cannot be opened: No such file or directory\n"
              "/dev/i2c-10  I2C adapter \"DPDDC-B\", connector card0-DP-1: may be opened\n"
              "sim  simulated monitor, for training: always there (--port sim)\n");
    // The simulated monitor is said to people, never listed for a script
    // that takes the first port.
    const nlohmann::json j = iicadjust("ports --json --root '" + root.string() + "'").json();
    ASSERT_EQ(j["ports"].size(), 4u);
    for (const auto& port : j["ports"]) EXPECT_NE(port["node"], "sim");
    const Outcome none = iicadjust("ports --root '" + (dir() / "empty").string() + "'");
    EXPECT_EQ(none.out, "no parallel ports or I2C adapters (is i2c-dev loaded? modprobe i2c-dev)\n"
                        "sim  simulated monitor, for training: always there (--port sim)\n");
    EXPECT_EQ(j["ports"][1]["kind"], "i2c");
    EXPECT_EQ(j["ports"][1]["connector"], "card0-VGA-1");
    EXPECT_EQ(j["ports"][2]["may_open"], false);

    // --port lists (and probes) only the port it names, checked as every
    // command checks it; a port that is not there is listed as such.
    const struct {
        const char* args;
        const char* env;
        int status;
        const char* out;
        const char* err;
    } named[] = {
        {"--port /dev/i2c-3", "", 0,
         "/dev/i2c-3  I2C adapter \"i915 gmbus vga\", connector card0-VGA-1: may be opened\n", ""},
        {"--port i2c:i915", "", 0,
         "/dev/i2c-3  I2C adapter \"i915 gmbus vga\", connector card0-VGA-1: may be opened\n", ""},
        {"--port i2c:DPDDC-B", "", 0,
         "/dev/i2c-10  I2C adapter \"DPDDC-B\", connector card0-DP-1: may be opened\n", ""},
        {"--port /dev/parport0", "IICADJUST_PORT=/dev/i2c-3", 0,
         "/dev/parport0  parallel port: may be opened\n", ""},
        {"--port /dev/i2c-7", "", 0,
         "/dev/i2c-7  I2C adapter: cannot be opened: No such file or directory\n", ""},
        {"--port i2c:AMDGPU", "", 0,
         "i2c:AMDGPU  I2C adapter: cannot be opened: no I2C adapter is named \"AMDGPU\" (there are "
         "i2c-3 \"i915 gmbus vga\", i2c-5 \"\", i2c-10 \"DPDDC-B\")\n",
         ""},
        {"--port sim --probe", "", 0,
         "sim  simulated monitor: may be opened\n    0x6E acknowledged; no EDID at 0x50\n", ""},
        {"--port sim --probe", "IICADJUST_SIM=absent", 0,
         "sim  simulated monitor: may be opened\n    nothing at 0x6E; no EDID at 0x50\n", ""},
        {"--port bogus", "", 2, "", "--port: 'bogus' not understood"},
        {"--port sim", "IICADJUST_SIM=smoke", 2, "", "IICADJUST_SIM: 'smoke': unknown fault"},
    };
    for (const auto& c : named) {
        SCOPED_TRACE(c.args);
        const Outcome r =
            iicadjust(std::string("ports ") + c.args + " --root '" + root.string() + "'", c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    const nlohmann::json one =
        iicadjust("ports --port i2c:i915 --json --root '" + root.string() + "'").json();
    EXPECT_EQ(one["port"], "i2c:i915");
    ASSERT_EQ(one["ports"].size(), 1u);
    EXPECT_EQ(one["ports"][0]["node"], "/dev/i2c-3");
    const nlohmann::json bad = iicadjust("ports --port bogus --json").json();
    EXPECT_EQ(bad["result"], "bad setting");
    EXPECT_EQ(bad["status"], 2);
}

// What an operator who may not open a node is told to do: join its group
// only where that lets them in; a node root's alone, or one its group may
// not write, needs a udev rule first.
TEST_F(StationTest, PortsAdviseWhatLetsThisUserIn) {
    SKIP_UNLESS_ROOT("nodes owned by root and by the group lp, and a user outside lp");
    const ::group* lp = getgrnam("lp");
    ASSERT_NE(lp, nullptr);
    namespace fs = std::filesystem;
    const fs::path root = dir() / "root";
    fs::create_directories(root / "dev");
    const struct {
        const char* node;
        gid_t group;
        mode_t mode;
        const char* advice;  // empty: nobody may open it
    } cases[] = {
        {"i2c-1", 0, 0600,
         "the node belongs to the group root (mode 0600), which no operator should join; "
         "give the adapters a group with a udev rule: install i2c-tools"},
        {"i2c-2", 0, 0660, "the node belongs to the group root (mode 0660)"},
        {"i2c-3", lp->gr_gid, 0660,
         "the node belongs to the group lp; join it (sudo usermod -aG lp $USER"},
        {"i2c-4", lp->gr_gid, 0640,
         "the node's group lp may not read and write it (mode 0640); give the "
         "adapters a group with a udev rule"},
        {"i2c-5", 0, 0666, ""},
        {"parport0", 0, 0600,
         "(mode 0600), which no operator should join; give the ports a group with a "
         "udev rule: put KERNEL==\"parport[0-9]*\", GROUP=\"lp\""},
        {"parport1", lp->gr_gid, 0660, "the node belongs to the group lp; join it"},
    };
    for (const auto& c : cases) {
        const fs::path node = root / "dev" / c.node;
        std::ofstream{node};
        ASSERT_EQ(chown(node.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
    }
    const Outcome r = iicadjust_as_nobody("ports --json --root '" + root.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = r.json();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const auto e =
            std::find_if(j["ports"].begin(), j["ports"].end(), [&](const nlohmann::json& p) {
                return p["node"] == std::string("/dev/") + c.node;
            });
        ASSERT_NE(e, j["ports"].end()) << j.dump();
        EXPECT_EQ((*e)["may_open"], *c.advice == '\0');
        const std::string problem = e->value("problem", "");
        EXPECT_NE(problem.find(c.advice), std::string::npos) << problem;
        // Joining is offered only where it lets the operator in.
        const bool joins = std::string(c.advice).find("join it") != std::string::npos;
        EXPECT_EQ(problem.find("join it") != std::string::npos, joins) << problem;
    }
}

}  // namespace

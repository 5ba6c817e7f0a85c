// The station commands on a Linux I2C adapter: the built program against
// /dev/i2c-N nodes that umockdev makes (run under umockdev-wrapper), the
// simulated monitor behind them in this process.  A set, a factory command,
// the self-test, the downloads, the probe, and a second program on a busy
// adapter.
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <linux/ppdev.h>

#include <cstdlib>

#include "ddcout.h"
#include "program_run.h"
#include "simmonitor.h"
#include "umockdev_adapter.h"
#include "vterm_harness.h"

namespace {

// A parallel port whose ppdev node carries each register access to the
// simulated monitor in this process, edge by edge as the real port does.
gboolean on_ppdev_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == PPWDATA || request == PPRSTATUS || request == PPRDATA) {
        UMockdevIoctlData* byte = umockdev_ioctl_data_resolve(arg, 0, 1, nullptr);
        sim::sim_before_access();
        if (request == PPWDATA) sim::sim_write_data(byte->data[0]);
        else byte->data[0] = request == PPRSTATUS ? sim::sim_read_status() : sim::sim_read_data();
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

class StationI2cTest : public I2cDevTest {
protected:
    // The adapter i2c-3 in front of a fresh simulated monitor.
    void monitor(const Profile& p, const std::string& faults = "") {
        adapter.profile = &p;
        if (attached_.empty()) add_adapter(3, "i915 gmbus vga");
        std::vector<std::string> errors;
        sim::sim_open(sim::parse_sim_faults(faults, errors), "");
    }
    // /dev/parport0 in front of a fresh simulated monitor.
    void parport_monitor(const std::string& faults = "") {
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(
            testbed_,
            "P: /devices/parport0\nN: parport0\nE: SUBSYSTEM=ppdev\nE: DEVNAME=/dev/parport0\nA: "
            "dev=99:0\n",
            &error));
        ppdev_ = umockdev_ioctl_base_new();
        g_signal_connect(ppdev_, "handle-ioctl", G_CALLBACK(on_ppdev_ioctl), nullptr);
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, "/dev/parport0", ppdev_, &error))
            << (error != nullptr ? error->message : "");
        std::vector<std::string> errors;
        sim::sim_open(sim::parse_sim_faults(faults, errors), "");
    }
    void TearDown() override {
        if (ppdev_ != nullptr) {
            umockdev_testbed_detach_ioctl(testbed_, "/dev/parport0", nullptr);
            g_object_unref(ppdev_);
        }
        I2cDevTest::TearDown();
    }
    UMockdevIoctlBase* ppdev_ = nullptr;
    Outcome iicadjust(const std::string& args) {
        return run_program(dir(), "-u IICADJUST_PORT", args);
    }
    void put_demo() {
        std::ifstream in(IIC_SOURCE_DIR "/demo/DEMO.SFD", std::ios::binary);
        write_file("DEMO.SFD", std::string(std::istreambuf_iterator<char>(in), {}));
        write_file("MNT.WRK", "DEMO.SFD\r\n");
    }
};

// The adapter's verdict, and the errno of a failed transfer by name, from a
// set, a factory command and the self-test.  Unanswered, the factory command
// is sent again for its 2 s, each try followed by its 5 ms: 401 tries at
// most.
TEST_F(StationI2cTest, SetFactoryAndCheckOnAnAdapter) {
    const struct {
        const char* faults;
        int status;
        const char* errno_name;  // nullptr: none
    } cases[] = {
        {"", 0, nullptr},
        {"absent", 1, "ENXIO"},
        {"stuck-scl", 1, "ETIMEDOUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        monitor(ALGO_BIT, c.faults);
        const nlohmann::json set = iicadjust("set 0x10 0x32 --port /dev/i2c-3 --json").json();
        EXPECT_EQ(set["status"], c.status);
        EXPECT_EQ(set["port"], "/dev/i2c-3");
        if (c.errno_name == nullptr) {
            EXPECT_FALSE(set.contains("errno")) << set.dump();
            EXPECT_EQ(sim::sim_vcp(0x10), 0x32);
        } else {
            EXPECT_EQ(set["errno"], c.errno_name);
        }

        adapter.transfers.clear();
        const Outcome factory = iicadjust("factory eeprom-clear --port /dev/i2c-3 --json");
        EXPECT_EQ(factory.status, c.status) << factory.out << factory.err;
        const nlohmann::json f = factory.json();
        ASSERT_EQ(f["steps"].size(), 1u) << f.dump();
        EXPECT_EQ(f["steps"][0]["code"], 0xEA);
        EXPECT_EQ(f["steps"][0]["acknowledged"], c.status == 0);
        if (c.errno_name == nullptr) {
            EXPECT_EQ(f["result"], "acknowledged");
            EXPECT_FALSE(f.contains("errno")) << f.dump();
            EXPECT_EQ(adapter.transfers.size(), 1u);
        } else {
            EXPECT_EQ(f["result"], "no answer");
            EXPECT_EQ(f["errno"], c.errno_name);
            EXPECT_NE(f["error"].get<std::string>().find(
                          "0xEA Monitor does not answer ! (sent again for 2 s)"),
                      std::string::npos)
                << f.dump();
            EXPECT_GT(adapter.transfers.size(), 1u) << "not sent again";
            EXPECT_LE(adapter.transfers.size(), 401u)
                << "sent again without its pause, or past its 2 s";
        }

        const Outcome check = iicadjust("check --port i2c:i915");
        EXPECT_EQ(check.status, c.status) << check.out << check.err;
        EXPECT_NE(check.out.find("pass  adapter carries plain I2C messages (I2C_FUNCS)"),
                  std::string::npos)
            << check.out;
        EXPECT_NE(check.out.find(c.status == 0 ? "pass  monitor acknowledges"
                                               : "FAIL  monitor acknowledges"),
                  std::string::npos)
            << check.out;
        const Outcome json = iicadjust("check --port /dev/i2c-3 --json");
        EXPECT_EQ(json.status, c.status);
        const nlohmann::json j = json.json();
        EXPECT_EQ(j["port"], "/dev/i2c-3");
        EXPECT_EQ(j["result"], c.status == 0 ? "passed" : "failed");
        ASSERT_EQ(j["steps"].size(), 2u) << j.dump();
        EXPECT_EQ(j["steps"][0]["step"], "adapter carries plain I2C messages (I2C_FUNCS)");
        EXPECT_EQ(j["steps"][0]["passed"], true);
        EXPECT_EQ(j["steps"][1]["step"], "monitor acknowledges its address 0x6E");
        EXPECT_EQ(j["steps"][1]["passed"], c.status == 0);
        if (c.errno_name == nullptr) EXPECT_FALSE(j.contains("errno")) << j.dump();
        else EXPECT_EQ(j["errno"], c.errno_name);
    }
    // An adapter that cannot carry the messages is no port for a command.
    monitor(SMBUS_ONLY);
    const Outcome smbus = iicadjust("check --port /dev/i2c-3");
    EXPECT_EQ(smbus.status, 3);
    EXPECT_NE(smbus.err.find("SMBus-only"), std::string::npos) << smbus.err;
}

// Both downloads, the EDID block read back in one read and in pieces of 16:
// each differing byte listed with its address, sent and read.  With no
// monitor the read-back itself fails: there is nothing to compare, and the
// failed transfers' errno is told.
TEST_F(StationI2cTest, DownloadsListTheDifferingBytes) {
    put_demo();
    const Profile& pieces = PROFILES[3];
    const struct {
        const char* what;
        const Profile& profile;
        const char* faults;
        int status;
        const char* result;
        size_t differing;
        int first;               // the first differing byte's address
        const char* errno_name;  // nullptr: none
    } cases[] = {
        {"edid", ALGO_BIT, "", 0, "ok", 0, 0, nullptr},
        {"edid", ALGO_BIT, "flip=0x02C5", 1, "read-back differs", 1, 0x02C5, nullptr},
        // The long read refused and made again in pieces is no failed
        // transfer.
        {"edid", pieces, "", 0, "ok", 0, 0, nullptr},
        {"edid", pieces, "flip=0x02C5", 1, "read-back differs", 1, 0x02C5, nullptr},
        {"id", ALGO_BIT, "", 0, "ok", 0, 0, nullptr},
        {"id", ALGO_BIT, "flip=0x05F3", 1, "read-back differs", 1, 0x05F3, nullptr},
        {"edid", ALGO_BIT, "absent", 1, "read-back failed", 0, 0, "ENXIO"},
        {"edid", pieces, "absent", 1, "read-back failed", 0, 0, "ENXIO"},
        {"id", ALGO_BIT, "absent", 1, "read-back failed", 0, 0, "ENXIO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.profile.name + " " + c.faults);
        monitor(c.profile, c.faults);
        const Outcome r =
            iicadjust(std::string("download ") + c.what + " --port /dev/i2c-3 --json");
        EXPECT_EQ(r.status, c.status) << r.err;
        const nlohmann::json j = r.json();
        EXPECT_EQ(j["result"], c.result);
        const nlohmann::json differing = j.value("differing", nlohmann::json::array());
        ASSERT_EQ(differing.size(), c.differing) << j.dump();
        if (c.differing != 0) {
            EXPECT_EQ(differing[0]["address"], c.first);
        }
        for (const nlohmann::json& d : differing)
            EXPECT_EQ(d["read"], d["sent"].get<int>() ^ 1) << d.dump();
        if (c.errno_name == nullptr) EXPECT_FALSE(j.contains("errno")) << j.dump();
        else EXPECT_EQ(j["errno"], c.errno_name);
    }
}

// --probe finds the monitor and the EDID it serves at 0x50, decoded.
TEST_F(StationI2cTest, ProbeFindsTheMonitorAndItsEdid) {
    put_demo();
    monitor(ALGO_BIT);
    const Outcome bare = iicadjust("ports --probe");
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_NE(
        bare.out.find(
            "/dev/i2c-3  I2C adapter \"i915 gmbus vga\", device /sys/devices/i2c-3: may be opened\n"
            "    0x6E acknowledged; no EDID at 0x50"),
        std::string::npos)
        << bare.out;
    // Once the monitor holds the demo's block, its DDC memory serves it.
    ASSERT_EQ(iicadjust("download edid --port /dev/i2c-3").status, 0);
    const Outcome found = iicadjust("ports --probe");
    EXPECT_NE(found.out.find("0x6E acknowledged; EDID at 0x50: DTR1795 \"DT-1795A\""),
              std::string::npos)
        << found.out;
    const nlohmann::json j = iicadjust("ports --probe --json").json();
    EXPECT_EQ(j["monitor_found"], true);
    EXPECT_EQ(j["ports"][0]["probe"]["edid"]["manufacturer"], "DTR");

    monitor(ALGO_BIT, "absent");
    const nlohmann::json silent = iicadjust("ports --probe --json").json();
    EXPECT_EQ(silent["monitor_found"], false);
    EXPECT_EQ(silent["ports"][0]["probe"]["monitor"], false);
}

// On a parallel port the probe drives the port it opened, as check does.
TEST_F(StationI2cTest, ProbeFindsTheMonitorOnAParallelPort) {
    put_demo();
    parport_monitor();
    const Outcome check = iicadjust("check --port /dev/parport0");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const Outcome probe = iicadjust("ports --probe");
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("/dev/parport0  parallel port: may be opened\n    0x6E acknowledged"),
              std::string::npos)
        << probe.out;
}

// A parallel port held by this process is refused to a second program.
TEST_F(StationI2cTest, SecondProgramOnABusyParallelPortIsRefused) {
    parport_monitor();
    plat::PortSettings s;
    s.port = "/dev/parport0";
    plat::configure_port(s);
    port_chk();
    ASSERT_EQ(wport, 0x378);

    const Outcome second = iicadjust("set 0x10 0x32 --port /dev/parport0 --json");
    EXPECT_EQ(second.status, 3) << second.out << second.err;
    EXPECT_NE(second.json()["error"].get<std::string>().find("busy"), std::string::npos)
        << second.out;

    EXPECT_EQ(set_vcp(0x10, 0x33), 1);
    EXPECT_EQ(sim::sim_vcp(0x10), 0x33);
}

// While this process has the adapter, a second program is refused at once,
// command and full-screen tool alike, and the first goes on unharmed.
TEST_F(StationI2cTest, SecondProgramOnABusyAdapterIsRefused) {
    put_demo();
    monitor(ALGO_BIT);
    plat::PortSettings s;
    s.port = "/dev/i2c-3";
    plat::configure_port(s);
    port_chk();
    ASSERT_EQ(msg_link(), 1);

    const Outcome second = iicadjust("set 0x10 0x32 --port /dev/i2c-3");
    EXPECT_EQ(second.status, 3);
    EXPECT_NE(second.err.find("busy"), std::string::npos) << second.err;

    vt::Options o;
    o.cwd = dir();
    o.env = {"IICADJUST_PORT=/dev/i2c-3"};
    vt::Session tool(o);
    const int status = tool.wait_exit();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << tool.output();
    EXPECT_EQ(WEXITSTATUS(status), 3) << tool.output();
    EXPECT_NE(tool.output().find("busy"), std::string::npos) << tool.output();

    EXPECT_EQ(set_vcp(0x10, 0x33), 1);
    EXPECT_EQ(sim::sim_vcp(0x10), 0x33);
    EXPECT_EQ(adapter.transfers.size(), 1u) << "the refused programs sent nothing";
}

}  // namespace

namespace {

// An adapter that refuses the long read with ENXIO, as the kernel's
// i2c-tiny-usb driver reports it, gets the block in pieces; one that
// refuses the pieces as well leaves no bytes to compare: the read-back
// failed, with its errno, and no count of differing bytes.
TEST_F(StationI2cTest, ReadBackRefusedWithEnxio) {
    put_demo();
    monitor(LONG_READ_ENXIO);
    const Outcome pieces = iicadjust("download edid --port /dev/i2c-3 --json");
    EXPECT_EQ(pieces.status, 0) << pieces.err;
    EXPECT_EQ(pieces.json()["result"], "ok");
    EXPECT_FALSE(pieces.json().contains("errno")) << pieces.out;

    monitor(SHORT_READS_ONLY);
    const Outcome refused = iicadjust("download edid --port /dev/i2c-3 --json");
    EXPECT_EQ(refused.status, 1);
    const nlohmann::json j = refused.json();
    EXPECT_EQ(j["result"], "read-back failed");
    EXPECT_EQ(j["errno"], "ENXIO");
    EXPECT_FALSE(j.contains("differing")) << j.dump();
    const Outcome text = iicadjust("download id --port /dev/i2c-3");
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.err.find("the read-back could not be read (ENXIO: No such device or address)"),
              std::string::npos)
        << text.err;
    EXPECT_EQ(text.err.find("Error bytes"), std::string::npos) << text.err;
}

// The report names the port as given, the node it named and, in the text
// as in JSON, the errno of the failed transfer.
TEST_F(StationI2cTest, ReportNamesPortNodeAndErrno) {
    monitor(ALGO_BIT, "absent");
    const Outcome json = iicadjust("set 10 50 --port i2c:i915 --json");
    EXPECT_EQ(json.status, 1);
    const nlohmann::json j = json.json();
    EXPECT_EQ(j["port"], "i2c:i915");
    EXPECT_EQ(j["node"], "/dev/i2c-3");
    EXPECT_EQ(j["errno"], "ENXIO");
    const Outcome text = iicadjust("set 10 50 --port i2c:i915");
    EXPECT_NE(text.err.find("iicadjust: set 0x10 0x32: the monitor did not acknowledge it (ENXIO)"),
              std::string::npos)
        << text.err;
}

// Two identical adapters have one name: i2c:NAME is refused as naming
// neither, with each adapter's node and a selector that survives a reboot;
// the video connector's selector opens its own adapter.
TEST_F(StationI2cTest, IdenticalAdaptersAreToldApart) {
    monitor(ALGO_BIT);
    add_adapter(4, "i915 gmbus vga");
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(
        testbed_, "P: /devices/drm/card0/card0-VGA-1\nE: SUBSYSTEM=drm\nL: ddc=../../../i2c-4\n",
        &error))
        << (error != nullptr ? error->message : "");
    const Outcome same = iicadjust("set 10 50 --port 'i2c:i915 gmbus vga' --json");
    EXPECT_EQ(same.status, 3) << same.err;
    const std::string why = same.json()["error"];
    EXPECT_NE(
        why.find(
            "several I2C adapters are named \"i915 gmbus vga\": /dev/i2c-3 \"i915 gmbus vga\" ("),
        std::string::npos)
        << why;
    EXPECT_NE(why.find("/dev/i2c-4 \"i915 gmbus vga\" (drm:card0-VGA-1)"), std::string::npos)
        << why;
    EXPECT_EQ(adapter.transfers.size(), 0u) << "neither was used";

    const Outcome chosen = iicadjust("set 10 50 --port drm:card0-VGA-1 --json");
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(chosen.json()["node"], "/dev/i2c-4");
    EXPECT_EQ(sim::sim_vcp(0x10), 50);
}

// ports without --probe asks an adapter what it can carry, as the link
// does: an SMBus-only one is said to be so, not "may be opened".
TEST_F(StationI2cTest, PortsSayAnAdapterIsSmbusOnly) {
    adapter.profile = &SMBUS_ONLY;
    add_adapter(4, "SMBus I801 adapter at efa0");
    const Outcome plain = iicadjust("ports");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("/dev/i2c-4  I2C adapter \"SMBus I801 adapter at efa0\""),
              std::string::npos)
        << plain.out;
    EXPECT_NE(
        plain.out.find(": the adapter is SMBus-only: it cannot carry the monitor's messages\n"),
        std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find("may be opened"), std::string::npos) << plain.out;
    const nlohmann::json j = iicadjust("ports --json").json();
    EXPECT_EQ(j["ports"][0]["usable"], false);
}

// A monitor's EDID name is the monitor's text, not the program's: printed
// escaped, so that it cannot move the cursor or clear the screen, and in
// JSON whatever is not UTF-8 becomes U+FFFD.
TEST_F(StationI2cTest, ProbePrintsTheMonitorsNameEscaped) {
    put_demo();
    std::string model = read_file("DEMO.SFD");
    const size_t edid = 885;
    const size_t name = model.find(std::string("\0\0\0\xFC\0", 5), edid);
    ASSERT_NE(name, std::string::npos);
    model.replace(name + 5, 8, "\x1b[2J\xE9\x0a  ", 8);
    uint8_t sum = 0;
    for (size_t k = 0; k < 127; ++k) sum = static_cast<uint8_t>(sum + model[edid + k]);
    model[edid + 127] = static_cast<char>(-sum);
    write_file("DEMO.SFD", model);
    monitor(ALGO_BIT);
    ASSERT_EQ(iicadjust("download edid --port /dev/i2c-3").status, 0);
    const Outcome text = iicadjust("ports --probe");
    EXPECT_NE(text.out.find("EDID at 0x50: DTR1795 \"\\x1B[2J\\xE9\""), std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    const Outcome json = iicadjust("ports --probe --json");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.json()["ports"][0]["probe"]["edid"]["name"], "\x1b[2J\xEF\xBF\xBD");
}

}  // namespace

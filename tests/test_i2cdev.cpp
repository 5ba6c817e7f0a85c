// The monitor through a Linux I2C adapter: the program's own i2c-dev code
// against /dev/i2c-N nodes made by umockdev (run under umockdev-wrapper),
// whose ioctl handler plays an adapter of a given kind in front of the
// simulated monitor.  Each kind of adapter is walked through a VCP set, an
// unanswered factory command and the downloads; then the name lookup, the
// refusals and the trace.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "adjust.h"
#include "dataout.h"
#include "ddcout.h"
#include "dos.h"
#include "fixture.h"
#include "i2cdev_internal.h"
#include "msglink.h"
#include "port_internal.h"
#include "simmonitor.h"
#include "umockdev_adapter.h"
#include "vterm_harness.h"

namespace {

// A wait of the program, with the number of transfers the adapter had seen
// when it began: which message the pause follows.
struct Pause {
    unsigned ms;
    size_t after;
    bool operator==(const Pause&) const = default;
};
void PrintTo(const Pause& p, std::ostream* os) { *os << p.ms << " ms after transfer " << p.after; }

class AdapterKinds : public I2cDevTest, public ::testing::WithParamInterface<Profile> {
protected:
    // Records every wait from here on in pauses_; a reset stops it.
    void record_pauses() {
        pauses_.clear();
        plat::on_wait([this](unsigned ms) { pauses_.push_back({ms, adapter.transfers.size()}); });
    }
    // A download's pauses: every command message, a page or a read-memory,
    // is followed by its 50 ms before the next transfer; a read is not.
    void expect_memory_pauses() const {
        std::vector<Pause> want;
        for (size_t i = 0; i < adapter.transfers.size(); ++i)
            if (!adapter.transfers[i].read) want.push_back({50, i + 1});
        EXPECT_EQ(pauses_, want);
    }
    std::vector<Pause> pauses_;
};

// A set command is one message and then its 5 ms, whatever became of it;
// the result is the adapter's verdict on it, and its errno is kept.
TEST_P(AdapterKinds, VcpSet) {
    const Profile& p = GetParam();
    struct {
        const char* faults;
        int result;
        int error;
        const char* log;  // what the monitor made of it
    } const cases[] = {
        // Taken only with the checksum over all its bytes.
        {"", 1, 0, "set 0x10 0x32"},
        {"absent", 0, p.silent, nullptr},
        // The adapter stops at the refused byte; the monitor sees a torso.
        {"nack-byte=3", 0, p.refused, "bad-length 6E 50 84 03"},
        {"stuck-scl", 0, ETIMEDOUT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        TearDown();
        SetUp();
        open_link(p, c.faults);
        record_pauses();
        EXPECT_EQ(set_vcp(0x10, 0x32), c.result);
        EXPECT_EQ(msg_last_error(), c.error);
        EXPECT_EQ(pauses_, (std::vector<Pause>{{5, 1}}));
        ASSERT_EQ(adapter.transfers.size(), 1u);
        EXPECT_EQ(adapter.transfers[0].length, 7);
        EXPECT_EQ(adapter.transfers[0].plain, !p.rdwr);
        EXPECT_EQ(sim::sim_vcp(0x10), c.result == 1 ? 0x32 : -1);
        if (!p.rdwr) {
            EXPECT_EQ(adapter.slave, 0x37u);
        }
        if (c.log == nullptr) {
            EXPECT_TRUE(sim::sim_log_lines().empty());
        } else {
            ASSERT_EQ(sim::sim_log_lines().size(), 1u);
            EXPECT_EQ(sim::sim_log_lines()[0], c.log);
        }
    }
}

// With no monitor a factory command is repeated for a bounded time, each
// try followed by its 5 ms; the dialog says so and returns.
TEST_P(AdapterKinds, FactoryCommandWithNoMonitor) {
    open_link(GetParam(), "absent");
    SetSegment();
    std::string shown;
    std::vector<Pause> pauses;
    plat::on_wait([&](unsigned ms) {
        pauses.push_back({ms, adapter.transfers.size()});
        if (ms == 1000) shown = plat::row_text(17);
    });
    plat::push_key(plat::key_for_char('y'));
    const unsigned long start = clock_ms();
    adj_start();
    const unsigned long elapsed = clock_ms() - start;
    EXPECT_GE(elapsed, 3000u);
    EXPECT_LT(elapsed, 3200u);
    EXPECT_NE(shown.find(" Monitor does not answer ! "), std::string::npos) << shown;
    ASSERT_GT(adapter.transfers.size(), 10u);
    for (const Transfer& t : adapter.transfers) EXPECT_EQ(t.error, GetParam().silent);
    EXPECT_EQ(msg_last_error(), GetParam().silent);
    std::vector<Pause> want;
    for (size_t i = 1; i <= adapter.transfers.size(); ++i) want.push_back({5, i});
    want.push_back({1000, adapter.transfers.size()});
    EXPECT_EQ(pauses, want);
}

// The EDID download: eight page writes and the read-back, in one read or,
// where the adapter cannot read 128 bytes, in pieces of 16; each page and
// each read-memory command gets the monitor's 50 ms before the next
// transfer, 450 ms in all for the one read.
TEST_P(AdapterKinds, EdidDownload) {
    const Profile& p = GetParam();
    struct {
        const char* faults;
        const char* result;
    } const cases[] = {
        {"", "EDID Write OK !!"},
        {"flip=0x02C5", "Error bytes =   1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        TearDown();
        SetUp();
        open_link(p, c.faults);
        SetSegment();
        for (int k = 0; k < 128; ++k) FDATA.DDC_Data.DATA[k] = static_cast<uint8_t>(k * 37 + 11);
        record_pauses();
        run_to_key_wait(st7_edid);
        EXPECT_EQ(plat::text_at(61, 19, static_cast<int>(std::strlen(c.result))), c.result);
        EXPECT_EQ(std::memcmp(sim::sim_memory() + 0x0280, FDATA.DDC_Data.DATA, 128), 0);
        // Byte 127 of the block: sent and read back, on the screen.
        EXPECT_EQ(plat::text_at(54, 18, 5), "66:66");

        std::vector<Transfer> writes, reads;
        for (const Transfer& t : adapter.transfers) (t.read ? reads : writes).push_back(t);
        const bool pieces = p.max_read != 0;
        EXPECT_EQ(writes.size(), pieces ? 17u : 9u);
        ASSERT_EQ(reads.size(), pieces ? 9u : 1u);
        EXPECT_EQ(reads[0].length, 128);
        if (pieces) {
            EXPECT_EQ(reads[0].error, EOPNOTSUPP);
            for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].length, 16);
            EXPECT_NE(
                std::find(sim::sim_log_lines().begin(), sim::sim_log_lines().end(), "read 0x02F0"),
                sim::sim_log_lines().end());
        }
        expect_memory_pauses();
        EXPECT_EQ(pauses_.size(), pieces ? 17u : 9u);
    }
}

// The manufacturer ID, and an absent monitor: the adapter fails the
// read-back outright, so there are no bytes to compare and the screen says
// so instead of counting them.
TEST_P(AdapterKinds, ManufacturerIdDownload) {
    for (const char* faults : {"", "absent"}) {
        SCOPED_TRACE(faults);
        TearDown();
        SetUp();
        open_link(GetParam(), faults);
        SetSegment();
        for (int i = 0; i < 8; ++i) {
            FDATA.MANUFAC_Data[i][0] = static_cast<uint8_t>('A' + i);
            FDATA.MANUFAC_Data[i][1] = static_cast<uint8_t>('1' + i);
        }
        record_pauses();
        run_to_key_wait(st7_2ab);
        const char* want = *faults == '\0' ? "Manufacture ID Write OK !!" : "Read Error !!";
        EXPECT_EQ(plat::text_at(25, 14, static_cast<int>(std::strlen(want))), want);
        EXPECT_EQ(plat::attr_at(25, 14), *faults == '\0' ? 0x9F : 0x9D);
        EXPECT_EQ(plat::text_at(12, 6, 5), *faults == '\0' ? "41:41" : "41:  ");
        // The page and the read-memory command, paused after even when
        // nobody took them.
        expect_memory_pauses();
        EXPECT_EQ(pauses_.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterKinds, ::testing::ValuesIn(PROFILES),
                         [](const ::testing::TestParamInfo<Profile>& info) {
                             return info.param.name;
                         });

// IICADJUST_PORT=i2c:NAME: the adapter of that name, or the one whose name
// starts with it; the devices on the buses are no adapters.
TEST_F(I2cDevTest, AdapterFoundByName) {
    add_adapter(0, "i915 gmbus dpc", false);
    add_adapter(1, "i915 gmbus vga", false);
    add_adapter(5, "AMDGPU DM i2c hw bus 0", false);
    add_adapter(7, "NVIDIA i2c adapter 1 at 1:00.0", false);
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(
        testbed_, "P: /devices/i2c-5/5-0037\nE: SUBSYSTEM=i2c\nA: name=ddcci\n", &error));
    struct {
        const char* name;
        const char* node;
        const char* error;  // part of the reason
    } const cases[] = {
        {"i915 gmbus vga", "/dev/i2c-1", ""},
        {"AMDGPU", "/dev/i2c-5", ""},
        {"NVIDIA i2c adapter 1", "/dev/i2c-7", ""},
        {"i915", "", "several I2C adapters' names start with \"i915\""},
        {"ddcci", "", "no I2C adapter is named \"ddcci\""},
        {"", "", "no I2C adapter is named \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(plat::i2c_find_adapter(c.name, reason), c.node);
        EXPECT_NE(reason.find(c.error), std::string::npos) << reason;
    }
    // Named so, the adapter is opened as the link.
    std::string reason;
    add_adapter(9, "CH341 I2C USB bus 001 device 004");
    EXPECT_TRUE(plat::i2c_link_open("i2c:CH341", reason)) << reason;
    EXPECT_EQ(msg_link(), 1);
}

// An adapter that cannot be used counts as no port, with the reason given.
TEST_F(I2cDevTest, RefusedAdapters) {
    adapter.profile = &SMBUS_ONLY;
    add_adapter(4, "SMBus I801 adapter at efa0");
    struct {
        const char* setting;
        const char* reason;
    } const cases[] = {
        {"/dev/i2c-4", "adapter i2c-4 \"SMBus I801 adapter at efa0\" is SMBus-only"},
        {"/dev/i2c-8", "no such adapter (is the i2c-dev module loaded? modprobe i2c-dev"},
        {"i2c:SMBus", "/dev/i2c-4: adapter i2c-4"},
        {"i2c:radeon", "no I2C adapter is named \"radeon\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string reason;
        EXPECT_FALSE(plat::i2c_link_open(c.setting, reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(msg_link(), 0);

        plat::PortSettings s;
        s.port = c.setting;
        plat::configure_port(s);
        testing::internal::CaptureStdout();
        port_chk();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sorry, LPT1 not installed!");
        EXPECT_EQ(wport, 0);
    }
}

// The program itself: a refused adapter is explained once the terminal is
// back; a usable one is not.
TEST_F(I2cDevTest, ProgramTellsWhyAnAdapterWasRefused) {
    add_adapter(3, "i915 gmbus vga");
    add_adapter(4, "SMBus I801 adapter at efa0");
    std::vector<std::string> errors;
    sim::sim_open(sim::parse_sim_faults("", errors), "");
    write_file("MNT.WRK", "DEMO.SFD\r\n");
    write_file("DEMO.SFD", std::string(1067, '\0'));
    struct {
        const char* setting;
        const Profile& profile;
        bool refused;
    } const cases[] = {{"i2c:i915", ALGO_BIT, false}, {"/dev/i2c-4", SMBUS_ONLY, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        adapter.profile = &c.profile;
        vt::Options o;
        o.cwd = dir();
        o.env = {std::string("IICADJUST_PORT=") + c.setting};
        vt::Session s(o);
        ASSERT_TRUE(s.wait_for_text("EXIT")) << s.output();
        s.signal(SIGTERM);
        ASSERT_NE(s.wait_exit(), -1) << "still running";
        const std::string& out = s.output();
        const size_t reason = out.find("is SMBus-only");
        ASSERT_EQ(reason != std::string::npos, c.refused) << out;
        if (c.refused) {
            EXPECT_GT(reason, out.rfind("\x1b[?1049l"))
                << "told before the terminal was given back";
        }
    }
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// IICADJUST_TRACE on a message link: a text line per transfer with the
// bytes and the result, and a note where I2C_RDWR had to be given up.
TEST_F(I2cDevTest, TraceHasOneLinePerTransfer) {
    struct {
        const Profile& profile;
        const char* faults;
        const char* line;  // ends the second line
    } const cases[] = {
        {ALGO_BIT, "", "/dev/i2c-3 \"i915 gmbus vga\" 0x37 write 7: 50 84 03 10 00 32 9B ok"},
        {ALGO_BIT, "absent",
         "/dev/i2c-3 \"i915 gmbus vga\" 0x37 write 7: 50 84 03 10 00 32 9B failed ENXIO (No such "
         "device or address)"},
        {PROFILES[4], "",
         "# I2C_RDWR refused (EINVAL): I2C_SLAVE with read() and write() from here on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        const std::string trace = (dir() / "bus.txt").string();
        open_link(c.profile, c.faults, trace);
        set_vcp(0x10, 0x32);
        uint8_t bytes[4];
        msg_read(0x6F, bytes, 4);
        plat::close_port();
        const std::vector<std::string> lines = lines_of(trace);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0].rfind("# ", 0), 0u);
        EXPECT_NE(lines[1].find(c.line), std::string::npos) << lines[1];
        EXPECT_NE(lines.back().find("0x37 read 4:"), std::string::npos) << lines.back();
    }
}

}  // namespace

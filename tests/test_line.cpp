// The line drive over a counting fake port: exactly the status reads and
// data writes each operation makes, and the line reads' polarity.
#include <sys/stat.h>

#include "dataout.h"
#include "ddcout.h"
#include "dos.h"
#include "fixture.h"

namespace {

constexpr uint8_t SCL_READS_LOW = 0x08;
constexpr uint8_t SDA_READS_LOW = 0x40;

class LineTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        plat::use_fake_port(&fake);
        wport = static_cast<int16_t>(peek(0x0040, 0x0008));
        rport = static_cast<int16_t>(wport + 1);
    }
    void TearDown() override {
        plat::use_fake_port(nullptr);
        ProgramTest::TearDown();
    }
    plat::FakePort fake;
};

TEST_F(LineTest, FakePortSitsAtTheUsualBase) {
    EXPECT_EQ(wport, 0x378);
    EXPECT_EQ(rport, 0x379);
}

TEST_F(LineTest, SclHiWithClockHighReadsOnceAndWritesNothing) {
    wdata = 0x03;
    fake.status = 0x00;
    SCL_HI();
    EXPECT_EQ(fake.status_reads, 1);
    EXPECT_EQ(fake.data_writes, 0);
    EXPECT_EQ(wdata & 0x01, 0);
    EXPECT_EQ(wdata & 0x02, 0x02) << "SDA's bit is not SCL_HI's business";
}

TEST_F(LineTest, SclHiGivesUpOnAStuckClock) {
    fake.status = SCL_READS_LOW;
    wdata = 0x01;
    SCL_HI();
    EXPECT_EQ(fake.status_reads, 1000);
    EXPECT_EQ(fake.data_writes, 999);
    for (uint8_t w : fake.written) ASSERT_EQ(w, 0x00) << "every write releases SCL";
}

TEST_F(LineTest, SclLoMirrorsSclHi) {
    fake.status = SCL_READS_LOW;
    SCL_LO();
    EXPECT_EQ(fake.status_reads, 1);
    EXPECT_EQ(fake.data_writes, 0);
    EXPECT_EQ(wdata & 0x01, 0x01);

    fake = {};
    fake.status = 0x00;  // the clock never goes low
    SCL_LO();
    EXPECT_EQ(fake.status_reads, 1000);
    EXPECT_EQ(fake.data_writes, 999);
    for (uint8_t w : fake.written) ASSERT_EQ(w, 0x01);
}

TEST_F(LineTest, SdaWritesCarryTheClockBitAndDifferOnlyInBitOne) {
    for (int16_t scl_bit : {0, 1}) {
        fake = {};
        wdata = scl_bit;
        SDA_LO();
        SDA_HI();
        ASSERT_EQ(fake.data_writes, 2);
        EXPECT_EQ(fake.status_reads, 0) << "SDA is never read back";
        EXPECT_EQ(fake.written[0] ^ fake.written[1], 0x02);
        EXPECT_EQ(fake.written[0], scl_bit | 0x02);
        EXPECT_EQ(fake.written[1], scl_bit);
    }
}

TEST_F(LineTest, LineReadsAreInverted) {
    struct Case {
        uint8_t status;
        int scl, sda;
    };
    static const Case cases[] = {
        {0x48, 0, 0},          {0x00, 1, 1}, {SCL_READS_LOW, 0, 1},
        {SDA_READS_LOW, 1, 0}, {0xB7, 1, 1},  // every other bit set: only bits 3 and 6 count
    };
    for (const Case& c : cases) {
        fake.status = c.status;
        EXPECT_EQ(getSCL(), c.scl) << "status 0x" << std::hex << int(c.status);
        EXPECT_EQ(getSDA(), c.sda) << "status 0x" << std::hex << int(c.status);
        EXPECT_EQ(rdata, c.status);
    }
}

// The fake stands for a real port: a pulled line shows low at once, a
// released one as the next status read finds it.
TEST_F(LineTest, ListenerSeesTheLinesAsDrivenAndRead) {
    SDA_LO();  // SDA falls with SCL high: START
    SDA_HI();  // released: still low until read, as the far end may hold it
    EXPECT_EQ(plat::bus_events().size(), 1u) << "a release is no STOP until it is read";
    getSDA();  // read high: STOP
    fake.status = SDA_READS_LOW;
    getSDA();  // read as held low: START
    const auto& ev = plat::bus_events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].kind, plat::BusEvent::Start);
    EXPECT_EQ(ev[1].kind, plat::BusEvent::Stop);
    EXPECT_EQ(ev[2].kind, plat::BusEvent::Start);
}

// The adapter pulls status bit 4 low when it is plugged in; anything else,
// and no port at all, is reported.
TEST_F(LineTest, PortCheckReportsAMissingAdapter) {
    struct Case {
        uint8_t status;
        bool reported;
    };
    const Case cases[] = {{0x00, false}, {0xEF, false}, {0x10, true}, {0xFF, true}};
    for (const Case& c : cases) {
        fake.status = c.status;
        testing::internal::CaptureStdout();
        port_chk();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.reported ? "Sorry, LPT1 not installed!" : "")
            << "status 0x" << std::hex << int(c.status);
    }
}

// With no port at all the program must not touch I/O port 0 or 1; the lines
// then read as released, as with nothing on the bus.
using NoPortTest = ProgramTest;

TEST_F(NoPortTest, LineOperationsDoNoIo) {
    plat::PortSettings none;
    none.port = "none";
    plat::configure_port(none);
    testing::internal::CaptureStdout();
    port_chk();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sorry, LPT1 not installed!");
    ASSERT_EQ(wport, 0);
    EXPECT_EQ(IIC_START(0x6E), 1);
    EXPECT_EQ(IIC_SEND(0x00), 1);
    EXPECT_EQ(IIC_READ_BYTE(0), 0xFF);
    IIC_STOP();
    EXPECT_EQ(set_vcp(0x10, 0x32), 0);
    EXPECT_TRUE(plat::bus_events().empty());
    EXPECT_EQ(wdata & 0x03, 0x00) << "the shadow still ends released";
}

TEST_F(NoPortTest, UnopenableDeviceCountsAsNoPort) {
    plat::PortSettings dev;
    dev.port = (dir() / "no-such-parport").string();
    plat::configure_port(dev);
    EXPECT_EQ(peek(0x0040, 0x0008), 0u);
    EXPECT_EQ(inportb(0x379), 0xFF);
}

// A trace or log FIFO that no program reads is a setting the tool cannot
// use: the run ends with status 2 when the port opens, never waiting on it.
TEST_F(NoPortTest, TraceOrLogFifoWithoutReaderEndsTheRun) {
    ASSERT_EQ(mkfifo((dir() / "fifo").c_str(), 0666), 0);
    for (const bool log : {false, true}) {
        SCOPED_TRACE(log ? "log" : "trace");
        plat::PortSettings sim;
        sim.port = "sim";
        (log ? sim.sim_log : sim.trace) = (dir() / "fifo").string();
        plat::configure_port(sim);
        int status = -1;
        try {
            peek(0x0040, 0x0008);
        } catch (const plat::ProgramExit& e) {
            status = e.status;
        }
        EXPECT_EQ(status, 2);
        plat::close_port();
    }
}

TEST_F(NoPortTest, NothingIsOpenedBeforeTheLptWordIsRead) {
    plat::PortSettings sim;
    sim.port = "sim";
    sim.sim_log = (dir() / "monitor.log").string();
    plat::configure_port(sim);
    EXPECT_EQ(inportb(0x379), 0xFF);
    EXPECT_FALSE(std::filesystem::exists(dir() / "monitor.log"));
    EXPECT_EQ(peek(0x0040, 0x0008), 0x378u);
    EXPECT_TRUE(std::filesystem::exists(dir() / "monitor.log"));
    EXPECT_EQ(peek(0x0040, 0x000A), 0u) << "only the LPT1 word is known";
}

TEST(PortSettingsTest, ReadFromTheEnvironment) {
    setenv("IICADJUST_PORT", "sim", 1);
    setenv("IICADJUST_DELAY_US", "7", 1);
    setenv("IICADJUST_TRACE", "bus.vcd", 1);
    setenv("IICADJUST_SIM", "stretch=3,flip=0x0281", 1);
    setenv("IICADJUST_SIM_LOG", "monitor.log", 1);
    plat::PortSettings s = plat::port_settings_from_env();
    EXPECT_EQ(s.port, "sim");
    EXPECT_EQ(s.delay_us, 7u);
    EXPECT_EQ(s.trace, "bus.vcd");
    EXPECT_EQ(s.sim_faults, "stretch=3,flip=0x0281");
    EXPECT_EQ(s.sim_log, "monitor.log");
    for (const char* name : {"IICADJUST_PORT", "IICADJUST_DELAY_US", "IICADJUST_TRACE",
                             "IICADJUST_SIM", "IICADJUST_SIM_LOG"})
        unsetenv(name);
    s = plat::port_settings_from_env();
    EXPECT_EQ(s.port, "/dev/parport0");
    EXPECT_EQ(s.delay_us, 5u);
    EXPECT_TRUE(s.trace.empty());
}

}  // namespace

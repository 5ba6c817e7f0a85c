// Conditions, bytes and the VCP set command against the simulated monitor,
// judged by what the passive listener saw on the lines and by what the
// monitor took.
#include <algorithm>
#include <cstdlib>

#include "dataout.h"
#include "ddcout.h"
#include "dos.h"
#include "hex.h"
#include "port_internal.h"
#include "sim_monitor.h"
#include "simmonitor.h"
#include "virtual_port.h"

namespace {

// Drives the bus routines and set_vcp against a simulated monitor, then compares three records:
// the events on the lines, the monitor's log, and its controls and memory. A case opens a monitor,
// with a fault list where one is wanted, sends through set_vcp, send_message or single IIC calls,
// and then reads the records back. These records live in plat and sim, not in the fixture, so a
// case that needs a clean slate reopens the monitor or clears the bus events first. The last tests
// cover the fault-list parser, a program with no monitor registered, and the reset between tests.
struct Seen {
    std::vector<uint8_t> bytes;
    std::vector<bool> acks;
    int starts = 0;
    int stops = 0;
};

// Flattens the event record into parallel lists: acks[i] belongs to bytes[i], the address byte
// included. Starts and stops are only counted, so their place among the bytes is lost.
Seen seen_on_bus() {
    Seen s;
    for (const plat::BusEvent& e : plat::bus_events()) {
        if (e.kind == plat::BusEvent::Byte) {
            s.bytes.push_back(e.value);
            s.acks.push_back(e.acked);
        }
        if (e.kind == plat::BusEvent::Start) ++s.starts;
        if (e.kind == plat::BusEvent::Stop) ++s.stops;
    }
    return s;
}

class IicTest : public SimMonitorTest {
protected:
    // A whole message, sent as the program's memory commands send it.
    void send_message(std::vector<uint8_t> body, bool good_checksum = true) {
        // The checksum is the XOR of address, source, length byte and body. For the body 03 12 00
        // 40 the length byte is 0x84 and the sum 0xEB; the bad variant flips bit 0 and sends 0xEA.
        uint8_t sum = 0x6E ^ 0x50 ^ static_cast<uint8_t>(0x80 + body.size());
        for (uint8_t b : body) sum ^= b;
        IIC_START(0x6E);
        IIC_SEND(0x50);
        IIC_SEND(static_cast<int>(0x80 + body.size()));
        for (uint8_t b : body) IIC_SEND(b);
        IIC_SEND(good_checksum ? sum : sum ^ 0x01);
        IIC_STOP();
    }
};

TEST_F(IicTest, SetVcpPutsTheCommandOnTheBus) {
    // The expected bytes run from the address to the checksum. With all acknowledged, 6E ^ 50 ^ 84
    // ^ 03 is B9, and FC turns that into 45. The message is always sent to its end, so even a
    // refused one shows eight bytes, one start and one stop; only the result and the checksum tell
    // of the refusal.
    struct Case {
        const char* faults;
        uint8_t vcp, value;
        std::vector<uint8_t> bytes;
        std::vector<bool> acks;
        int result;
    };
    const std::vector<bool> all(8, true), none(8, false);
    const Case cases[] = {
        {"", 0xFC, 0x00, {0x6E, 0x50, 0x84, 0x03, 0xFC, 0x00, 0x00, 0x45}, all, 1},
        {"", 0x10, 0x32, {0x6E, 0x50, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9B}, all, 1},
        // A monitor that refuses its address takes no part in the message:
        // nothing is acknowledged, so nothing enters the checksum.
        {"nack-byte=0", 0xFC, 0x00, {0x6E, 0x50, 0x84, 0x03, 0xFC, 0x00, 0x00, 0x00}, none, 0},
        // Only the acknowledged bytes enter it: 0x45 without the code 0xFC.
        {"nack-byte=4",
         0xFC,
         0x00,
         {0x6E, 0x50, 0x84, 0x03, 0xFC, 0x00, 0x00, 0xB9},
         {true, true, true, true, false, true, true, true},
         0},
        {"nack-byte=7",
         0x10,
         0x32,
         {0x6E, 0x50, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9B},
         {true, true, true, true, true, true, true, false},
         0},
        {"absent", 0xFC, 0x00, {0x6E, 0x50, 0x84, 0x03, 0xFC, 0x00, 0x00, 0x00}, none, 0},
        {"absent", 0x10, 0x32, {0x6E, 0x50, 0x84, 0x03, 0x10, 0x00, 0x32, 0x00}, none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("faults '") + c.faults + "' set_vcp " + hex({c.vcp, c.value}));
        // Reopened for each case, since the counts below expect this case's single start and stop.
        open_monitor(c.faults);
        EXPECT_EQ(set_vcp(c.vcp, c.value), c.result);
        const Seen s = seen_on_bus();
        EXPECT_EQ(hex(s.bytes), hex(c.bytes));
        EXPECT_EQ(s.acks, c.acks);
        EXPECT_EQ(s.starts, 1);
        EXPECT_EQ(s.stops, 1);
    }
}

TEST_F(IicTest, MonitorTakesGoodCommandsOnly) {
    open_monitor();
    EXPECT_EQ(set_vcp(0x10, 0x32), 1);
    EXPECT_EQ(sim::sim_vcp(0x10), 0x32);
    EXPECT_EQ(sim::sim_vcp(0x12), -1);
    // The value 0x40 must not reach control 0x12, which still reads -1, the answer for a control
    // never set.
    send_message({0x03, 0x12, 0x00, 0x40}, false);
    EXPECT_EQ(sim::sim_vcp(0x12), -1);
    // A reference to the live log, not a copy: the third line, checked further down, appears
    // through it without another call.
    const auto& log = sim::sim_log_lines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "set 0x10 0x32");
    EXPECT_EQ(log[1], "bad-checksum 6E 50 84 03 12 00 40 EA");

    // A message from no host source is not acted on, its checksum right.
    const uint8_t foreign[] = {0x40, 0x84, 0x03, 0x12, 0x00, 0x40};
    // Starts from the address, which is sent by IIC_START and is not in the array. The checksum
    // comes out right, so the source byte 0x40 is the only reason left to refuse the message.
    uint8_t sum = 0x6E;
    IIC_START(0x6E);
    for (uint8_t b : foreign) {
        IIC_SEND(b);
        sum ^= b;
    }
    IIC_SEND(sum);
    IIC_STOP();
    EXPECT_EQ(sim::sim_vcp(0x12), -1);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].rfind("bad-source", 0), 0u) << log[2];

    // A message whose address the monitor did not acknowledge is not its
    // own: it takes none of its bytes, not even to log them.
    open_monitor("nack-byte=0");
    set_vcp(0xFC, 0x00);
    EXPECT_EQ(sim::sim_vcp(0xFC), -1);
    // The streamed text is evaluated only when the expectation fails, so the index never touches
    // an empty log.
    EXPECT_TRUE(sim::sim_log_lines().empty()) << sim::sim_log_lines()[0];
}

TEST_F(IicTest, SetVcpWaitsFiveMillisecondsAfterItsStop) {
    open_monitor();
    set_vcp(0xF1, 0x00);
    ASSERT_EQ(plat::waits().size(), 1u);
    EXPECT_EQ(plat::waits()[0].ms, 5u);
    // The stop is the last bus event, so a wait that begins no earlier than it follows the whole
    // message.
    EXPECT_GE(plat::waits()[0].at_ns, plat::bus_events().back().at_ns);
}

TEST_F(IicTest, SendIgnoresTheHighBits) {
    open_monitor();
    EXPECT_EQ(IIC_START(0x6E), 0);
    // 0x1A5 goes out as its low eight bits, 0xA5. A return of 0 means acknowledged.
    EXPECT_EQ(IIC_SEND(0x1A5), 0);
    IIC_STOP();
    EXPECT_EQ(hex(seen_on_bus().bytes), hex({0x6E, 0xA5}));
}

TEST_F(IicTest, ReadByteAcknowledgesAllButTheLast) {
    open_monitor();
    sim::sim_memory()[0x1234] = 0x5A;
    sim::sim_memory()[0x1235] = 0x81;
    // Command 0xE7 sets the address for the read that follows, high byte first: 12 34 is 0x1234.
    send_message({0x03, 0xE7, 0x12, 0x34});
    // Drops the command's events, so that the lists below hold the read transfer alone.
    plat::clear_bus_events();

    EXPECT_EQ(IIC_START(0x6F), 0);
    EXPECT_EQ(IIC_READ_BYTE(0), 0x5A);
    EXPECT_EQ(wdata & 0x02, 0) << "SDA released after the acknowledge";
    EXPECT_EQ(IIC_READ_BYTE(1), 0x81);
    EXPECT_EQ(wdata & 0x02, 0);
    IIC_STOP();
    const Seen s = seen_on_bus();
    EXPECT_EQ(hex(s.bytes), hex({0x6F, 0x5A, 0x81}));
    // The first acknowledge is the monitor's, for its address. The other two come from the host:
    // IIC_READ_BYTE(0) acknowledges, and IIC_READ_BYTE(1) does not, which marks the last byte.
    EXPECT_EQ(s.acks, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(sim::sim_log_lines().back(), "sent 0x1234 2 bytes, 1 acknowledged");
}

TEST_F(IicTest, NobodyOnTheBusReadsAsAllOnes) {
    open_monitor("absent");
    // The return value 1 means that nobody acknowledged the address. With nothing pulling SDA low,
    // the reads that follow find every bit set.
    EXPECT_EQ(IIC_START(0x6F), 1);
    EXPECT_EQ(IIC_RECEIVE(), 0xFF);
    EXPECT_EQ(IIC_READ_BYTE(1), 0xFF);
    IIC_STOP();
}

TEST_F(IicTest, SecondStopIsOneMoreClockAndStop) {
    open_monitor();
    set_vcp(0x10, 0x32);
    // Without this the events of set_vcp would be counted along with the second stop.
    plat::clear_bus_events();
    IIC_STOP();
    const auto& ev = plat::bus_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, plat::BusEvent::Stop);
    EXPECT_EQ(sim::sim_log_lines().size(), 1u) << "the monitor takes nothing from it";
    EXPECT_EQ(wdata & 0x03, 0);
}

TEST_F(IicTest, StretchedClockIsWaitedFor) {
    auto timed_set = [this](const char* faults) {
        open_monitor(faults);
        // Taken after the monitor is opened, so only the command is timed. Both runs include the 5
        // ms wait of set_vcp, which cancels out in the difference.
        const int64_t start = plat::now_ns();
        EXPECT_EQ(set_vcp(0x10, 0x32), 1) << faults;
        EXPECT_EQ(sim::sim_vcp(0x10), 0x32) << faults;
        return plat::now_ns() - start;
    };
    const int64_t plain = timed_set("");
    const int64_t stretched = timed_set("stretch=400");
    // Eight acknowledges, each holding the clock for 400 status reads (and
    // nearly as many writes), at 100 ns an access.
    EXPECT_GE(stretched - plain, 8 * 400 * 100);
}

TEST_F(IicTest, StuckClockIsGivenUpAfterAThousandPolls) {
    open_monitor("stuck-scl");
    const int64_t start = plat::now_ns();
    EXPECT_EQ(set_vcp(0x10, 0x32), 0);
    // Takes off the 5 ms that set_vcp waits after its stop, leaving the time spent polling the
    // clock.
    const int64_t spent = plat::now_ns() - start - 5'000'000;
    // 8 bytes of 9 clocks, each SCL_HI 1000 reads and 999 writes at 100 ns.
    EXPECT_GE(spent, 72LL * 1999 * 100);
    // The bounds are about 14.4 ms and 16.8 ms. The upper one leaves room for the start, the stop
    // and other port accesses, yet fails if the polling limit grows noticeably.
    EXPECT_LT(spent, 80LL * 2100 * 100);
    EXPECT_TRUE(plat::bus_events().empty()) << "with SCL low there is no condition";
    EXPECT_EQ(sim::sim_vcp(0x10), -1);
}

TEST_F(IicTest, MemoryCommandsAndEepromClear) {
    // The fault alters one bit of what is read at 0x0102. The write puts 0x12 there and the log
    // shows it so, but the read returns 0x13.
    open_monitor("flip=0x0102");
    std::vector<uint8_t> body = {0x03, 0xE8, 0x01, 0x00};
    for (int i = 0; i < 16; ++i) body.push_back(static_cast<uint8_t>(0x10 + i));
    send_message(body);
    EXPECT_EQ(sim::sim_memory()[0x0100], 0x10);
    EXPECT_EQ(sim::sim_memory()[0x010F], 0x1F);
    EXPECT_EQ(sim::sim_memory()[0x0110], 0xFF) << "a fresh monitor's memory is 0xFF";
    // Starting at 0x0101 puts one sound byte, 0x11, before the flipped one, so a shifted address
    // would not pass for the fault.
    send_message({0x03, 0xE7, 0x01, 0x01});
    IIC_START(0x6F);
    EXPECT_EQ(IIC_READ_BYTE(0), 0x11);
    EXPECT_EQ(IIC_READ_BYTE(1), 0x12 ^ 0x01) << "the flipped address";
    IIC_STOP();
    EXPECT_EQ(sim::sim_log_lines()[0],
              "write 0x0100 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");
    EXPECT_EQ(sim::sim_log_lines()[1], "read 0x0101");

    EXPECT_EQ(set_vcp(0xEA, 0x00), 1);
    EXPECT_EQ(sim::sim_log_lines().back(), "set 0xEA 0x00");
    const uint8_t* mem = sim::sim_memory();
    // Zero differs from the 0xFF of a fresh monitor, so this shows that the command cleared the
    // whole 64 KB and not that the memory was untouched.
    EXPECT_TRUE(std::all_of(mem, mem + 65536, [](uint8_t b) { return b == 0; }));
}

TEST_F(IicTest, EveryOpenIsAFreshMonitor) {
    open_monitor();
    set_vcp(0x10, 0x32);
    sim::sim_memory()[5] = 0;
    open_monitor();
    EXPECT_EQ(sim::sim_vcp(0x10), -1);
    EXPECT_EQ(sim::sim_memory()[5], 0xFF);
    EXPECT_TRUE(sim::sim_log_lines().empty());
}

TEST_F(IicTest, LogGoesToTheConfiguredFile) {
    // Opened by hand instead of through open_monitor, because the log path has to be in the
    // settings before the port is opened.
    plat::PortSettings s;
    s.port = "sim";
    s.sim_log = (dir() / "monitor.log").string();
    plat::configure_port(s);
    port_chk();
    set_vcp(0x10, 0x32);
    set_vcp(0xF1, 0x00);
    plat::close_port();
    EXPECT_EQ(read_file("monitor.log"), "set 0x10 0x32\nset 0xF1 0x00\n");
}

TEST(SimFaultsTest, ParsesTheFaultList) {
    std::vector<std::string> errors;
    // Numbers may be hexadecimal or decimal, a repeated flip adds to the list, and the empty item
    // between two commas is passed over without an error. Only the unknown word is reported.
    const sim::SimFaults f = sim::parse_sim_faults(
        "absent,nack-byte=3,stretch=20,stuck-scl,flip=0x0285,flip=17,,bogus", errors);
    EXPECT_TRUE(f.absent);
    EXPECT_TRUE(f.stuck_scl);
    EXPECT_EQ(f.nack_bytes, std::vector<int>{3});
    EXPECT_EQ(f.stretch, 20);
    EXPECT_EQ(f.flips, (std::vector<unsigned>{0x0285, 17}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("bogus"), std::string::npos);
    errors.clear();
    // One value is not a number and the other lies beyond 65535, the last memory address. Two
    // errors show that parsing goes on after the first.
    sim::parse_sim_faults("stretch=x,flip=70000", errors);
    EXPECT_EQ(errors.size(), 2u);
}

// The port reaches the simulated monitor only through what the monitor
// registered.  With nothing registered, sim is refused by name as a setting,
// a port configured on it opens as none and says why, and the sim sensor
// has nothing to read.
TEST_F(IicTest, WithoutARegisteredMonitorSimFailsClearly) {
    // Saves the registered monitor before the constructor body removes it, and puts it back in the
    // destructor. That also runs when an ASSERT leaves the test early, so later tests still find
    // their monitor and no leftover IICADJUST_PORT.
    struct Registration {
        const plat::VirtualDevice* monitor = plat::virtual_device();
        Registration() { plat::register_virtual_device(nullptr); }
        ~Registration() {
            plat::register_virtual_device(monitor);
            ::unsetenv("IICADJUST_PORT");
        }
    } const none;
    ASSERT_NE(none.monitor, nullptr) << "the simulated monitor registers itself";

    const std::string why = "'sim': no simulated monitor is built into this program";
    plat::PortSettings s;
    std::string error;
    EXPECT_FALSE(plat::read_port_settings(s, error, "sim"));
    EXPECT_EQ(error, "iicadjust: --port: " + why);
    ::setenv("IICADJUST_PORT", "sim", 1);
    EXPECT_FALSE(plat::read_port_settings(s, error));
    EXPECT_EQ(error, "iicadjust: IICADJUST_PORT: " + why);

    // Starts from default settings again, so nothing from the two refused reads carries over.
    s = plat::PortSettings{};
    s.port = "sim";
    plat::configure_port(s);
    // The word at 0040:0008 is where the BIOS keeps the base address of LPT1; zero means that no
    // such port is installed.
    EXPECT_EQ(peek(0x0040, 0x0008), 0u) << "no port";
    EXPECT_FALSE(plat::open_port_now(error));
    EXPECT_EQ(error, "no simulated monitor is built into this program");
    // The direct call gives the bare reason, while the deferred message adds the program and port
    // names. Comparing the whole list also requires that it is told once.
    EXPECT_EQ(plat::take_deferred(),
              std::vector<std::string>{
                  "iicadjust: sim: no simulated monitor is built into this program"});

    plat::SensorSettings sensor;
    sensor.kind = plat::SensorSettings::Kind::Sim;
    const plat::SensorReading r = plat::read_sensor(sensor, plat::SensorLevel::High);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("the port must be sim"), std::string::npos) << r.error;
}

// A test's reset leaves the next case a monitor that took nothing: the
// controls, memory and log of the last one are gone.
TEST_F(IicTest, TheTestsResetForgetsTheMonitor) {
    open_monitor();
    set_vcp(0x22, 0x96);
    // Makes sure there is something to forget; otherwise the checks after the reset would prove
    // nothing.
    ASSERT_EQ(sim::sim_vcp(0x22), 0x96);
    sim::sim_memory()[0x0280] = 0x00;
    // The monitor is not reopened after this, so the reset itself has to clear the state, not the
    // fresh start that an open gives.
    plat::reset_for_tests();
    EXPECT_EQ(sim::sim_vcp(0x22), -1);
    EXPECT_EQ(sim::sim_memory()[0x0280], 0xFF);
    EXPECT_TRUE(sim::sim_log_lines().empty());
}

}  // namespace

// Bus traces judged by someone else's decoder: a trace of the simulated
// monitor's bus read back by sigrok-cli's I2C decoder, and the clock's high
// and low phases measured in the file.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "adjust.h"
#include "dataout.h"
#include "ddcout.h"
#include "fixture.h"
#include "hex.h"
#include "sigrok.h"

namespace {

// The decoder's start, stop, address, data, ACK and NACK annotations, one a
// line without the "i2c-1: " prefix.  The bare "Write"/"Read" lines only
// repeat the address's direction.
std::vector<std::string> decode(const std::filesystem::path& vcd) {
    std::vector<std::string> tokens;
    for (const std::string& what : sigrok_i2c(vcd))
        if (what != "Write" && what != "Read") tokens.push_back(what);
    return tokens;
}

// What the decoder should say about one transaction.
std::vector<std::string> expected(const std::vector<uint8_t>& bytes, const std::vector<bool>& acks,
                                  int stops) {
    std::vector<std::string> t = {"Start"};
    // The first byte is the address with the direction in its lowest bit: 0x6E is a write, 0x6F a
    // read. bytes must not be empty, and acks needs one entry for each byte, the address included.
    const bool read = (bytes[0] & 1) != 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 0)
            t.push_back(std::string(read ? "Address read: " : "Address write: ") + hex2(bytes[0]));
        else t.push_back(std::string(read ? "Data read: " : "Data write: ") + hex2(bytes[i]));
        t.push_back(acks[i] ? "ACK" : "NACK");
    }
    for (int i = 0; i < stops; ++i) t.push_back("Stop");
    return t;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// One token a line, so that a failed comparison of two joined strings is reported as a line by
// line difference.
std::string join(const std::vector<std::string>& tokens) {
    std::string s;
    for (const std::string& t : tokens) s += t + "\n";
    return s;
}

// The minima start at the largest value, so the first phase measured replaces them. With no phase
// at all they would pass any lower limit, which is why callers must check count as well.
struct Phases {
    int64_t min_high = INT64_MAX;
    int64_t min_low = INT64_MAX;
    int count = 0;
};

// The clock's phases between its first and its last change.
Phases clock_phases(const std::filesystem::path& vcd) {
    std::ifstream in(vcd);
    Phases p;
    int64_t now = 0, last_change = -1;
    // The clock is taken as high before the first line, so the initial "1!" of the dump is not
    // counted as a change.
    bool scl = true;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // A timestamp holds for all the value lines after it until the next one.
        if (line[0] == '#') now = std::stoll(line.substr(1));
        if (line == "0!" || line == "1!") {
            const bool level = line[0] == '1';
            if (level == scl) continue;
            // The first change only sets the starting point, which keeps the idle time before it
            // out of the minima.
            if (last_change >= 0) {
                // scl still holds the level before this change, so it names the phase that has
                // just ended. A rise at #5000 and a fall at #10000 give a high phase of 5000.
                int64_t& min = scl ? p.min_high : p.min_low;
                min = std::min(min, now - last_change);
                ++p.count;
            }
            scl = level;
            last_change = now;
        }
    }
    return p;
}

// STOP conditions in the file itself: SDA rising while SCL is high.  The
// decoder reports a STOP only inside a transaction, so the second STOP that
// ends a read-back is counted here.
int stops_in_trace(const std::filesystem::path& vcd) {
    std::ifstream in(vcd);
    bool scl = true, sda = true;
    int stops = 0;
    for (std::string line; std::getline(in, line);) {
        if (line == "0!" || line == "1!") scl = line[0] == '1';
        if (line == "0\"" || line == "1\"") {
            const bool level = line[0] == '1';
            // sda is still the previous level here, so a repeated "1" is not taken for a rise.
            // Lines are judged in file order, even those under one timestamp.
            if (scl && level && !sda) ++stops;
            sda = level;
        }
    }
    return stops;
}

class SigrokTest : public ProgramTest {
protected:
    // A missing sigrok-cli fails the test rather than skipping it.
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_EQ(std::system("command -v sigrok-cli >/dev/null 2>&1"), 0)
            << "sigrok-cli is needed to check the bus traces";
    }
    void open_traced(const std::string& faults = "") {
        plat::PortSettings s;
        s.port = "sim";
        s.sim_faults = faults;
        s.trace = trace_path().string();
        plat::configure_port(s);
        port_chk();
        ASSERT_EQ(wport, 0x378);
    }
    // The path is the same for each opening within a test, so a trace has to be read before the
    // port is opened again.
    std::filesystem::path trace_path() const { return dir() / "bus.vcd"; }
};

TEST_F(SigrokTest, SetVcpDecodesByteForByte) {
    open_traced();
    set_vcp(0xFC, 0x00);
    set_vcp(0x10, 0x32);
    // The port is closed before the trace is read, here and in the other tests, so that the file
    // is complete.
    plat::close_port();
    std::vector<std::string> want;
    const std::vector<bool> all(8, true);
    // The last byte is the XOR of those before it, address included: 0x6E ^ 0x50 ^ 0x84 ^ 0x03 is
    // 0xB9, and 0xB9 ^ 0xFC gives 0x45. In the next message 0xB9 ^ 0x10 ^ 0x32 gives 0x9B.
    append(want, expected({0x6E, 0x50, 0x84, 0x03, 0xFC, 0x00, 0x00, 0x45}, all, 1));
    append(want, expected({0x6E, 0x50, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9B}, all, 1));
    EXPECT_EQ(join(decode(trace_path())), join(want));
}

TEST_F(SigrokTest, RefusedByteDecodesAsNack) {
    open_traced("nack-byte=3");
    set_vcp(0x10, 0x32);
    plat::close_port();
    std::vector<bool> acks(8, true);
    // The fault counts bytes from the address as 0, so number 3 is the 0x03. The bytes after it
    // are still sent.
    acks[3] = false;
    // The refused 0x03 stays out of the checksum: 0x9B ^ 0x03.
    EXPECT_EQ(join(decode(trace_path())),
              join(expected({0x6E, 0x50, 0x84, 0x03, 0x10, 0x00, 0x32, 0x98}, acks, 1)));
}

TEST_F(SigrokTest, ClockPhasesMeetStandardModeMinima) {
    for (const char* faults : {"", "stretch=3"}) {
        SCOPED_TRACE(faults);
        open_traced(faults);
        set_vcp(0x10, 0x32);
        IIC_STOP();
        plat::close_port();
        const Phases p = clock_phases(trace_path());
        // Eight bytes of nine clocks make 72 clocks, each with a high and a low phase. This also
        // proves that the minima below were really measured.
        EXPECT_GT(p.count, 2 * 72);
        // The trace counts in nanoseconds, so the limits are 4.0 and 4.7 microseconds.
        EXPECT_GE(p.min_high, 4000);
        EXPECT_GE(p.min_low, 4700);
    }
}

TEST_F(SigrokTest, TraceStartsIdleAtTimeZero) {
    open_traced();
    set_vcp(0x10, 0x32);
    plat::close_port();
    std::ifstream in(trace_path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos);
    // Both lines start high, the state that clock_phases() and stops_in_trace() assume. The
    // closing "#" requires a timestamp right after the dump.
    EXPECT_NE(text.find("#0\n$dumpvars\n1!\n1\"\n$end\n#"), std::string::npos);
    // No two timestamps alike, and all rising.
    std::istringstream lines(text);
    // Starts below zero so that the first timestamp, #0, passes the strict comparison.
    int64_t last = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '#') continue;
        const int64_t t = std::stoll(line.substr(1));
        ASSERT_GT(t, last) << line;
        last = t;
    }
}

TEST_F(SigrokTest, ManufacturerIdReadBackDecodes) {
    SetSegment();
    static const char vendor[] = "ABCDEFGH", model[] = "12345678";
    // Vendor and model characters sit side by side in each row, but the read-back is expected to
    // send the whole vendor column first, then the model column.
    for (int i = 0; i < 8; ++i) {
        FDATA.MANUFAC_Data[i][0] = static_cast<uint8_t>(vendor[i]);
        FDATA.MANUFAC_Data[i][1] = static_cast<uint8_t>(model[i]);
    }
    open_traced();
    // The key is queued beforehand, because the test cannot press one while st7_2ab() is running.
    plat::push_key(key::Enter);
    st7_2ab();
    plat::close_port();
    const std::vector<std::string> got = decode(trace_path());
    // The read transaction: from the last "Address read" to the end.
    std::vector<uint8_t> bytes = {0x6F};
    std::vector<bool> acks(17, true);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(vendor[i]));
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(model[i]));
    // The receiver answers the last byte of a read with NACK to end the transfer. Entry 16 is that
    // byte: the address is 0 and the data bytes are 1 to 16.
    acks[16] = false;
    const std::vector<std::string> want = expected(bytes, acks, 1);
    // Without this check a short trace would put the start of the tail compared below before
    // got.begin().
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(join({got.end() - static_cast<long>(want.size()), got.end()}), join(want));
    EXPECT_EQ(std::count(got.begin(), got.end(), "Start"), 3);
    EXPECT_EQ(std::count(got.begin(), got.end(), "Stop"), 3);
    EXPECT_EQ(stops_in_trace(trace_path()), 4) << "two messages, and the read-back's two STOPs";
}

TEST_F(SigrokTest, EdidReadBackDecodes) {
    SetSegment();
    // The values fall from 0xFF to 0x80 without repeating, so a lost or swapped byte shows in the
    // comparison.
    for (int k = 0; k < 128; ++k) FDATA.DDC_Data.DATA[k] = static_cast<uint8_t>(255 - k);
    open_traced();
    plat::push_key(key::Enter);
    st7_edid();
    plat::close_port();
    const std::vector<std::string> got = decode(trace_path());
    std::vector<uint8_t> bytes = {0x6F};
    // Read from FDATA after st7_edid() has run, so the comparison uses the bytes as they stand
    // then, not the pattern filled in above.
    for (int k = 0; k < 128; ++k) bytes.push_back(FDATA.DDC_Data.DATA[k]);
    std::vector<bool> acks(129, true);
    acks[128] = false;
    const std::vector<std::string> want = expected(bytes, acks, 1);
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(join({got.end() - static_cast<long>(want.size()), got.end()}), join(want));
    // Nine messages and the read-back make ten. The second STOP of the read-back lies outside a
    // transaction, so only the count from the file reaches eleven.
    EXPECT_EQ(std::count(got.begin(), got.end(), "Start"), 10);
    EXPECT_EQ(std::count(got.begin(), got.end(), "Stop"), 10);
    EXPECT_EQ(stops_in_trace(trace_path()), 11) << "nine messages, and the read-back's two STOPs";
}

}  // namespace

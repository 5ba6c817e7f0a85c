// The EDID and manufacturer ID downloads against the simulated monitor: the
// messages on the bus, the read-back, the screen while the result is shown,
// and what is left when a key ends it.
#include <cstring>

#include "adjust.h"
#include "dataout.h"
#include "ddcout.h"
#include "hex.h"
#include "sim_monitor.h"
#include "simmonitor.h"

namespace {

// One transaction from START to STOP as the listener saw it, and how many
// STOPs closed it.
struct Transaction {
    std::vector<uint8_t> bytes;
    // Runs parallel to bytes: acks[k] belongs to bytes[k], with the address byte at index 0.
    std::vector<bool> acks;
    int stops = 0;
};

// Each Start opens a new record, so a repeated START without a STOP before it also begins one.
std::vector<Transaction> transactions() {
    std::vector<Transaction> out;
    for (const plat::BusEvent& e : plat::bus_events()) {
        if (e.kind == plat::BusEvent::Start) out.emplace_back();
        // Events ahead of the first Start have no record to go into, and back() on an empty vector
        // is undefined.
        if (out.empty()) continue;
        if (e.kind == plat::BusEvent::Byte) {
            out.back().bytes.push_back(e.value);
            out.back().acks.push_back(e.acked);
        }
        // A STOP that follows another with no START between them is counted in the same record.
        // The read transactions rely on this when they expect two.
        if (e.kind == plat::BusEvent::Stop) ++out.back().stops;
    }
    return out;
}

// The message checksum: the XOR of all bytes before it, address included. A count of zero gives 0.
uint8_t xor_of(const uint8_t* bytes, int count) {
    uint8_t x = 0;
    for (int i = 0; i < count; ++i) x ^= bytes[i];
    return x;
}

class DownloadTest : public SimMonitorTest {
protected:
    void SetUp() override {
        SimMonitorTest::SetUp();
        SetSegment();
        // Since 37 is odd, the 128 values all differ, so a swapped or shifted byte shows. None of
        // them is 0xFF, the value an absent monitor reads back as.
        for (int k = 0; k < 128; ++k) FDATA.DDC_Data.DATA[k] = static_cast<uint8_t>(k * 37 + 11);
        static const char vendor[] = "ABCDEFGH";
        static const char model[] = "12345678";
        for (int i = 0; i < 8; ++i) {
            FDATA.MANUFAC_Data[i][0] = static_cast<uint8_t>(vendor[i]);
            FDATA.MANUFAC_Data[i][1] = static_cast<uint8_t>(model[i]);
        }
    }
    // Runs a download up to its key wait, where the result is on the screen.
    template <typename F> void run_to_key_wait(F download) {
        // With no key queued, the wait for one throws and leaves the download before it clears the
        // screen. Callers must not have a key pending, or the download returns and this fails.
        EXPECT_THROW(download(), plat::KeysExhausted);
    }
    void expect_text(int x, int y, const std::string& text, int attr) {
        EXPECT_EQ(plat::text_at(x, y, static_cast<int>(text.size())), text)
            << "at " << x << "," << y;
        // The ASSERT leaves only this helper at the first wrong cell, so one bad colour gives one
        // message and the test goes on.
        for (size_t i = 0; i < text.size(); ++i)
            ASSERT_EQ(plat::attr_at(x + static_cast<int>(i), y), attr)
                << "cell " << x + i << "," << y;
    }
};

TEST_F(DownloadTest, EdidFullMatchShowsOkAndEveryByte) {
    open_monitor();
    run_to_key_wait(st7_edid);
    expect_text(61, 19, "EDID Write OK !!", 0x9F);
    for (int k = 0; k < 128; ++k) {
        // Ten bytes to a row, six columns to a byte: byte 127 is at row 18, column 54. Each cell
        // shows the byte sent, a colon and the byte read back.
        const int row = 6 + k / 10, col = 12 + 6 * (k % 10);
        const uint8_t b = FDATA.DDC_Data.DATA[k];
        SCOPED_TRACE("byte " + std::to_string(k));
        expect_text(col, row, hex2(b), 0x1F);
        expect_text(col + 2, row, ":", 0x13);
        expect_text(col + 3, row, hex2(b), 0x1D);
        // Only the first byte of a row has a label, its decimal index, such as "120  :" on the
        // last row.
        if (k % 10 == 0) {
            char label[8];
            std::snprintf(label, sizeof label, "%03d  :", k);
            expect_text(5, row, label, 0x71);
        }
    }
    EXPECT_EQ(std::memcmp(sim::sim_memory() + 0x0280, FDATA.DDC_Data.DATA, 128), 0);
}

TEST_F(DownloadTest, EdidCountsDifferingBytes) {
    struct Case {
        const char* faults;
        const char* text;
        int attr;
    };
    // The block occupies 0x0280 to 0x02FF. The second case flips its first and last byte and the
    // one just past it, so three flips count as two errors.
    static const Case cases[] = {
        {"flip=0x02A3", "Error bytes =   1", 0x9D},
        {"flip=0x0280,flip=0x02FF,flip=0x0300", "Error bytes =   2", 0x9D},
        // Acknowledges are not looked at: only the read-back counts.
        {"nack-byte=5", "EDID Write OK !!", 0x9F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        open_monitor(c.faults);
        run_to_key_wait(st7_edid);
        expect_text(61, 19, c.text, c.attr);
    }
}

TEST_F(DownloadTest, EdidWithNoMonitorCountsBytesThatAreNot0xFF) {
    int not_ff = 0;
    for (int k = 0; k < 128; ++k) {
        // Bytes 0, 3, 6 up to 126 become 0xFF and match what an empty bus reads as. That is 43 of
        // them, leaving 85 to be counted as errors.
        if (k % 3 == 0) FDATA.DDC_Data.DATA[k] = 0xFF;
        if (FDATA.DDC_Data.DATA[k] != 0xFF) ++not_ff;
    }
    open_monitor("absent");
    run_to_key_wait(st7_edid);
    char text[32];
    std::snprintf(text, sizeof text, "Error bytes = %3d", not_ff);
    expect_text(61, 19, text, 0x9D);
    expect_text(15, 6, "FF", 0x1D);
}

TEST_F(DownloadTest, EdidMessagesOnTheBus) {
    open_monitor();
    // Queued beforehand so that the download returns normally, with its whole bus traffic
    // recorded.
    plat::push_key(key::Enter);
    st7_edid();
    const std::vector<Transaction> t = transactions();
    // Eight page writes, one read request and the read itself.
    ASSERT_EQ(t.size(), 10u);
    const uint8_t* data = FDATA.DDC_Data.DATA;
    for (int p = 0; p < 8; ++p) {
        SCOPED_TRACE("page " + std::to_string(p));
        // The low seven bits of the length byte count what follows it up to the checksum: 0x94 is
        // 20, four command and address bytes plus 16 of data. The last byte here is the low
        // address, 0x80 for page 0 and 0xF0 for page 7.
        std::vector<uint8_t> want = {
            0x6E, 0x50, 0x94, 0x03, 0xE8, 0x02, static_cast<uint8_t>(0x80 + 16 * p)};
        for (int k = 0; k < 16; ++k) want.push_back(data[16 * p + k]);
        want.push_back(xor_of(want.data(), static_cast<int>(want.size())));
        EXPECT_EQ(t[p].bytes, want);
        EXPECT_EQ(t[p].stops, 1);
        if (p == 0) {
            // 0xC3 is the XOR of the seven header bytes of page 0, written out so that the
            // checksum is also held against a fixed number.
            EXPECT_EQ(want.back(), 0xC3 ^ xor_of(data, 16));
        }
    }
    EXPECT_EQ(t[8].bytes, (std::vector<uint8_t>{0x6E, 0x50, 0x84, 0x03, 0xE7, 0x02, 0x80, 0xDC}));
    // The address byte with its read bit set, then 128 data bytes and no checksum.
    ASSERT_EQ(t[9].bytes.size(), 129u);
    EXPECT_EQ(t[9].bytes[0], 0x6F);
    EXPECT_TRUE(std::equal(data, data + 128, t[9].bytes.begin() + 1));
    // The receiver ends an I2C read by leaving the last byte unacknowledged, which is why the log
    // below reports 127 of 128.
    for (int k = 1; k <= 128; ++k) EXPECT_EQ(t[9].acks[k], k != 128) << "read byte " << k;
    EXPECT_EQ(t[9].stops, 2);

    const auto& log = sim::sim_log_lines();
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log[0].rfind("write 0x0280 ", 0), 0u);
    EXPECT_EQ(log[7].rfind("write 0x02F0 ", 0), 0u);
    EXPECT_EQ(log[8], "read 0x0280");
    EXPECT_EQ(log[9], "sent 0x0280 128 bytes, 127 acknowledged");

    ASSERT_EQ(plat::waits().size(), 9u);
    for (const plat::Wait& w : plat::waits()) EXPECT_EQ(w.ms, 50u);
}

TEST_F(DownloadTest, ManufacturerIdMessagesAndOk) {
    open_monitor();
    run_to_key_wait(st7_2ab);
    expect_text(25, 14, "Manufacture ID Write OK !!", 0x9F);
    expect_text(12, 6, "41", 0x1F);  // 'A', the first cell
    expect_text(14, 6, ":", 0x13);
    expect_text(15, 6, "41", 0x1D);
    // Vendor and model are sent one after the other, not in pairs: indexes 0 to 7 are the letters,
    // so index 10 is the third digit.
    expect_text(12, 7, "33", 0x1F);  // byte 10: the model string's '3'
    expect_text(5, 7, "010  :", 0x71);
    EXPECT_EQ(plat::text_at(42, 7, 5), "38:38") << "byte 15, the last";

    const std::vector<Transaction> t = transactions();
    ASSERT_EQ(t.size(), 3u);
    const std::vector<uint8_t> codes = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                        '1', '2', '3', '4', '5', '6', '7', '8'};
    std::vector<uint8_t> want = {0x6E, 0x50, 0x94, 0x03, 0xE8, 0x05, 0xF0};
    want.insert(want.end(), codes.begin(), codes.end());
    // 0xB4 is the XOR of the seven header bytes above, so only the 16 codes remain to be folded
    // in.
    want.push_back(static_cast<uint8_t>(0xB4 ^ xor_of(codes.data(), 16)));
    EXPECT_EQ(t[0].bytes, want);
    EXPECT_EQ(t[1].bytes, (std::vector<uint8_t>{0x6E, 0x50, 0x84, 0x03, 0xE7, 0x05, 0xF0, 0xAB}));
    ASSERT_EQ(t[2].bytes.size(), 17u);
    for (int k = 1; k <= 16; ++k) EXPECT_EQ(t[2].acks[k], k != 16) << "read byte " << k;
    EXPECT_EQ(t[2].stops, 2);
    EXPECT_EQ(sim::sim_log_lines().back(), "sent 0x05F0 16 bytes, 15 acknowledged");
}

TEST_F(DownloadTest, ManufacturerIdMismatchAndNoMonitor) {
    open_monitor("flip=0x05F7");
    run_to_key_wait(st7_2ab);
    expect_text(25, 14, "Error bytes =   1", 0x9D);
    open_monitor("absent");
    run_to_key_wait(st7_2ab);
    // None of the 16 letters and digits is 0xFF, so every byte differs from what an absent monitor
    // returns.
    expect_text(25, 14, "Error bytes =  16", 0x9D);
}

// A key ends the screen: the work area inside the box's frame is cleared to
// light grey with the result's foreground and blink left in the attribute.
TEST_F(DownloadTest, AnyKeyClearsTheAreaAndLeavesTheModelAlone) {
    struct Case {
        const char* faults;
        uint16_t key;
        int (*download)();
        // The clear sets the three background bits and keeps the rest: 0x9F after a match becomes
        // 0xFF, and 0x9D after an error becomes 0xFD.
        uint8_t attr;
    };
    static const Case cases[] = {
        {"", key::Esc, st7_edid, 0xFF},
        {"flip=0x0290", plat::key_for_char('x'), st7_edid, 0xFD},
        {"", key::Enter, st7_2ab, 0xFF},
        {"absent", key::F10, st7_2ab, 0xFD},  // an extended key ends it too
    };
    SFD before;
    // A byte copy of the whole model, so the comparison at the end covers each field after all
    // four downloads.
    std::memcpy(&before, &FDATA, sizeof before);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("faults '") + c.faults + "'");
        open_monitor(c.faults);
        plat::push_key(c.key);
        c.download();
        // The download takes the one queued key entirely, an extended key included, and leaves
        // nothing for the next screen.
        EXPECT_EQ(plat::keys_pending(), 0u);
        for (int y = 5; y <= 20; ++y)
            for (int x = 2; x <= 77; ++x) {
                ASSERT_EQ(plat::char_at(x, y), ' ') << x << "," << y;
                ASSERT_EQ(plat::attr_at(x, y), c.attr) << x << "," << y;
            }
        EXPECT_NE(plat::attr_at(1, 5), c.attr) << "the clear stays inside columns 2 to 77";
        // The text window must be back to the full 80 columns, or later output would be placed
        // relative to the cleared area.
        EXPECT_EQ(plat::console.winleft, 1);
        EXPECT_EQ(plat::console.winright, 80);
    }
    EXPECT_EQ(std::memcmp(&before, &FDATA, sizeof before), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir())) << "nothing saved";
}

}  // namespace

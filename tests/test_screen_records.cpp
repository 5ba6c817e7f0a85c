// The full-screen tool's jobs on the station's records: the EDID download
// (stamped with IICADJUST_SERIAL=next, its serial on the screen), a factory
// command and an accepted adjustment, each one record.
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "adjust.h"
#include "dataout.h"
#include "ddcout.h"
#include "edid_stamp.h"
#include "sim_monitor.h"
#include "simmonitor.h"
#include "platform.h"
#include "sqlite_file.h"
#include "station_records.h"

namespace {

class ScreenRecordsTest : public SimMonitorTest {
protected:
    void SetUp() override {
        SimMonitorTest::SetUp();
        setenv("IICADJUST_RECORDS", "sqlite:station.sqlite", 1);
        unsetenv("IICADJUST_SERIAL");
        unsetenv("IICADJUST_SERIAL_RANGE");
        plat::reset_job_records();
        SetSegment();
        std::ifstream in(IIC_SOURCE_DIR "/demo/DEMO.SFD", std::ios::binary);
        const std::string record(std::istreambuf_iterator<char>(in), {});
        std::memcpy(FDATA.DDC_Data.DATA, record.data() + offsetof(SFD, DDC_Data), EDID_BYTES);
        std::strcpy(workname, "DEMO.WRK");
        open_monitor();
    }
    void TearDown() override {
        unsetenv("IICADJUST_SERIAL");
        unsetenv("IICADJUST_PORT");
        plat::reset_job_records();
        SimMonitorTest::TearDown();
    }
    std::vector<rec::Record> records() {
        rec::StationRecords file;  // a fresh look at the file
        std::vector<rec::Record> list;
        std::string error;
        EXPECT_TRUE(file.query(
            {},
            [&](const rec::Record& r) {
                list.push_back(r);
                return true;
            },
            error))
            << error;
        return list;
    }
    const uint8_t* monitor_block() { return sim::sim_memory() + 0x0280; }
};

TEST_F(ScreenRecordsTest, SerialNextStampsTheDownloadAndShowsIt) {
    setenv("IICADJUST_SERIAL", "next", 1);
    for (uint32_t serial = 1; serial <= 2; ++serial) {
        SCOPED_TRACE(serial);
        EXPECT_THROW(st7_edid(), plat::KeysExhausted);
        EXPECT_EQ(plat::text_at(61, 19, 16), "EDID Write OK !!");
        const std::string shown = "Serial " + std::to_string(serial);
        EXPECT_EQ(plat::text_at(5, 19, static_cast<int>(shown.size())), shown);
        EXPECT_EQ(edid_serial(monitor_block()), serial);
        const std::string text(reinterpret_cast<const char*>(monitor_block()) + 108 + 5, 9);
        EXPECT_EQ(text, "DEMO-000" + std::to_string(serial));
        EXPECT_EQ(monitor_block()[127], edid_checksum(monitor_block()));
    }
    // The model is the template: it is not changed.
    EXPECT_EQ(edid_serial(FDATA.DDC_Data.DATA), 1u);
    EXPECT_EQ(FDATA.DDC_Data.DATA[113 + 8], '1');
    const std::vector<rec::Record> list = records();
    ASSERT_EQ(list.size(), 2u);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].job, "download edid");
        EXPECT_EQ(list[i].result, "ok");
        EXPECT_EQ(list[i].status, 0);
        EXPECT_EQ(list[i].serial, i + 1);
        EXPECT_EQ(list[i].model, "DEMO.SFD");
        EXPECT_EQ(list[i].manufacturer, "DTR");
        EXPECT_EQ(list[i].product, 0x1795);
    }
}

// Without the setting the block goes as stored; the record takes the
// serial the monitor read back.  With it but no records, nothing is sent.
TEST_F(ScreenRecordsTest, WithoutASerialTheBlockGoesAsStored) {
    EXPECT_THROW(st7_edid(), plat::KeysExhausted);
    EXPECT_EQ(std::memcmp(monitor_block(), FDATA.DDC_Data.DATA, EDID_BYTES), 0);
    EXPECT_EQ(plat::text_at(5, 19, 6), "      ");
    std::vector<rec::Record> list = records();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].serial, 1u);

    setenv("IICADJUST_SERIAL", "next", 1);
    setenv("IICADJUST_RECORDS", "none", 1);
    plat::reset_job_records();
    std::memset(sim::sim_memory() + 0x0280, 0xFF, EDID_BYTES);
    EXPECT_THROW(st7_edid(), plat::KeysExhausted);
    EXPECT_EQ(plat::text_at(5, 19, 10), "No serial:");
    EXPECT_EQ(monitor_block()[0], 0xFF) << "nothing was sent";
}

// A serial whose record cannot be written is not handed out: nothing is
// sent, the box says why as far as it has room, and the whole reason is
// told at the end.  A file that refuses records stands for a full disk.
TEST_F(ScreenRecordsTest, NoSerialIsHandedOutWithoutItsRecord) {
    setenv("IICADJUST_SERIAL", "next", 1);
    {
        rec::StationRecords made;
        ASSERT_EQ(made.open(), rec::State::ready);
    }
    ASSERT_EQ(sqlite_text("station.sqlite",
                          "CREATE TRIGGER full BEFORE INSERT ON records BEGIN SELECT "
                          "RAISE(ABORT, 'database or disk is full'); END"),
              "");
    std::memset(sim::sim_memory() + 0x0280, 0xFF, EDID_BYTES);
    EXPECT_THROW(st7_edid(), plat::KeysExhausted);
    EXPECT_EQ(plat::text_at(5, 19, 35), "No serial: database or disk is full");
    EXPECT_EQ(monitor_block()[0], 0xFF) << "nothing was sent";
    EXPECT_EQ(sqlite_text("station.sqlite", "SELECT count(*) FROM serials"), "0");
    std::string told;
    for (const std::string& m : plat::take_deferred()) told += m + "\n";
    EXPECT_NE(told.find("download edid: no serial: the records file station.sqlite: database or "
                        "disk is full; nothing was sent"),
              std::string::npos)
        << told;
}

// Records that cannot be written stop nothing: the downloads go on, and
// the tool tells it once, with its other messages at the end.
TEST_F(ScreenRecordsTest, UnwritableRecordsWarnOnceAtTheEnd) {
    setenv("IICADJUST_RECORDS", "sqlite:no-such-folder/station.sqlite", 1);
    plat::reset_job_records();
    for (int run = 0; run < 2; ++run) {
        EXPECT_THROW(st7_edid(), plat::KeysExhausted);
        EXPECT_EQ(plat::text_at(61, 19, 16), "EDID Write OK !!");
    }
    int told = 0;
    for (const std::string& m : plat::take_deferred())
        if (m.find("iicadjust: records: ") == 0) ++told;
    EXPECT_EQ(told, 1);
}

TEST_F(ScreenRecordsTest, FactoryCommandsAndAcceptedAdjustmentsAreOnRecord) {
    plat::push_key(plat::key_for_char('y'));
    adj_start();
    plat::push_keys({key::Enter, key::Right, key::Right, key::Enter});
    drive_adj();
    std::vector<rec::Record> list = records();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].job, "factory start");
    EXPECT_EQ(list[0].result, "acknowledged");
    EXPECT_NE(list[0].details.find("\"0xFC\":1"), std::string::npos) << list[0].details;
    EXPECT_EQ(list[1].job, "adjust drive");
    EXPECT_EQ(list[1].result, "accepted");
    EXPECT_NE(list[1].details.find("\"colour\":1"), std::string::npos) << list[1].details;
    char red[32];
    std::snprintf(red, sizeof red, "\"0x%02X\":%d", FDATA.ADJ_Data[0][13] & 0xFF,
                  sim::sim_vcp(FDATA.ADJ_Data[0][13]));
    EXPECT_NE(list[1].details.find(red), std::string::npos) << list[1].details << " " << red;

    // Left with Esc, an adjustment is no job on record.
    plat::push_keys({key::Enter, key::Right, key::Esc});
    drive_adj();
    EXPECT_EQ(records().size(), 2u);
}

// The tool sends nothing to learn the unit: its jobs name the port always,
// and the serial only once its own download has named the unit; from then
// on every job on that model names it.
TEST_F(ScreenRecordsTest, JobsNameThePortAndTheUnitOfTheLastDownload) {
    setenv("IICADJUST_PORT", "sim", 1);
    plat::push_key(plat::key_for_char('y'));
    adj_start();
    setenv("IICADJUST_SERIAL", "next", 1);
    EXPECT_THROW(st7_edid(), plat::KeysExhausted);
    plat::push_key(plat::key_for_char('y'));
    adj_start();
    plat::push_keys({key::Enter, key::Right, key::Right, key::Enter});
    drive_adj();
    const std::vector<rec::Record> list = records();
    ASSERT_EQ(list.size(), 4u);
    const char* jobs[] = {"factory start", "download edid", "factory start", "adjust drive"};
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(jobs[i]);
        EXPECT_EQ(list[i].job, jobs[i]);
        EXPECT_NE(list[i].details.find("\"port\":\"sim\""), std::string::npos) << list[i].details;
        EXPECT_EQ(list[i].serial, i == 0 ? std::nullopt : std::optional<uint32_t>(1));
        if (i > 0) {
            EXPECT_EQ(list[i].manufacturer, "DTR");
            EXPECT_EQ(list[i].product, 0x1795);
        }
    }
}

}  // namespace

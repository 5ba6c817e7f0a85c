// A unit's serial stamped into the model's EDID block: the serial
// descriptor's digits, the ID serial number, the week and year, and a block
// that edid-decode still finds conforming.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "command.h"
#include "edid_stamp.h"
#include "globals.h"

namespace {

std::string demo_block() {
    std::ifstream in(IIC_SOURCE_DIR "/demo/DEMO.SFD", std::ios::binary);
    const std::string record(std::istreambuf_iterator<char>(in), {});
    return record.substr(offsetof(SFD, DDC_Data), EDID_BYTES);
}

// The 13 bytes of a descriptor's text from what it reads as (0x0A and the
// spaces after it written out).
std::string text_field(const std::string& text) {
    std::string field = text;
    if (field.size() < EDID_TEXT_BYTES) field += '\n';
    field.resize(EDID_TEXT_BYTES, ' ');
    return field;
}

TEST(EdidStamp, TheLastRunOfDigitsBecomesTheSerial) {
    const struct {
        const char* text;
        uint32_t serial;
        const char* stamped;
    } cases[] = {
        {"DEMO-0001", 42, "DEMO-0042"},
        {"DEMO-0001", 123456, "DEMO-123456"},  // widened
        {"A1B22C", 7, "A1B07C"},               // the last run, with what follows it
        {"SN", 5, "SN5"},                      // no digits: the serial at the end
        {"", 77, "77"},
        {"0000000000000", 9, "0000000000009"},  // the whole field one run
        {"DEMO-0001   ", 3, "DEMO-0003"},       // spaces without the 0x0A
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string field = text_field(c.text);
        edid_stamp_text(reinterpret_cast<uint8_t*>(field.data()), c.serial);
        EXPECT_EQ(field, text_field(c.stamped));
    }
    // Past 13 characters the serial stays whole: what follows the digits
    // goes first, then what precedes them.
    std::string long_prefix = text_field("LINE2-000000");
    edid_stamp_text(reinterpret_cast<uint8_t*>(long_prefix.data()), 4294967295u);
    EXPECT_EQ(long_prefix, "LIN4294967295");
    std::string long_suffix = text_field("X-00001-REV");
    edid_stamp_text(reinterpret_cast<uint8_t*>(long_suffix.data()), 4294967295u);
    EXPECT_EQ(long_suffix, "X-4294967295-");
}

TEST(EdidStamp, TheBlockCarriesTheUnitAndItsChecksum) {
    std::string block = demo_block();
    auto* b = reinterpret_cast<uint8_t*>(block.data());
    char manufacturer[4];
    ASSERT_TRUE(edid_manufacturer(b, manufacturer));
    EXPECT_STREQ(manufacturer, "DTR");
    EXPECT_EQ(edid_product(b), 0x1795);
    ASSERT_EQ(edid_serial_descriptor(b), 108);

    edid_stamp_unit(b, 0x01020304, 7, 2025);
    EXPECT_EQ(edid_serial(b), 0x01020304u);
    EXPECT_EQ(b[12], 0x04);  // little-endian
    EXPECT_EQ(b[16], 7);
    EXPECT_EQ(b[17], 35);
    EXPECT_EQ(block.substr(108 + 5, 13), text_field("DEMO-16909060"));
    unsigned sum = 0;
    for (const uint8_t byte : block) sum += byte;
    EXPECT_EQ(sum % 256, 0u);
    // Nothing else changes.
    const std::string before = demo_block();
    for (int i = 0; i < EDID_BYTES - 1; ++i)
        if ((i < 12 || i > 17) && (i < 113 || i > 125)) {
            EXPECT_EQ(block[i], before[i]) << "byte " << i;
        }
}

// A detailed timing whose byte 3 happens to be 0xFF is no serial
// descriptor, and its digits (timing bytes) are left alone.
TEST(EdidStamp, ADetailedTimingIsNoSerialDescriptor) {
    std::string block = demo_block();
    auto* b = reinterpret_cast<uint8_t*>(block.data());
    b[54 + 3] = 0xFF;   // the first descriptor is a detailed timing (pixel clock not 0)
    b[108 + 3] = 0xFE;  // the real serial descriptor made an unspecified text
    EXPECT_EQ(edid_serial_descriptor(b), -1);
    const std::string timing = block.substr(54, 18);
    edid_stamp_unit(b, 42, 1, 2000);
    EXPECT_EQ(block.substr(54, 18), timing);
    EXPECT_EQ(edid_serial(b), 42u);
    EXPECT_EQ(b[EDID_BYTES - 1], edid_checksum(b));
}

// edid-decode's conformity check passes for stamped blocks, the widest
// serial and the first and last weeks and years included.
TEST(EdidStamp, StampedBlocksConform) {
    char tmpl[] = "/tmp/iicstamp.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    const struct {
        uint32_t serial;
        int week, year;
    } units[] = {{1, 1, 1990}, {42, 7, 2025}, {999999, 53, 2020}, {4294967295u, 52, 2024}};
    for (const auto& u : units) {
        SCOPED_TRACE(u.serial);
        std::string block = demo_block();
        edid_stamp_unit(reinterpret_cast<uint8_t*>(block.data()), u.serial, u.week, u.year);
        const std::string file = folder + "/unit.bin";
        std::ofstream(file, std::ios::binary) << block;
        const CommandResult r = run_command("edid-decode -c " + file);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("EDID conformity: PASS"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Display Product Serial Number: 'DEM"), std::string::npos)
            << r.output;
        char week_line[64];
        std::snprintf(week_line, sizeof week_line, "Made in: week %d of %d", u.week, u.year);
        EXPECT_NE(r.output.find(week_line), std::string::npos) << r.output;
    }
    std::remove((folder + "/unit.bin").c_str());
    rmdir(folder.c_str());
}

}  // namespace

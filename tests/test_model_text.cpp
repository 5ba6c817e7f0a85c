// The model record as text: every record survives the trip, hand edits
// change exactly what they name, and faulty text is refused with its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model_text.h"

namespace {

// Gives a record of one repeated byte; 0 stands in for a new file, while 0x00 and 0xFF are the two
// extremes for the round trip.
ModelBytes filled(uint8_t value) {
    ModelBytes r;
    r.fill(value);
    return r;
}

// The standard fixes the output of mt19937 for a given seed, so a failing record comes back on the
// next run. The cast keeps the low 8 bits of each draw.
ModelBytes random_record(unsigned seed) {
    std::mt19937 gen(seed);
    ModelBytes r;
    for (uint8_t& b : r) b = static_cast<uint8_t>(gen());
    return r;
}

// Uses EXPECT because an ASSERT cannot return from a function that gives back a value. A short or
// absent file is therefore reported yet still yields a record, its tail zero, and the min keeps an
// overlong one from running past the array.
ModelBytes demo_record() {
    std::ifstream in(IIC_SOURCE_DIR "/demo/DEMO.SFD", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ModelBytes r{};
    EXPECT_EQ(bytes.size(), r.size());
    std::memcpy(r.data(), bytes.data(), std::min(bytes.size(), r.size()));
    return r;
}

// Sets every frequency of every mode to the float with these bits, in turn.
ModelBytes with_frequencies(const std::vector<uint32_t>& bits) {
    // The bytes around the frequencies are random but fixed by the seed, so they take part in the
    // round trip as well.
    ModelBytes r = random_record(7);
    for (size_t i = 0; i < 60; ++i) {
        // Two floats per mode: i / 2 picks the mode and i % 2 the float. For example, i = 31 lands
        // on the second float of the mode with index 15.
        const size_t at = offsetof(SFD, MData) + sizeof(Mode_Save) * (i / 2) +
                          offsetof(Mode_Save, Frequency) + 4 * (i % 2);
        // A short list is used over and over, so it must not be empty. With four patterns the
        // first and third always go to a mode's first float, the others to its second.
        const uint32_t v = bits[i % bits.size()];
        // Lowest byte first: 0x7F800001 is stored as 01 00 80 7F. Writing integers keeps NaN
        // payloads intact, since no float is loaded on the way.
        for (int k = 0; k < 4; ++k) r[at + size_t(k)] = static_cast<uint8_t>(v >> 8 * k);
    }
    return r;
}

// Reads `text` over `base`; the errors joined, or "" when it was taken.
std::string build(const std::string& text, ModelBytes& record) {
    std::vector<std::string> errors;
    const bool ok = model_from_text(text, "m.toml", record, errors);
    std::string all;
    for (const std::string& e : errors) all += e + "\n";
    // The return value and the error list must agree: success with messages, or failure without
    // one, fails the calling test.
    EXPECT_EQ(ok, all.empty()) << all;
    return all;
}

// Offsets at which two records differ.
std::vector<size_t> differences(const ModelBytes& a, const ModelBytes& b) {
    // Offsets come out in ascending order, so an expected list has to be sorted before it is
    // compared.
    std::vector<size_t> at;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) at.push_back(i);
    return at;
}

// Only the first match is replaced, and `from` must repeat the writer's column spacing exactly.
// The assertion leaves this helper but not the test that called it.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

struct Record {
    const char* name;
    ModelBytes bytes;
};

// Show then build gives back every byte, whatever the file held before: the
// base is the record's complement, so a byte missing from the text shows.
TEST(ModelText, EveryRecordSurvivesTheText) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    // The NaN row mixes quiet and signalling patterns of both signs, and 0x007FFFFF is the largest
    // subnormal; each must come back bit for bit, not merely as an equal value.
    const Record records[] = {
        {"all zero", filled(0x00)},
        {"all 0xFF", filled(0xFF)},
        {"random 1", random_record(1)},
        {"random 2", random_record(2)},
        {"random 3", random_record(3)},
        {"demo", demo_record()},
        {"NaNs with payloads", with_frequencies({0x7FC00000, 0x7F800001, 0xFFC12345, 0x7FBFFFFF})},
        {"infinities and zeros",
         with_frequencies({0x7F800000, 0xFF800000, 0x80000000, 0x00000000})},
        {"subnormal and extreme",
         with_frequencies({std::bit_cast<uint32_t>(tiny), 0x007FFFFF, 0x80000001,
                           std::bit_cast<uint32_t>(std::numeric_limits<float>::max()),
                           std::bit_cast<uint32_t>(std::numeric_limits<float>::min())})},
    };
    for (const Record& rec : records) {
        SCOPED_TRACE(rec.name);
        const std::string text = model_to_text(rec.bytes);
        ModelBytes back = rec.bytes;
        for (uint8_t& b : back) b = static_cast<uint8_t>(~b);
        EXPECT_EQ(build(text, back), "");
        EXPECT_EQ(differences(back, rec.bytes), std::vector<size_t>{}) << text;
    }
}

// Decimal frequencies must read back to their exact bits: a sweep of random
// bit patterns through the real parser.
TEST(ModelText, FrequenciesReadBackToTheirBits) {
    // One generator runs through all rounds, so each round draws new patterns: 100 rounds of 60,
    // one for each frequency slot.
    std::mt19937 gen(17);
    for (int round = 0; round < 100; ++round) {
        std::vector<uint32_t> bits(60);
        for (uint32_t& b : bits) b = static_cast<uint32_t>(gen());
        const ModelBytes r = with_frequencies(bits);
        ModelBytes back = filled(0);
        ASSERT_EQ(build(model_to_text(r), back), "");
        ASSERT_EQ(differences(back, r), std::vector<size_t>{}) << "round " << round;
    }
}

// A text edited by hand changes exactly the bytes of what was edited.
TEST(ModelText, HandEditsChangeOnlyTheirBytes) {
    const ModelBytes demo = demo_record();
    std::string text = model_to_text(demo);
    replace_once(text, "\"MODE 5\"  = [    -2,      6,", "\"MODE 5\"  = [    -2,     -7,");
    replace_once(text, "model  = \"DT-1795A\"", "model  = \"DT-1795B\"");
    replace_once(text, "v_freq = 75.025,", "v_freq = 75.5,");
    ModelBytes r = demo;
    ASSERT_EQ(build(text, r), "");

    // Six 16-bit values per mode: MODE 5 has index 4 and its second value is number 4 * 6 + 1 =
    // 25, so the field starts 50 bytes into Cal_Mnt.
    const size_t h_size_5 = offsetof(SFD, Cal_Mnt) + 2 * (4 * 6 + 1);
    // Vendor and model characters alternate, vendor on even bytes and model on odd ones. The final
    // A of the model is character 7, at 2 * 7 + 1 = 15.
    const size_t model_char_7 = offsetof(SFD, MANUFAC_Data) + 2 * 7 + 1;
    // MODE 16 has index 15; its second frequency starts 6 bytes into the entry.
    const size_t v_freq_16 = offsetof(SFD, MData) + 15 * sizeof(Mode_Save) + 6;
    // Both geometry bytes change, because 6 is 0x0006 and -7 is 0xFFF9.
    std::vector<size_t> expected = {h_size_5, h_size_5 + 1, model_char_7};
    // Not every byte of the float need change: 75.025 is 0x42960CCD and 75.5 is 0x42970000, so the
    // top byte 0x42 stays. As this list is taken from the result itself, the value is checked
    // separately below.
    for (size_t k = 0; k < 4; ++k)
        if (r[v_freq_16 + k] != demo[v_freq_16 + k]) expected.push_back(v_freq_16 + k);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(differences(r, demo), expected);
    int16_t geometry;
    std::memcpy(&geometry, &r[h_size_5], 2);
    EXPECT_EQ(geometry, -7);
    EXPECT_EQ(r[model_char_7], 'B');
    float hz;
    std::memcpy(&hz, &r[v_freq_16], 4);
    EXPECT_EQ(hz, 75.5F);
}

// A short text changes the fields it names; the rest keeps the base, which
// for a new file is zero.
TEST(ModelText, AbsentKeysKeepWhatTheFileHolds) {
    const std::string text = "[items]\nnon_line_switch = 0xFF\n3 = { MAXLSB = 0x40 }\n"
                             "[colour]\n\"SUB 2\" = { BIAS = 0x11 }\n"
                             "[manufacturer]\nvendor = \"AB\\u0000\\u00E9\"\n"
                             "[edid]\nchecksum = \"auto\"\n";
    // The demo base shows that a short vendor string also clears the characters after it, which a
    // zero base could not show.
    for (const ModelBytes& base : {demo_record(), filled(0)}) {
        ModelBytes r = base;
        ASSERT_EQ(build(text, r), "");
        EXPECT_EQ(r[offsetof(SFD, ADJ_Data) + 25], 0xFF);
        // ADJ_Data holds rows of 30 bytes, one byte per item, so 60 + 3 is item 3 in the third
        // row.
        EXPECT_EQ(r[offsetof(SFD, ADJ_Data) + 60 + 3], 0x40);
        EXPECT_EQ(r[offsetof(SFD, Color_Data) + 2 * 7 + 1], 0x11);
        const uint8_t vendor[8] = {'A', 'B', 0, 0xE9, 0, 0, 0, 0};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(r[offsetof(SFD, MANUFAC_Data) + 2 * size_t(i)], vendor[i]) << i;
        unsigned sum = 0;
        // The sum includes the checksum byte itself, so a complete block comes to a multiple of
        // 256.
        for (size_t i = 0; i < EDID_SIZE; ++i) sum += r[EDID_AT + i];
        EXPECT_EQ(sum % 256, 0U) << "checksum = \"auto\" completes the block";
    }
}

TEST(ModelText, ShowsWhetherTheEdidChecksumIsRight) {
    ModelBytes r = demo_record();
    EXPECT_NE(model_to_text(r).find("checksum = 0xD9    # correct"), std::string::npos);
    // Raising the first byte from 0 to 1 lowers the needed checksum by one, from 0xD9 to 0xD8. The
    // text still shows the stored 0xD9, so writing reports a mismatch without altering it.
    r[EDID_AT] = 0x01;
    EXPECT_NE(model_to_text(r).find("checksum = 0xD9    # wrong: the bytes above need 0xD8"),
              std::string::npos);
}

struct BadText {
    const char* text;
    const char* message;  // the start of one of the messages
};

// Each kind of fault is named with its place, and nothing is stored.
TEST(ModelText, FaultsAreReportedWithTheirPlace) {
    // Places are line and column counted from 1. A bad value is placed at the value, an unknown
    // key at the key: in the first case 0x100 begins at column 13.
    const BadText cases[] = {
        {"[items]\n3 = { VCP = 0x100 }\n",
         "m.toml:2:13: expected a byte from 0x00 to 0xFF, found 256"},
        {"[geometry]\n\"MODE 2\" = [1, 2, 3, 40000, 5, 6]\n",
         "m.toml:2:22: expected a whole number from -32768 to 32767, found 40000"},
        {"[geometry]\n\"MODE 2\" = [1, 2, 3]\n",
         "m.toml:2:12: expected 6 values, H_POSI to T/Z, found a list of 3 values"},
        {"[manufacturer]\nmodel = \"DT-1795AX\"\n",
         "m.toml:2:9: expected a string of up to 8 characters, found 9 characters"},
        {"[manufacturer]\nmodel = \"\\u0100\"\n",
         "m.toml:2:9: expected characters from \\u0000 to \\u00FF"},
        {"[colour]\nRed-3 = { DRIVE = 1 }\n", "m.toml:2:1: unknown key \"Red-3\" in [colour]"},
        {"[colour]\nRed-1 = { DRIVES = 1 }\n", "m.toml:2:11: unknown key \"DRIVES\" in [colour]"},
        {"[geometry]\n\"MODE 31\" = [0, 0, 0, 0, 0, 0]\n",
         "m.toml:2:1: unknown key \"MODE 31\" in [geometry]"},
        {"[timing]\n", "m.toml:1:2: unknown section [timing]"},
        {"[items]\n25 = { VCP = 0 }\n", "m.toml:2:8: unknown key \"VCP\" in [items]"},
        {"[items]\n7 = { title = \"TILT \" }\n",
         "m.toml:2:15: expected item 7's title \"TILT\", found the string \"TILT \""},
        {"[items]\n25 = { title = \"SPARE\" }\n",
         "m.toml:2:16: expected no title (item 25 has none), found the string \"SPARE\""},
        {"[edid]\nrows = [\"00\"]\n",
         "m.toml:2:8: expected 8 rows of bytes, found a list of 1 value"},
        {"[system]\nrows = [\"00\", \"00\", \"00 0G\"]\n",
         "m.toml:2:9: expected 16 bytes as two hex digits each, found 1 bytes"},
        {"[system]\nrows = [\"\", \"\", \"00 0G\"]\n",
         "m.toml:2:21: expected two hex digits, found \"0G\""},
        {"[modes]\n\"MODE 1\" = { h_freq = 1e39 }\n",
         "m.toml:2:23: expected a number a float can hold"},
        {"[modes]\n\"MODE 1\" = { polarity = 128 }\n",
         "m.toml:2:25: expected a whole number from -128 to 127, found 128"},
        {"[modes]\n\"MODE 1\" = { address = \"0300\" }\n",
         "m.toml:2:24: expected an address from 0x0000 to 0xFFFF, found the string \"0300\""},
        {"[modes]\n\"MODE 1\" = { v_freq = { bits = 1, x = 2 } }\n",
         "m.toml:2:23: expected a number, or { bits = 0x... }"},
        {"[edid]\nchecksum = \"yes\"\n",
         "m.toml:2:12: expected a byte from 0x00 to 0xFF or \"auto\", found the string \"yes\""},
        {"[geometry]\n\"MODE 1\" = [1, 2\n", "m.toml:2:"},  // TOML syntax
        {"geometry = 3\n", "m.toml:1:12: expected a section, found 3"},
    };
    const ModelBytes demo = demo_record();
    for (const BadText& c : cases) {
        SCOPED_TRACE(c.text);
        ModelBytes r = demo;
        std::vector<std::string> errors;
        EXPECT_FALSE(model_from_text(c.text, "m.toml", r, errors));
        std::string all;
        for (const std::string& e : errors) all += e + "\n";
        // One text may give several messages, as when rows are short and also hold a bad digit, so
        // any of them may match. Only the start is compared, which lets the syntax case name just
        // its line.
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
            return e.compare(0, std::strlen(c.message), c.message) == 0;
        })) << all;
        EXPECT_TRUE(r == demo) << "the record is left as it was";
    }
}

// One fault does not hide the next, and good fields beside faulty ones are
// not stored.
TEST(ModelText, AllFaultsAreListedInTextOrder) {
    ModelBytes r = filled(0);
    std::vector<std::string> errors;
    // ABL is valid and would leave a nonzero byte if it were stored, so the final comparison with
    // zero shows that one fault holds back the whole text.
    EXPECT_FALSE(model_from_text("[colour]\nABL = { DRIVE = 1 }\nRed-1 = { BIAS = 300 }\n"
                                 "[items]\n0 = { VCP = -1 }\n",
                                 "m.toml", r, errors));
    // Must stop here on a wrong count, because the next lines index both entries.
    ASSERT_EQ(errors.size(), 2U);
    // Ten characters reach only the first digit of the column; the faulty 300 starts at column 18
    // and the -1 below at column 13.
    EXPECT_EQ(errors[0].substr(0, 10), "m.toml:3:1");
    EXPECT_EQ(errors[1].substr(0, 10), "m.toml:5:1");
    EXPECT_TRUE(r == filled(0));
}

}  // namespace

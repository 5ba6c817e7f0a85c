// The model file, the work file and the file messages.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "bios.h"
#include "conio.h"
#include "files.h"
#include "fileio.h"
#include "fixture.h"

namespace {

namespace fs = std::filesystem;

// Checks how the FDATA record is loaded and saved, how MNT.WRK picks the model, and which pop-up
// appears when a file cannot be used. Tests put known bytes in FDATA or in a file, name the model
// through the global workname, call data_load, data_save_auto or model_set, and compare the file,
// the record and the screen. The platform layer records timed waits, holds queued keys and can
// make file operations fail on demand. FDATA, workname and that platform state are shared globals,
// so loops over cases set up again what each case depends on.
class FileioTest : public ProgramTest {
protected:
    void TearDown() override {
        // An injected fault is global state. Clearing it here keeps it from reaching the next
        // test, even when this one ended before its own reset.
        plat::set_file_fault(plat::FileFault::none);
        ProgramTest::TearDown();
    }

    // A record image in which every byte differs from its neighbours.
    static std::string pattern(uint8_t seed) {
        std::string bytes(SFD_SIZE, '\0');
        // The bytes depend on the seed alone, so a test can call pattern again with the same seed
        // to get the expected image instead of keeping a copy. The unsigned arithmetic wraps,
        // which is well defined.
        uint32_t s = seed * 2654435761U + 1;
        for (char& b : bytes) {
            s = s * 1103515245U + 12345U;
            b = static_cast<char>(s >> 16);
        }
        return bytes;
    }
    static std::string record_of(const SFD& r) {
        // Comparing raw bytes rather than fields keeps the check exact for floats too: a NaN never
        // equals itself as a float, but its bytes do.
        return std::string(reinterpret_cast<const char*>(&r), SFD_SIZE);
    }
    static void set_record(const std::string& bytes) {
        std::memcpy(&FDATA, bytes.data(), SFD_SIZE);
    }
    static void set_workname(const char* name) {
        std::snprintf(workname, sizeof workname, "%s", name);
    }

    // Fills the screen with varied characters and attributes, so that a cell
    // put back wrongly shows.
    static std::vector<uint8_t> fill_screen() {
        // Even offsets hold characters and odd ones attributes, so the first cell becomes 'A' in
        // 0x11. Attributes run from 0x10 to at most 0x7E.
        for (int i = 0; i < plat::SCREEN_BYTES; ++i)
            plat::screen_mem[i] = static_cast<uint8_t>(i % 2 ? 0x10 + i % 0x6F : 'A' + i % 26);
        return screen();
    }
    static std::vector<uint8_t> screen() {
        return std::vector<uint8_t>(plat::screen_mem, plat::screen_mem + plat::SCREEN_BYTES);
    }
    // Names in the scratch folder, sorted.
    std::vector<std::string> listing(const fs::path& folder = ".") {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir() / folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Column and row count from 0 here. Names are right-aligned in 12 columns, so a caller with a
    // longer name must pass its length.
    std::string title(int len = 12) { return plat::text_at(45, 0, len); }
    void expect_title_attr(int len) {
        for (int i = 0; i < len; ++i)
            EXPECT_EQ(plat::attr_at(45 + i, 0), 0x75) << "column " << 45 + i;
    }
};

// ---------------------------------------------------------------------------
// Record layout in the file
// ---------------------------------------------------------------------------

struct FieldCase {
    const char* field;
    std::function<void(SFD&)> set;
    // Byte offset from the start of the file. The table implies a packed record: each MData entry
    // takes 13 bytes, so MData[1].Frequency[1] is at 495 + 13 + 2 + 4 = 514.
    int offset;
    std::vector<uint8_t> bytes;  // as the file holds them from `offset` on
};

// Cases favour the first and last elements of each array, where a wrong dimension or padding would
// shift the offset. Multi-byte values are little-endian: 31.5 is 0x41FC0000 as a float and is
// stored as 00 00 FC 41.
const FieldCase field_cases[] = {
    {"Cal_Mnt[0][0] = 0x1234", [](SFD& r) { r.Cal_Mnt[0][0] = 0x1234; }, 0, {0x34, 0x12}},
    {"Cal_Mnt[1][0] = -3", [](SFD& r) { r.Cal_Mnt[1][0] = -3; }, 12, {0xFD, 0xFF}},
    {"Cal_Mnt[29][5] = 0x0102", [](SFD& r) { r.Cal_Mnt[29][5] = 0x0102; }, 358, {0x02, 0x01}},
    {"ADJ_Data[0][0]", [](SFD& r) { r.ADJ_Data[0][0] = 0x20; }, 360, {0x20}},
    {"ADJ_Data[0][25]", [](SFD& r) { r.ADJ_Data[0][25] = 0xAB; }, 385, {0xAB}},
    {"ADJ_Data[1][0]", [](SFD& r) { r.ADJ_Data[1][0] = 0x01; }, 390, {0x01}},
    {"ADJ_Data[2][29]", [](SFD& r) { r.ADJ_Data[2][29] = 0xFF; }, 449, {0xFF}},
    {"Sys_Data[0][0]", [](SFD& r) { r.Sys_Data[0][0] = 0x5A; }, 450, {0x5A}},
    {"Sys_Data[14][2]", [](SFD& r) { r.Sys_Data[14][2] = 0xA5; }, 494, {0xA5}},
    {"MData[0].Address",
     [](SFD& r) {
         r.MData[0].Address[0] = 0x03;
         r.MData[0].Address[1] = 0x10;
     },
     495,
     {0x03, 0x10}},
    {"MData[0].Frequency[0] = 31.5",
     [](SFD& r) { r.MData[0].Frequency[0] = 31.5F; },
     497,
     {0x00, 0x00, 0xFC, 0x41}},
    {"MData[1].Frequency[1] = 60.0",
     [](SFD& r) { r.MData[1].Frequency[1] = 60.0F; },
     514,
     {0x00, 0x00, 0x70, 0x42}},
    {"MData[2].Polarity", [](SFD& r) { r.MData[2].Polarity = 3; }, 531, {0x03}},
    {"MData[29].Fac_Usr", [](SFD& r) { r.MData[29].Fac_Usr = 1; }, 883, {0x01}},
    {"MData[29].Work", [](SFD& r) { r.MData[29].Work = -1; }, 884, {0xFF}},
    {"DDC_Data.DATA[0]", [](SFD& r) { r.DDC_Data.DATA[0] = 0x77; }, 885, {0x77}},
    {"DDC_Data.DATA[127]", [](SFD& r) { r.DDC_Data.DATA[127] = 0x88; }, 1012, {0x88}},
    {"Color_Data[0][1]", [](SFD& r) { r.Color_Data[0][1] = 0x99; }, 1014, {0x99}},
    {"Color_Data[18][1]", [](SFD& r) { r.Color_Data[18][1] = 0x66; }, 1050, {0x66}},
    {"MANUFAC_Data[0][1]", [](SFD& r) { r.MANUFAC_Data[0][1] = 'M'; }, 1052, {'M'}},
    {"MANUFAC_Data[7][1]", [](SFD& r) { r.MANUFAC_Data[7][1] = 'Z'; }, 1066, {'Z'}},
};

TEST_F(FileioTest, EachFieldSitsAtItsOffsetInTheFileBothWays) {
    set_workname("LAYOUT.SFD");
    for (const FieldCase& c : field_cases) {
        SCOPED_TRACE(c.field);
        // With all other bytes zero, the whole file can be compared, so a field that spills into a
        // neighbour fails as surely as one at the wrong offset.
        std::memset(&FDATA, 0, sizeof FDATA);
        c.set(FDATA);
        data_save_auto();
        const std::string file = read_file("LAYOUT.SFD");
        ASSERT_EQ(file.size(), size_t(SFD_SIZE));
        std::string expected(SFD_SIZE, '\0');
        std::memcpy(expected.data() + c.offset, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(file, expected);

        // And the same bytes load into the same field.
        SFD want{};
        c.set(want);
        // The record is cleared again so that the value can only come back from the file, not from
        // the assignment made before the save.
        std::memset(&FDATA, 0, sizeof FDATA);
        data_load("LAYOUT.SFD");
        EXPECT_EQ(record_of(FDATA), record_of(want));
    }
}

TEST_F(FileioTest, LoadAndSaveGiveBackEveryByte) {
    // Random bytes everywhere: Sys_Data, the mode table's floats (NaN
    // patterns included) and Color_Data rows 14 to 18 must all survive.
    for (uint8_t seed : {1, 2, 3}) {
        const std::string original = pattern(seed);
        write_file("KEEP.SFD", original);
        set_workname("KEEP.SFD");
        data_load("KEEP.SFD");
        // Without the removal, a save that wrote nothing would still pass, because the original
        // file would be read back.
        std::remove("KEEP.SFD");
        data_save_auto();
        EXPECT_EQ(read_file("KEEP.SFD"), original) << "seed " << int(seed);
    }
    EXPECT_TRUE(plat::waits().empty()) << "no message";
}

TEST_F(FileioTest, ShortAndLongFilesLoadWithoutComplaint) {
    const std::string before = pattern(7);
    const std::string file = pattern(8);
    struct Case {
        size_t size;
    } cases[] = {{0}, {1}, {100}, {SFD_SIZE - 1}, {SFD_SIZE}, {SFD_SIZE + 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The preset shows which bytes a load leaves alone. It is repeated for each case because
        // the load before has overwritten part or all of it.
        set_record(before);
        std::string bytes = file.substr(0, std::min(c.size, size_t(SFD_SIZE)));
        // This lengthens the string only in the last case, where 50 bytes of 0x42 follow a full
        // record and must be ignored.
        bytes.resize(c.size, '\x42');
        write_file("S.SFD", bytes);
        data_load("S.SFD");
        const size_t n = std::min(c.size, size_t(SFD_SIZE));
        // A short file replaces only the bytes it has. With 100 bytes, offsets 0 to 99 come from
        // the file and the rest keep their earlier values; an empty file changes nothing.
        EXPECT_EQ(record_of(FDATA), file.substr(0, n) + before.substr(n));
    }
    EXPECT_TRUE(plat::waits().empty()) << "no message";
}

TEST_F(FileioTest, SwitchByteDecidesNonLineAdj) {
    struct Case {
        int byte385;  // -1: no file, record preset with 0xFF there
        // Only 255 in the switch byte gives 0; any other value tested gives 1. The last case has
        // no file and still expects 0, so the flag must follow the record in memory even when
        // loading fails.
        int16_t expected;
    } cases[] = {{255, 0}, {0, 1}, {254, 1}, {-1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte385);
        std::string bytes(SFD_SIZE, '\0');
        if (c.byte385 >= 0) {
            // Offset 385 is ADJ_Data[0][25], the same byte that the branch without a file sets
            // directly in the record.
            bytes[385] = static_cast<char>(c.byte385);
            write_file("N.SFD", bytes);
        } else {
            std::remove("N.SFD");
            FDATA.ADJ_Data[0][25] = 0xFF;
        }
        // 7 is neither expected result, so a load that leaves the flag alone is caught.
        NON_LINE_ADJ = 7;
        data_load("N.SFD");
        EXPECT_EQ(NON_LINE_ADJ, c.expected);
    }
}

TEST_F(FileioTest, MissingModelFileLeavesRecordAndShowsOneSecondMessage) {
    const std::string before = pattern(3);
    set_record(before);
    // Two keys are queued so that a message that wrongly read the keyboard would lower the count
    // checked below.
    plat::push_text("xy");
    data_load("GONE.SFD");
    EXPECT_EQ(record_of(FDATA), before);
    ASSERT_EQ(plat::waits().size(), 1U);
    EXPECT_EQ(plat::waits()[0].ms, 1000U);
    EXPECT_EQ(plat::keys_pending(), 2U) << "the message takes no key";
    EXPECT_EQ(plat::console.attr, 0x4F);
}

// ---------------------------------------------------------------------------
// Work file
// ---------------------------------------------------------------------------

struct WorkCase {
    const char* what;
    const char* work_file;   // nullptr: no MNT.WRK
    const char* model_file;  // the file that exists with a marker, or nullptr
    // Expected content of the global workname after model_set. It keeps the name as given,
    // extension included, even where the model file loaded has another one.
    const char* workname;
    const char* title;  // at (45, 0)
    bool key_popup;     // " Can't Open Model File ", waits for a key
    bool loaded;        // the marker arrived in the record
    // The file that data_save_auto must write afterwards, which shows that saving derives the same
    // name as loading.
    const char* saves_to;
};

const WorkCase work_cases[] = {
    {"extension replaced", "NAME.DAT\n", "NAME.SFD", "NAME.DAT", "    NAME.DAT", false, true,
     "NAME.SFD"},
    {"further words ignored", "  \t NAME.SFD other.sfd\nsecond line\n", "NAME.SFD", "NAME.SFD",
     "    NAME.SFD", false, true, "NAME.SFD"},
    {"no line end", "M1.SFD", "M1.SFD", "M1.SFD", "      M1.SFD", false, true, "M1.SFD"},
    {"empty work file", "", ".SFD", "", "            ", false, true, ".SFD"},
    {"only white space", " \n\t\n", ".SFD", "", "            ", false, true, ".SFD"},
    {"short name", "AB\n", ".SFD", "AB", "          AB", false, true, ".SFD"},
    {"no work file", nullptr, "NONAME.SFD", "NONAME.SFD", "  NONAME.SFD", true, false,
     "NONAME.SFD"},
    {"22 characters fit", "ABCDEFGHIJKLMNOPQR.SFD", "ABCDEFGHIJKLMNOPQR.SFD",
     "ABCDEFGHIJKLMNOPQR.SFD", "ABCDEFGHIJKLMNOPQR.SFD", false, true, "ABCDEFGHIJKLMNOPQR.SFD"},
    // A cut name would be ABCDEFGHIJKLMNOPQRS.SF, whose model file is the
    // 22-character one above: it must not be loaded nor written.
    {"23 characters refused", "ABCDEFGHIJKLMNOPQRS.SFD\n", "ABCDEFGHIJKLMNOPQR.SFD", "NONAME.SFD",
     "  NONAME.SFD", true, false, "NONAME.SFD"},
};

TEST_F(FileioTest, WorkFileNamesTheModel) {
    for (const WorkCase& c : work_cases) {
        SCOPED_TRACE(c.what);
        plat::reset_for_tests();
        reset_globals();
        // Model files from earlier rows must go, or a row could load or save against a file it did
        // not create.
        for (const auto& e : fs::directory_iterator(dir())) fs::remove(e.path());
        if (c.work_file) write_file("MNT.WRK", c.work_file);
        std::string marker(SFD_SIZE, '\0');
        // Offset 1051 is MANUFAC_Data[0][0], so a 'Q' there after model_set proves that this file
        // was loaded.
        marker[1051] = 'Q';
        if (c.model_file) write_file(c.model_file, marker);
        plat::push_key(key::Right);  // an extended key: two codes for getch

        model_set(0);

        EXPECT_STREQ(workname, c.workname);
        const int len = std::max<int>(12, int(std::strlen(c.workname)));
        EXPECT_EQ(title(len), c.title);
        expect_title_attr(len);
        // The queue counts whole keys. A pop-up must take both codes of the arrow key, leaving 0;
        // without a pop-up the key stays, leaving 1.
        EXPECT_EQ(plat::keys_pending(), c.key_popup ? 0U : 1U);
        EXPECT_TRUE(plat::waits().empty()) << "no one-second message";
        EXPECT_EQ(FDATA.MANUFAC_Data[0][0], c.loaded ? 'Q' : 0);
        // The marker file has 0 at offset 385, which is not 255, so the flag is 1. The rows that
        // load nothing expect the same.
        EXPECT_EQ(NON_LINE_ADJ, 1);

        FDATA.MANUFAC_Data[0][0] = 'S';
        data_save_auto();
        EXPECT_EQ(read_file(c.saves_to).substr(1051, 1), "S");
        // Only the row with 23 characters gets past this test; there the neighbour's file must
        // still hold the marker after the save.
        if (c.model_file && std::strcmp(c.model_file, c.saves_to) != 0) {
            EXPECT_EQ(read_file(c.model_file), marker) << "another model's file is untouched";
        }
    }
}

TEST_F(FileioTest, WorkFileNamingAMissingModelShowsCantOpenFile) {
    write_file("MNT.WRK", "LOST.DAT\n");
    // An arbitrary value set beforehand shows that the failed load leaves the record as it was.
    FDATA.Color_Data[8][0] = 90;
    model_set(0);
    EXPECT_STREQ(workname, "LOST.DAT");
    EXPECT_EQ(title(), "    LOST.DAT");
    // No key is queued here: a missing model is reported by the timed message, unlike a missing
    // work file, which waits for a key.
    ASSERT_EQ(plat::waits().size(), 1U);
    EXPECT_EQ(plat::waits()[0].ms, 1000U);
    EXPECT_EQ(FDATA.Color_Data[8][0], 90) << "record unchanged";
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

TEST_F(FileioTest, MessageWaitsOneSecondLeavesKeysAndRestoresScreen) {
    const auto before = fill_screen();
    // A window smaller than the screen lets the checks below tell a restored window from one reset
    // to full size.
    window(5, 4, 60, 20);
    textattr(0x1E);
    plat::push_keys({key::Esc, key::Enter});

    message(20, 10, " Can't Save File ");

    EXPECT_EQ(screen(), before);
    ASSERT_EQ(plat::waits().size(), 1U);
    EXPECT_EQ(plat::waits()[0].ms, 1000U);
    EXPECT_EQ(plat::keys_pending(), 2U);
    // The window is put back but the text attribute is not: the message's 0x4F stays current, so
    // later output needs its own textattr.
    EXPECT_EQ(plat::console.attr, 0x4F);
    EXPECT_EQ(plat::console.winleft, 5);
    EXPECT_EQ(plat::console.wintop, 4);
    EXPECT_EQ(plat::console.winright, 60);
    EXPECT_EQ(plat::console.winbottom, 20);
}

TEST_F(FileioTest, Message2ShowsTextUntilAKeyAndTakesBothCodesOfAnExtendedKey) {
    const auto before = fill_screen();
    const char text[] = " Can't Open Model File ";
    const int len = int(std::strlen(text));

    // With no key the wait gives up, leaving the pop-up on the screen to look at.
    EXPECT_THROW(message2(20, 10, text), plat::KeysExhausted);
    EXPECT_EQ(plat::text_at(20, 10, len), text);
    for (int x = 0; x < 80; ++x)
        for (int y = 0; y < 25; ++y) {
            // Each cell takes two bytes and each row 80 cells, so the pop-up at column 20, row 10
            // starts at offset (10 * 80 + 20) * 2 = 1640.
            const int at = (y * 80 + x) * 2;
            const bool drawn = y == 10 && x >= 20 && x < 20 + len;
            if (drawn) {
                EXPECT_EQ(plat::attr_at(x, y), 0x4F) << x << "," << y;
            } else {
                EXPECT_EQ(plat::screen_mem[at], before[at]) << x << "," << y;
                EXPECT_EQ(plat::screen_mem[at + 1], before[at + 1]) << x << "," << y;
            }
        }

    // The exception left the pop-up on the screen, so the filled screen is put back by hand before
    // the second half, which checks that message2 restores it itself.
    std::memcpy(plat::screen_mem, before.data(), before.size());
    window(1, 1, 80, 25);
    textattr(0x07);
    plat::push_keys({key::Down, key::Esc});
    message2(20, 10, text);
    EXPECT_EQ(screen(), before);
    EXPECT_EQ(plat::keys_pending(), 1U) << "Down taken whole, Esc left";
    // If only the first code of Down had been read, its second code would be next in the queue
    // instead of Esc.
    EXPECT_EQ(bioskey(1), key::Esc);
    EXPECT_EQ(plat::console.attr, 0x4F);
    EXPECT_TRUE(plat::waits().empty());
}

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------

struct SaveFailure {
    const char* what;
    plat::FileFault fault;
    const char* name;  // workname
};

// The first four rows make one step of the save fail; the last needs no injected fault, since its
// folder is missing. OLD.SFD must survive in each case.
const SaveFailure save_failures[] = {
    {"new file cannot be created", plat::FileFault::open, "OLD.SFD"},
    {"disk full after half", plat::FileFault::short_write, "OLD.SFD"},
    {"flush fails", plat::FileFault::flush, "OLD.SFD"},
    {"rename fails", plat::FileFault::rename, "OLD.SFD"},
    {"folder does not exist", plat::FileFault::none, "NODIR/OLD.SFD"},
};

TEST_F(FileioTest, FailedSaveShowsCantSaveAndKeepsTheOldFile) {
    const std::string old_file = pattern(1);
    const std::string in_memory = pattern(2);
    for (const SaveFailure& c : save_failures) {
        SCOPED_TRACE(c.what);
        // This clears the recorded waits, so that each case can expect exactly one.
        plat::reset_for_tests();
        write_file("OLD.SFD", old_file);
        const auto before = fill_screen();
        set_workname(c.name);
        set_record(in_memory);
        // The fault is switched on just before the save and off right after it, so that it bears
        // on the save alone.
        plat::set_file_fault(c.fault);

        data_save_auto();

        plat::set_file_fault(plat::FileFault::none);
        EXPECT_EQ(read_file("OLD.SFD"), old_file);
        EXPECT_EQ(listing(), std::vector<std::string>{"OLD.SFD"}) << "no temporary left";
        EXPECT_EQ(record_of(FDATA), in_memory);
        ASSERT_EQ(plat::waits().size(), 1U) << "the one-second message";
        EXPECT_EQ(plat::waits()[0].ms, 1000U);
        EXPECT_EQ(plat::console.attr, 0x4F);
        EXPECT_EQ(screen(), before);
    }
}

TEST_F(FileioTest, SaveKeepsPermissionsAndGivesNewFilesTheUmask) {
    const mode_t old_mask = umask(027);
    set_workname("NEW.SFD");
    set_record(pattern(4));
    data_save_auto();
    struct stat st;
    ASSERT_EQ(stat("NEW.SFD", &st), 0);
    // A new file gets 0666 without the bits in the mask: 0666 & ~027 = 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640U);

    // Mode 0604 grants read to others, which the mask 027 would remove. Finding it after the save
    // shows that the old file's mode was carried over.
    ASSERT_EQ(chmod("NEW.SFD", 0604), 0);
    set_record(pattern(5));
    data_save_auto();
    ASSERT_EQ(stat("NEW.SFD", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604U);
    EXPECT_EQ(read_file("NEW.SFD"), pattern(5));
    umask(old_mask);
    EXPECT_EQ(listing(), std::vector<std::string>{"NEW.SFD"});
    EXPECT_TRUE(plat::waits().empty());
}

TEST_F(FileioTest, SymlinkedModelFileIsReplacedAtItsTarget) {
    fs::create_directories(dir() / "models" / "real");
    write_file("models/real/TARGET.SFD", pattern(1));
    ASSERT_EQ(chmod("models/real/TARGET.SFD", 0600), 0);
    // Two hops, the second one relative to its own folder.
    fs::create_symlink("real/TARGET.SFD", dir() / "models" / "HOP.SFD");
    // LINK.SFD leads to models/HOP.SFD, whose target real/TARGET.SFD counts from models. Resolving
    // it from the scratch folder would miss the file.
    fs::create_symlink("models/HOP.SFD", dir() / "LINK.SFD");
    // A link to a file that does not exist yet: the file is created.
    fs::create_symlink("models/real/LATER.SFD", dir() / "DANGLE.SFD");

    set_workname("LINK.SFD");
    set_record(pattern(2));
    data_save_auto();
    EXPECT_TRUE(fs::is_symlink(dir() / "LINK.SFD"));
    EXPECT_TRUE(fs::is_symlink(dir() / "models" / "HOP.SFD"));
    EXPECT_EQ(read_file("models/real/TARGET.SFD"), pattern(2));
    struct stat st;
    ASSERT_EQ(stat("models/real/TARGET.SFD", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);

    set_workname("DANGLE.SFD");
    data_save_auto();
    EXPECT_TRUE(fs::is_symlink(dir() / "DANGLE.SFD"));
    EXPECT_EQ(read_file("models/real/LATER.SFD"), pattern(2));

    // Exact listings of both folders also show that no temporary file is left beside the target or
    // beside the links.
    EXPECT_EQ(listing("models/real"), (std::vector<std::string>{"LATER.SFD", "TARGET.SFD"}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"DANGLE.SFD", "LINK.SFD", "models"}));
    EXPECT_TRUE(plat::waits().empty());
}

TEST_F(FileioTest, SymlinkLoopIsAFailedSave) {
    // The two links point at each other, so following them never reaches a file. The save must
    // give up with one message and leave both links in place.
    fs::create_symlink("B.SFD", dir() / "A.SFD");
    fs::create_symlink("A.SFD", dir() / "B.SFD");
    set_workname("A.SFD");
    data_save_auto();
    ASSERT_EQ(plat::waits().size(), 1U);
    EXPECT_EQ(listing(), (std::vector<std::string>{"A.SFD", "B.SFD"}));
    EXPECT_TRUE(fs::is_symlink(dir() / "A.SFD"));
}

}  // namespace

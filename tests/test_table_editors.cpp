// The four table editors over the model record: colour data, adjustment
// data, EDID block and manufacturer ID.
#include <cstdlib>
#include <cstring>

#include "command.h"
#include "conio.h"
#include "edit2.h"
#include "fileio.h"
#include "fixture.h"
#include "hex.h"
#include "screen_capture.h"

namespace {

using key::Down;
using key::Enter;
using key::Esc;
using key::F10;
using key::Left;
using key::Right;
using key::Up;

uint16_t k(char c) { return plat::key_for_char(c); }

// Base fixture for the editor tests. A test looks at an editor in two ways: waiting() returns the
// screen at the point where the pushed keys have run out and the editor wants another, and run()
// takes the editor to its return, after which the record, the saved file and the restored screen
// can be compared.
class TableEditorTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        video_seg = plat::screen_mem;
        std::strcpy(workname, "T.SFD");
        // Each cell is a character byte followed by an attribute byte. Letters repeat every 26
        // cells, so a row of 80 starts two letters further on than the row above, and screen
        // content put back one row or column off does not compare equal.
        for (int i = 0; i < plat::SCREEN_BYTES / 2; ++i) {
            plat::screen_mem[2 * i] = static_cast<uint8_t>('a' + i % 26);
            plat::screen_mem[2 * i + 1] = static_cast<uint8_t>(i % 128);
        }
        std::memcpy(screen_before_, plat::screen_mem, sizeof screen_before_);
        window(1, 1, 80, 25);
        // The low half, A, is what the colour table's grid is expected to take over: its corner is
        // checked as 0x1A.
        textattr(0x0A);  // light green, as the key-hint line leaves it
    }
    // Takes the record as it is now as the state to compare with.
    void keep_record() { std::memcpy(&record_before_, &FDATA, sizeof record_before_); }
    // Valid only after keep_record(), since record_before_ has no defined content until then.
    // SetUp() of this class does not call it, so a derived SetUp() or the test itself must.
    bool record_unchanged() const {
        return std::memcmp(&record_before_, &FDATA, sizeof FDATA) == 0;
    }
    // Compares characters and attributes of the entire screen with the pattern from SetUp(), so it
    // holds only once the editor has put back everything it drew over, the exit prompt included.
    bool screen_unchanged() const {
        return std::memcmp(screen_before_, plat::screen_mem, sizeof screen_before_) == 0;
    }
    // Runs an editor to its end on the given keys.
    void run(int (*editor)(), std::initializer_list<uint16_t> keys) {
        // All keys are queued before the editor starts, so the list has to end with the keys that
        // leave it: F10, or Esc and y. A key left over means that the editor returned too early.
        // The result is 1 for both ways out.
        plat::push_keys(keys);
        EXPECT_EQ(editor(), 1);
        EXPECT_EQ(plat::keys_pending(), 0u);
    }
    // The keys must not end the editor, because the picture is taken while it waits for more.
    // Copying an initializer_list into the lambda does not copy its elements; they live until the
    // caller's full expression ends, which is long enough for this call.
    Screen waiting(int (*editor)(), std::initializer_list<uint16_t> keys) {
        return screen_while_waiting([editor, keys] {
            plat::push_keys(keys);
            editor();
        });
    }
    // The record as the model file holds it, or "" when there is none.
    std::string saved() { return read_file("T.SFD"); }
    // The size is tested first, so that a missing or short file gives false and memcmp never reads
    // past its end.
    bool saved_matches_record() {
        const std::string file = saved();
        return file.size() == static_cast<size_t>(SFD_SIZE) &&
               std::memcmp(file.data(), &FDATA, SFD_SIZE) == 0;
    }
    // The green cursor: width cells with a green background from (x, y).
    static void expect_cursor(const Screen& s, int x, int y, int width) {
        // The high half of the attribute is the background, so 0x2F counts as green and 0x1F does
        // not.
        for (int i = 0; i < width; ++i)
            EXPECT_EQ(s.attr(x + i, y) & 0xF0, 0x20) << x + i << "," << y;
        // The cells on both sides must not be green. For x = 14 and width 2 these are columns 16
        // and 13, which catches a cursor drawn too wide or one left behind.
        EXPECT_NE(s.attr(x + width, y) & 0xF0, 0x20) << x + width << "," << y;
        EXPECT_NE(s.attr(x - 1, y) & 0xF0, 0x20) << x - 1 << "," << y;
    }

    uint8_t screen_before_[plat::SCREEN_BYTES];
    SFD record_before_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Colour data
// ---------------------------------------------------------------------------

class ColorEditorTest : public TableEditorTest {
protected:
    void SetUp() override {
        TableEditorTest::SetUp();
        // The cast wraps from row 16 on: row 16 starts again at 0x00, and row 18, column 1 holds
        // 289 - 256 = 0x21. Among the 14 rows shown, the bytes are all different.
        for (int r = 0; r < 19; ++r)
            for (int c = 0; c < 2; ++c) FDATA.Color_Data[r][c] = static_cast<uint8_t>(r * 16 + c);
        // The fill leaves 0x00 here, which an edit that gives zero could not be told from, so the
        // first cell gets another value.
        FDATA.Color_Data[0][0] = 0x7F;
        // Must come after the fill, or record_unchanged() would compare with the record before it.
        keep_record();
    }
};

TEST_F(ColorEditorTest, Table) {
    const Screen s = waiting(color_info, {});
    // 0xDA and 0xD9 are the top left and bottom right box corners of code page 437, so the table
    // covers columns 10 to 42 and rows 6 to 23.
    EXPECT_EQ(s.ch(10, 6), 0xDA);
    EXPECT_EQ(s.ch(42, 23), 0xD9);
    EXPECT_EQ(s.attr(10, 6), 0x1A);  // the grid in the foreground it found
    EXPECT_EQ(s.text(11, 7, 8), "   ITEM ");
    EXPECT_EQ(s.text(25, 7, 6), " DRIVE");
    EXPECT_EQ(s.text(34, 7, 6), " BIAS ");
    EXPECT_EQ(s.attr(25, 7), 0x1E);
    EXPECT_EQ(s.text(12, 9, 7), " Red-1 ");
    EXPECT_EQ(s.text(12, 10, 9), " Green-1 ");
    EXPECT_EQ(s.text(12, 17, 8), " EXTERN ");
    EXPECT_EQ(s.text(12, 18, 4), " ABL");
    for (int r = 0; r < 14; ++r) {
        EXPECT_EQ(s.text(28, 9 + r, 2), hex2(FDATA.Color_Data[r][0])) << r;
        EXPECT_EQ(s.text(37, 9 + r, 2), hex2(FDATA.Color_Data[r][1])) << r;
    }
    // Read in the second column because the cursor has already changed the colours of the first
    // cell.
    EXPECT_EQ(s.attr(37, 9), 0x1F);
    expect_cursor(s, 28, 9, 2);
    // Outside the table the screen is untouched.
    EXPECT_EQ(s.ch(43, 9), screen_before_[(8 * 80 + 42) * 2]);
    EXPECT_EQ(s.ch(20, 24), screen_before_[(23 * 80 + 19) * 2]);
}

TEST_F(ColorEditorTest, CursorWrapsBothWays) {
    expect_cursor(waiting(color_info, {Up}), 28, 22, 2);
    expect_cursor(waiting(color_info, {Up, Down}), 28, 9, 2);
    expect_cursor(waiting(color_info, {Right}), 37, 9, 2);
    expect_cursor(waiting(color_info, {Right, Right}), 28, 9, 2);
    expect_cursor(waiting(color_info, {Left, Down}), 37, 10, 2);
}

TEST_F(ColorEditorTest, EnterAtOnceGivesZero) {
    const Screen s = waiting(color_info, {Enter, Enter});
    EXPECT_EQ(s.text(28, 9, 2), "00");
    // The edit leaves 0x4F in the cell. The cursor then replaces only the background half, 4 by 2,
    // and the white foreground F stays.
    EXPECT_EQ(s.attr(28, 9), 0x2F);  // written white on red, then green
    run(color_info, {Enter, Enter, F10});
    EXPECT_EQ(FDATA.Color_Data[0][0], 0x00);
    EXPECT_TRUE(saved_matches_record());
    EXPECT_TRUE(screen_unchanged());
}

TEST_F(ColorEditorTest, TheCellBeingEditedIsRed) {
    const Screen s = waiting(color_info, {Enter});
    EXPECT_EQ(s.attr(28, 9) & 0xF0, 0x40);  // left of the one digit shown
    EXPECT_EQ(s.attr(29, 9) & 0xF0, 0x40);
}

// The four digits run over columns 28 to 31, beyond the two of the cell. A table entry is one
// byte, so of 0xFF61 only 0x61 is kept.
TEST_F(ColorEditorTest, MinusShowsFourDigitsAndStoresTheLowByte) {
    const Screen s = waiting(color_info, {Enter, k('-'), k('1'), Enter});
    EXPECT_EQ(s.text(28, 9, 4), "FF61");
    run(color_info, {Enter, k('-'), k('1'), Enter, F10});
    EXPECT_EQ(FDATA.Color_Data[0][0], 0x61);
    EXPECT_TRUE(saved_matches_record());
}

// Esc during an edit ends just that edit. The editor goes on without asking anything, which is why
// F10 can follow directly.
TEST_F(ColorEditorTest, EscOnAnEditKeepsTheValue) {
    const Screen s = waiting(color_info, {Enter, k('1'), Esc});
    EXPECT_EQ(s.text(28, 9, 2), "7F");
    run(color_info, {Enter, k('1'), Esc, F10});
    EXPECT_TRUE(record_unchanged());
}

TEST_F(ColorEditorTest, EscConfirmation) {
    const Screen asked = waiting(color_info, {Down, Esc});
    EXPECT_EQ(asked.text(15, 20, 36), " Don't save and Exit ? : ( Y / N )  ");
    EXPECT_EQ(asked.attr(15, 20), 0x4F);

    // N: the table stays, the cursor where it was.
    const Screen stayed = waiting(color_info, {Down, Esc, k('n')});
    EXPECT_EQ(stayed.text(28, 20, 2), hex2(FDATA.Color_Data[11][0]));
    expect_cursor(stayed, 28, 10, 2);

    // The finished edit survives the first Esc and N, and is dropped by the second Esc and Y. The
    // record stays as it was because edits reach it only through F10.
    run(color_info, {Enter, k('1'), Enter, Esc, k('n'), Esc, k('y')});
    EXPECT_TRUE(record_unchanged());
    EXPECT_TRUE(screen_unchanged());
    EXPECT_EQ(saved(), "");
    // Leaving through the prompt does not reset the text attribute: the prompt's white on red is
    // still set afterwards.
    EXPECT_EQ(plat::console.attr, 0x4F);
}

TEST_F(ColorEditorTest, F10WritesAllShownBytesAndKeepsTheRest) {
    run(color_info, {Down, Right, Enter, k('4'), k('2'), Enter, F10});
    EXPECT_EQ(FDATA.Color_Data[1][1], 0x42);
    // Putting the one edited byte back for a moment lets record_unchanged() check all the others.
    // The new value has to return before the file is compared, since the file holds 0x42.
    FDATA.Color_Data[1][1] = record_before_.Color_Data[1][1];
    EXPECT_TRUE(record_unchanged());  // rows 14 to 18 included
    FDATA.Color_Data[1][1] = 0x42;
    EXPECT_TRUE(saved_matches_record());
    EXPECT_TRUE(screen_unchanged());
}

// ---------------------------------------------------------------------------
// Adjustment data
// ---------------------------------------------------------------------------

using AdjEditorTest = TableEditorTest;

TEST_F(AdjEditorTest, OpeningOnAnAllZeroRecord) {
    const Screen s = waiting(adj_info, {});
    EXPECT_EQ(s.ch(3, 7), 0xDA);
    EXPECT_EQ(s.ch(77, 13), 0xD9);
    EXPECT_EQ(s.ch(3, 15), 0xDA);
    EXPECT_EQ(s.ch(77, 21), 0xD9);
    // Row 14, between the grids, is kept as it was.
    for (int x = 3; x <= 77; ++x)
        EXPECT_EQ(s.ch(x, 14), screen_before_[(13 * 80 + x - 1) * 2]) << x;
    EXPECT_EQ(s.text(13, 8, 3), " HP");
    EXPECT_EQ(s.text(73, 8, 3), "ABL");
    EXPECT_EQ(s.text(13, 16, 3), "R_D");
    EXPECT_EQ(s.text(58, 16, 3), "DEG");
    EXPECT_EQ(s.text(4, 10, 5), " VCP ");
    EXPECT_EQ(s.text(4, 12, 8), " MAXLSB ");
    EXPECT_EQ(s.text(4, 19, 8), " MAXMSB ");
    EXPECT_EQ(s.attr(13, 8), 0x1E);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 13; ++c) {
            EXPECT_EQ(s.text(14 + 5 * c, 10 + r, 2), "00") << c << "," << r;
            EXPECT_EQ(s.text(14 + 5 * c, 18 + r, 2), "00") << c << "," << r;
        }
    expect_cursor(s, 14, 10, 2);
}

TEST_F(AdjEditorTest, CursorMoves) {
    expect_cursor(waiting(adj_info, {Down, Down, Down}), 14, 18, 3);
    expect_cursor(waiting(adj_info, {Down, Down, Down, Up}), 14, 12, 2);
    expect_cursor(waiting(adj_info, {Up}), 14, 10, 2);
    expect_cursor(waiting(adj_info, {Down, Down, Down, Down, Down, Down, Down}), 14, 20, 3);
    expect_cursor(waiting(adj_info, {Left}), 74, 10, 2);
    expect_cursor(waiting(adj_info, {Left, Right, Right}), 19, 10, 2);
}

TEST_F(AdjEditorTest, EditSoundsTheBellAndF10Stores) {
    keep_record();
    // Read before the capture as well, although just one more bell is expected at the end. The
    // test relies on the edit made inside waiting() not showing in its own count.
    const int bells = plat::bell_count();
    const Screen s = waiting(adj_info, {Right, Down, Enter, k('3'), k('F'), Enter});
    EXPECT_EQ(s.text(19, 11, 2), "3F");

    run(adj_info, {Right, Down, Enter, k('3'), k('F'), Enter, Esc, k('y')});
    EXPECT_EQ(plat::bell_count(), bells + 1);
    EXPECT_TRUE(record_unchanged());
    EXPECT_EQ(saved(), "");
    EXPECT_TRUE(screen_unchanged());

    // The same edit as above, now ended with F10. The first index of ADJ_Data is the grid row and
    // the second the item, so Right and Down lead to [1][1].
    run(adj_info, {Right, Down, Enter, k('3'), k('F'), Enter, F10});
    EXPECT_EQ(FDATA.ADJ_Data[1][1], 0x3F);
    EXPECT_TRUE(saved_matches_record());
    EXPECT_TRUE(screen_unchanged());
}

TEST_F(AdjEditorTest, LowerGridCellsAreItems13To25) {
    FDATA.ADJ_Data[2][29] = 0x99;  // items 26 to 29 are carried unchanged
    run(adj_info, {Down, Down, Down, Down, Down, Enter, k('8'), k('1'), Enter, F10});
    EXPECT_EQ(FDATA.ADJ_Data[2][13], 0x81);
    EXPECT_EQ(FDATA.ADJ_Data[2][0], 0x00);
    EXPECT_EQ(FDATA.ADJ_Data[2][29], 0x99);
}

TEST_F(AdjEditorTest, FfInItem25SwitchesStoringOffAtTheNextLoad) {
    // Three Downs reach the first row of the lower grid and Left wraps to its last column, 12,
    // which is item 13 + 12 = 25.
    run(adj_info, {Down, Down, Down, Left, Enter, k('F'), k('F'), Enter, F10});
    EXPECT_EQ(FDATA.ADJ_Data[0][25], 0xFF);
    EXPECT_EQ(NON_LINE_ADJ, 1);
    // Clearing the record first makes sure that the 0xFF found afterwards was read from the file.
    // Storing it leaves NON_LINE_ADJ at 1; the load is what sets it to 0.
    std::memset(&FDATA, 0, sizeof FDATA);
    data_load("T.SFD");
    EXPECT_EQ(FDATA.ADJ_Data[0][25], 0xFF);
    EXPECT_EQ(NON_LINE_ADJ, 0);
}

// ---------------------------------------------------------------------------
// EDID data
// ---------------------------------------------------------------------------

// A conforming EDID 1.3 block (analog 640 x 480 monitor); its checksum is 0x32.
const uint8_t VALID_EDID[128] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0x43, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x0A, 0x01, 0x03, 0x08, 0x20, 0x18, 0x78, 0x0E, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26,
    0x0F, 0x50, 0x54, 0x20, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xD5, 0x09, 0x80, 0xA0, 0x20, 0xE0, 0x2D, 0x10, 0x10, 0x60,
    0xA2, 0x00, 0x40, 0xF0, 0x10, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x32, 0x4B, 0x1E,
    0x23, 0x03, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x54,
    0x45, 0x53, 0x54, 0x4D, 0x4F, 0x4E, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32,
};

class EdidEditorTest : public TableEditorTest {
protected:
    // Does not call keep_record(), because some tests first spoil the checksum. A test that uses
    // record_unchanged() takes its copy after that.
    void SetUp() override {
        TableEditorTest::SetUp();
        std::memcpy(FDATA.DDC_Data.DATA, VALID_EDID, 128);
    }
    // The EDID block of the saved model file.
    std::string saved_block() {
        const std::string file = saved();
        if (file.size() != static_cast<size_t>(SFD_SIZE)) return "";
        // The file is a plain image of the record, so the offset of the member is also the offset
        // of the block in the file.
        return file.substr(offsetof(SFD, DDC_Data), 128);
    }
    // edid-decode's verdict on a block: 0 conforming, 254 failing.
    int edid_decode(const std::string& block) {
        write_file("block.bin", block);
        return run_command("edid-decode -c block.bin").status;
    }
};

TEST_F(EdidEditorTest, Table) {
    // The editor waits for a key twice before it takes commands, hence the two spaces that open
    // most key lists here.
    const Screen s = waiting(edid_info, {k(' '), k(' ')});
    EXPECT_EQ(s.ch(7, 5), 0xDA);
    EXPECT_EQ(s.ch(76, 23), 0xD9);
    EXPECT_EQ(s.text(8, 6, 4), "EDID");
    EXPECT_EQ(s.text(13, 6, 2), " 0");
    EXPECT_EQ(s.text(49, 6, 2), " 9");
    EXPECT_EQ(s.text(73, 6, 2), " F");
    EXPECT_EQ(s.text(8, 8, 3), " 0 ");
    EXPECT_EQ(s.text(8, 22, 3), " 7 ");
    EXPECT_EQ(s.attr(8, 6), 0x1E);
    // Byte i is in column i % 16 and row i / 16, at x = 14 + 4 * column and y = 8 + 2 * row. Byte
    // 127, the checksum, has column 15 and row 7 and so stands at (74, 22), the position used in
    // the tests below.
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(s.text(14 + 4 * (i % 16), 8 + 2 * (i / 16), 2), hex2(VALID_EDID[i])) << i;
    EXPECT_EQ(s.attr(14, 8 + 2), 0x1F);
    expect_cursor(s, 14, 8, 2);
}

// The 128 bytes of an EDID block must add up to 0 modulo 256. The first 127 here leave 0xCE, so
// the last has to be 0x100 - 0xCE = 0x32.
TEST_F(EdidEditorTest, WrongChecksumCorrectedAfterTheSecondKeyWait) {
    FDATA.DDC_Data.DATA[127] = 0x00;
    // Taken with the wrong checksum in place, so the Esc run below shows that the correction on
    // the screen does not touch the record without F10.
    keep_record();
    EXPECT_EQ(waiting(edid_info, {k(' ')}).text(74, 22, 2), "00");
    EXPECT_EQ(waiting(edid_info, {k(' '), k(' ')}).text(74, 22, 2), "32");

    run(edid_info, {k(' '), k(' '), Esc, k('y')});
    EXPECT_TRUE(record_unchanged());
    EXPECT_EQ(saved(), "");

    run(edid_info, {k(' '), k(' '), F10});
    EXPECT_EQ(FDATA.DDC_Data.DATA[127], 0x32);
    EXPECT_TRUE(saved_matches_record());
}

// The keyboard delivers an extended key as two reads, a zero and then the scan code, so a single
// Right can end both waits. It is used up there and does not reach the table.
TEST_F(EdidEditorTest, AnExtendedKeySatisfiesBothWaits) {
    FDATA.DDC_Data.DATA[127] = 0x00;
    const Screen s = waiting(edid_info, {Right});
    EXPECT_EQ(s.text(74, 22, 2), "32");
    expect_cursor(s, 14, 8, 2);  // the key moved nothing
}

TEST_F(EdidEditorTest, AnExtendedKeyAtTheSecondWaitIsTakenWhole) {
    // F10's scan code would otherwise be typed into the first edit as D.
    run(edid_info, {k(' '), F10, Enter, k('0'), k('1'), Enter, F10});
    EXPECT_EQ(FDATA.DDC_Data.DATA[0], 0x01);
}

TEST_F(EdidEditorTest, ValidBlockKeepsItsChecksum) {
    keep_record();
    run(edid_info, {k(' '), k(' '), F10});
    EXPECT_TRUE(record_unchanged());
    EXPECT_TRUE(saved_matches_record());
}

// The sum of the block has to stay 0 modulo 256, so one more in byte 0 means one less in the
// checksum: 0x32 becomes 0x31.
TEST_F(EdidEditorTest, RaisingByteZeroLowersTheChecksum) {
    const int bells = plat::bell_count();
    const Screen s = waiting(edid_info, {k(' '), k(' '), Enter, k('0'), k('1'), Enter});
    EXPECT_EQ(s.text(14, 8, 2), "01");
    EXPECT_EQ(s.text(74, 22, 2), "31");
    EXPECT_EQ(s.attr(74, 22), 0x4F);  // written white on red, as left by the edit
    run(edid_info, {k(' '), k(' '), Enter, k('0'), k('1'), Enter, F10});
    EXPECT_EQ(plat::bell_count(), bells + 1);
    EXPECT_EQ(FDATA.DDC_Data.DATA[0], 0x01);
    EXPECT_EQ(FDATA.DDC_Data.DATA[127], 0x31);
}

TEST_F(EdidEditorTest, EditingTheChecksumCellIsOverruled) {
    const int bells = plat::bell_count();
    // Up wraps to the last row and Left to the last column, which is byte 127. The 0x12 typed
    // there is replaced by the computed 0x32, while the bell still sounds for the edit.
    const Screen s = waiting(edid_info, {k(' '), k(' '), Up, Left, Enter, k('1'), k('2'), Enter});
    EXPECT_EQ(s.text(74, 22, 2), "32");
    expect_cursor(s, 74, 22, 2);
    run(edid_info, {k(' '), k(' '), Up, Left, Enter, k('1'), k('2'), Enter, F10});
    EXPECT_EQ(plat::bell_count(), bells + 1);
    EXPECT_EQ(FDATA.DDC_Data.DATA[127], 0x32);
}

TEST_F(EdidEditorTest, CursorWrapsBothWays) {
    expect_cursor(waiting(edid_info, {k(' '), k(' '), Up}), 14, 22, 2);
    expect_cursor(waiting(edid_info, {k(' '), k(' '), Up, Down}), 14, 8, 2);
    // Left stays in its row: from the first byte it goes to byte 15 at the end of the same line,
    // not to the last byte of the block.
    expect_cursor(waiting(edid_info, {k(' '), k(' '), Left}), 74, 8, 2);
    expect_cursor(waiting(edid_info, {k(' '), k(' '), Left, Right}), 14, 8, 2);
}

TEST_F(EdidEditorTest, StoredBlockConformsForEdidDecode) {
    // A missing program fails the test instead of skipping it, so the conformity check cannot drop
    // out unnoticed.
    ASSERT_EQ(std::system("command -v edid-decode >/dev/null 2>&1"), 0)
        << "edid-decode is needed for this test";
    FDATA.DDC_Data.DATA[127] = 0x5A;
    const std::string wrong(reinterpret_cast<const char*>(FDATA.DDC_Data.DATA), 128);
    // Shows that the program does reject this block with a wrong checksum. Without it, the 0 at
    // the end would prove little.
    EXPECT_EQ(edid_decode(wrong), 254);

    run(edid_info, {k(' '), k(' '), F10});
    const std::string block = saved_block();
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(edid_decode(block), 0);
}

// ---------------------------------------------------------------------------
// Manufacturer ID
// ---------------------------------------------------------------------------

class St7EditorTest : public TableEditorTest {
protected:
    void SetUp() override {
        TableEditorTest::SetUp();
        const char vendor[] = "ACME-CRT";
        const char model[] = "M1701-XB";
        // The two strings are stored interleaved, with the character position as first index and 0
        // for vendor or 1 for model as second. Just the 8 characters are copied, not the closing
        // zero.
        for (int i = 0; i < 8; ++i) {
            FDATA.MANUFAC_Data[i][0] = static_cast<uint8_t>(vendor[i]);
            FDATA.MANUFAC_Data[i][1] = static_cast<uint8_t>(model[i]);
        }
        keep_record();
    }
};

TEST_F(St7EditorTest, Table) {
    const Screen s = waiting(st7_2ab_info, {});
    EXPECT_EQ(s.ch(10, 10), 0xDA);
    EXPECT_EQ(s.ch(61, 15), 0xD9);
    EXPECT_EQ(s.text(22, 11, 28), "   Manufacture ID String    ");
    // The title line has vertical bars only at these columns. The one title stretches over the
    // first six character cells, so the bars that divide them below are absent here.
    for (int x : {10, 21, 51, 56, 61}) EXPECT_EQ(s.ch(x, 11), 0xB3) << x;
    EXPECT_EQ(s.text(11, 13, 8), " Vendor ");
    EXPECT_EQ(s.text(11, 14, 7), " Model ");
    // Cell i starts at 23 + 5 * i with a blank, and its character is at 24 + 5 * i. The blank
    // after each \xB3 also ends the hex escape, which would otherwise take in a following letter
    // such as C or E as another digit.
    EXPECT_EQ(s.text(23, 13, 38), " A \xB3  C \xB3  M \xB3  E \xB3  - \xB3  C \xB3  R \xB3  T ");
    EXPECT_EQ(s.text(23, 14, 38), " M \xB3  1 \xB3  7 \xB3  0 \xB3  1 \xB3  - \xB3  X \xB3  B ");
    EXPECT_EQ(s.attr(24, 14), 0x1F);
    // The rows below the grid are kept but not drawn over.
    EXPECT_EQ(s.ch(30, 16), screen_before_[(15 * 80 + 29) * 2]);
    expect_cursor(s, 23, 13, 2);
}

// Up and Down stop at the two rows, while Left and Right wrap within a row: the eighth cell starts
// at 23 + 5 * 7 = 58.
TEST_F(St7EditorTest, CursorMoves) {
    expect_cursor(waiting(st7_2ab_info, {Up}), 23, 13, 2);
    expect_cursor(waiting(st7_2ab_info, {Down, Down}), 23, 14, 2);
    expect_cursor(waiting(st7_2ab_info, {Left}), 58, 13, 2);
    expect_cursor(waiting(st7_2ab_info, {Left, Right}), 23, 13, 2);
}

TEST_F(St7EditorTest, CharacterEdits) {
    struct Case {
        const char* name;
        // The elements live as long as the array below, because each list is initialised directly
        // in its declaration. A list assigned or copied in later would not keep its elements
        // alive.
        std::initializer_list<uint16_t> keys;
        uint8_t stored;
        uint8_t shown;
    } const cases[] = {
        {"a character", {Enter, k('X'), Enter}, 0x58, 'X'},
        {"Enter alone stores 0 and shows a blank", {Enter, Enter}, 0x00, 0x00},
        {"only the first of two characters", {Enter, k('X'), k('Y'), Enter}, 0x58, 'X'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The common moves and the keys of the case are joined at run time, which an
        // initializer_list does not allow, so this test pushes the keys itself instead of using
        // waiting() and run(). Two Rights lead to the third cell, at 23 + 5 * 2 = 33.
        std::vector<uint16_t> keys = {Right, Right};
        keys.insert(keys.end(), c.keys);
        const Screen s = screen_while_waiting([&] {
            for (uint16_t key : keys) plat::push_key(key);
            st7_2ab_info();
        });
        EXPECT_EQ(s.ch(33, 13), ' ');
        EXPECT_EQ(s.ch(34, 13), c.shown);

        // Added only after the capture, which needs the editor to be still waiting.
        keys.push_back(F10);
        // The case before has stored its edit in the record, so each one starts again from the
        // original.
        std::memcpy(&FDATA, &record_before_, sizeof FDATA);
        for (uint16_t key : keys) plat::push_key(key);
        st7_2ab_info();
        EXPECT_EQ(plat::keys_pending(), 0u);
        EXPECT_EQ(FDATA.MANUFAC_Data[2][0], c.stored);
        // The model character at the same position lies right beside the edited byte in the record
        // and must not change with it.
        EXPECT_EQ(FDATA.MANUFAC_Data[2][1], record_before_.MANUFAC_Data[2][1]);
        EXPECT_TRUE(saved_matches_record());
        EXPECT_TRUE(screen_unchanged());
    }
}

TEST_F(St7EditorTest, F10WithoutChangesRewritesTheSameBytes) {
    run(st7_2ab_info, {F10});
    EXPECT_TRUE(record_unchanged());
    EXPECT_TRUE(saved_matches_record());
    EXPECT_TRUE(screen_unchanged());
}

TEST_F(St7EditorTest, EscThenYesDropsChanges) {
    // Down makes this an edit of the model row, so dropping changes is tested on the second string
    // too.
    run(st7_2ab_info, {Down, Enter, k('Q'), Enter, Esc, k('y')});
    EXPECT_TRUE(record_unchanged());
    EXPECT_EQ(saved(), "");
    EXPECT_TRUE(screen_unchanged());
}

// The Default Value editor: 30 modes of six geometry values, paged eight at
// a time, edited as decimal fields, saved with F10 or left with Esc.
#include <cstring>

#include "conio.h"
#include "edit2.h"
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

// Gives the key code of a typed character, so that it can stand in one list with the named keys.
uint16_t k(char c) { return plat::key_for_char(c); }

// Screen position of the value cell of column h, page row v.
int cell_x(int h) { return 19 + 10 * h; }
// Value rows are two screen rows apart: page row 0 is at 7 and page row 7 at 21.
int cell_y(int v) { return 7 + 2 * v; }

// Gives the editor known values and a known screen and keeps copies of both. A test either runs
// the editor to its end and checks what it left behind, or captures the screen while the editor is
// still open.
class DefaultEditorTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The editor has to draw into the memory the tests read, so this is set before it runs.
        video_seg = plat::screen_mem;
        std::strcpy(workname, "T.SFD");
        // Every value is different, from -40 for the first to 255 for the last, so a cell showing
        // the wrong mode or column is noticed. They all fit a field of three characters.
        for (int m = 0; m < 30; ++m)
            for (int i = 0; i < 6; ++i)
                FDATA.Cal_Mnt[m][i] = static_cast<int16_t>((m + 1) * 10 + i - 50);
        std::memcpy(cal_before_, FDATA.Cal_Mnt, sizeof cal_before_);
        // Characters and attributes vary from cell to cell, so a screen that was only partly
        // restored does not pass the comparison.
        for (int i = 0; i < plat::SCREEN_BYTES / 2; ++i) {
            plat::screen_mem[2 * i] = static_cast<uint8_t>('A' + i % 26);
            plat::screen_mem[2 * i + 1] = static_cast<uint8_t>(i % 128);
        }
        std::memcpy(screen_before_, plat::screen_mem, sizeof screen_before_);
    }
    // Runs the editor to its end on the given keys.
    void run(std::initializer_list<uint16_t> keys) {
        // The keys are queued before the call, so the list must end with one that leaves the
        // editor: F10, or Esc answered with y.
        plat::push_keys(keys);
        EXPECT_EQ(default_info(), 1);
        // A key left over would mean that the editor ended earlier than the test intended.
        EXPECT_EQ(plat::keys_pending(), 0u);
    }
    // The list given here leaves the editor open, without F10 or a confirmed Esc at the end.
    Screen waiting(std::initializer_list<uint16_t> keys) {
        return screen_while_waiting([keys] {
            plat::push_keys(keys);
            default_info();
        });
    }
    bool screen_unchanged() const {
        return std::memcmp(screen_before_, plat::screen_mem, sizeof screen_before_) == 0;
    }
    bool cal_unchanged() const {
        return std::memcmp(cal_before_, FDATA.Cal_Mnt, sizeof cal_before_) == 0;
    }
    // The value cell under the cursor is black on green, the others black
    // on light grey.
    static void expect_cursor_at(const Screen& s, int h, int v) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(s.attr(cell_x(h) + i, cell_y(v)), 0x20) << i;
        // Picks a column in the same row that the cursor is not on, to show that the highlight
        // covers one field and not the row.
        const int other_h = h == 0 ? 1 : 0;
        EXPECT_EQ(s.attr(cell_x(other_h), cell_y(v)), 0x70);
    }

    int16_t cal_before_[30][6];
    uint8_t screen_before_[plat::SCREEN_BYTES];
};

}  // namespace

TEST_F(DefaultEditorTest, FirstPage) {
    const Screen s = waiting({});
    EXPECT_EQ(s.text(5, 2, 15), " Default Value ");
    EXPECT_EQ(s.text(5, 3, 15), "===============");
    EXPECT_EQ(s.ch(5, 4), 0xDA);
    EXPECT_EQ(s.ch(75, 4), 0xBF);
    EXPECT_EQ(s.ch(15, 4), 0xC2);
    EXPECT_EQ(s.ch(5, 22), 0xC0);
    EXPECT_EQ(s.ch(75, 22), 0xD9);
    EXPECT_EQ(s.ch(5, 6), 0xC3);
    EXPECT_EQ(s.text(7, 5, 6), " MODE ");
    const char* const heads[] = {"H_POSI", "H_SIZE", "V_POSI", "V_SIZE", " PCC ", " T/Z "};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(s.text(17 + 10 * i, 5, 6).substr(0, std::strlen(heads[i])), heads[i]);
    EXPECT_EQ(s.text(7, 7, 7), "MODE 1 ");
    EXPECT_EQ(s.text(7, 21, 7), "MODE 8 ");
    EXPECT_EQ(s.attr(7, 7), 0x0F);
    EXPECT_EQ(s.text(12, 24, 47), "Quit:ESC                        Save & Quit:F10");
    // On the first page row v shows the values at index v, which is mode v + 1.
    for (int v = 0; v < 8; ++v)
        for (int h = 0; h < 6; ++h)
            EXPECT_EQ(s.text(cell_x(h), cell_y(v), 3), value3(cal_before_[v][h])) << h << "," << v;
    EXPECT_EQ(s.attr(cell_x(5), cell_y(7)), 0x70);
    expect_cursor_at(s, 0, 0);
    // The rest of the screen is cleared white on black.
    EXPECT_EQ(s.ch(1, 1), ' ');
    EXPECT_EQ(s.attr(1, 1), 0x0F);
}

TEST_F(DefaultEditorTest, PagingDownAndUp) {
    // Seven moves reach the last row of the page; the eighth turns the page and lands on its first
    // row.
    const Screen down = waiting({Down, Down, Down, Down, Down, Down, Down, Down});
    EXPECT_EQ(down.text(7, 7, 7), "MODE 9 ");
    EXPECT_EQ(down.text(7, 21, 7), "MODE 16");
    EXPECT_EQ(down.text(cell_x(2), cell_y(0), 3), value3(cal_before_[8][2]));
    expect_cursor_at(down, 0, 0);

    // Up from the first row of a page goes back to the last row of the page before it.
    const Screen up = waiting({Down, Down, Down, Down, Down, Down, Down, Down, Up});
    EXPECT_EQ(up.text(7, 7, 7), "MODE 1 ");
    expect_cursor_at(up, 0, 7);
}

TEST_F(DefaultEditorTest, LastPageShowsSixModes) {
    // 24 moves are three full pages, so the cursor stands on mode 25, the first of the six modes
    // left for the last page.
    std::vector<uint16_t> to_25(24, Down);
    const Screen s = screen_while_waiting([&] {
        for (uint16_t key : to_25) plat::push_key(key);
        default_info();
    });
    EXPECT_EQ(s.text(7, 7, 7), "MODE 25");
    EXPECT_EQ(s.text(7, 17, 7), "MODE 30");
    EXPECT_EQ(s.text(7, 19, 7), "       ");
    EXPECT_EQ(s.text(7, 21, 7), "       ");
    for (int h = 0; h < 6; ++h) {
        EXPECT_EQ(s.text(cell_x(h), cell_y(6), 3), "   ");
        // The two unused rows keep the cleared screen's attribute, not the light grey of a value
        // cell.
        EXPECT_EQ(s.attr(cell_x(h), cell_y(7)), 0x0F);
    }
    EXPECT_EQ(s.text(cell_x(0), cell_y(5), 3), value3(cal_before_[29][0]));
    expect_cursor_at(s, 0, 0);

    // Down stops on mode 30; Up from mode 25 goes to mode 24 on page 2.
    std::vector<uint16_t> keys(29, Down);
    // The 29 moves already reach mode 30, in row 5 of its page; this extra one must change
    // nothing.
    keys.push_back(Down);
    keys.push_back(Esc);
    keys.push_back(k('y'));
    for (uint16_t key : keys) plat::push_key(key);
    default_info();
    EXPECT_EQ(VWORK, 5);

    VWORK = 0;  // the row is kept from the visit above
    const Screen back = screen_while_waiting([] {
        for (int i = 0; i < 24; ++i) plat::push_key(Down);
        plat::push_key(Up);
        default_info();
    });
    EXPECT_EQ(back.text(7, 7, 7), "MODE 17");
    expect_cursor_at(back, 0, 7);
}

TEST_F(DefaultEditorTest, LeftAndRightWrap) {
    // HWORK outlasts the visit: the first run leaves it at 5, and the second starts there, so one
    // Right wraps to 0.
    run({Left, Esc, k('y')});
    EXPECT_EQ(HWORK, 5);
    run({Right, Esc, k('y')});
    EXPECT_EQ(HWORK, 0);
}

TEST_F(DefaultEditorTest, CursorKeptBetweenVisits) {
    // Column PCC of mode 12 (page 1, row 3).
    std::vector<uint16_t> keys = {Right, Right, Right, Right};
    // Eleven moves lead to index 11, which is 8 + 3: the second page, row 3.
    for (int i = 0; i < 11; ++i) keys.push_back(Down);
    keys.push_back(Esc);
    keys.push_back(k('y'));
    for (uint16_t key : keys) plat::push_key(key);
    default_info();
    EXPECT_EQ(HWORK, 4);
    EXPECT_EQ(VWORK, 3);

    // Entering again shows page 0 with the cursor on PCC of mode 4.
    const Screen s = waiting({});
    EXPECT_EQ(s.text(7, 7, 7), "MODE 1 ");
    expect_cursor_at(s, 4, 3);
}

TEST_F(DefaultEditorTest, EscOnAnEditShowsTheOldValue) {
    std::vector<uint16_t> keys(19, Down);  // mode 20: page 2, row 3
    // Esc inside an open field drops the typed digit and returns to the table; it does not ask
    // about leaving the editor.
    keys.insert(keys.end(), {Enter, k('5'), Esc});
    const Screen s = screen_while_waiting([&] {
        for (uint16_t key : keys) plat::push_key(key);
        default_info();
    });
    EXPECT_EQ(s.text(cell_x(0), cell_y(3), 3), value3(cal_before_[19][0]));
    expect_cursor_at(s, 0, 3);

    keys.push_back(F10);
    for (uint16_t key : keys) plat::push_key(key);
    default_info();
    // WORK_VAL holds the values while they are edited. After the dropped edit it still has the
    // loaded value, so F10 writes back what was there before.
    EXPECT_EQ(WORK_VAL[19][0], cal_before_[19][0]);
    EXPECT_TRUE(cal_unchanged());
}

TEST_F(DefaultEditorTest, TheFieldBeingEditedIsRed) {
    // The digits are typed over the field as it stands: red marks the field.
    const Screen s = waiting({Enter});
    // The mask keeps the background half of the attribute, where 4 is red. The fourth cell is
    // outside the field, which is three characters wide.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.attr(cell_x(0) + i, cell_y(0)) & 0xF0, 0x40) << i;
    EXPECT_NE(s.attr(cell_x(0) + 3, cell_y(0)) & 0xF0, 0x40);
}

TEST_F(DefaultEditorTest, EditAndSave) {
    const Screen s = waiting({Right, Enter, k('-'), k('1'), k('2'), Enter});
    EXPECT_EQ(s.text(cell_x(1), cell_y(0), 3), "-12");
    expect_cursor_at(s, 1, 0);

    // The same keys run again from the first column, this time to the end, since the values and
    // the file are written on F10.
    run({Right, Enter, k('-'), k('1'), k('2'), Enter, F10});
    EXPECT_EQ(FDATA.Cal_Mnt[0][1], -12);
    EXPECT_TRUE(screen_unchanged());
    const std::string file = read_file("T.SFD");
    ASSERT_EQ(file.size(), static_cast<size_t>(SFD_SIZE));
    // The table starts the file and a value takes two bytes, so column 1 of mode 1 is at offset 2;
    // -12 is 0xFFF4.
    EXPECT_EQ(static_cast<uint8_t>(file[2]), 0xF4);  // -12, low byte first
    EXPECT_EQ(static_cast<uint8_t>(file[3]), 0xFF);
    EXPECT_EQ(std::memcmp(file.data(), &FDATA, SFD_SIZE), 0);
}

TEST_F(DefaultEditorTest, FourCharacterValuesShowInFull) {
    // These are set after SetUp and before the editor opens, which loads its values from FDATA on
    // entry. Both need one cell more than the usual three.
    FDATA.Cal_Mnt[0][1] = 1000;
    FDATA.Cal_Mnt[0][2] = -100;
    const Screen s = waiting({Right});
    EXPECT_EQ(s.text(cell_x(1), cell_y(0), 4), "1000");
    EXPECT_EQ(s.text(cell_x(2), cell_y(0), 4), "-100");
    expect_cursor_at(s, 1, 0);
    // The cursor colour stops after three cells, so the fourth character stays on light grey even
    // in the selected field.
    EXPECT_EQ(s.attr(cell_x(1) + 3, cell_y(0)), 0x70);
}

TEST_F(DefaultEditorTest, EscConfirmation) {
    const Screen asked = waiting({Right, Esc});
    EXPECT_EQ(asked.text(17, 23, 36), " Don't save and Exit ? : ( Y / N )  ");
    EXPECT_EQ(asked.attr(17, 23), 0x4F);

    // N goes on where the cursor was; Y leaves without storing a change.
    const Screen stayed = waiting({Right, Esc, k('n')});
    EXPECT_EQ(stayed.text(17, 23, 36), std::string(36, ' '));
    expect_cursor_at(stayed, 1, 0);

    // Enter puts the 7 into WORK_VAL, and the n keeps it there. Leaving with y does not copy it to
    // FDATA or write a file, and the old screen comes back.
    run({Right, Enter, k('7'), Enter, Esc, k('n'), Esc, k('y')});
    EXPECT_EQ(WORK_VAL[0][1], 7);
    EXPECT_TRUE(cal_unchanged());
    EXPECT_TRUE(screen_unchanged());
    EXPECT_FALSE(std::filesystem::exists(dir() / "T.SFD"));
}

TEST_F(DefaultEditorTest, F10WithoutChangesSavesTheValuesAsLoaded) {
    // F10 writes the file even when nothing was edited, and copying the working values back must
    // leave the table as it was.
    run({F10});
    EXPECT_TRUE(cal_unchanged());
    EXPECT_TRUE(screen_unchanged());
    const std::string file = read_file("T.SFD");
    ASSERT_EQ(file.size(), static_cast<size_t>(SFD_SIZE));
    EXPECT_EQ(std::memcmp(file.data(), &FDATA, SFD_SIZE), 0);
}

// The adjustment key reader and key handler: value keys, selection keys,
// what each sends to the simulated monitor and the waits after it.
#include "fixture.h"

#include <string>
#include <vector>

#include "bus_commands.h"
#include "dataout.h"
#include "kbdmouse.h"

namespace {

std::vector<unsigned> wait_list() {
    std::vector<unsigned> out;
    for (const plat::Wait& w : plat::waits()) out.push_back(w.ms);
    return out;
}

class AdjKeysTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        plat::PortSettings sim;
        sim.port = "sim";
        plat::configure_port(sim);
        port_chk();
        // Luminance screen, line 0: CONTRAST on VCP code 0x10.
        barno = 5;
        adjno = 10;
        FDATA.ADJ_Data[0][10] = 0x10;
        vcp = 0x10;
    }
    // One key through the handler: an extended key takes two calls (0, then
    // its scan code), a character one.
    void press(uint16_t code) {
        plat::push_key(code);
        data2keycheck();
        if ((code & 0xFF) == 0) data2keycheck();
    }
};

struct ValueKeyCase {
    const char* name;
    uint16_t key;
    int max, before, after;
};

// Each value key changes the value within its own bound and sends the result,
// changed or not, followed by a 30 ms wait.
TEST_F(AdjKeysTest, ValueKeysChangeAndSend) {
    const ValueKeyCase cases[] = {
        {"Right", key::Right, 255, 10, 11},
        {"Right at the maximum", key::Right, 255, 255, 255},
        {"Right at a small maximum", key::Right, 63, 63, 63},
        {"Right below 0 (only its own bound)", key::Right, 255, -5, -4},
        {"Left", key::Left, 255, 10, 9},
        {"Left at 0", key::Left, 255, 0, 0},
        {"Page Up", key::PgUp, 255, 100, 110},
        {"Page Up 5 below the maximum", key::PgUp, 200, 195, 200},
        {"Page Down", key::PgDn, 255, 100, 90},
        {"Page Down near 0", key::PgDn, 255, 5, 0},
        {"Home", key::Home, 255, 77, 0},
        {"Home at 0", key::Home, 255, 0, 0},
        {"End", key::End, 100, 3, 100},
        {"m acts as Right", plat::key_for_char('m'), 255, 10, 11},
        {"M acts as Right", plat::key_for_char('M'), 255, 10, 11},
        {"k acts as Left", plat::key_for_char('k'), 255, 10, 9},
        {"q acts as Page Down", plat::key_for_char('q'), 255, 50, 40},
        {"I acts as Page Up", plat::key_for_char('I'), 255, 50, 60},
        {"g acts as Home", plat::key_for_char('g'), 255, 50, 0},
        {"o acts as End", plat::key_for_char('o'), 150, 50, 150},
    };
    for (const ValueKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        plat::clear_bus_events();
        const size_t waits_before = plat::waits().size();
        FDATA.ADJ_Data[2][10] = static_cast<uint8_t>(c.max);
        adjdat[10] = static_cast<int16_t>(c.before);
        press(c.key);
        EXPECT_EQ(adjdat[10], c.after);
        EXPECT_EQ(sent_commands(), std::vector<std::string>{set_line(0x10, c.after)});
        const std::vector<unsigned> waits = wait_list();
        EXPECT_EQ(
            std::vector<unsigned>(waits.begin() + static_cast<long>(waits_before), waits.end()),
            (std::vector<unsigned>{5, 30}));
    }
}

TEST_F(AdjKeysTest, OtherKeysChangeAndSendNothing) {
    FDATA.ADJ_Data[2][10] = 255;
    adjdat[10] = 50;
    for (uint16_t key : {key::Enter, key::Esc, key::F1, key::Insert, plat::key_for_char('x'),
                         plat::key_for_char('5')}) {
        press(key);
        EXPECT_EQ(adjdat[10], 50) << std::hex << key;
    }
    EXPECT_TRUE(sent_commands().empty());
    EXPECT_TRUE(plat::waits().empty());
}

TEST_F(AdjKeysTest, KeyCodesAreUpperCasedAndSevenBits) {
    struct {
        char typed;
        int16_t code;
    } const cases[] = {{'m', 'M'},         {'M', 'M'},     {'y', 'Y'},    {'\x1B', chr::Esc},
                       {'\r', chr::Enter}, {'\xCD', 0x4D}, {'\xE8', 0x68}};
    for (auto c : cases) {
        plat::push_key(static_cast<uint16_t>(static_cast<uint8_t>(c.typed)));
        EXPECT_EQ(mkeycheck(), c.code) << int(static_cast<uint8_t>(c.typed));
        EXPECT_EQ(kbdval, c.code);
        EXPECT_EQ(kbdvalin, static_cast<int8_t>(c.typed));
    }
    // An extended key is two key codes: 0, then its scan code.
    plat::push_key(key::Right);
    EXPECT_EQ(mkeycheck(), 0);
    EXPECT_EQ(mkeycheck(), scan::Right);
}

// Up and Down move the selection with wrap-round on every screen, keep the
// line they left in adjportold, and send nothing.
TEST_F(AdjKeysTest, SelectionKeysWrapAndSendNothing) {
    struct {
        int16_t screen, from;
        uint16_t key;
        int16_t to;
    } const cases[] = {
        {0, 0, key::Up, 5},
        {0, 5, key::Down, 0},
        {0, 2, key::Down, 3},
        {1, 0, key::Up, 3},
        {1, 3, key::Down, 0},
        {3, 0, key::Up, 2},
        {4, 2, key::Down, 0},
        {5, 1, key::Up, 0},
        {5, 0, plat::key_for_char('h'), 2},
        {5, 2, plat::key_for_char('P'), 0},
    };
    FDATA.ADJ_Data[2][10] = 255;
    adjdat[10] = 50;
    for (auto c : cases) {
        barno = c.screen;
        adjport[barno] = c.from;
        press(c.key);
        EXPECT_EQ(adjport[barno], c.to) << "screen " << c.screen << " from " << c.from;
        EXPECT_EQ(adjportold[barno], c.from);
    }
    EXPECT_EQ(adjdat[10], 50);
    EXPECT_TRUE(sent_commands().empty());
    EXPECT_TRUE(plat::waits().empty());
}

// Keys that can change the value by more than one step redraw the selected
// line in full; Right and Left leave that to the screen's next bamove.
TEST_F(AdjKeysTest, BigStepsRedrawTheSelectedLine) {
    FDATA.ADJ_Data[2][10] = 255;
    adjport[5] = 1;  // row 10
    adjdat[10] = 0;
    badisp(10, 37, 10, 42, 0x17);

    adjdat[10] = 100;
    press(key::PgUp);
    EXPECT_EQ(plat::text_at(37, 10, 3), "110");
    EXPECT_EQ(plat::attr_at(37, 10), 0x1F);
    EXPECT_EQ(plat::char_at(42 + 12, 10), 0xB0);

    press(key::Right);
    EXPECT_EQ(adjdat[10], 111);
    EXPECT_EQ(plat::text_at(37, 10, 3), "110");
}

}  // namespace

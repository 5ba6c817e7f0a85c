// A long run keeps no record that grows with the work: the bus listener
// holds the newest events alone and records only where a test asks for it,
// and the real clock keeps no list of waits or sounds.
#include <algorithm>

#include "bus_commands.h"
#include "ddcout.h"
#include "dos.h"
#include "sim_monitor.h"

namespace {

using LongRunTest = SimMonitorTest;

// More sets than the listener keeps events for: the record stops growing
// at its bound and still ends with the newest command, whole.
TEST_F(LongRunTest, TheListenersRecordStaysBoundedAndKeepsTheNewest) {
    open_monitor();
    constexpr int SETS = 2000;  // ten events each, beyond the bound
    static_assert(SETS * 10 > static_cast<int>(plat::BUS_EVENTS_KEPT));
    size_t most = 0;
    for (int i = 0; i < SETS; ++i) {
        ASSERT_EQ(set_vcp(0x10, static_cast<uint8_t>(i)), 1) << "set " << i;
        most = std::max(most, plat::bus_events().size());
    }
    EXPECT_EQ(most, plat::BUS_EVENTS_KEPT);
    const std::vector<std::string> seen = sent_commands();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), set_line(0x10, (SETS - 1) & 0xFF));
    EXPECT_GE(seen.size(), plat::BUS_EVENTS_KEPT / 10 - 1) << "only the oldest were dropped";
}

// A run that does not ask for the record, as a real run never does, keeps
// none; asking again starts it afresh.
TEST_F(LongRunTest, TheListenerRecordsOnlyWhenAsked) {
    open_monitor();
    plat::record_bus_events(false);
    ASSERT_EQ(set_vcp(0x10, 0x32), 1);
    EXPECT_TRUE(plat::bus_events().empty());
    plat::record_bus_events(true);
    ASSERT_EQ(set_vcp(0x12, 0x20), 1);
    EXPECT_EQ(sent_commands(), std::vector<std::string>{set_line(0x12, 0x20)});
}

// Waits and sounds are a test's record of the virtual clock; on the real
// clock nothing is kept.
TEST_F(LongRunTest, TheRealClockKeepsNoRecordOfWaitsOrSounds) {
    plat::use_virtual_clock(false);
    for (int i = 0; i < 100; ++i) {
        delay(0);
        sound(500);
        nosound();
    }
    plat::use_virtual_clock(true);
    EXPECT_TRUE(plat::waits().empty());
    EXPECT_TRUE(plat::sounds().empty());
    EXPECT_EQ(plat::bell_count(), 100) << "each sound still rings";
}

}  // namespace

// The model record's layout as the file holds it.
#include "fixture.h"

#include <cstddef>

using ModelRecordTest = ProgramTest;

TEST_F(ModelRecordTest, StartsZeroWithSwitchOn) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&FDATA);
    for (int i = 0; i < SFD_SIZE; ++i) ASSERT_EQ(bytes[i], 0) << "offset " << i;
    EXPECT_EQ(NON_LINE_ADJ, 1);
    EXPECT_EQ(mode_no, 1);
}

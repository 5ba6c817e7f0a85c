// Asking the bus who is there: the monitor's address, and the EDID that the
// monitor's DDC memory serves at 0x50.
#pragma once
#include <cstdint>
#include <string>

// Bus idle.  True when something acknowledges the monitor's address 0x6E.
bool monitor_answers();

// Bus idle, on a bit-level link.  Addresses the monitor and counts the
// status reads for which it then holds SCL low before the next bit, waited
// on as SCL_HI waits (at most limit).  -1 when the address went
// unacknowledged.
long clock_held_after_acknowledge(long limit);

// What an EDID block at 0x50 says, when one answers there.
struct EdidFound {
    bool answered = false;  // a valid block (header and checksum) came back
    std::string maker;      // the three-letter manufacturer code
    unsigned product = 0;   // the product code
    std::string name;       // the monitor name descriptor, empty when none
};
EdidFound read_edid_at_0x50();

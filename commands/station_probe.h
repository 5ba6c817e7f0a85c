// Asking the bus who is there: the monitor's address, and the EDID that the
// monitor's DDC memory serves at 0x50.
#pragma once
#include <cstdint>
#include <string>

// Bus idle.  True when something acknowledges the monitor's address 0x6E.
bool monitor_answers();

// What an EDID block at 0x50 says, when one answers there.
struct EdidFound {
    bool answered = false;   // a valid block (header and checksum) came back
    std::string maker;       // the three-letter manufacturer code
    unsigned product = 0;    // the product code
    std::string name;        // the monitor name descriptor, empty when none
};
EdidFound read_edid_at_0x50();

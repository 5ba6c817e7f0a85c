// The set commands that passed on the bus, as the passive listener decoded
// them from the lines: what a screen sent, judged by the edges alone.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testhooks.h"

// A set command as the simulated monitor's log writes it: "set 0xcc 0xvv".
inline std::string set_line(int code, int value) {
    char line[32];
    std::snprintf(line, sizeof line, "set 0x%02x 0x%02x", code & 0xFF, value & 0xFF);
    return line;
}

// Every complete set command (6E 50 84 03 code 00 value checksum) since the
// listener's record was last cleared, in order.
inline std::vector<std::string> sent_commands() {
    std::vector<std::string> out;
    std::vector<uint8_t> msg;
    for (const plat::BusEvent& e : plat::bus_events()) {
        if (e.kind == plat::BusEvent::Start) msg.clear();
        else if (e.kind == plat::BusEvent::Byte) msg.push_back(e.value);
        else if (msg.size() == 8 && msg[0] == 0x6E && msg[2] == 0x84 && msg[3] == 0x03)
            out.push_back(set_line(msg[4], msg[6]));
    }
    return out;
}

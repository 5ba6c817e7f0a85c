// A bus trace read back by sigrok-cli's I2C decoder, so that what went over
// the bus is judged by someone else's decoder, not by our own listener.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"

// The decoder's annotations of a VCD trace with lines scl and sda, one an
// entry without the "i2c-1: " prefix ("Start", "Address write: 37",
// "Data write: 50", "ACK", ...), addresses unshifted.  A decoder that cannot
// run is a failure of the calling test.
inline std::vector<std::string> sigrok_i2c(const std::filesystem::path& vcd) {
    const CommandResult r =
        run_command("sigrok-cli -I vcd:compress=100000 -i '" + vcd.string() +
                    "' -P i2c:scl=scl:sda=sda:address_format=unshifted -A i2c=addr-data");
    EXPECT_EQ(r.status, 0) << "sigrok-cli is needed to decode the bus trace:\n" << r.output;
    std::vector<std::string> annotations;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(": ");
        if (line.rfind("i2c-", 0) != 0 || colon == std::string::npos) continue;
        annotations.push_back(line.substr(colon + 2));
    }
    return annotations;
}

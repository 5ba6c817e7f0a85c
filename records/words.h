// How the records name what they hold, in listings and messages alike: a
// product as its four hexadecimal digits (1795), a model of monitor as
// the monitor's PnP ID has it (DTR1795), and why a serial is refused, in
// the same words from either database.
#pragma once
#include <cstdint>
#include <string>

#include "backend.h"

namespace rec {

// "1795"; "" when the product is not known (-1).
std::string product_code(int product);
// "DTR1795".
std::string model_code(const std::string& manufacturer, int product);

// A wanted serial that is out already, and where and when it went.
std::string handed_out_already(const SerialRequest& request, uint32_t serial,
                               const std::string& station, const std::string& when);
// Every serial of the station's range is out.
std::string range_used_up(const SerialRequest& request);

}  // namespace rec

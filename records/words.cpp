// The records' words: product codes, models, a serial's refusals.
#include "words.h"

#include <cstdio>

namespace rec {

std::string product_code(int product) {
    if (product < 0) return "";
    char code[8];
    // The mask keeps the low 16 bits, so the text is exactly four digits and fits the buffer: 6037
    // gives 1795, 5 gives 0005, 70000 gives 1170.
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(product) & 0xFFFFu);
    return code;
}

std::string model_code(const std::string& manufacturer, int product) {
    // A negative product adds nothing, which leaves the manufacturer alone.
    return manufacturer + product_code(product);
}

std::string handed_out_already(const SerialRequest& request, uint32_t serial,
                               const std::string& station, const std::string& when) {
    std::string text = "serial " + std::to_string(serial) + " of " +
                       model_code(request.manufacturer, request.product) +
                       " was handed out already";
    // Station and time are each left out when empty, so with a time alone the text runs on as
    // "already at" and the time.
    if (!station.empty()) text += ", on " + station;
    if (!when.empty()) text += " at " + when;
    return text;
}

std::string range_used_up(const SerialRequest& request) {
    return "no serial of " + model_code(request.manufacturer, request.product) +
           " is left in this station's range " + std::to_string(request.first) + "-" +
           std::to_string(request.last) + ": every one has been handed out";
}

}  // namespace rec

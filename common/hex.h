// Bytes as hexadecimal text, two upper-case digits a byte: for records,
// reports and logs alike.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace common {

// "0A1BFF", or with a separator "0A 1B FF"; "0a1bff" in lower case.
inline std::string hex_bytes(const uint8_t* bytes, size_t count, const char* separator = "",
                             bool lower = false) {
    const char* DIGITS = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) text += separator;
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace common

// Numbers as the screens and the bus decoder show them: bytes as two
// upper-case hex digits, values as the adjustment screens write them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::string hex2(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X", v);
    return buf;
}

// "6E 50 84": the bytes one after the other, a space between.
inline std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += (out.empty() ? "" : " ") + hex2(b);
    return out;
}

// "0A1B2C": the bytes of a block as one run of digits, as the commands'
// JSON gives a block.
inline std::string hex_digits(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) out += hex2(static_cast<uint8_t>(c));
    return out;
}

// A value as the adjustment screens and the Default Value editor write it:
// "%3d".
inline std::string value3(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%3d", v);
    return buf;
}

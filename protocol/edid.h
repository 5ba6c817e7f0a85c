// The EDID block as the monitor's DDC memory serves it and as the model
// record carries it: 128 bytes that start with a fixed header and end with a
// checksum byte.
#pragma once
#include <cstdint>

// The DDC memory's bus addresses (7-bit 0x50).
constexpr uint8_t EDID_WRITE = 0xA0;
constexpr uint8_t EDID_READ = 0xA1;

constexpr int EDID_BYTES = 128;
constexpr uint8_t EDID_HEADER[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The last byte of a block: the one that makes all 128 bytes add up to 0
// modulo 256, from the 127 before it.  The bytes may be held in any integer
// type (the EDID editor keeps 16-bit copies); only their low byte counts.
template <typename Byte> constexpr uint8_t edid_checksum(const Byte* block) {
    unsigned sum = 0;
    for (int i = 0; i + 1 < EDID_BYTES; ++i) sum += static_cast<unsigned>(block[i]);
    return static_cast<uint8_t>((256 - sum % 256) % 256);
}

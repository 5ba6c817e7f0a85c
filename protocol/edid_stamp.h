// One unit's identity in an EDID block: the manufacturer and product that
// name the model (bytes 8-11), and what tells two units of it apart, which
// a station stamps into the model's block before it writes it: the ID
// serial number (bytes 12-15), the week and year of manufacture (16-17),
// the digits of the serial descriptor's text, and the checksum again.
#pragma once
#include <cstddef>
#include <cstdint>

#include "edid.h"

constexpr int EDID_ID_MANUFACTURER = 8;  // two bytes, big-endian: three letters of 5 bits
constexpr int EDID_ID_PRODUCT = 10;      // two bytes, little-endian
constexpr int EDID_ID_SERIAL = 12;       // four bytes, little-endian
constexpr int EDID_WEEK = 16;            // 1 to 54; 0 for none, 0xFF (EDID 1.4) for a model year
constexpr int EDID_YEAR = 17;            // the year minus 1990
constexpr int EDID_YEAR_BASE = 1990;
constexpr int EDID_DESCRIPTORS[4] = {54, 72, 90, 108};  // the four 18-byte descriptors
constexpr int EDID_DESCRIPTOR_BYTES = 18;
constexpr int EDID_DESCRIPTOR_TEXT = 5;  // where a text descriptor's 13 characters start
constexpr int EDID_TEXT_BYTES = 13;
constexpr uint8_t EDID_TAG_SERIAL = 0xFF;

// The three letters of bytes 8-9 ("DTR"), into text[4]; false when one of
// them is not a letter A to Z (a block that names no manufacturer).
inline bool edid_manufacturer(const uint8_t* block, char text[4]) {
    const unsigned id =
        static_cast<unsigned>(block[EDID_ID_MANUFACTURER]) << 8 | block[EDID_ID_MANUFACTURER + 1];
    bool letters = (id & 0x8000u) == 0;
    for (int i = 0; i < 3; ++i) {
        const unsigned code = (id >> (10 - 5 * i)) & 0x1Fu;
        letters = letters && code >= 1 && code <= 26;
        text[i] = static_cast<char>('A' - 1 + code);
    }
    text[3] = '\0';
    return letters;
}

inline uint16_t edid_product(const uint8_t* block) {
    return static_cast<uint16_t>(block[EDID_ID_PRODUCT] | block[EDID_ID_PRODUCT + 1] << 8);
}

inline uint32_t edid_serial(const uint8_t* block) {
    uint32_t serial = 0;
    for (int i = 3; i >= 0; --i) serial = serial << 8 | block[EDID_ID_SERIAL + i];
    return serial;
}

// The offset of the serial descriptor (display product serial number), or
// -1 when the block has none.  A detailed timing may have 0xFF in its byte
// 3 too: a descriptor is one only with its bytes 0-2 and 4 zero.
inline int edid_serial_descriptor(const uint8_t* block) {
    for (const int at : EDID_DESCRIPTORS) {
        const uint8_t* d = block + at;
        if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == EDID_TAG_SERIAL && d[4] == 0) return at;
    }
    return -1;
}

// Replaces the last run of digits of a descriptor's text (13 bytes, ended
// by 0x0A, padded with spaces) by the serial, zero-padded to the run's
// width, or wider when the serial has more digits; a text without digits
// gets the serial at its end.  The serial always stays whole: when the text
// would grow past 13 characters, what follows the run goes first, then what
// precedes it, from the end nearest to the digits.
inline void edid_stamp_text(uint8_t* text, uint32_t serial) {
    int length = 0;
    while (length < EDID_TEXT_BYTES && text[length] != 0x0A) ++length;
    while (length > 0 && text[length - 1] == ' ') --length;  // padding written without the 0x0A
    int run_end = length;
    while (run_end > 0 && !(text[run_end - 1] >= '0' && text[run_end - 1] <= '9')) --run_end;
    int run_start = run_end;
    while (run_start > 0 && text[run_start - 1] >= '0' && text[run_start - 1] <= '9') --run_start;
    if (run_end == 0) run_start = run_end = length;  // no digits: the serial is appended

    char digits[16];
    int n = 0;
    for (uint32_t v = serial; n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    const int width = n > run_end - run_start ? n : run_end - run_start;

    uint8_t before[EDID_TEXT_BYTES], after[EDID_TEXT_BYTES];
    int before_n = run_start, after_n = length - run_end;
    for (int i = 0; i < before_n; ++i) before[i] = text[i];
    for (int i = 0; i < after_n; ++i) after[i] = text[run_end + i];
    while (before_n + width + after_n > EDID_TEXT_BYTES && after_n > 0) --after_n;
    while (before_n + width + after_n > EDID_TEXT_BYTES && before_n > 0) --before_n;

    int at = 0;
    for (int i = 0; i < before_n; ++i) text[at++] = before[i];
    for (int i = width - 1; i >= 0; --i) text[at++] = static_cast<uint8_t>(i < n ? digits[i] : '0');
    for (int i = 0; i < after_n; ++i) text[at++] = after[i];
    if (at < EDID_TEXT_BYTES) text[at++] = 0x0A;
    while (at < EDID_TEXT_BYTES) text[at++] = ' ';
}

// Stamps one unit into the block: the ID serial number, the week (1 to 53)
// and year of manufacture, the serial descriptor's digits when the block
// has one, and the checksum.
inline void edid_stamp_unit(uint8_t* block, uint32_t serial, int week, int year) {
    for (int i = 0; i < 4; ++i) block[EDID_ID_SERIAL + i] = static_cast<uint8_t>(serial >> (8 * i));
    block[EDID_WEEK] = static_cast<uint8_t>(week);
    block[EDID_YEAR] = static_cast<uint8_t>(year - EDID_YEAR_BASE);
    if (const int at = edid_serial_descriptor(block); at >= 0)
        edid_stamp_text(block + at + EDID_DESCRIPTOR_TEXT, serial);
    block[EDID_BYTES - 1] = edid_checksum(block);
}

// Years a block can hold: byte 17 is the year minus 1990.
constexpr int EDID_YEAR_FIRST = EDID_YEAR_BASE;
constexpr int EDID_YEAR_LAST = EDID_YEAR_BASE + 255;

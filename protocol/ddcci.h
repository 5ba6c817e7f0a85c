// What the monitor's microcontroller understands on its bus: its addresses,
// the layout of a message (as a VESA DDC/CI message is laid out), the set
// and memory commands, and where the downloads go in its memory.
#pragma once
#include <cstdint>

#include "edid.h"

// The monitor's bus addresses, as the bit path sends them; an I2C adapter
// takes the 7-bit address, 0x37.
constexpr uint8_t MONITOR_WRITE = 0x6E;
constexpr uint8_t MONITOR_READ = 0x6F;
constexpr uint8_t seven_bit_address(uint8_t address) { return static_cast<uint8_t>(address >> 1); }

// A message after its address byte: the source byte, the length byte
// (0x80 + n), n body bytes, then the checksum, the XOR of every byte before
// it from the address byte on.  This program's source byte is 0x50, where
// DDC/CI's hosts send 0x51.
constexpr uint8_t SOURCE_BYTE = 0x50;
constexpr uint8_t DDCCI_SOURCE_BYTE = 0x51;
constexpr uint8_t LENGTH_FLAG = 0x80;

// Every body starts with the opcode Set VCP Feature.  A set command's body
// is the opcode, the code, the value's high and low byte; a memory command's
// is the opcode, its command code, the address high and low, and for a
// write the 16 bytes of a page.
constexpr uint8_t OP_SET_VCP = 0x03;
constexpr uint8_t CMD_READ_MEMORY = 0xE7;
constexpr uint8_t CMD_WRITE_MEMORY = 0xE8;
constexpr int SET_VCP_BODY = 4;
constexpr int READ_MEMORY_BODY = 4;
constexpr int MEMORY_PAGE = 16;
constexpr int WRITE_MEMORY_BODY = 4 + MEMORY_PAGE;
constexpr int MAX_BODY = WRITE_MEMORY_BODY;

// Where the downloads put their bytes in the monitor's memory, and how many.
constexpr uint16_t EDID_ADDRESS = 0x0280;
constexpr uint16_t ID_ADDRESS = 0x05F0;
constexpr int ID_SIZE = 16;
constexpr int MEMORY_SIZE = 65536;

// A framed message: the bytes that follow the address byte.
struct Message {
    uint8_t bytes[3 + MAX_BODY];
    int length;
};

// The XOR of the address byte and `count` bytes after it.
constexpr uint8_t message_checksum(const uint8_t* bytes, int count) {
    uint8_t sum = MONITOR_WRITE;
    for (int i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum ^ bytes[i]);
    return sum;
}

// The message that carries `body` (n bytes, at most MAX_BODY).
constexpr Message frame_message(const uint8_t* body, int n) {
    Message m{};
    m.bytes[0] = SOURCE_BYTE;
    m.bytes[1] = static_cast<uint8_t>(LENGTH_FLAG | n);
    for (int i = 0; i < n; ++i) m.bytes[2 + i] = body[i];
    m.bytes[2 + n] = message_checksum(m.bytes, 2 + n);
    m.length = 3 + n;
    return m;
}

// The body's length that a length byte gives, -1 when it is none.
constexpr int body_length(uint8_t length_byte) {
    return (length_byte & LENGTH_FLAG) != 0 ? length_byte & 0x7F : -1;
}

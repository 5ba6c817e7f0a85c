// The probes of ports --probe and check, on either kind of link.
#include "station_probe.h"

#include <algorithm>
#include <iterator>

#include "dataout.h"
#include "ddcci.h"
#include "ddcout.h"
#include "edid.h"
#include "msglink.h"

namespace {

constexpr int BLOCK = EDID_BYTES;

// The block from offset 0: the offset written, then a read after a repeated
// START.  A silent bus reads 0xFF throughout.
void read_block(uint8_t* block) {
    std::fill(block, block + BLOCK, 0xFF);
    const uint8_t offset = 0;
    if (msg_link()) {
        if (msg_write(EDID_WRITE, &offset, 1) == 0) msg_read(EDID_READ, block, BLOCK);
        return;
    }
    IIC_START(EDID_WRITE);
    IIC_SEND(offset);
    IIC_START(EDID_READ);
    for (int k = 0; k < BLOCK; ++k) block[k] = static_cast<uint8_t>(IIC_READ_BYTE(k == BLOCK - 1));
    IIC_STOP();
}

bool valid_block(const uint8_t* block) {
    return std::equal(std::begin(EDID_HEADER), std::end(EDID_HEADER), block) &&
           edid_checksum(block) == block[BLOCK - 1];
}

// Bytes 8 and 9: three letters of five bits each, 1 for A.
std::string maker_of(const uint8_t* block) {
    const unsigned id = static_cast<unsigned>(block[8] << 8 | block[9]);
    std::string maker;
    for (int shift = 10; shift >= 0; shift -= 5)
        maker += static_cast<char>('A' - 1 + ((id >> shift) & 0x1F));
    return maker;
}

// The display descriptor tagged 0xFC, its text up to the line end.
std::string name_of(const uint8_t* block) {
    for (int at = 54; at <= 108; at += 18) {
        const uint8_t* d = block + at;
        if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
        std::string name;
        for (int i = 5; i < 18 && d[i] != 0x0A; ++i) name += static_cast<char>(d[i]);
        return name;
    }
    return "";
}

}  // namespace

bool monitor_answers() {
    if (msg_link()) {
        uint8_t b = 0;
        return msg_read(MONITOR_READ, &b, 1) == 0;
    }
    const bool acked = IIC_START(MONITOR_WRITE) == 0;
    IIC_STOP();
    return acked;
}

long clock_held_after_acknowledge(long limit) {
    if (IIC_START(MONITOR_WRITE) != 0) {
        IIC_STOP();
        return -1;
    }
    // The first data bit, as IIC_SEND puts it: the level, a bit time, then
    // the clock released.
    SDA_HI();
    Delay();
    const long held = SCL_WAIT(limit);
    IIC_STOP();
    return held;
}

EdidFound read_edid_at_0x50() {
    uint8_t block[BLOCK];
    read_block(block);
    EdidFound found;
    if (!valid_block(block)) return found;
    found.answered = true;
    found.maker = maker_of(block);
    found.product = static_cast<unsigned>(block[10] | block[11] << 8);
    found.name = name_of(block);
    return found;
}

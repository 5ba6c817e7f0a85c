// The luminance screen as the benchmarks open it: CONTRAST, BRIGHTNESS and
// ABL on VCP 0x10 to 0x12, each up to 255, the screen drawn and its cycle
// about to read a key.
#pragma once
#include "dataout.h"
#include "globals.h"
#include "testhooks.h"

namespace bench {

// Opens the luminance screen on the port already configured; the keys run
// out at its first key wait.
inline void enter_luminance_screen() {
    for (int i = 10; i <= 12; ++i) {
        FDATA.ADJ_Data[0][i] = static_cast<uint8_t>(0x10 + i - 10);
        FDATA.ADJ_Data[2][i] = 255;
    }
    try {
        luminance_adj();
    } catch (const plat::KeysExhausted&) {}
}

}  // namespace bench

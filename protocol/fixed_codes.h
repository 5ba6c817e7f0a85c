// The fixed VCP codes: set commands that make the monitor do something
// rather than set a control.  Each is sent with the value 0, the colour save
// with the colour setting's number.
#pragma once
#include <cstdint>

constexpr uint8_t VCP_SAVE = 0xF1;
constexpr uint8_t VCP_SAVE_COLOUR = 0xFA;
constexpr uint8_t VCP_AUTO_START = 0xFC;
constexpr uint8_t VCP_AUTO_QUIT = 0xFD;
constexpr uint8_t VCP_FACTORY_ON = 0xF3;
constexpr uint8_t VCP_FACTORY_COPY = 0xF4;
constexpr uint8_t VCP_DELETE_USER_MODES = 0xF7;
constexpr uint8_t VCP_DELETE_FACTORY_MODES = 0xF5;
constexpr uint8_t VCP_EEPROM_CLEAR = 0xEA;

// What the monitor does on each, in words; `lasts` for a code that leaves
// it in a state (until another fixed code) rather than doing one thing.
struct FixedCode {
    uint8_t code;
    const char* done;
    bool lasts;
};

inline constexpr FixedCode FIXED_CODES[] = {
    {VCP_SAVE, "settings saved", false},
    {VCP_SAVE_COLOUR, "colour settings saved", false},
    {VCP_AUTO_START, "auto adjustment running", true},
    {VCP_AUTO_QUIT, "auto adjustment ended", false},
    {VCP_FACTORY_ON, "factory mode on", true},
    {VCP_FACTORY_COPY, "factory mode copied", false},
    {VCP_DELETE_USER_MODES, "all user modes deleted", false},
    {VCP_DELETE_FACTORY_MODES, "all factory modes deleted", false},
    {VCP_EEPROM_CLEAR, "EEPROM cleared", false},
};

// The fixed code `code` is, or nullptr for a control's code.
constexpr const FixedCode* fixed_code(int code) {
    for (const FixedCode& f : FIXED_CODES)
        if (f.code == code) return &f;
    return nullptr;
}

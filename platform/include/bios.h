// BIOS keyboard service.
#pragma once

#include <cstdint>

// cmd 0: wait for a key and take it; cmd 1: the waiting key without taking
// it, or 0.  Codes: scan code in the high byte, character in the low byte.
int bioskey(int cmd);

// Scan codes: the high byte of a key code, getch's second code for a key
// without a character, and the code the adjustment screens compare.
namespace scan {
inline constexpr uint8_t Esc = 0x01, Backspace = 0x0E, Tab = 0x0F, Enter = 0x1C, Space = 0x39;
inline constexpr uint8_t F1 = 0x3B, F2 = 0x3C, F3 = 0x3D, F4 = 0x3E, F5 = 0x3F, F6 = 0x40,
                         F7 = 0x41, F8 = 0x42, F9 = 0x43, F10 = 0x44;
inline constexpr uint8_t Home = 0x47, Up = 0x48, PgUp = 0x49, Left = 0x4B, Right = 0x4D, End = 0x4F,
                         Down = 0x50, PgDn = 0x51, Insert = 0x52, Delete = 0x53;
// Keys of the numeric keypad that have no grey twin.
inline constexpr uint8_t PadMinus = 0x4A, Pad5 = 0x4C, PadPlus = 0x4E;
}  // namespace scan

// Characters: the low byte of a key code and getch's code for a key that
// has one.  A key without a character gives 0 here.
namespace chr {
inline constexpr uint8_t Backspace = 0x08, Tab = 0x09, Enter = 0x0D, Esc = 0x1B, Space = 0x20;
}  // namespace chr

// Whole key codes, as bioskey gives them and as the editors compare them.
namespace key {
constexpr uint16_t code(uint8_t scan_code, uint8_t character) {
    return static_cast<uint16_t>(scan_code << 8 | character);
}
inline constexpr uint16_t Esc = code(scan::Esc, chr::Esc),
                          Backspace = code(scan::Backspace, chr::Backspace),
                          Tab = code(scan::Tab, chr::Tab), Enter = code(scan::Enter, chr::Enter),
                          Space = code(scan::Space, chr::Space);
inline constexpr uint16_t F1 = code(scan::F1, 0), F2 = code(scan::F2, 0), F3 = code(scan::F3, 0),
                          F4 = code(scan::F4, 0), F5 = code(scan::F5, 0), F6 = code(scan::F6, 0),
                          F7 = code(scan::F7, 0), F8 = code(scan::F8, 0), F9 = code(scan::F9, 0),
                          F10 = code(scan::F10, 0);
inline constexpr uint16_t Home = code(scan::Home, 0), Up = code(scan::Up, 0),
                          PgUp = code(scan::PgUp, 0), Left = code(scan::Left, 0),
                          Right = code(scan::Right, 0), End = code(scan::End, 0),
                          Down = code(scan::Down, 0), PgDn = code(scan::PgDn, 0),
                          Insert = code(scan::Insert, 0), Delete = code(scan::Delete, 0);
// The numeric keypad with Num Lock: the grey key's scan code with the digit.
inline constexpr uint16_t Pad0 = code(scan::Insert, '0'), Pad1 = code(scan::End, '1'),
                          Pad2 = code(scan::Down, '2'), Pad3 = code(scan::PgDn, '3'),
                          Pad4 = code(scan::Left, '4'), Pad5 = code(scan::Pad5, '5'),
                          Pad6 = code(scan::Right, '6'), Pad7 = code(scan::Home, '7'),
                          Pad8 = code(scan::Up, '8'), Pad9 = code(scan::PgUp, '9'),
                          PadMinus = code(scan::PadMinus, '-'), PadPlus = code(scan::PadPlus, '+');
// Control characters typed with Ctrl on a key that is not a letter.
inline constexpr uint16_t CtrlAt = 0x0300, CtrlBackslash = 0x2B1C, CtrlRightBracket = 0x1B1D,
                          CtrlCaret = 0x071E, CtrlUnderscore = 0x0C1F,
                          CtrlBackspace = code(scan::Backspace, 0x7F);
}  // namespace key

// Code page 437, the PC's character set, as Unicode: every byte the screen
// memory can hold has a glyph, the control codes included, as the PC's
// character generator shows them (0x00 blank, 0x01 a smiling face, ...
// 0x7F a house).
#pragma once
#include <cstdint>
#include <string>

namespace plat {

// The Unicode code point shown for a code page 437 byte.
char32_t cp437_to_unicode(uint8_t c);

// The same glyph as UTF-8 (one to three bytes, no terminating zero counted).
struct Utf8Glyph {
    char bytes[4];
    uint8_t len;
};
const Utf8Glyph& cp437_utf8(uint8_t c);

// The same glyph for a terminal that cannot show UTF-8: the line-drawing
// character (VT100 name, as in terminfo's acsc) that draws it, 0 for none,
// and a plain ASCII stand-in for a terminal without line drawing.
struct AsciiGlyph {
    char acs;
    char ascii;
};
AsciiGlyph cp437_ascii(uint8_t c);

// The code page 437 byte that shows a code point, or -1 when there is none.
// Printable ASCII maps to itself; control characters have no byte here,
// since input never means the PC's pictures of them.
int unicode_to_cp437(char32_t u);

}  // namespace plat

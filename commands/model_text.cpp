// The model record as TOML.
//
// The text has one section per part of the record, in the record's order,
// and names things as the editors do: the DEFAULT editor's column headings,
// the ADJ. INFO editor's VCP / MAXMSB / MAXLSB rows, the COLOR INFO editor's
// row labels, the EDID editor's rows of 16 bytes.  Every byte of the record
// has its place, including those no screen shows, so that any 1067 bytes
// survive the trip through the text.  The text is written here; it is read
// with toml++, and each value is checked against its field before anything
// is stored.
#include "model_text.h"

// This has to be defined before the include below, because toml++ reads it there to build its
// parser into this source file.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace {

// ---------------------------------------------------------------------------
// The record's fields
// ---------------------------------------------------------------------------

constexpr int MODES = 30;
// Two bytes per value, so a mode takes 12 bytes and the 30 modes take 360, which is the layout
// geometry_at() counts on.
constexpr int GEOMETRY_COLUMNS = 6;
constexpr int ITEMS = 30;
constexpr int SWITCH_ITEM = 25;  // its VCP byte is the NON_LINE_ADJ switch
constexpr int COLOUR_ROWS = 19;
constexpr int ID_CHARS = 8;
constexpr int HEX_ROW = 16;
// Offset and size come from the struct itself, so the hex rows of this section follow any change
// to SFD.
constexpr size_t SYS_AT = offsetof(SFD, Sys_Data);
constexpr size_t SYS_SIZE = sizeof(SFD::Sys_Data);

// The DEFAULT editor's column headings.
const char* const geometry_columns[GEOMETRY_COLUMNS] = {"H_POSI", "H_SIZE", "V_POSI",
                                                        "V_SIZE", "PCC",    "T/Z"};

// The ADJ. INFO editor's rows: the three bytes of each item.
struct ItemRow {
    // The key is both what write_items() prints and what read_item() compares against, so writer
    // and reader can't drift apart.
    const char* key;
    const char* meaning;
};
// The position in this array is the row number given to item_at(), so the order has to match the
// order of the bytes in ADJ_Data.
const ItemRow item_rows[3] = {
    {"VCP", "the VCP code the value is sent with"},
    {"MAXMSB", "high byte of the maximum, kept only"},
    {"MAXLSB", "the largest value the adjustment keys allow"},
};

// Adjustment item titles as the screens show them; items 24 to 29 have none.
const char* const item_titles[ITEMS] = {
    "H-POSI",
    "H-SIZE",
    "V-POSI",
    "V-SIZE",
    "S_PCC",
    "TRAPEZOID",
    "PARALLELOGRAM",
    "TILT",
    "H CONVER",
    "V CONVER",
    "CONTRAST",
    "BRIGHTNESS",
    "ABL",
    "R-DRIVE",
    "B-DRIVE",
    "SUB CONTRAST",
    "R-BIAS",
    "G-BIAS",
    "SUB BRIGHT",
    "TILT",
    "AUDIO VOLUME",
    "MIC VOLUME",
    "COLOR CURVE",
    "DEGAUSSING",
    "",
    "",
    "",
    "",
    "",
    "",
};

// The COLOR INFO editor's row labels; the editor leaves rows 10 to 13 blank
// and does not show rows 14 to 18.
const char* const colour_rows[COLOUR_ROWS] = {
    "Red-1",  "Green-1", "Blue-1", "Red-2",  "Green-2", "Blue-2", "SUB 1",
    "SUB 2",  "EXTERN",  "ABL",    "ROW 10", "ROW 11",  "ROW 12", "ROW 13",
    "ROW 14", "ROW 15",  "ROW 16", "ROW 17", "ROW 18",
};
// The index is the byte's place in its pair: DRIVE comes first, BIAS second.
const char* const colour_columns[2] = {"DRIVE", "BIAS"};

// The fields of one timing mode after its address and frequencies.
struct ModeByte {
    // Used for writing and for matching on reading; the byte is a signed number in the text, from
    // -128 to 127.
    const char* key;
    // Offset from the start of the mode, to be added to mode_at().
    size_t at;
};
// The order here is the order in the written line. The reader finds a field by its key, so the
// order of keys in the text does not matter.
const ModeByte mode_bytes[] = {
    {"polarity", offsetof(Mode_Save, Polarity)},
    {"factory", offsetof(Mode_Save, Fac_Usr)},
    {"in_use", offsetof(Mode_Save, Work)},
};
// The index picks one of two adjacent 4-byte floats starting at Frequency: h_freq at +0, v_freq at
// +4.
const char* const mode_frequencies[2] = {"h_freq", "v_freq"};

// Byte offset of a 16-bit value, stored mode by mode. MODE 2's V_POSI is mode 1, column 2, so it
// lies 2 * (1 * 6 + 2) = 16 bytes into Cal_Mnt. Both arguments count from zero.
size_t geometry_at(int mode, int column) {
    return offsetof(SFD, Cal_Mnt) + 2 * static_cast<size_t>(mode * GEOMETRY_COLUMNS + column);
}
// The table is stored by row, not by item: 30 VCP bytes, then 30 MAXMSB, then 30 MAXLSB. The three
// bytes of one item are therefore 30 apart; for item 3 they are at 3, 33 and 63.
size_t item_at(int row, int item) {
    return offsetof(SFD, ADJ_Data) + static_cast<size_t>(row * ITEMS + item);
}
// Start of a mode's entry, with modes counted from zero although the text counts them from 1.
size_t mode_at(int mode) {
    return offsetof(SFD, MData) + sizeof(Mode_Save) * static_cast<size_t>(mode);
}
// Each row is a DRIVE, BIAS pair, so row 6 (SUB 1) is at 12 and 13.
size_t colour_at(int row, int column) {
    return offsetof(SFD, Color_Data) + static_cast<size_t>(2 * row + column);
}
// The two strings are interleaved character by character: vendor's first, model's first, vendor's
// second and so on. Character 3 of string 1 (model) is at 2 * 3 + 1 = 7.
size_t id_at(int character, int string) {
    return offsetof(SFD, MANUFAC_Data) + static_cast<size_t>(2 * character + string);
}

// Little-endian fields, whatever the host.
uint32_t get_le(const ModelBytes& r, size_t at, int size) {
    // Goes from the highest byte down, shifting what it has so far, so the bytes 34 12 give
    // 0x1234. The result is unsigned; a caller with a signed field casts it. The size may be 4 at
    // most, the width of the result.
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | r[at + static_cast<size_t>(i)];
    return v;
}
// The inverse of get_le(): the lowest byte goes first, and the cast drops the higher bits at each
// step. The size must not exceed 4, since a shift by 32 or more is undefined here.
void put_le(ModelBytes& r, size_t at, int size, uint32_t v) {
    for (int i = 0; i < size; ++i)
        r[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> 8 * i);
}

// ---------------------------------------------------------------------------
// Writing: values
// ---------------------------------------------------------------------------

[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* format, ...) {
    // Output from a single call is cut at 255 characters. The switch note in write_items() already
    // takes about 200, so longer fixed text is better appended with +=.
    char buf[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length it would have needed, or a negative number on failure. The
    // clamp turns 300 into the 255 characters really in the buffer, and an error into nothing.
    out.append(buf, static_cast<size_t>(std::clamp(n, 0, int(sizeof buf) - 1)));
}

// True when `text`, read as TOML reads a float (to double, then to the
// record's single precision), gives back exactly `bits`.
bool reads_back(const std::string& text, uint32_t bits) {
    // Goes through double on purpose: that is the path the number takes through toml++ and
    // Reader::float_bits().
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // Compares bits rather than values, so that -0.0 and 0.0 count as different.
    return ec == std::errc() && std::bit_cast<uint32_t>(static_cast<float>(d)) == bits;
}

// A float as TOML: the shortest decimal that reads back to the same bits.
// A NaN has no decimal that keeps its sign and payload: it is written as
// its bits.
std::string float_text(uint32_t bits) {
    // Works from the raw bits, as taken from the record, so that the NaN case below can print them
    // unchanged.
    const float f = std::bit_cast<float>(bits);
    char buf[64];
    if (std::isnan(f)) {
        // Reader::float_bits() takes this inline table back, so the payload and sign survive.
        std::snprintf(buf, sizeof buf, "{ bits = 0x%08X }", bits);
        return buf;
    }
    // These are TOML's own spellings, and the reader lets infinities through its size check.
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    std::string s(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
    // The shortest decimal for a float is chosen for direct reading as a float. Read to double
    // first, it is rounded twice and could land on the neighbouring float. Printing the value as a
    // double avoids this: it reads back to exactly that double, which converts to the float
    // without rounding.
    if (!reads_back(s, bits)) s.assign(buf, std::to_chars(buf, buf + sizeof buf, double(f)).ptr);
    // Without this 60 would be written as a TOML integer; it becomes 60.0. Text such as 1e+20
    // already counts as a float.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";  // TOML's mark of a float
    return s;
}

// A manufacturer ID string: printable ASCII as it is, any other byte as
// \u00XX.  Zero bytes at the end are left out; reading fills them in.
std::string id_text(const ModelBytes& r, int string) {
    int len = ID_CHARS;
    while (len > 0 && r[id_at(len - 1, string)] == 0) --len;
    std::string s = "\"";
    for (int i = 0; i < len; ++i) {
        const uint8_t c = r[id_at(i, string)];
        // Only the backslash is added here; the character itself follows through the printable
        // branch below.
        if (c == '"' || c == '\\') s += '\\';
        if (c >= 0x20 && c < 0x7F) s += static_cast<char>(c);
        else appendf(s, "\\u%04X", c);
    }
    return s + '"';
}

// `count` bytes from `at` as a quoted row of hex digits.
std::string hex_row(const ModelBytes& r, size_t at, size_t count) {
    std::string s = "\"";
    for (size_t i = 0; i < count; ++i) appendf(s, i ? " %02X" : "%02X", r[at + i]);
    return s + '"';
}

// `size` bytes from `at` as rows of 16, one quoted row per line.
void hex_rows(std::string& out, const ModelBytes& r, size_t at, size_t size, size_t last_row) {
    // The caller has written the section header already, so this key belongs to that section.
    out += "rows = [\n";
    // Counts rows by their starting offset: 45 bytes give rows at 0, 16 and 32.
    for (size_t row = 0; row * HEX_ROW < size; ++row) {
        // A short final row: 45 bytes leave 13 for the third.
        const size_t n = std::min<size_t>(HEX_ROW, size - row * HEX_ROW);
        // The last_row limit touches the final row alone. write_edid() passes 15, so the checksum
        // byte is left out of row 70 and appears under its own key.
        const size_t shown = row * HEX_ROW + n == size ? std::min(n, last_row) : n;
        // A missing byte would have taken three columns, so the padding makes the offset comments
        // line up: 13 bytes shown give 3 * 3 + 1 = 10 spaces, a full row gives 1. The comment is
        // the row's offset in hex, counted from the start of the block.
        appendf(out, "  %s,%*s# %02zX\n", hex_row(r, at + row * HEX_ROW, shown).c_str(),
                static_cast<int>(3 * (HEX_ROW - shown)) + 1, "", row * HEX_ROW);
    }
    out += "]\n";
}

// ---------------------------------------------------------------------------
// Writing: sections
// ---------------------------------------------------------------------------

void write_geometry(std::string& out, const ModelBytes& r) {
    out += "# Geometry per timing mode, as the DEFAULT editor shows it.  MODE 1 holds the\n"
           "# values themselves; every other mode holds its differences from MODE 1.\n"
           "#          ";
    // Eight columns match a value's six digits plus the comma and space before it, so a heading
    // ends above the last digit of its column.
    for (const char* c : geometry_columns) appendf(out, "%8s", c);
    out += '\n';
    for (int m = 0; m < MODES; ++m) {
        char key[16];
        // The quotes are part of the key, because a TOML key with a space in it needs them. The
        // number is one more than the index.
        std::snprintf(key, sizeof key, "\"MODE %d\"", m + 1);
        appendf(out, "%-9s = [", key);
        // The cast to int16_t restores the sign that get_le() does not know of: FB FF is read as
        // 0xFFFB and printed as -5.
        for (int c = 0; c < GEOMETRY_COLUMNS; ++c)
            appendf(out, "%s%6d", c ? ", " : "",
                    static_cast<int16_t>(get_le(r, geometry_at(m, c), 2)));
        out += "]\n";
    }
}

// Item 25's first byte is taken out of its line and written as non_line_switch, so that it appears
// in one place. read_items() and read_item() keep to the same split.
void write_items(std::string& out, const ModelBytes& r) {
    out += "# The adjustment items, as the ADJ. INFO editor shows them:\n";
    for (const ItemRow& row : item_rows) appendf(out, "#   %-7s %s\n", row.key, row.meaning);
    appendf(out,
            "# Item %d's VCP byte is a switch: FF stops the adjustment screens from sending\n"
            "# the stored values when they open and from storing on Enter; any other value\n"
            "# turns both on.\n"
            "non_line_switch = 0x%02X\n",
            SWITCH_ITEM, r[item_at(0, SWITCH_ITEM)]);
    for (int k = 0; k < ITEMS; ++k) {
        std::string title;
        // Items without a title get no title key at all; read_item() reports a title on such an
        // item as a fault.
        if (*item_titles[k]) title = std::string("title = \"") + item_titles[k] + "\", ";
        // The title is padded to 26 columns, wide enough for the longest one (PARALLELOGRAM gives
        // 25), so the byte columns line up.
        appendf(out, "%2d = { %-26s", k, title.c_str());
        for (int row = 0; row < 3; ++row) {
            const char* after = row < 2 ? ", " : "";
            // "VCP = 0x00, " is 12 characters long, so the blanks keep MAXMSB and MAXLSB in their
            // columns.
            if (row == 0 && k == SWITCH_ITEM) appendf(out, "%*s", 12, "");  // the switch's place
            else appendf(out, "%s = 0x%02X%s", item_rows[row].key, r[item_at(row, k)], after);
        }
        out += " }\n";
    }
}

void write_system(std::string& out, const ModelBytes& r) {
    out += "# Sys_Data: 45 bytes the program keeps as they are.\n";
    // The last row needs no limit of its own here, so a full row is passed; its length follows
    // from the size.
    hex_rows(out, r, SYS_AT, SYS_SIZE, HEX_ROW);
}

void write_modes(std::string& out, const ModelBytes& r) {
    out += "# The timing modes: the mode's address in the monitor (ADDR_H, ADDR_L), the\n"
           "# horizontal frequency (kHz) and vertical frequency (Hz), the polarity (bit 0\n"
           "# positive horizontal sync, bit 1 positive vertical sync), factory (1 a factory\n"
           "# mode, 0 a user mode) and in_use (1 in use).  A frequency written as\n"
           "# { bits = 0x... } is the float's bit pattern.\n";
    for (int m = 0; m < MODES; ++m) {
        char key[16];
        std::snprintf(key, sizeof key, "\"MODE %d\"", m + 1);
        const size_t at = mode_at(m);
        // The address is the one field here stored high byte first, so it can't go through
        // get_le(): the bytes 01 40 are address 0x0140.
        appendf(out, "%-9s = { address = 0x%04X, ", key,
                r[at] << 8 | r[at + 1]);  // high byte first
        for (int f = 0; f < 2; ++f) {
            // Fetched as bits and not as a float, so float_text() sees the exact pattern, NaNs
            // included.
            const uint32_t bits = get_le(r, at + offsetof(Mode_Save, Frequency) + 4 * size_t(f), 4);
            std::string value = float_text(bits) + ",";
            // At least one space follows the comma, and short values are filled up to 11
            // characters: "60.0," gets six spaces. A longer value pushes the rest of its line to
            // the right.
            value.resize(std::max<size_t>(value.size() + 1, 11), ' ');  // columns, mostly
            appendf(out, "%s = %s", mode_frequencies[f], value.c_str());
        }
        // The first field gets no separator, because the comma after v_freq is already there. The
        // signed cast shows a byte of FF as -1, matching the range read_mode() accepts.
        for (const ModeByte& b : mode_bytes)
            appendf(out, "%s%s = %d", &b == mode_bytes ? "" : ", ", b.key,
                    static_cast<int8_t>(r[at + b.at]));
        out += " }\n";
    }
}

void write_edid(std::string& out, const ModelBytes& r) {
    out += "# The EDID block, as the EDID INFO editor shows it.  Its last byte, byte 7F, is\n"
           "# the checksum below, which makes all 128 bytes add up to 0 modulo 256;\n"
           "# checksum = \"auto\" works it out.\n";
    // 15 bytes in the last row: the 128th byte is the checksum and is written below.
    hex_rows(out, r, EDID_AT, EDID_SIZE, HEX_ROW - 1);
    // The stored byte is what gets written, even when it does not match, so that a record with a
    // wrong checksum comes back unchanged. The value it would need goes into the comment alone.
    const uint8_t stored = r[EDID_AT + EDID_SIZE - 1], right = edid_checksum(&r[EDID_AT]);
    if (stored == right) appendf(out, "checksum = 0x%02X    # correct\n", stored);
    else appendf(out, "checksum = 0x%02X    # wrong: the bytes above need 0x%02X\n", stored, right);
}

void write_colours(std::string& out, const ModelBytes& r) {
    out += "# Colour and balance values, as the COLOR INFO editor shows them.  The editor\n"
           "# leaves rows 10 to 13 unlabelled and does not show rows 14 to 18.\n";
    for (int row = 0; row < COLOUR_ROWS; ++row) {
        // A TOML key may go unquoted if it has only letters, digits, dashes and underscores. Red-1
        // qualifies, while "SUB 1" needs quotes because of its space.
        const bool bare = std::strchr(colour_rows[row], ' ') == nullptr;
        char key[16];
        std::snprintf(key, sizeof key, bare ? "%s" : "\"%s\"", colour_rows[row]);
        appendf(out, "%-9s = { %s = 0x%02X, %s = 0x%02X }\n", key, colour_columns[0],
                r[colour_at(row, 0)], colour_columns[1], r[colour_at(row, 1)]);
    }
}

void write_manufacturer(std::string& out, const ModelBytes& r) {
    out += "# The manufacturer ID the 2AB download sends, 8 characters each.  \\u00XX stands\n"
           "# for a byte XX that is not a printable character; a shorter string ends in\n"
           "# zero bytes.\n";
    // String 0 is vendor and string 1 is model, the same numbers read_manufacturer() uses.
    appendf(out, "vendor = %s\nmodel  = %s\n", id_text(r, 0).c_str(), id_text(r, 1).c_str());
}

// ---------------------------------------------------------------------------
// Reading: faults and single values
// ---------------------------------------------------------------------------

struct Fault {
    // Kept apart from the message so that model_from_text() can sort the faults by place before
    // printing them.
    toml::source_position at;
    std::string what;
};

// What a node holds, for "found ..." in messages.
std::string found(const toml::node& n) {
    // The accessors return null for a node of another type, so the first match decides the
    // wording.
    if (const auto* i = n.as_integer()) return std::to_string(i->get());
    if (const auto* f = n.as_floating_point()) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.9g", f->get());
        std::string text = buf;
        // 6.0 is printed as 6, which would read as the whole number it is not.
        if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
        return "the number " + text;
    }
    if (const auto* s = n.as_string()) {
        const std::string& v = s->get();
        // Long strings are cut after 20 bytes to keep the message on a readable line.
        return "the string \"" + (v.size() > 20 ? v.substr(0, 20) + "..." : v) + "\"";
    }
    if (const auto* b = n.as_boolean()) return b->get() ? "true" : "false";
    if (const auto* a = n.as_array())
        return "a list of " + std::to_string(a->size()) + (a->size() == 1 ? " value" : " values");
    if (n.is_table()) return "a table";
    // Date, time and date-time are the TOML types left once the tests above have failed.
    return "a date or time";
}

// The faults of one text, and the checked readers of single values.
class Reader {
public:
    // Readers add to this list and carry on, so one run can report several faults.
    // model_from_text() takes an empty list as success.
    std::vector<Fault> faults;

    // Keeps just the start of the region, which is the position shown to the user.
    void fault(const toml::source_region& where, std::string what) {
        faults.push_back({where.begin, std::move(what)});
    }
    void expected(const toml::node& n, const std::string& what) {
        fault(n.source(), "expected " + what + ", found " + found(n));
    }

    // An integer from lo to hi; `what` names the range for the message.
    std::optional<int64_t> integer(const toml::node& n, int64_t lo, int64_t hi, const char* what) {
        const auto* i = n.as_integer();
        // A float gets its own message: "found the number 6.0" alone would not tell the user that
        // the decimal point is what's wrong. No float is rounded to an integer.
        if (n.is_floating_point()) {
            expected(n, std::string(what) + " (without a decimal point)");
            return std::nullopt;
        }
        // The null test has to come first, as the node may be of some other type altogether.
        if (i == nullptr || i->get() < lo || i->get() > hi) {
            expected(n, what);
            return std::nullopt;
        }
        return i->get();
    }
    // The range check comes before the cast, so no bits are lost in it.
    std::optional<uint8_t> byte(const toml::node& n) {
        const auto v = integer(n, 0, 255, "a byte from 0x00 to 0xFF");
        return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
    }
    std::optional<uint32_t> float_bits(const toml::node& n);
    std::optional<std::vector<uint8_t>> hex_bytes(const toml::node& n, size_t count);
    std::optional<std::vector<uint8_t>> id_string(const toml::node& n);
    // Returns a pointer into the parsed document, or null once a fault has been recorded.
    const toml::table* table(const toml::node& n, const char* what);
};

// A float given as a number, or as { bits = 0x... }.  A number too large for
// single precision is refused rather than stored as infinity.
std::optional<uint32_t> Reader::float_bits(const toml::node& n) {
    const char* what = "a number, or { bits = 0x... } with 8 hex digits";
    if (const auto* t = n.as_table()) {
        const toml::node* bits = t->get("bits");
        // Exactly one key is allowed, so a misspelt or additional key is reported and not ignored.
        if (t->size() != 1 || bits == nullptr) {
            expected(n, what);
            return std::nullopt;
        }
        // The limit fits because TOML integers are 64-bit signed; the accepted value is stored bit
        // for bit, with no float conversion that could change a NaN.
        const auto v = integer(*bits, 0, 0xFFFFFFFF, "the float's bits, 0x00000000 to 0xFFFFFFFF");
        return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
    }
    double d;
    // Whole numbers count as well, so h_freq = 60 gives the same bits as 60.0.
    if (const auto* f = n.as_floating_point()) d = f->get();
    else if (const auto* i = n.as_integer()) d = static_cast<double>(i->get());
    else {
        expected(n, what);
        return std::nullopt;
    }
    if (std::isnan(d)) return 0x7FC00000U;  // the quiet NaN; other NaNs go as bits
    // Halfway between the largest float and the next power of two, rounding
    // would reach infinity.
    constexpr double FLOAT_ROUNDS_TO_INF = 0x1.ffffffp+127;
    // The test includes the limit itself, since a tie there rounds up to infinity: 3.5e38 is
    // refused, 3.4028235e38 is accepted. An explicit inf is not finite, skips the test and is
    // stored as infinity.
    if (std::isfinite(d) && std::fabs(d) >= FLOAT_ROUNDS_TO_INF) {
        expected(n, "a number a float can hold (up to 3.4028235e+38)");
        return std::nullopt;
    }
    // May round to the nearest float; text made by float_text() gives its original bits here.
    return std::bit_cast<uint32_t>(static_cast<float>(d));
}

// A quoted row of exactly `count` bytes, each two hex digits.
std::optional<std::vector<uint8_t>> Reader::hex_bytes(const toml::node& n, size_t count) {
    // Shared by both messages, the one for a wrong type and the one for a wrong number of bytes.
    const std::string want = std::to_string(count) + " bytes as two hex digits each";
    const auto* s = n.as_string();
    if (s == nullptr) {
        expected(n, "a row of " + want);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    const std::string& text = s->get();
    // Steps from one token to the next over runs of spaces, so uneven spacing and spaces at either
    // end are accepted. An empty row enters no loop and fails the count below.
    for (size_t i = text.find_first_not_of(' '); i != std::string::npos;
         i = text.find_first_not_of(' ', i)) {
        // find() gives npos for the last token, which min() turns into the end of the text.
        const size_t end = std::min(text.find(' ', i), text.size());
        unsigned v = 0;
        const auto r = std::from_chars(text.data() + i, text.data() + end, v, 16);
        // Both tests are needed: "123" is valid hex but has three digits, and "1G" has two
        // characters but parsing stops before the G.
        if (end - i != 2 || r.ptr != text.data() + end) {
            // Points the message at the bad pair instead of the start of the row: 1 for the
            // opening quote plus the index in the text. In a string starting at column 5, a token
            // at index 3 is reported at column 9.
            toml::source_region where = n.source();
            where.begin.column = static_cast<toml::source_index>(where.begin.column + 1 + i);
            fault(where, "expected two hex digits, found \"" + text.substr(i, end - i) + "\"");
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(v));
        i = end;
    }
    // Checked after the pairs, so callers can copy the result without testing its length.
    if (bytes.size() != count) {
        fault(n.source(),
              "expected " + want + ", found " + std::to_string(bytes.size()) + " bytes");
        return std::nullopt;
    }
    return bytes;
}

// A manufacturer ID string: up to 8 characters from U+0000 to U+00FF, each
// one byte; a shorter string is filled up with zero bytes.
std::optional<std::vector<uint8_t>> Reader::id_string(const toml::node& n) {
    const auto* s = n.as_string();
    if (s == nullptr) {
        expected(n, "a string of up to 8 characters");
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    const std::string& text = s->get();  // UTF-8
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a plain char may be negative and would then fail the comparison with
        // 0x80.
        auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x80) {  // only two-byte sequences stand for U+0080 to U+00FF
            // Lead bytes C2 and C3 cover U+0080 to U+00FF; a higher one means a character that
            // does not fit in a byte. The last test keeps the read of the second byte inside the
            // string.
            if (c > 0xC3 || c < 0xC2 || i + 1 == text.size()) {
                fault(n.source(), "expected characters from \\u0000 to \\u00FF, found one above");
                return std::nullopt;
            }
            // Joins the two low bits of the lead byte with six from the next: C3 A9 gives 0xC0 |
            // 0x29 = 0xE9. The ++i steps past the second byte.
            c = static_cast<uint8_t>((c & 0x03) << 6 | (static_cast<uint8_t>(text[++i]) & 0x3F));
        }
        bytes.push_back(c);
    }
    // Counts decoded characters, so accented letters, two bytes each in UTF-8, count once.
    if (bytes.size() > ID_CHARS) {
        fault(n.source(), "expected a string of up to 8 characters, found " +
                              std::to_string(bytes.size()) + " characters");
        return std::nullopt;
    }
    // The result has exactly 8 bytes, which read_manufacturer() relies on when it indexes it. Old
    // characters past the end of a shorter string are thereby overwritten with zeros.
    bytes.resize(ID_CHARS, 0);
    return bytes;
}

// Hands back a borrowed pointer, valid as long as the document is. On null the fault is already
// recorded, so callers just skip the value.
const toml::table* Reader::table(const toml::node& n, const char* what) {
    const auto* t = n.as_table();
    if (t == nullptr) expected(n, what);
    return t;
}

// "MODE 12" and the like: the number after `prefix`, if it lies in 1..count
// (or 0..count - 1 when `from_zero`); -1 otherwise.
int numbered_key(std::string_view key, std::string_view prefix, int count, bool from_zero) {
    if (key.substr(0, prefix.size()) != prefix) return -1;
    key.remove_prefix(prefix.size());
    // Stays -1 if the number is too large for an int, and then fails the range test at the end.
    int n = -1;
    const auto r = std::from_chars(key.data(), key.data() + key.size(), n);
    // Refuses trailing characters, a missing number and leading zeros, so "MODE 01" can't stand
    // beside "MODE 1" as a second name for the same mode.
    if (r.ptr != key.data() + key.size() || key.empty() || (key.size() > 1 && key[0] == '0'))
        return -1;
    const int first = from_zero ? 0 : 1;
    // The result is an index from zero in both cases: "MODE 12" gives 11, while item "12" with
    // from_zero gives 12.
    return n >= first && n < first + count ? n - first : -1;
}

// An unknown key is a fault, so a misspelt name can't silently leave the old value in place. The
// position is that of the key, not its value.
void unknown_key(Reader& in, const toml::key& key, const char* section, const char* known) {
    in.fault(key.source(), "unknown key \"" + std::string(key.str()) + "\" in [" + section +
                               "]; expected " + known);
}

// ---------------------------------------------------------------------------
// Reading: sections
// ---------------------------------------------------------------------------

void read_geometry(Reader& in, const toml::table& t, ModelBytes& r) {
    // Modes missing from the text are not touched, so they keep what the caller put in the record.
    for (auto&& [key, value] : t) {
        const int m = numbered_key(key.str(), "MODE ", MODES, false);
        if (m < 0) {
            unknown_key(in, key, "geometry", "\"MODE 1\" to \"MODE 30\"");
            continue;
        }
        const auto* row = value.as_array();
        // A row of the wrong length is refused whole, since it would be unclear which column is
        // missing.
        if (row == nullptr || row->size() != GEOMETRY_COLUMNS) {
            in.expected(value, "6 values, H_POSI to T/Z");
            continue;
        }
        // Values are checked one by one, so two bad values in a row give two messages. The cast to
        // uint16_t turns -5 into 0xFFFB, the form the writer reads back as -5.
        for (int c = 0; c < GEOMETRY_COLUMNS; ++c)
            if (auto v = in.integer(*row->get(size_t(c)), -32768, 32767,
                                    "a whole number from -32768 to 32767"))
                put_le(r, geometry_at(m, c), 2, static_cast<uint16_t>(*v));
    }
}

// One item's line: its title (checked, so that a line moved to the wrong
// number is caught) and its three bytes.
void read_item(Reader& in, int k, const toml::table& t, ModelBytes& r) {
    for (auto&& [key, value] : t) {
        // The title is compared and never stored, as the record has no place for it. Leaving it
        // out is fine.
        if (key.str() == "title") {
            const auto* s = value.as_string();
            const std::string item = "item " + std::to_string(k);
            if (s == nullptr || s->get() != item_titles[k])
                in.expected(value, *item_titles[k] ? item + "'s title \"" + item_titles[k] + "\""
                                                   : "no title (" + item + " has none)");
            continue;
        }
        // Ends at 3 when no name matches, which the test below uses as its sign of an unknown key.
        int row = 0;
        while (row < 3 && key.str() != item_rows[row].key) ++row;
        // Item 25 may not have a VCP key: the same byte is set by non_line_switch, and with two
        // keys for it the order of reading would decide.
        if (row == 3 || (row == 0 && k == SWITCH_ITEM)) {
            unknown_key(in, key, "items",
                        k == SWITCH_ITEM ? "title, MAXMSB or MAXLSB (item 25's VCP byte is "
                                           "non_line_switch)"
                                         : "title, VCP, MAXMSB or MAXLSB");
            continue;
        }
        if (auto v = in.byte(value)) r[item_at(row, k)] = *v;
    }
}

void read_items(Reader& in, const toml::table& t, ModelBytes& r) {
    for (auto&& [key, value] : t) {
        // Has to be tested before numbered_key(), which would report this name as an unknown item.
        if (key.str() == "non_line_switch") {
            if (auto v = in.byte(value)) r[item_at(0, SWITCH_ITEM)] = *v;
            continue;
        }
        // With an empty prefix the whole key must be the number, and it is used as the index
        // directly.
        const int k = numbered_key(key.str(), "", ITEMS, true);
        if (k < 0) {
            unknown_key(in, key, "items", "non_line_switch or an item number from 0 to 29");
            continue;
        }
        if (const auto* item =
                in.table(value, "{ title = ..., VCP = ..., MAXMSB = ..., MAXLSB = ... }"))
            read_item(in, k, *item, r);
    }
}

// `size` bytes from `at` as rows of 16 under the key "rows"; the last row
// holds `last_row` bytes at most.
void read_hex_rows(Reader& in, const toml::table& t, size_t at, size_t size, size_t last_row,
                   ModelBytes& r) {
    const toml::node* rows_node = t.get("rows");
    // Absence is no fault: the bytes stay as they were in the record.
    if (rows_node == nullptr) return;
    // Rounds up: (45 + 15) / 16 = 3 rows for Sys_Data, 128 / 16 = 8 for the EDID block.
    const size_t count = (size + HEX_ROW - 1) / HEX_ROW;
    const auto* rows = rows_node->as_array();
    if (rows == nullptr || rows->size() != count) {
        in.expected(*rows_node, std::to_string(count) + " rows of bytes");
        return;
    }
    for (size_t row = 0; row < count; ++row) {
        // The same split into rows as in hex_rows(); the two have to change together, or written
        // text will no longer be accepted.
        const size_t n = std::min<size_t>(HEX_ROW, size - row * HEX_ROW);
        const size_t want = row + 1 == count ? std::min(n, last_row) : n;
        // A faulty row is reported and skipped while the others are still checked. A shortened
        // last row leaves the byte after it alone.
        if (auto bytes = in.hex_bytes(*rows->get(row), want))
            std::copy(bytes->begin(), bytes->end(), r.begin() + long(at + row * HEX_ROW));
    }
}

void read_system(Reader& in, const toml::table& t, ModelBytes& r) {
    // This loop just reports stray keys; the rows are fetched by name afterwards.
    for (auto&& [key, value] : t)
        if (key.str() != "rows") unknown_key(in, key, "system", "rows");
    read_hex_rows(in, t, SYS_AT, SYS_SIZE, HEX_ROW, r);
}

void read_mode(Reader& in, int m, const toml::table& t, ModelBytes& r) {
    const size_t at = mode_at(m);
    for (auto&& [key, value] : t) {
        if (key.str() == "address") {
            if (auto v = in.integer(value, 0, 0xFFFF, "an address from 0x0000 to 0xFFFF")) {
                // High byte first, as write_modes() reads it; put_le() would swap the two.
                r[at] = static_cast<uint8_t>(*v >> 8);
                r[at + 1] = static_cast<uint8_t>(*v);
            }
            continue;
        }
        // The key is a string view, so find() compares the text of the names and not their
        // pointers.
        const auto freq =
            std::find(std::begin(mode_frequencies), std::end(mode_frequencies), key.str());
        if (freq != std::end(mode_frequencies)) {
            if (auto bits = in.float_bits(value))
                put_le(r,
                       at + offsetof(Mode_Save, Frequency) +
                           4 * size_t(freq - std::begin(mode_frequencies)),
                       4, *bits);
            // Moves on whether or not the value was good, as a fault has already been recorded for
            // a bad one.
            continue;
        }
        const auto b =
            std::find_if(std::begin(mode_bytes), std::end(mode_bytes),
                         [name = key.str()](const ModeByte& mb) { return name == mb.key; });
        if (b == std::end(mode_bytes)) {
            unknown_key(in, key, "modes", "address, h_freq, v_freq, polarity, factory or in_use");
            continue;
        }
        // The same signed range the writer prints; -1 is stored as FF.
        if (auto v = in.integer(value, -128, 127, "a whole number from -128 to 127"))
            r[at + b->at] = static_cast<uint8_t>(*v);
    }
}

void read_modes(Reader& in, const toml::table& t, ModelBytes& r) {
    for (auto&& [key, value] : t) {
        const int m = numbered_key(key.str(), "MODE ", MODES, false);
        if (m < 0) unknown_key(in, key, "modes", "\"MODE 1\" to \"MODE 30\"");
        else if (const auto* mode = in.table(value, "{ address = ..., h_freq = ..., ... }"))
            read_mode(in, m, *mode, r);
    }
}

void read_edid(Reader& in, const toml::table& t, ModelBytes& r) {
    for (auto&& [key, value] : t)
        if (key.str() != "rows" && key.str() != "checksum")
            unknown_key(in, key, "edid", "rows or checksum");
    // The rows must be stored before the checksum is looked at, because "auto" adds up the bytes
    // in the record. Fetching both by name makes this hold whatever their order in the text.
    read_hex_rows(in, t, EDID_AT, EDID_SIZE, HEX_ROW - 1, r);
    const toml::node* sum = t.get("checksum");
    // Without a checksum key the last byte keeps its former value, even if the rows have changed.
    if (sum == nullptr) return;
    uint8_t& last = r[EDID_AT + EDID_SIZE - 1];
    const char* what = "a byte from 0x00 to 0xFF or \"auto\"";
    if (const auto* s = sum->as_string()) {
        // Works on the new rows. If one of them was faulty the sum is of no use, but then
        // model_from_text() drops the whole working copy.
        if (s->get() == "auto") last = edid_checksum(&r[EDID_AT]);
        else in.expected(*sum, what);
    } else if (auto v = in.integer(*sum, 0, 255, what)) {
        // An explicit number is stored without comparing it to the right sum, so a record with a
        // wrong checksum can be rebuilt exactly.
        last = static_cast<uint8_t>(*v);
    }
}

void read_colours(Reader& in, const toml::table& t, ModelBytes& r) {
    for (auto&& [key, value] : t) {
        const auto label = std::find(std::begin(colour_rows), std::end(colour_rows), key.str());
        if (label == std::end(colour_rows)) {
            unknown_key(in, key, "colour", "a row label: Red-1 to ABL, \"ROW 10\" to \"ROW 18\"");
            continue;
        }
        // The place of the label in the table is the row number, so the order of colour_rows sets
        // where values go.
        const int row = static_cast<int>(label - std::begin(colour_rows));
        const auto* cells = in.table(value, "{ DRIVE = ..., BIAS = ... }");
        if (cells == nullptr) continue;
        // Either cell may be left out; the missing one keeps its byte.
        for (auto&& [ckey, cvalue] : *cells) {
            const int column = ckey.str() == colour_columns[0]   ? 0
                               : ckey.str() == colour_columns[1] ? 1
                                                                 : -1;
            if (column < 0) unknown_key(in, ckey, "colour", "DRIVE or BIAS");
            else if (auto v = in.byte(cvalue)) r[colour_at(row, column)] = *v;
        }
    }
}

void read_manufacturer(Reader& in, const toml::table& t, ModelBytes& r) {
    for (auto&& [key, value] : t) {
        const int string = key.str() == "vendor" ? 0 : key.str() == "model" ? 1 : -1;
        if (string < 0) {
            unknown_key(in, key, "manufacturer", "vendor or model");
            continue;
        }
        // id_string() returns 8 bytes, and id_at() spreads them over alternate places, leaving the
        // other string untouched.
        if (auto bytes = in.id_string(value))
            for (int i = 0; i < ID_CHARS; ++i) r[id_at(i, string)] = (*bytes)[size_t(i)];
    }
}

// ---------------------------------------------------------------------------
// The document
// ---------------------------------------------------------------------------

struct Section {
    // Printed as the [name] header and matched against the document's top-level keys.
    const char* name;
    // The two functions are a pair: what write puts out, read has to accept and store in the same
    // bytes.
    void (*write)(std::string& out, const ModelBytes& r);
    void (*read)(Reader& in, const toml::table& t, ModelBytes& r);
};

// Sets the order of the written text; on reading, sections may come in any order. A new section
// needs an entry here and its name in the message of read_document(), which is spelled out by
// hand.
const Section sections[] = {
    {"geometry", write_geometry, read_geometry},
    {"items", write_items, read_items},
    {"system", write_system, read_system},
    {"modes", write_modes, read_modes},
    {"edid", write_edid, read_edid},
    {"colour", write_colours, read_colours},
    {"manufacturer", write_manufacturer, read_manufacturer},
};

constexpr size_t MAX_MESSAGES = 20;

// Gives the source:line:column form, for example model.toml:12:5.
std::string position(std::string_view source, const toml::source_position& at) {
    return std::string(source) + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

// Reads the sections of a parsed document into `r`.
void read_document(Reader& in, const toml::table& doc, ModelBytes& r) {
    // A section that is absent is simply not visited, so its part of the record stays as it was.
    for (auto&& [key, value] : doc) {
        const Section* s =
            std::find_if(std::begin(sections), std::end(sections),
                         [name = key.str()](const Section& sec) { return name == sec.name; });
        if (s == std::end(sections)) {
            in.fault(key.source(), "unknown section [" + std::string(key.str()) +
                                       "]; expected geometry, items, system, modes, edid, "
                                       "colour or manufacturer");
            continue;
        }
        // A plain value with a section's name, such as edid = 1, is reported here and not passed
        // on.
        if (const auto* t = in.table(value, "a section")) s->read(in, *t, r);
    }
}

}  // namespace

std::string model_to_text(const ModelBytes& record) {
    std::string out =
        "# An iicadjust monitor model: every byte of its model file, as text.\n"
        "# `iicadjust model build` turns this text back into the file.  A key left out\n"
        "# keeps what the file being replaced holds (zero in a new file).\n";
    for (const Section& s : sections) {
        // The header comes from the table and the writer adds just the body, so keys land in the
        // right section.
        appendf(out, "\n[%s]\n", s.name);
        s.write(out, record);
    }
    return out;
}

// Changes the record only when the whole text is without fault, and then returns true. On false
// the record is as it was, and messages have been added to errors, whose earlier contents are
// kept.
bool model_from_text(std::string_view text, std::string_view source, ModelBytes& record,
                     std::vector<std::string>& errors) {
    toml::table doc;
    try {
        doc = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        // Parsing stops at the first syntax error, so this yields one message and no section is
        // checked.
        errors.push_back(position(source, e.source().begin) + ": " + std::string(e.description()));
        return false;
    }
    Reader in;
    // Starting from a copy serves two ends: keys left out keep the record's present values, and
    // faults found halfway leave the caller's record alone.
    ModelBytes work = record;
    read_document(in, doc, work);
    if (in.faults.empty()) {
        record = work;
        return true;
    }
    // The readers go through tables in the table's own order and check some keys ahead of others,
    // so faults do not arrive in the order of the text. Sorting by line and column lets the user
    // work from top to bottom.
    std::stable_sort(in.faults.begin(), in.faults.end(), [](const Fault& a, const Fault& b) {
        return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    // Comes after the sort, so the messages shown are those nearest the top of the text.
    for (size_t i = 0; i < in.faults.size() && i < MAX_MESSAGES; ++i)
        errors.push_back(position(source, in.faults[i].at) + ": " + in.faults[i].what);
    // With 25 faults this adds "5 more faults not shown" as a 21st message.
    if (in.faults.size() > MAX_MESSAGES)
        errors.push_back(std::to_string(in.faults.size() - MAX_MESSAGES) +
                         " more faults not shown");
    return false;
}

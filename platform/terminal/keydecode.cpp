// Terminal input to BIOS key codes.
#include "keydecode.h"

#include <algorithm>
#include <cstring>

#include "bios.h"
#include "cp437.h"
#include "platform.h"

namespace plat {

namespace {

constexpr char ESC = 0x1B;

// Every escape sequence we know, in its canonical form: modifier parameters
// stripped, rxvt's modified "CSI n ^/$/@" as "CSI n ~", SS3 without digits.
struct SeqKey {
    const char* seq;
    uint16_t code;
};
// clang-format off
const SeqKey kSequences[] = {
    // Cursor keys: CSI (normal mode) and SS3 (application mode); rxvt's
    // Shift forms "CSI a" to "CSI d" and Ctrl forms "SS3 a" to "SS3 d".
    {"\x1b[A", key::Up},      {"\x1b[B", key::Down},    {"\x1b[C", key::Right},
    {"\x1b[D", key::Left},    {"\x1bOA", key::Up},      {"\x1bOB", key::Down},
    {"\x1bOC", key::Right},   {"\x1bOD", key::Left},    {"\x1b[a", key::Up},
    {"\x1b[b", key::Down},    {"\x1b[c", key::Right},   {"\x1b[d", key::Left},
    {"\x1bOa", key::Up},      {"\x1bOb", key::Down},    {"\x1bOc", key::Right},
    {"\x1bOd", key::Left},
    // Home and End: xterm (CSI and SS3), VT220 and screen/tmux (1~, 4~),
    // rxvt (7~, 8~).
    {"\x1b[H", key::Home},    {"\x1b[F", key::End},     {"\x1bOH", key::Home},
    {"\x1bOF", key::End},     {"\x1b[1~", key::Home},   {"\x1b[4~", key::End},
    {"\x1b[7~", key::Home},   {"\x1b[8~", key::End},
    // The editing block, the same everywhere.
    {"\x1b[2~", key::Insert}, {"\x1b[3~", key::Delete}, {"\x1b[5~", key::PgUp},
    {"\x1b[6~", key::PgDn},
    // F1 to F4: SS3 (xterm, VT100, screen/tmux), CSI with a modifier
    // (xterm "CSI 1;2P"), "CSI 11~" to "CSI 14~" (rxvt, old xterm).
    {"\x1bOP", key::F1},      {"\x1bOQ", key::F2},      {"\x1bOR", key::F3},
    {"\x1bOS", key::F4},      {"\x1b[P", key::F1},      {"\x1b[Q", key::F2},
    {"\x1b[R", key::F3},      {"\x1b[S", key::F4},      {"\x1b[11~", key::F1},
    {"\x1b[12~", key::F2},    {"\x1b[13~", key::F3},    {"\x1b[14~", key::F4},
    // F5 to F10: VT220 numbering, used by all of them.
    {"\x1b[15~", key::F5},    {"\x1b[17~", key::F6},    {"\x1b[18~", key::F7},
    {"\x1b[19~", key::F8},    {"\x1b[20~", key::F9},    {"\x1b[21~", key::F10},
    // The Linux console's F1 to F5.
    {"\x1b[[A", key::F1},     {"\x1b[[B", key::F2},     {"\x1b[[C", key::F3},
    {"\x1b[[D", key::F4},     {"\x1b[[E", key::F5},
    // The numeric keypad, for a terminal left in application keypad mode.
    {"\x1bOM", key::Enter},   {"\x1bOp", key::Pad0},    {"\x1bOq", key::Pad1},
    {"\x1bOr", key::Pad2},    {"\x1bOs", key::Pad3},    {"\x1bOt", key::Pad4},
    {"\x1bOu", key::Pad5},    {"\x1bOv", key::Pad6},    {"\x1bOw", key::Pad7},
    {"\x1bOx", key::Pad8},    {"\x1bOy", key::Pad9},    {"\x1bOm", key::PadMinus},
    {"\x1bOk", key::PadPlus},
};
// clang-format on

uint16_t lookup(const std::string& canonical) {
    for (const auto& s : kSequences)
        if (canonical == s.seq) return s.code;
    return 0;
}

// What the recogniser makes of the bytes at the front of the buffer: a
// complete sequence (a key, or 0 for one we do not know, which is dropped),
// the start of one that needs more bytes, or no sequence at all.
enum class Match { Complete, Partial, NotMine };
struct Recognised {
    Match match;
    size_t len;     // bytes taken
    uint16_t code;  // key, or 0 when the bytes are dropped
};
constexpr Recognised kPartial{Match::Partial, 0, 0};
constexpr Recognised complete(size_t len, uint16_t code) { return {Match::Complete, len, code}; }
constexpr size_t kMaxSequence = 32;

bool is_param(uint8_t c) { return c >= 0x30 && c <= 0x3F; }
bool is_intermediate(uint8_t c) { return c >= 0x20 && c <= 0x2F; }
bool is_final(uint8_t c) { return c >= 0x40 && c <= 0x7E; }

// "CSI params final": the first parameter kept, the modifiers after ';' not.
Recognised recognise_csi(const std::string& b) {
    if (b.size() < 3) return kPartial;
    // An X10 mouse report: "CSI M" and three bytes of button and position,
    // any of which may look like a key.  Dropped whole.
    if (b[2] == 'M') return b.size() < 6 ? kPartial : complete(6, 0);
    if (b[2] == '[') {  // Linux console function keys: CSI [ letter
        if (b.size() < 4) return kPartial;
        return complete(4, lookup(b.substr(0, 4)));
    }
    size_t i = 2;
    while (i < b.size() && is_param(static_cast<uint8_t>(b[i]))) ++i;
    std::string first = b.substr(2, std::min(b.find(';', 2), i) - 2);
    // rxvt ends modified keys with '$' (Shift), '^' (Ctrl) or '@' (both).
    if (i < b.size() && b[i] == '$') return complete(i + 1, lookup("\x1b[" + first + "~"));
    while (i < b.size() && is_intermediate(static_cast<uint8_t>(b[i]))) ++i;
    if (i >= b.size()) return i >= kMaxSequence ? complete(i, 0) : kPartial;
    uint8_t f = static_cast<uint8_t>(b[i]);
    if (!is_final(f)) return complete(i, 0);  // broken off: drop what came
    if (f == '~' || f == '^' || f == '@') return complete(i + 1, lookup("\x1b[" + first + "~"));
    if (first == "1") first.clear();  // xterm's "CSI 1;5A"
    return complete(i + 1, lookup("\x1b[" + first + static_cast<char>(f)));
}

// "SS3 final", possibly with a modifier digit before the final.
Recognised recognise_ss3(const std::string& b) {
    size_t i = 2;
    while (i < b.size() && is_param(static_cast<uint8_t>(b[i]))) ++i;
    if (i >= b.size()) return kPartial;
    uint8_t f = static_cast<uint8_t>(b[i]);
    if (!is_final(f)) return complete(i, 0);
    return complete(i + 1, lookup(std::string("\x1bO") + static_cast<char>(f)));
}

// "OSC text BEL" or "OSC text ESC backslash": a terminal's report (a colour, a
// title), never a key.  Dropped whole; one that runs on too long is dropped
// as far as it came.
Recognised recognise_osc(const std::string& b) {
    constexpr size_t kMaxReport = 512;
    for (size_t i = 2; i < b.size(); ++i) {
        if (b[i] == '\a') return complete(i + 1, 0);
        if (b[i] == ESC) {
            if (i + 1 >= b.size()) return kPartial;
            return complete(b[i + 1] == '\\' ? i + 2 : i, 0);
        }
    }
    return b.size() >= kMaxReport ? complete(b.size(), 0) : kPartial;
}

// Esc with '[' (CSI), 'O' (SS3) or ']' (OSC) starts a sequence; with anything
// else not.
Recognised recognise_escape(const std::string& b) {
    if (b.size() < 2) return kPartial;
    if (b[1] == '[') return recognise_csi(b);
    if (b[1] == 'O') return recognise_ss3(b);
    if (b[1] == ']') return recognise_osc(b);
    return {Match::NotMine, 0, 0};
}

// One UTF-8 character, shown by its code page 437 byte where there is one.
Recognised recognise_utf8(const std::string& b) {
    uint8_t lead = static_cast<uint8_t>(b[0]);
    size_t len = lead >= 0xC2 && lead <= 0xDF   ? 2
                 : lead >= 0xE0 && lead <= 0xEF ? 3
                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                : 0;
    if (len == 0) return complete(1, 0);
    char32_t u = lead & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if (i >= b.size()) return kPartial;
        uint8_t c = static_cast<uint8_t>(b[i]);
        if ((c & 0xC0) != 0x80) return complete(i, 0);
        u = (u << 6) | (c & 0x3F);
    }
    bool overlong = (len == 3 && u < 0x800) || (len == 4 && u < 0x10000);
    if (overlong || (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) return complete(len, 0);
    int cp = unicode_to_cp437(u);
    return complete(len, cp < 0 ? uint16_t{0} : static_cast<uint16_t>(cp));
}

// A control character or printable ASCII byte.
uint16_t single_byte_key(uint8_t c, uint8_t erase) {
    if (c == erase) return key::Backspace;
    if (c == '\r' || c == '\n') return key::Enter;
    if (c == '\t') return key::Tab;
    if (c >= 0x01 && c <= 0x1A)  // Ctrl-letter: its character, the letter's scan code
        return static_cast<uint16_t>((key_for_char(static_cast<char>('a' + c - 1)) & 0xFF00) | c);
    // Printable ASCII, and the PC's codes of Ctrl-@, Ctrl-\ ... and Ctrl-Backspace.
    return key_for_char(static_cast<char>(c));
}

// The front of the buffer: an escape sequence, a UTF-8 character or one byte.
Recognised recognise(const std::string& b, uint8_t erase) {
    uint8_t c = static_cast<uint8_t>(b[0]);
    if (c == ESC) {
        const Recognised r = recognise_escape(b);
        if (r.match != Match::NotMine) return r;
        return complete(1, key::Esc);  // Esc, then whatever follows on its own
    }
    if (c >= 0x80) return recognise_utf8(b);
    return complete(1, single_byte_key(c, erase));
}

}  // namespace

void KeyDecoder::decode(bool final, std::vector<uint16_t>& keys) {
    while (!buf_.empty()) {
        Recognised r = recognise(buf_, erase_);
        if (r.match == Match::Partial) {
            if (!final) break;
            // Out of time: a held Esc is the Esc key, a cut UTF-8 byte is lost.
            r = complete(1, buf_[0] == ESC ? key::Esc : uint16_t{0});
        }
        if (r.code != 0) keys.push_back(r.code);
        buf_.erase(0, r.len);
    }
}

void KeyDecoder::feed(const uint8_t* bytes, size_t n, std::vector<uint16_t>& keys) {
    buf_.append(reinterpret_cast<const char*>(bytes), n);
    decode(false, keys);
    waited_ms_ = 0;
}

void KeyDecoder::waited(int64_t ms) {
    if (holding()) waited_ms_ += std::max<int64_t>(ms, 0);
}

int KeyDecoder::ms_until_expiry() const {
    if (!holding()) return -1;
    return static_cast<int>(std::max<int64_t>(0, kEscTimeoutMs - waited_ms_));
}

void KeyDecoder::expire(std::vector<uint16_t>& keys) {
    if (holding() && waited_ms_ >= kEscTimeoutMs) flush(keys);
}

void KeyDecoder::flush(std::vector<uint16_t>& keys) {
    decode(true, keys);
    waited_ms_ = 0;
}

namespace {

// Reads whatever is already waiting, without waiting, into the decoder.  A
// bounded number of reads, so that a flood of input cannot hold the program.
void drain_waiting(ByteSource& src, KeyDecoder& dec, std::vector<uint16_t>& keys) {
    constexpr int kMaxDrainReads = 64;
    uint8_t buf[256];
    for (int i = 0; i < kMaxDrainReads; ++i) {
        const int n = src.read(buf, sizeof buf, 0);
        if (n <= 0) return;
        dec.feed(buf, static_cast<size_t>(n), keys);
    }
}

}  // namespace

ReadResult read_keys(ByteSource& src, KeyDecoder& dec, int timeout_ms,
                     std::vector<uint16_t>& keys) {
    const int64_t start = src.now_ms();
    const size_t before = keys.size();
    bool polled = false;
    for (;;) {
        if (keys.size() > before) {
            drain_waiting(src, dec, keys);
            return ReadResult::Keys;
        }
        const int64_t now = src.now_ms();
        const int64_t left = timeout_ms < 0 ? -1 : std::max<int64_t>(0, start + timeout_ms - now);
        if (left == 0 && polled) return ReadResult::Timeout;
        int wait = static_cast<int>(left);
        const int hold = dec.ms_until_expiry();
        if (hold >= 0 && (wait < 0 || hold < wait)) wait = hold;
        uint8_t buf[256];
        const int n = src.read(buf, sizeof buf, wait);
        polled = true;
        if (n == -1) return ReadResult::Interrupted;
        if (n == -2) {
            dec.flush(keys);
            return keys.size() > before ? ReadResult::Keys : ReadResult::Closed;
        }
        if (n > 0) {
            dec.feed(buf, static_cast<size_t>(n), keys);
        } else {
            // Nothing came while we waited: only this time counts against a
            // held Esc, never time spent busy between reads.
            dec.waited(src.now_ms() - now);
            dec.expire(keys);
            if (n == -3 && keys.size() == before) return ReadResult::Woken;
        }
    }
}

}  // namespace plat

// Terminal input to BIOS key codes: sequences, split reads, the lone-Esc
// timer, UTF-8 and what is dropped.
#include <algorithm>
#include <cstring>
#include <deque>

#include "bios.h"
#include "fixture.h"
#include "hex.h"
#include "keydecode.h"

using plat::KeyDecoder;
using plat::ReadResult;

namespace {

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F) out += "\\x" + hex2(c);
        else out += static_cast<char>(c);
    }
    return out;
}

std::vector<uint16_t> decode_all(const std::string& bytes, uint8_t erase = 0x7F) {
    KeyDecoder d(erase);
    std::vector<uint16_t> keys;
    d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), keys);
    d.flush(keys);
    return keys;
}

// Bytes that arrive at given times on a virtual clock.
class ScriptedInput : public plat::ByteSource {
public:
    void at(int64_t ms, std::string bytes) { chunks_.push_back({ms, std::move(bytes)}); }
    void close_at(int64_t ms) { closed_at_ = ms; }
    int read(uint8_t* buf, int cap, int timeout_ms) override {
        ++reads;
        if (!chunks_.empty() && (timeout_ms < 0 || chunks_.front().ms <= now_ + timeout_ms)) {
            now_ = std::max(now_, chunks_.front().ms);
            std::string& b = chunks_.front().bytes;
            size_t n = std::min(b.size(), static_cast<size_t>(cap));
            std::memcpy(buf, b.data(), n);
            b.erase(0, n);
            if (b.empty()) chunks_.pop_front();
            return static_cast<int>(n);
        }
        if (closed_at_ >= 0 && (timeout_ms < 0 || closed_at_ <= now_ + timeout_ms)) {
            now_ = std::max(now_, closed_at_);
            return -2;
        }
        if (timeout_ms < 0) ADD_FAILURE() << "would wait for ever";
        now_ += std::max(timeout_ms, 0);
        return 0;
    }
    int64_t now_ms() override { return now_; }
    // The program at other work for ms: time passes without a read.
    void busy(int64_t ms) { now_ += ms; }
    bool empty() const { return chunks_.empty(); }
    int reads = 0;

private:
    struct Chunk {
        int64_t ms;
        std::string bytes;
    };
    std::deque<Chunk> chunks_;
    int64_t now_ = 0;
    int64_t closed_at_ = -1;
};

struct SequenceCase {
    const char* bytes;
    uint16_t code;
};
// clang-format off
const SequenceCase kSequences[] = {
    // xterm normal and application cursor keys, with and without modifiers
    {"\x1b[A", key::Up}, {"\x1b[B", key::Down}, {"\x1b[C", key::Right}, {"\x1b[D", key::Left},
    {"\x1bOA", key::Up}, {"\x1bOB", key::Down}, {"\x1bOC", key::Right}, {"\x1bOD", key::Left},
    {"\x1b[1;5A", key::Up}, {"\x1b[1;2D", key::Left}, {"\x1b[1;3C", key::Right},
    {"\x1b[H", key::Home}, {"\x1b[F", key::End}, {"\x1bOH", key::Home}, {"\x1bOF", key::End},
    {"\x1b[1;5H", key::Home},
    // VT220, screen and tmux
    {"\x1b[1~", key::Home}, {"\x1b[4~", key::End}, {"\x1b[2~", key::Insert},
    {"\x1b[3~", key::Delete}, {"\x1b[5~", key::PgUp}, {"\x1b[6~", key::PgDn},
    {"\x1b[5;5~", key::PgUp}, {"\x1b[3;2~", key::Delete},
    // rxvt
    {"\x1b[7~", key::Home}, {"\x1b[8~", key::End}, {"\x1b[2^", key::Insert},
    {"\x1b[6$", key::PgDn}, {"\x1b[3@", key::Delete}, {"\x1bOa", key::Up}, {"\x1b[d", key::Left},
    // function keys: SS3, xterm modified, rxvt, VT220, Linux console
    {"\x1bOP", key::F1}, {"\x1bOQ", key::F2}, {"\x1bOR", key::F3}, {"\x1bOS", key::F4},
    {"\x1b[1;2P", key::F1}, {"\x1bO5S", key::F4}, {"\x1b[11~", key::F1}, {"\x1b[14~", key::F4},
    {"\x1b[15~", key::F5}, {"\x1b[17~", key::F6}, {"\x1b[18~", key::F7}, {"\x1b[19~", key::F8},
    {"\x1b[20~", key::F9}, {"\x1b[21~", key::F10}, {"\x1b[21;5~", key::F10},
    {"\x1b[[A", key::F1}, {"\x1b[[E", key::F5},
    // single bytes
    {"\r", key::Enter}, {"\n", key::Enter}, {"\t", key::Tab}, {"\x7f", key::Backspace},
    {"a", 0x1E61}, {"A", 0x1E41}, {" ", key::Space}, {"5", 0x0635}, {"-", 0x0C2D},
    {"\x03", 0x2E03}, {"\x01", 0x1E01}, {"\x1a", 0x2C1A}, {"\x08", 0x2308},
};
// clang-format on

}  // namespace

using KeyDecode = ProgramTest;

TEST_F(KeyDecode, EverySequenceOfTheTable) {
    for (const auto& c : kSequences) {
        EXPECT_EQ(decode_all(c.bytes), std::vector<uint16_t>{c.code}) << printable(c.bytes);
    }
}

TEST_F(KeyDecode, SequencesSplitAcrossReadsStillDecode) {
    // Byte by byte, each byte within the Esc timeout of the one before.
    for (const auto& c : kSequences) {
        KeyDecoder d;
        std::vector<uint16_t> keys;
        const std::string s = c.bytes;
        for (size_t i = 0; i < s.size(); ++i) {
            d.feed(reinterpret_cast<const uint8_t*>(&s[i]), 1, keys);
            d.waited(19);
            d.expire(keys);
        }
        EXPECT_FALSE(d.holding()) << printable(s);
        EXPECT_EQ(keys, std::vector<uint16_t>{c.code}) << printable(s);
    }
}

TEST_F(KeyDecode, SeveralKeysInOneRead) {
    EXPECT_EQ(
        decode_all("\x1b[Ad\x1b[B\r\x1bOP"),
        (std::vector<uint16_t>{key::Up, plat::key_for_char('d'), key::Down, key::Enter, key::F1}));
    // Esc followed by something that starts no sequence: Esc, then that key.
    EXPECT_EQ(decode_all("\x1bx"), (std::vector<uint16_t>{key::Esc, plat::key_for_char('x')}));
    EXPECT_EQ(decode_all("\x1b\x1b[C"), (std::vector<uint16_t>{key::Esc, key::Right}));
}

TEST_F(KeyDecode, LoneEscIsDecidedByTheTimeout) {
    KeyDecoder d;
    std::vector<uint16_t> keys;
    const uint8_t esc = 0x1B;
    d.feed(&esc, 1, keys);
    EXPECT_TRUE(keys.empty());
    d.waited(10);
    EXPECT_EQ(d.ms_until_expiry(), 15);
    d.waited(14);
    d.expire(keys);
    EXPECT_TRUE(keys.empty()) << "given up before 25 ms";
    d.waited(1);
    d.expire(keys);
    EXPECT_EQ(keys, std::vector<uint16_t>{key::Esc});
    EXPECT_FALSE(d.holding());
    EXPECT_EQ(d.ms_until_expiry(), -1);
}

TEST_F(KeyDecode, ReadKeysWaitsOutTheEscTimeout) {
    struct Case {
        const char* name;
        int64_t second_at;  // when the rest arrives
        std::vector<uint16_t> expected_first;
    };
    const Case cases[] = {
        {"rest within the timeout", 10, {key::Up}},
        {"rest after the timeout", 40, {key::Esc}},
    };
    for (const auto& c : cases) {
        ScriptedInput in;
        in.at(0, "\x1b");
        in.at(c.second_at, "[A");
        KeyDecoder d;
        std::vector<uint16_t> keys;
        EXPECT_EQ(plat::read_keys(in, d, 1000, keys), ReadResult::Keys) << c.name;
        EXPECT_EQ(keys, c.expected_first) << c.name;
        EXPECT_LE(in.now_ms(), std::max<int64_t>(c.second_at, 25)) << c.name;
    }
}

// A held key's sequences, already waiting but cut at a read boundary, while
// the program is busy on the bus between reads: the time spent busy must not
// give the cut sequence's Esc up as the Esc key.
TEST_F(KeyDecode, SequenceCutAtAReadWhileBusyIsNotAnEsc) {
    const std::string burst = "\x1b[C\x1b[C\x1b[C\x1bOC";
    for (size_t cut = 1; cut < burst.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ScriptedInput in;
        in.at(0, burst.substr(0, cut));
        in.at(0, burst.substr(cut));
        KeyDecoder d;
        std::vector<uint16_t> keys;
        for (int i = 0; i < 4 && keys.size() < 4; ++i) {
            in.busy(100);
            plat::read_keys(in, d, 0, keys);
        }
        EXPECT_EQ(keys, std::vector<uint16_t>(4, key::Right));
        EXPECT_FALSE(d.holding());
    }
}

// A key held for 10 s at 40 repeats a second while each key costs the program
// 30 ms: type-ahead is bounded at 15 keys, as on the PC, so the last key is
// taken within half a second of the release, and the dropped keys beep.
TEST_F(KeyDecode, HeldKeyStopsSoonAfterRelease) {
    constexpr int64_t kRelease = 10'000, kRepeatMs = 25, kPerKeyMs = 30;
    ScriptedInput in;
    for (int64_t t = 0; t < kRelease; t += kRepeatMs) in.at(t, "\x1b[C");
    KeyDecoder d;
    int64_t last_taken = -1;
    int taken = 0;
    while (!in.empty() || plat::keys_pending() > 0) {
        if (plat::keys_pending() == 0) {
            std::vector<uint16_t> keys;
            plat::read_keys(in, d, 50, keys);
            for (uint16_t k : keys) plat::push_terminal_key(k);
            continue;
        }
        EXPECT_EQ(bioskey(0), key::Right);
        ++taken;
        last_taken = in.now_ms();
        in.busy(kPerKeyMs);
    }
    EXPECT_LE(last_taken - kRelease, 500);
    EXPECT_GT(plat::bell_count(), 0);
    EXPECT_EQ(taken + plat::bell_count(), kRelease / kRepeatMs);
}

// Tests' own key scripts are not bounded.
TEST_F(KeyDecode, ScriptedKeysAreNotBounded) {
    for (int i = 0; i < 40; ++i) plat::push_key(key::Right);
    EXPECT_EQ(plat::keys_pending(), 40u);
    EXPECT_EQ(plat::bell_count(), 0);
}

TEST_F(KeyDecode, ReadKeysTimesOutAndPollsOnce) {
    ScriptedInput in;
    KeyDecoder d;
    std::vector<uint16_t> keys;
    EXPECT_EQ(plat::read_keys(in, d, 0, keys), ReadResult::Timeout);
    EXPECT_EQ(in.reads, 1);
    EXPECT_EQ(plat::read_keys(in, d, 50, keys), ReadResult::Timeout);
    EXPECT_EQ(in.now_ms(), 50);
    EXPECT_TRUE(keys.empty());

    // A held Esc survives zero-timeout polls until its own time is up.
    in.at(50, "\x1b");
    EXPECT_EQ(plat::read_keys(in, d, 0, keys), ReadResult::Timeout);
    EXPECT_TRUE(d.holding());
    EXPECT_EQ(plat::read_keys(in, d, -1, keys), ReadResult::Keys);
    EXPECT_EQ(keys, std::vector<uint16_t>{key::Esc});
    EXPECT_EQ(in.now_ms(), 75);
}

TEST_F(KeyDecode, ClosedInputGivesUpHeldBytes) {
    ScriptedInput in;
    in.at(0, "\x1b");
    in.close_at(5);
    KeyDecoder d;
    std::vector<uint16_t> keys;
    EXPECT_EQ(plat::read_keys(in, d, -1, keys), ReadResult::Keys);
    EXPECT_EQ(keys, std::vector<uint16_t>{key::Esc});
    EXPECT_EQ(plat::read_keys(in, d, -1, keys), ReadResult::Closed);
}

TEST_F(KeyDecode, Utf8BecomesCodePage437) {
    const SequenceCase cases[] = {
        {"\xc3\xa9", 0x0082},      // é
        {"\xc3\x9c", 0x009A},      // Ü
        {"\xc3\x9f", 0x00E1},      // ß
        {"\xc2\xb0", 0x00F8},      // °
        {"\xe2\x96\x91", 0x00B0},  // ░
        {"\xe2\x95\x94", 0x00C9},  // ╔
        {"\xce\xb1", 0x00E0},      // α
        {"\xc2\xa0", 0x00FF},      // no-break space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_all(c.bytes), std::vector<uint16_t>{c.code}) << printable(c.bytes);
    }
    // Split in the middle of a character.
    KeyDecoder d;
    std::vector<uint16_t> keys;
    const uint8_t a[] = {0xE2, 0x96}, b[] = {0x91};
    d.feed(a, 2, keys);
    EXPECT_TRUE(keys.empty());
    d.feed(b, 1, keys);
    EXPECT_EQ(keys, std::vector<uint16_t>{0x00B0});
}

TEST_F(KeyDecode, WhatCannotBeAKeyIsDropped) {
    // clang-format off
    const char* cases[] = {
        "\xe2\x82\xac",      // € has no code page 437 byte
        "\xe2\x98\xba",      // ☺ is only the PC's picture of control code 1
        "\xf0\x9f\x98\x80",  // emoji
        "\xc0\xaf",          // overlong
        "\xed\xa0\x80",      // surrogate
        "\x80",              // stray continuation byte
        "\x1b[99~",          // unknown CSI n ~
        "\x1b[1;5X",         // unknown final
        "\x1bOz",            // unknown SS3
        "\x1b[[Z",           // unknown Linux console key
        // Mouse reports of a terminal left in mouse mode: a click at column
        // 57 carries 'Y' (32 + 57) in an X10 report.
        "\x1b[M Y*",         // X10 press
        "\x1b[M#Y*",         // X10 release
        "\x1b[<0;57;10M",    // SGR press
        "\x1b[<0;57;10m",    // SGR release
        "\x1b[32;57;10M",    // urxvt
        "\x1b[I",            // focus in
        "\x1b[200~",         // start of a paste
        "\x1b]11;rgb:0000/0000/0000\x07",     // colour report, BEL
        "\x1b]11;rgb:0000/0000/0000\x1b\\",  // colour report, ST
    };
    // clang-format on
    for (const char* c : cases) {
        const std::string s = std::string(c) + "q";
        EXPECT_EQ(decode_all(s), std::vector<uint16_t>{plat::key_for_char('q')}) << printable(s);
    }
    // A cut UTF-8 character given up by the timeout is lost, not a key.
    EXPECT_TRUE(decode_all("\xe2\x96").empty());
}

TEST_F(KeyDecode, BackspaceFollowsTheEraseCharacter) {
    EXPECT_EQ(decode_all("\x7f", 0x7F), std::vector<uint16_t>{key::Backspace});
    EXPECT_EQ(decode_all("\x08", 0x08), std::vector<uint16_t>{key::Backspace});
    // The other byte is then Ctrl-H, or the PC's Ctrl-Backspace.
    EXPECT_EQ(decode_all("\x08", 0x7F), std::vector<uint16_t>{0x2308});
    EXPECT_EQ(decode_all("\x7f", 0x08), std::vector<uint16_t>{key::CtrlBackspace});
}

TEST_F(KeyDecode, KeypadInApplicationModeGivesItsKeys) {
    EXPECT_EQ(decode_all("\x1bOM"), std::vector<uint16_t>{key::Enter});
    std::string typed;
    for (uint16_t k : decode_all("\x1bOp\x1bOy\x1bOm")) typed += static_cast<char>(k & 0xFF);
    EXPECT_EQ(typed, "09-");
}

// The BIOS keyboard: one queue of 16-bit key codes (scan code high,
// character low) that bioskey and getch both take from.  The terminal
// backend fills it from terminal input, at most 15 keys deep as on the PC;
// tests fill it with push_key, without that bound.
#include <deque>

#include "bios.h"
#include "conio.h"
#include "console_internal.h"
#include "dos.h"
#include "platform.h"
#include "testhooks.h"

namespace plat {

namespace {

std::deque<uint16_t> queue;
// getch's second code for a key without a character: its scan code.
int pending_scan = -1;
// Key tests in a row that found the queue empty while headless.
long idle_polls = 0;

// The PC's keyboard buffer held 15 keys; keys typed while it was full were
// dropped with a beep.  Bounding the terminal's keys the same way stops a
// held key within a few keys of its release instead of seconds later.
constexpr size_t TYPE_AHEAD_KEYS = 15;

// An empty key test blocks this long for a key (a key ends the wait at
// once), short enough for the loops that poll between other work.  One that
// follows an empty test with no other platform call in between comes from a
// loop that does nothing but poll: it blocks until input or the instrument's
// news, with no timer, so that an idle menu never wakes, and a screen
// waiting on a reading wakes only when the reading has news.
constexpr int POLL_TIMEOUT_MS = 50;
// Whether the last key test found no key, and the platform calls counted
// then.
bool last_test_empty = false;
uint64_t calls_at_empty_test = 0;
// Headless, an empty key test lets the same time pass on the virtual clock,
// and this many in a row (about 1000 s of virtual idle) mean that the
// scripted keys are used up.
constexpr int64_t IDLE_POLL_NS = POLL_TIMEOUT_MS * 1'000'000LL;
constexpr long MAX_IDLE_POLLS = 20000;

// One key of the US layout: its scan code and the characters it gives
// unshifted and with Shift.
struct UsKey {
    uint8_t scan;
    char plain;
    char shifted;
};
const UsKey US_KEYS[] = {
    {0x02, '1', '!'}, {0x03, '2', '@'},  {0x04, '3', '#'}, {0x05, '4', '$'}, {0x06, '5', '%'},
    {0x07, '6', '^'}, {0x08, '7', '&'},  {0x09, '8', '*'}, {0x0A, '9', '('}, {0x0B, '0', ')'},
    {0x0C, '-', '_'}, {0x0D, '=', '+'},  {0x10, 'q', 'Q'}, {0x11, 'w', 'W'}, {0x12, 'e', 'E'},
    {0x13, 'r', 'R'}, {0x14, 't', 'T'},  {0x15, 'y', 'Y'}, {0x16, 'u', 'U'}, {0x17, 'i', 'I'},
    {0x18, 'o', 'O'}, {0x19, 'p', 'P'},  {0x1A, '[', '{'}, {0x1B, ']', '}'}, {0x1E, 'a', 'A'},
    {0x1F, 's', 'S'}, {0x20, 'd', 'D'},  {0x21, 'f', 'F'}, {0x22, 'g', 'G'}, {0x23, 'h', 'H'},
    {0x24, 'j', 'J'}, {0x25, 'k', 'K'},  {0x26, 'l', 'L'}, {0x27, ';', ':'}, {0x28, '\'', '"'},
    {0x29, '`', '~'}, {0x2B, '\\', '|'}, {0x2C, 'z', 'Z'}, {0x2D, 'x', 'X'}, {0x2E, 'c', 'C'},
    {0x2F, 'v', 'V'}, {0x30, 'b', 'B'},  {0x31, 'n', 'N'}, {0x32, 'm', 'M'}, {0x33, ',', '<'},
    {0x34, '.', '>'}, {0x35, '/', '?'},  {0x39, ' ', ' '},
};

// The keys of the control characters that are not Ctrl with a letter,
// found by their character (the low byte).
const uint16_t CONTROL_KEYS[] = {
    key::Backspace,
    key::Tab,
    key::Enter,
    key::Esc,
    key::CtrlAt,
    key::CtrlBackslash,
    key::CtrlRightBracket,
    key::CtrlCaret,
    key::CtrlUnderscore,
    key::CtrlBackspace,
};

uint16_t control_key(uint8_t ch) {
    for (const uint16_t k : CONTROL_KEYS)
        if ((k & 0xFF) == ch) return k;
    // Ctrl-A .. Ctrl-Z: the letter's scan code with the control character.
    return key::code(static_cast<uint8_t>(key_for_char(static_cast<char>('a' + ch - 1)) >> 8), ch);
}

// Blocks until the terminal has queued a key.
void wait_for_key() {
    Display* display = active_display();
    if (display == nullptr) {
        defer_stderr("iicadjust: no terminal to read keys from");
        dos_exit(1);
    }
    refresh_display();
    while (queue.empty()) display->wait_input(-1);
}

// The front key, waiting for one; headless with none left: KeysExhausted.
uint16_t front_key() {
    if (queue.empty()) {
        if (headless()) throw KeysExhausted{};
        wait_for_key();
    }
    return queue.front();
}

uint16_t take_key() {
    note_platform_call();
    const uint16_t k = front_key();
    queue.pop_front();
    return k;
}

// Nothing but key tests since the last one that found no key.  A reading
// of the colorimeter under way wakes the wait itself when it has news, and
// the screen's next key test then shows it.
bool only_polling() { return last_test_empty && platform_calls == calls_at_empty_test; }

// The key test: a short poll, or a wait for input (or the instrument's
// news) when the program does nothing but poll, so that a polling loop does
// not spin the processor; headless it lets virtual time pass.
int test_key() {
    if (!headless()) {
        refresh_display();
        Display* display = active_display();
        if (queue.empty() && display != nullptr)
            display->wait_input(only_polling() ? -1 : POLL_TIMEOUT_MS);
    } else if (queue.empty()) {
        if (++idle_polls > MAX_IDLE_POLLS) throw KeysExhausted{};
        advance_virtual_ns(IDLE_POLL_NS);
    }
    last_test_empty = queue.empty();
    calls_at_empty_test = platform_calls;
    if (queue.empty()) return 0;
    idle_polls = 0;
    return queue.front();
}

}  // namespace

uint64_t platform_calls = 0;

void reset_keyboard() {
    queue.clear();
    pending_scan = -1;
    idle_polls = 0;
    last_test_empty = false;
    platform_calls = calls_at_empty_test = 0;
}

uint16_t key_for_char(char c) {
    const auto ch = static_cast<uint8_t>(c);
    if (ch >= 0x80) return ch;
    if (ch < 0x20 || ch == 0x7F) return control_key(ch);
    for (const UsKey& k : US_KEYS)
        if (k.plain == c || k.shifted == c) return key::code(k.scan, ch);
    return ch;
}

void push_key(uint16_t code) {
    queue.push_back(code);
    idle_polls = 0;
}

void push_terminal_key(uint16_t code) {
    if (queue.size() >= TYPE_AHEAD_KEYS) {
        ring_bell();
        return;
    }
    push_key(code);
}

void push_keys(std::initializer_list<uint16_t> codes) {
    for (uint16_t c : codes) push_key(c);
}

void push_text(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) push_key(key_for_char(*p));
}

size_t keys_pending() { return queue.size(); }

}  // namespace plat

int bioskey(int cmd) {
    if (cmd == 1) return plat::test_key();
    if (cmd == 0) return plat::take_key();
    return 0;
}

int getch(void) {
    plat::note_platform_call();
    if (plat::pending_scan >= 0) {
        const int scan = plat::pending_scan;
        plat::pending_scan = -1;
        return scan;
    }
    const uint16_t k = plat::take_key();
    if ((k & 0xFF) == 0) {
        plat::pending_scan = k >> 8;
        return 0;
    }
    return k & 0xFF;
}

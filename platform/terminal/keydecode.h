// Terminal input to BIOS key codes: a table of the escape sequences that
// xterm, VT220, rxvt, the Linux console and screen/tmux send, a recogniser
// that tells a complete sequence from a partial one, and a short timer that
// decides a lone Esc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Where the decoder's bytes come from: the terminal, or a script in tests.
struct ByteSource {
    virtual ~ByteSource() = default;
    // Waits up to timeout_ms (-1: no limit) for input and reads what is there.
    // Bytes read; 0 after the timeout; -1 when a signal interrupted the wait;
    // -2 when the input is closed; -3 when something else the wait watches
    // (the instrument beside the program) had news, taken in already.
    virtual int read(uint8_t* buf, int cap, int timeout_ms) = 0;
    // Milliseconds on the source's clock.
    virtual int64_t now_ms() = 0;
};

class KeyDecoder {
public:
    // How long a lone Esc waits for the rest of a sequence: time spent
    // waiting for input with nothing arriving, not time the program spent on
    // other work while the rest of the sequence was already on its way.
    static constexpr int kEscTimeoutMs = 25;

    // erase: the terminal's erase character (0x7F or 0x08), read as Backspace.
    explicit KeyDecoder(uint8_t erase = 0x7F) : erase_(erase) {}
    void set_erase(uint8_t erase) { erase_ = erase; }

    // Takes bytes that arrived; appends the keys they complete.  Bytes still
    // held start their timeout afresh.
    void feed(const uint8_t* bytes, size_t n, std::vector<uint16_t>& keys);
    // Counts ms of waiting for input during which nothing arrived.
    void waited(int64_t ms);
    // Milliseconds of such waiting until held bytes are given up as keys;
    // -1 when none are held.
    int ms_until_expiry() const;
    // Gives held bytes up as keys once their time has run out.
    void expire(std::vector<uint16_t>& keys);
    // Gives held bytes up at once: an Esc, and the rest as plain keys.
    void flush(std::vector<uint16_t>& keys);
    bool holding() const { return !buf_.empty(); }

private:
    void decode(bool final, std::vector<uint16_t>& keys);

    uint8_t erase_;
    std::string buf_;
    int64_t waited_ms_ = 0;
};

// What one read of keys ended with.  Woken: the source's other news came
// first (no key).
enum class ReadResult { Keys, Timeout, Interrupted, Closed, Woken };

// Reads from the source until at least one key is decoded, timeout_ms has
// passed (-1: no limit; 0: only what is waiting) or the source has other
// news, and appends the keys.  Once there are keys, whatever else is
// already waiting is read as well, so that the caller sees all the
// type-ahead at once.
ReadResult read_keys(ByteSource& src, KeyDecoder& dec, int timeout_ms, std::vector<uint16_t>& keys);

}  // namespace plat

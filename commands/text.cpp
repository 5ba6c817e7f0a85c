// Numbers read, text made printable, the JSON document and the end of the
// output.
#include "text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "commands.h"

namespace {

bool stdout_closed = false;  // found closed at the start, /dev/null put there
bool output_told = false;    // output_complete has judged (and told) already
bool output_whole = true;

// Appends one byte as \xNN.
void escape_byte(std::string& out, unsigned char b) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", b);
    out += text;
}

// The length of the UTF-8 sequence at text[i] that is a printable
// character, or 0 (not UTF-8, or a C1 control).
size_t printable_sequence(const std::string& text, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = b(i);
    // The lead byte gives the length. 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1
    // could only begin an overlong one, so these give 0.
    const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (n == 0 || lead > 0xF4 || i + n > text.size()) return 0;
    // Keeps the payload bits of the lead: five, four or three for lengths 2, 3 and 4. For E2 82 AC
    // the code goes 0x2, 0x82, 0x20AC.
    uint32_t code = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        code = code << 6 | (b(i + k) & 0x3F);
    }
    // The smallest code each length may carry, indexed by n; a lower one is an overlong form, as
    // E0 80 80 would be for 0.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return code < 0xA0 ? 0 : n;  // U+0080 to U+009F are the C1 controls
}

}  // namespace

bool parse_byte(const std::string& text, uint8_t& value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* accepted = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // strtoul itself would take leading blanks and a sign, so every character is checked first. A
    // bare "0x" counts as decimal and fails here on its x.
    if (digits.empty() || digits.find_first_not_of(accepted) != std::string::npos) return false;
    errno = 0;
    const unsigned long n = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0 || n > 255) return false;
    value = static_cast<uint8_t>(n);
    return true;
}

// The prefix makes parse_byte read "10" as 0x10, which is 16. Empty text becomes "0x" and is
// refused there.
bool parse_hex_byte(const std::string& text, uint8_t& value) {
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return parse_byte(prefixed ? text : "0x" + text, value);
}

std::string hex_byte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

std::string printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t n = c >= 0x80 ? printable_sequence(text, i) : 0; n != 0) {
            out.append(text, i, n);
            i += n;
        } else {
            escape_byte(out, c);
            ++i;
        }
    }
    return out;
}

bool print_json(const nlohmann::json& document) {
    // With the replace handler, text that is not UTF-8 does not make dump throw.
    std::cout << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return std::cout.good();
}

void keep_standard_files_open() {
    // Goes upwards because open returns the lowest free descriptor: with 0 settled first, a closed
    // 1 is the next one filled.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: those below are open.
        if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) continue;
        if (fd == STDOUT_FILENO) stdout_closed = true;
    }
}

bool output_complete() {
    // A later call repeats the first verdict without a second message.
    if (output_told) return output_whole;
    output_told = true;
    errno = 0;
    std::cout.flush();
    // Saved before errno is cleared for fflush, whose own error takes precedence below.
    const int stream_error = errno;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno != 0 ? errno : stream_error;
    // Tested first, since writes to /dev/null succeed and the stream state would show no loss.
    if (stdout_closed) {
        complain("standard output is closed: what the command had to say was lost");
        output_whole = false;
    } else if (!flushed || !std::cout.good() || std::ferror(stdout) != 0) {
        complain(std::string("standard output could not be written in full: ") +
                 (error != 0 ? std::strerror(error) : "a write failed"));
        output_whole = false;
    }
    return output_whole;
}

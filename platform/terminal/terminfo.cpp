// Reading terminfo: the colours, the line-drawing set, the cursor's shapes
// and the alternate screen of TERM on standard output.
#include "terminfo.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "terminal.h"

// terminfo's header defines macros (bell, lines, columns, ...) that would
// clash with other code, so this file holds all that uses it.
#include <term.h>

namespace plat {
namespace {

constexpr char kXtermEnter[] = "\x1b[?1049h", kXtermLeave[] = "\x1b[?1049l";

bool terminfo_has(const char* v) { return v != nullptr && v != reinterpret_cast<const char*>(-1); }

// The length of a padding request at p ($<5>, $<2.5*/> and the like), 0 for
// anything else.
size_t padding_at(const char* p) {
    if (p[0] != '$' || p[1] != '<' || !std::isdigit(static_cast<unsigned char>(p[2]))) return 0;
    size_t n = 2;
    while (std::isdigit(static_cast<unsigned char>(p[n])) || p[n] == '.') ++n;
    while (p[n] == '*' || p[n] == '/') ++n;
    return p[n] == '>' ? n + 1 : 0;
}

// A terminfo string into a buffer of ours, empty when the terminal has none
// or it does not fit.  Padding is a delay that tputs would make, not bytes
// for the terminal (vt220 pads its line-drawing switches); a pseudo-terminal
// or a console needs no delay, so it is left out.
void copy_value(const char* v, char* out, size_t cap) {
    out[0] = '\0';
    if (!terminfo_has(v)) return;
    size_t n = 0;
    while (*v != '\0') {
        if (const size_t pad = padding_at(v)) {
            v += pad;
            continue;
        }
        if (n + 1 >= cap) {
            out[0] = '\0';
            return;
        }
        out[n++] = *v++;
    }
    out[n] = '\0';
}

void copy_string(const char* name, char* out, size_t cap) { copy_value(tigetstr(name), out, cap); }

std::string string_of(const char* name) {
    char buf[48];
    copy_string(name, buf, sizeof buf);
    return buf;
}

// The alternate screen of the entry last read, kept so that the terminal's
// life does not read the entry again after the display's probe: the
// settings that choose the entry, and its smcup and rmcup (xterm's where
// no entry was found).
struct Alternate {
    std::string settings;
    std::string enter, leave;
};
Alternate alternate;
bool alternate_known = false;

// What setupterm reads the entry by: TERM and the folders it looks in.
std::string entry_settings() {
    std::string key;
    for (const char* name : {"TERM", "TERMINFO", "TERMINFO_DIRS", "HOME"}) {
        const char* v = std::getenv(name);
        key += v != nullptr ? v : "";
        key += '\n';
    }
    return key;
}

// Keeps the alternate screen of the entry setupterm just read (found or
// not).
void keep_alternate(bool found) {
    alternate.settings = entry_settings();
    alternate.enter = found ? string_of("smcup") : kXtermEnter;
    alternate.leave = found ? string_of("rmcup") : kXtermLeave;
    alternate_known = true;
}

// The cursor's shapes from Ss (DECSCUSR's 1 blinking block, 3 blinking
// underline, 0 the terminal's own), or none where terminfo has no Ss.
void read_cursor_shapes(Terminfo& t) {
    TermCaps& caps = t.caps;
    const char* ss = tigetstr("Ss");
    if (!terminfo_has(ss)) {
        caps.cursor_block[0] = caps.cursor_underline[0] = '\0';
        t.cursor_default.clear();
        return;
    }
    copy_value(tiparm(ss, 1), caps.cursor_block, sizeof caps.cursor_block);
    copy_value(tiparm(ss, 3), caps.cursor_underline, sizeof caps.cursor_underline);
    const char* se = tigetstr("Se");
    char back[16];
    copy_value(terminfo_has(se) ? se : tiparm(ss, 0), back, sizeof back);
    t.cursor_default = back;
}

}  // namespace

Terminfo read_terminfo() {
    Terminfo t;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) {
        t.addressable = false;
        return t;
    }
    int err = 0;
    const bool found = setupterm(nullptr, STDOUT_FILENO, &err) == 0;
    keep_alternate(found);
    if (!found) return t;
    t.addressable = terminfo_has(tigetstr("cup"));
    t.colours = tigetnum("colors");
    TermCaps& ld = t.caps;
    read_cursor_shapes(t);
    copy_string("smacs", ld.smacs, sizeof ld.smacs);
    copy_string("rmacs", ld.rmacs, sizeof ld.rmacs);
    copy_string("enacs", ld.enacs, sizeof ld.enacs);
    const char* acsc = tigetstr("acsc");
    if (terminfo_has(acsc))
        for (const char* p = acsc; p[0] != '\0' && p[1] != '\0'; p += 2)
            if (static_cast<uint8_t>(p[0]) < 128) ld.acs[static_cast<uint8_t>(p[0])] = p[1];
    del_curterm(cur_term);
    return t;
}

void terminfo_alternate_screen(std::string& enter, std::string& leave) {
    if (!alternate_known || alternate.settings != entry_settings()) {
        int err = 0;
        const bool found = setupterm(nullptr, STDOUT_FILENO, &err) == 0;
        keep_alternate(found);
        if (found) del_curterm(cur_term);
    }
    enter = alternate.enter;
    leave = alternate.leave;
}

int terminfo_colours() {
    int err = 0;
    const bool found = setupterm(nullptr, STDOUT_FILENO, &err) == 0;
    keep_alternate(found);
    if (!found) return -1;
    const int colours = tigetnum("colors");
    del_curterm(cur_term);
    return colours;
}

}  // namespace plat

// The terminal backend: the video mode the terminal stands for, the screen
// memory shown with our own ANSI writer, and keys read in raw mode.  The
// terminal's life (taken, given back on every way out) is terminal_life.cpp.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos.h"
#include "files.h"
#include "keydecode.h"
#include "platform.h"
#include "screenwriter.h"
#include "terminal.h"
#include "terminfo.h"

namespace plat {

// ---------------------------------------------------------------------------
// The tool's display: probe, the screen memory drawn, keys read
// ---------------------------------------------------------------------------
namespace {

constexpr char kNotice[] = "Terminal too small: 80 x 25 needed";

// What the probe found, from terminfo and the locale.  The writer may use
// the line-drawing set, UTF-8 from the locale, monochrome and bold for
// bright from the colours.
Terminfo probed;
// Leaving the line-drawing set, written before the terminal is given back.
char leave_line_drawing[16] = {};

// What every signal that ends the program does once the terminal is given
// back, in its handler: the temporary file of a save removed, the messages
// that waited for the terminal written, the bus trace and the monitor's log
// written out.  Only async-signal-safe work.
void finish_from_signal() {
    remove_save_in_progress_from_signal();
    write_deferred_from_signal();
    finish_port_from_signal();
}

// Standard input as the key decoder's byte source, in one wait with the
// instrument beside the program: its output or its time wakes the wait as a
// key does.  SIGWINCH is blocked except inside the wait, so that a resize
// always ends a wait and is never lost between the check and the wait.
class TerminalInput final : public ByteSource {
public:
    int read(uint8_t* buf, int cap, int timeout_ms) override {
        const InstrumentWait w = instrument_wait();
        pollfd fds[1 + InstrumentWait::MAX_FDS] = {{STDIN_FILENO, POLLIN, 0}};
        for (int i = 0; i < w.count; ++i) fds[1 + i] = {w.fds[i], POLLIN, 0};
        const bool instrument_first = w.due_ms >= 0 && (timeout_ms < 0 || w.due_ms < timeout_ms);
        const int wait = instrument_first ? w.due_ms : timeout_ms;
        timespec ts{wait / 1000, (wait % 1000) * 1'000'000L};
        int r = ::ppoll(fds, static_cast<nfds_t>(1 + w.count), wait < 0 ? nullptr : &ts,
                        &terminal_wait_mask());
        if (r < 0) return errno == EINTR ? -1 : -2;
        bool instrument = r == 0 && instrument_first;
        for (int i = 1; i <= w.count; ++i) instrument = instrument || fds[i].revents != 0;
        if (instrument) tend_instrument();
        if (fds[0].revents == 0) return instrument ? -3 : 0;
        if (!(fds[0].revents & POLLIN)) return -2;  // hung up
        ssize_t n = ::read(STDIN_FILENO, buf, static_cast<size_t>(cap));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) return -1;
        if (n < 0 && errno == EAGAIN) return 0;
        return -2;
    }
    int64_t now_ms() override { return monotonic_ns() / 1'000'000; }
};

class TerminalDisplay final : public Display {
public:
    void take_over();
    void refresh() override;
    bool wait_input(int timeout_ms) override;
    void bell() override { write_terminal("\a", 1); }
    void restore() override { give_terminal_back(); }

private:
    void check_size();

    ScreenWriter writer_;
    KeyDecoder decoder_;
    TerminalInput input_;
    bool too_small_ = false;
};

// Raw mode, with the line-drawing set and the terminal's own cursor put
// back before the rest of the give-back.
void TerminalDisplay::take_over() {
    const TermCaps& caps = probed.caps;
    if (!caps.utf8) std::memcpy(leave_line_drawing, caps.rmacs, sizeof leave_line_drawing);
    writer_.set_caps(caps);
    TerminalHold hold;
    hold.raw = true;
    hold.leave = std::string(leave_line_drawing) + probed.cursor_default;
    hold.finish = finish_from_signal;
    take_terminal(hold);
    decoder_.set_erase(terminal_erase());
}

// After a resize: a notice while the terminal is too small, a full redraw
// once it is large enough.
void TerminalDisplay::check_size() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return;
    too_small_ = ws.ws_col < COLS || ws.ws_row < ROWS;
    // The notice in the normal set, whatever set the last frame ended in.
    std::string out = leave_line_drawing;
    out += "\x1b[0m\x1b[2J";
    if (too_small_) {
        out += "\x1b[?25l\x1b[H";
        out.append(kNotice, std::min<size_t>(sizeof kNotice - 1, ws.ws_col));
    }
    writer_.invalidate();
    write_terminal(out.data(), out.size());
}

// After a stop the terminal is taken again (with the erase character its
// settings have now) and the whole screen drawn from the screen memory.
void TerminalDisplay::refresh() {
    if (terminal_given_back()) return;
    if (take_terminal_again()) decoder_.set_erase(terminal_erase());
    if (!terminal_taken()) return;
    if (terminal_resized()) check_size();
    if (too_small_) return;
    std::string out;
    writer_.frame(screen_mem, console_cursor(), out);
    if (!out.empty()) write_terminal(out.data(), out.size());
}

bool TerminalDisplay::wait_input(int timeout_ms) {
    if (terminal_given_back()) return false;
    std::vector<uint16_t> keys;
    for (;;) {
        if (terminal_needs_redraw()) refresh();
        ReadResult r = read_keys(input_, decoder_, timeout_ms, keys);
        for (uint16_t k : keys) push_terminal_key(k);
        keys.clear();
        switch (r) {
        case ReadResult::Keys: return true;
        case ReadResult::Timeout:
        case ReadResult::Woken: return false;
        case ReadResult::Interrupted:
            if (terminal_needs_redraw()) refresh();
            if (timeout_ms < 0) continue;
            return false;
        case ReadResult::Closed:
            // The terminal has gone away: end as a hang-up does, and
            // where hang-ups are ignored, end all the same.
            ::raise(SIGHUP);
            dos_exit(1);
        }
    }
}

}  // namespace

namespace {

void refuse(const char* why) { std::fprintf(stderr, "iicadjust: %s\n", why); }

// UTF-8 from the locale, as the C library reads it from LC_ALL, LC_CTYPE
// and LANG; the program's own locale stays "C".
bool locale_is_utf8() {
    if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
    const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

}  // namespace

// Every refusal is told on standard error, which stays visible when standard
// output goes to a file; the program then prints its own message.
int terminal_probe() {
    if (!::isatty(STDOUT_FILENO)) {
        refuse("standard output is not a terminal");
        return MODE_NOT_TEXT;
    }
    if (!::isatty(STDIN_FILENO)) {
        refuse("standard input is not a terminal");
        std::exit(1);
    }
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < COLS || ws.ws_row < ROWS) {
        refuse("the terminal is too small: 80 x 25 needed");
        return MODE_NOT_TEXT;
    }
    probed = read_terminfo();
    if (!probed.addressable) {
        refuse("the terminal cannot place the cursor (its TERM has no cursor addressing): "
               "a terminal such as xterm or the Linux console is needed");
        return MODE_NOT_TEXT;
    }
    TermCaps& caps = probed.caps;
    caps.utf8 = locale_is_utf8();
    const char* no_color = std::getenv("NO_COLOR");
    caps.mono = probed.colours < 8 || (no_color && *no_color);
    caps.bright_as_bold = probed.colours < 16;
    return caps.mono ? MODE_MONO : MODE_COLOUR;
}

Display* terminal_display() {
    static TerminalDisplay* display = nullptr;
    if (display == nullptr) {
        display = new TerminalDisplay;  // lives until the process ends
        display->take_over();
    }
    return display;
}

}  // namespace plat

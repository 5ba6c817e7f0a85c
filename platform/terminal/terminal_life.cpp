// The terminal backend: shows the screen memory on a Unix terminal with our
// own ANSI writer, reads keys from it in raw mode, and always gives it back.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <langinfo.h>

#include <cctype>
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

namespace plat {

// ---------------------------------------------------------------------------
// The terminal: probe, raw mode, signals, output and input
// ---------------------------------------------------------------------------
namespace {

constexpr char kNotice[] = "Terminal too small: 80 x 25 needed";
// Everything we changed put back: plain attributes, the cursor shown,
// auto-wrap on; then the screen cleared with the cursor at the top left, as
// the PC's exit leaves it, before the alternate screen is left.  On a
// terminal with one the shell's screen comes back; on one without (the
// Linux console, screen with altscreen off, xterm with titeInhibit) the
// glass shows the cleared screen.
constexpr char kGiveBackModes[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[H\x1b[2J";
constexpr char kAutoWrapOff[] = "\x1b[?7l";

// What the probe found, from terminfo (at the end of the file) and the locale.
bool read_terminfo();
int probed_colours = -1;
// What the writer may use: the line-drawing set from terminfo, UTF-8 from the
// locale, monochrome and bold for bright from the colours.
TermCaps probed_caps;
// Leaving the line-drawing set, written before the terminal is given back.
char leave_line_drawing[16] = {};
// The alternate screen's way in and out and the terminal's own cursor shape,
// from terminfo (empty where the entry has none, and then never sent); a
// terminal terminfo does not know counts as one like xterm.
constexpr char kXtermEnter[] = "\x1b[?1049h", kXtermLeave[] = "\x1b[?1049l";
char enter_screen[48] = {};
char leave_screen[48] = {};
char cursor_default[16] = "\x1b[0 q";
// The whole give-back, made once the terminal is taken, for the handlers.
char give_back[160];

// Shared with the signal handlers, so plain and async-signal-safe.
termios saved_termios;
volatile sig_atomic_t termios_saved = 0;
volatile sig_atomic_t taken = 0;      // raw mode and alternate screen are on
volatile sig_atomic_t suspended = 0;  // given back for a stop, to be taken again
volatile sig_atomic_t ending = 0;     // given back for good
volatile sig_atomic_t continued = 0;  // the program was stopped and has gone on
volatile sig_atomic_t resized = 0;

// Every signal whose default action ends the program, so that none of them
// leaves the terminal raw; the real-time signals come on top.
constexpr int kExitSignals[] = {SIGTERM, SIGHUP,  SIGINT,    SIGUSR1, SIGUSR2, SIGALRM,
                                SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPIPE, SIGIO,
#ifdef SIGPWR
                                SIGPWR,
#endif
#ifdef SIGSTKFLT
                                SIGSTKFLT,
#endif
};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL, SIGQUIT, SIGTRAP, SIGSYS};
struct sigaction previous_action[NSIG];

// Writes all of it, through interrupts and a full terminal queue.
void write_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
        } else {
            return;  // the terminal is gone
        }
    }
}

// Puts the terminal back as it was; only async-signal-safe calls, so that
// signal handlers can use it.  Does nothing while it is not taken.  The
// settings come back first: output stalled on a stopped terminal must not
// keep it raw.
void release_terminal() {
    if (!taken) return;
    taken = 0;
    const int saved_errno = errno;
    if (termios_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    write_all(give_back, std::strlen(give_back));
    errno = saved_errno;
}

// Gives the terminal back for good: it is not taken again.
void give_back_now() {
    ending = 1;
    release_terminal();
}

// The same outside a signal handler, with every signal held off meanwhile, so
// that one arriving half-way cannot find the work marked done and end the
// program with the terminal still raw.
void give_back_guarded() {
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    give_back_now();
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

// What every signal that ends the program does first, in a handler, with
// every other signal held off: the terminal given back, the messages that
// waited for it, the bus trace and the monitor's log written out.  Only async-signal-safe work.
void finish_from_signal() {
    give_back_now();
    remove_save_in_progress_from_signal();
    write_deferred_from_signal();
    finish_port_from_signal();
}

// Ending signals and the crash signals: finish, then let the signal do what
// it did before we came (end the program, or reach a handler that was there
// first, such as a sanitizer's report).
void on_ending_signal(int sig) {
    finish_from_signal();
    ::sigaction(sig, &previous_action[sig], nullptr);
    ::raise(sig);
}

void catch_signal(int sig, void (*handler)(int));

// SIGTSTP: the terminal goes back to the shell as on exit, then the program
// stops as it would have without us.  When it goes on, the next refresh or
// key wait takes the terminal again.
void on_stop_signal(int sig) {
    const int saved_errno = errno;
    if (taken) {
        release_terminal();
        suspended = 1;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::raise(sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // stops here until continued
    catch_signal(sig, on_stop_signal);
    continued = 1;
    errno = saved_errno;
}

// Also after a stop we did not see (SIGSTOP): the whole screen is drawn again.
void on_continue(int) { continued = 1; }

void on_resize(int) { resized = 1; }

// SIGWINCH is blocked outside the key wait; one that came in the meantime
// is taken here, so that a refresh between waits sees the new size too.
void take_pending_resize() {
    sigset_t pending;
    if (::sigpending(&pending) != 0 || !sigismember(&pending, SIGWINCH)) return;
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    const timespec now{};
    ::sigtimedwait(&winch, nullptr, &now);
    resized = 1;
}

// Catches a signal, unless it was ignored when we started (as SIGHUP under
// nohup): then it stays ignored.  The first action is kept for the end.
void catch_signal(int sig, void (*handler)(int)) {
    struct sigaction sa {}, current{};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);  // a second signal waits until the first gave the terminal back
    ::sigaction(sig, nullptr, &current);
    if (current.sa_handler == SIG_IGN) return;
    if (current.sa_handler != handler) previous_action[sig] = current;
    ::sigaction(sig, &sa, nullptr);
}

void install_signal_handlers() {
    for (int sig : kExitSignals) catch_signal(sig, on_ending_signal);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) catch_signal(sig, on_ending_signal);
    for (int sig : kCrashSignals) catch_signal(sig, on_ending_signal);
    catch_signal(SIGTSTP, on_stop_signal);
    catch_signal(SIGCONT, on_continue);
    struct sigaction winch {};
    winch.sa_handler = on_resize;
    sigemptyset(&winch.sa_mask);
    ::sigaction(SIGWINCH, &winch, nullptr);
}

// Raw mode: every byte as it comes, no echo, Ctrl-C and friends as
// characters, output passed through untouched.
termios raw_mode(const termios& t) {
    termios raw = t;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON | PARMRK);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

void give_back_at_exit() { give_back_guarded(); }

// Standard input as the key decoder's byte source.  SIGWINCH is blocked
// except inside the wait, so that a resize always ends a wait and is never
// lost between the check and the wait.
class TerminalInput final : public ByteSource {
public:
    void set_wait_mask(const sigset_t& mask) { wait_mask_ = mask; }
    int read(uint8_t* buf, int cap, int timeout_ms) override {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
        int r = ::ppoll(&pfd, 1, timeout_ms < 0 ? nullptr : &ts, &wait_mask_);
        if (r < 0) return errno == EINTR ? -1 : -2;
        if (r == 0) return 0;
        if (!(pfd.revents & POLLIN)) return -2;  // hung up
        ssize_t n = ::read(STDIN_FILENO, buf, static_cast<size_t>(cap));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) return -1;
        if (n < 0 && errno == EAGAIN) return 0;
        return -2;
    }
    int64_t now_ms() override { return monotonic_ns() / 1'000'000; }

private:
    sigset_t wait_mask_{};
};

class TerminalDisplay final : public Display {
public:
    void take_over();
    void refresh() override;
    bool wait_input(int timeout_ms) override;
    void bell() override { write_all("\a", 1); }
    void restore() override { give_back_guarded(); }

private:
    void enter_raw_mode();
    void resume();
    void check_size();

    ScreenWriter writer_;
    KeyDecoder decoder_;
    TerminalInput input_;
    bool too_small_ = false;
};

// Raw mode and the alternate screen, from the terminal's settings as they
// are now (the shell may have changed them while the program was stopped).
void TerminalDisplay::enter_raw_mode() {
    termios raw{};
    if (::tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
        termios_saved = 1;
        const cc_t erase = saved_termios.c_cc[VERASE];
        decoder_.set_erase(erase == 0x08 ? 0x08 : 0x7F);
        raw = raw_mode(saved_termios);
    }
    taken = 1;
    if (termios_saved) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw);
    write_all(enter_screen, std::strlen(enter_screen));
    write_all(kAutoWrapOff, sizeof kAutoWrapOff - 1);
    resized = 1;  // the next refresh clears the screen, checks the size and draws it all
}

void TerminalDisplay::take_over() {
    // The handlers are in place and the way back is marked before the
    // terminal is changed, so that no signal finds it raw with no way back.
    sigset_t winch, old;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ::sigprocmask(SIG_BLOCK, &winch, &old);
    sigdelset(&old, SIGWINCH);
    input_.set_wait_mask(old);
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    install_signal_handlers();
    std::atexit(give_back_at_exit);
    const TermCaps& caps = probed_caps;
    if (!caps.utf8) std::memcpy(leave_line_drawing, caps.rmacs, sizeof leave_line_drawing);
    std::snprintf(give_back, sizeof give_back, "%s%s%s%s", leave_line_drawing, cursor_default,
                  kGiveBackModes, leave_screen);
    writer_.set_caps(caps);
    std::fflush(stdout);  // what the program printed before goes first
    enter_raw_mode();
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

// After a stop: once the program is in the foreground again, the terminal
// is taken again and the whole screen drawn from the screen memory.  A
// program continued in the background stops again, as one reading the
// terminal there would, until it is brought to the foreground.
void TerminalDisplay::resume() {
    continued = 0;
    for (;;) {
        const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
        if (!suspended || foreground < 0 || foreground == ::getpgrp()) break;
        ::raise(SIGTTIN);
        if (!continued) break;  // SIGTTIN ignored: take the terminal all the same
        continued = 0;
    }
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    if (suspended && !ending) {
        suspended = 0;
        enter_raw_mode();
    }
    resized = 1;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

// After a resize: a notice while the terminal is too small, a full redraw
// once it is large enough.
void TerminalDisplay::check_size() {
    resized = 0;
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
    write_all(out.data(), out.size());
}

void TerminalDisplay::refresh() {
    if (ending) return;
    if (continued) resume();
    if (!taken) return;
    take_pending_resize();
    if (resized) check_size();
    if (too_small_) return;
    std::string out;
    writer_.frame(screen_mem, console_cursor(), out);
    if (!out.empty()) write_all(out.data(), out.size());
}

bool TerminalDisplay::wait_input(int timeout_ms) {
    if (ending) return false;
    std::vector<uint16_t> keys;
    for (;;) {
        if (continued) refresh();
        ReadResult r = read_keys(input_, decoder_, timeout_ms, keys);
        for (uint16_t k : keys) push_terminal_key(k);
        keys.clear();
        switch (r) {
            case ReadResult::Keys: return true;
            case ReadResult::Timeout: return false;
            case ReadResult::Interrupted:
                if (resized || continued) refresh();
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
    if (!read_terminfo()) {
        refuse("the terminal cannot place the cursor (its TERM has no cursor addressing): "
               "a terminal such as xterm or the Linux console is needed");
        return MODE_NOT_TEXT;
    }
    probed_caps.utf8 = locale_is_utf8();
    const char* no_color = std::getenv("NO_COLOR");
    probed_caps.mono = probed_colours < 8 || (no_color && *no_color);
    probed_caps.bright_as_bold = probed_colours < 16;
    return probed_caps.mono ? MODE_MONO : MODE_COLOUR;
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

// terminfo's header defines macros (bell, lines, columns, ...) that would
// clash with the code above, so it comes last, for the one number we need.
#include <term.h>

namespace plat {
namespace {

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

// The cursor's shapes from Ss (DECSCUSR's 1 blinking block, 3 blinking
// underline, 0 the terminal's own), or none where terminfo has no Ss.
void read_cursor_shapes(TermCaps& caps) {
    const char* ss = tigetstr("Ss");
    if (!terminfo_has(ss)) {
        caps.cursor_block[0] = caps.cursor_underline[0] = cursor_default[0] = '\0';
        return;
    }
    copy_value(tiparm(ss, 1), caps.cursor_block, sizeof caps.cursor_block);
    copy_value(tiparm(ss, 3), caps.cursor_underline, sizeof caps.cursor_underline);
    const char* se = tigetstr("Se");
    copy_value(terminfo_has(se) ? se : tiparm(ss, 0), cursor_default, sizeof cursor_default);
}

// The terminal's colours and line-drawing set as terminfo knows them.  False
// for a terminal that cannot place the cursor; an unknown TERM counts as an
// ANSI terminal with no colour count.
bool read_terminfo() {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    std::memcpy(enter_screen, kXtermEnter, sizeof kXtermEnter);
    std::memcpy(leave_screen, kXtermLeave, sizeof kXtermLeave);
    int err = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &err) != 0) return true;
    const bool addressable = terminfo_has(tigetstr("cup"));
    probed_colours = tigetnum("colors");
    TermCaps& ld = probed_caps;
    copy_string("smcup", enter_screen, sizeof enter_screen);
    copy_string("rmcup", leave_screen, sizeof leave_screen);
    read_cursor_shapes(ld);
    copy_string("smacs", ld.smacs, sizeof ld.smacs);
    copy_string("rmacs", ld.rmacs, sizeof ld.rmacs);
    copy_string("enacs", ld.enacs, sizeof ld.enacs);
    const char* acsc = tigetstr("acsc");
    if (terminfo_has(acsc))
        for (const char* p = acsc; p[0] != '\0' && p[1] != '\0'; p += 2)
            if (static_cast<uint8_t>(p[0]) < 128) ld.acs[static_cast<uint8_t>(p[0])] = p[1];
    del_curterm(cur_term);
    return addressable;
}

}  // namespace

void terminfo_alternate_screen(std::string& enter, std::string& leave) {
    enter = kXtermEnter;
    leave = kXtermLeave;
    int err = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &err) != 0) return;
    char buf[48];
    copy_string("smcup", buf, sizeof buf);
    enter = buf;
    copy_string("rmcup", buf, sizeof buf);
    leave = buf;
    del_curterm(cur_term);
}

}  // namespace plat

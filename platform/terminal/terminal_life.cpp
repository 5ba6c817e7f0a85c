// The terminal's life, for every program that takes it: raw or quiet mode
// and the alternate screen taken, given back on every way out (exit, a
// signal that ends the program, a crash), given back for a stop and taken
// again after it, and the resizes noted.
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "terminal.h"
#include "terminfo.h"

namespace plat {
namespace {

// Everything a program changes put back: plain attributes, the cursor
// shown, auto-wrap on; then the screen cleared with the cursor at the top
// left, as the PC's exit leaves it, before the alternate screen is left.  On
// a terminal with one the shell's screen comes back; on one without (the
// Linux console, screen with altscreen off, xterm with titeInhibit) the glass
// shows the cleared screen.
constexpr char kGiveBackModes[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[H\x1b[2J";
constexpr char kAutoWrapOff[] = "\x1b[?7l";

// The way in and the way back, made once the terminal is taken, for the
// handlers.
char enter_bytes[256];
char give_back_bytes[256];
bool raw = false;
void (*finish)() = nullptr;
sigset_t wait_mask;

// Shared with the signal handlers, so plain and async-signal-safe.
termios saved_termios;
volatile sig_atomic_t termios_saved = 0;
volatile sig_atomic_t taken = 0;      // raw or quiet mode and the alternate screen are on
volatile sig_atomic_t suspended = 0;  // given back for a stop, to be taken again
volatile sig_atomic_t ending = 0;     // given back for good
volatile sig_atomic_t continued = 0;  // the program was stopped and has gone on
volatile sig_atomic_t resized = 0;

// Every signal whose default action ends the program, so that none of them
// leaves the terminal raw; the real-time signals come on top.
constexpr int kExitSignals[] = {
    SIGTERM,   SIGHUP,    SIGINT,  SIGUSR1, SIGUSR2, SIGALRM,
    SIGPROF,   SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPIPE, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGABRT,
                                 SIGILL,  SIGQUIT, SIGTRAP, SIGSYS};
struct sigaction previous_action[NSIG];

// Puts the terminal back as it was; only async-signal-safe calls, so that
// signal handlers can use it.  Does nothing while it is not taken.  The
// settings come back first: output stalled on a stopped terminal must not
// keep it raw.
void release_terminal() {
    if (!taken) return;
    taken = 0;
    const int saved_errno = errno;
    if (termios_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    write_terminal(give_back_bytes, std::strlen(give_back_bytes));
    errno = saved_errno;
}

// Gives the terminal back for good: it is not taken again.
void give_back_now() {
    ending = 1;
    release_terminal();
}

// Ending signals and the crash signals: the terminal given back and the
// holder's own finish, then the signal does what it did before we came (end
// the program, or reach a handler that was there first, such as a
// sanitizer's report).
void on_ending_signal(int sig) {
    give_back_now();
    if (finish != nullptr) finish();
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

// SIGWINCH is blocked outside the waits; one that came in the meantime is
// taken here, so that a redraw between waits sees the new size too.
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
    struct sigaction sa {
    }, current{};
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
// characters, output passed through untouched.  Quiet mode: no echo, and a
// carriage return left one (the writer moves the cursor with it).
termios held_mode(const termios& t) {
    termios held = t;
    if (!raw) {
        held.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        held.c_oflag &= ~static_cast<tcflag_t>(OCRNL);
        return held;
    }
    held.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON | PARMRK);
    held.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    held.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    held.c_cflag = (held.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    held.c_cc[VMIN] = 1;
    held.c_cc[VTIME] = 0;
    return held;
}

// The mode and the alternate screen, from the terminal's settings as they
// are now (the shell may have changed them while the program was stopped).
// `discard_typeahead`: what was typed before is thrown away with the change.
void enter_held_mode(bool discard_typeahead = false) {
    termios held{};
    if (::tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
        termios_saved = 1;
        held = held_mode(saved_termios);
    }
    taken = 1;
    if (termios_saved) ::tcsetattr(STDIN_FILENO, discard_typeahead ? TCSAFLUSH : TCSADRAIN, &held);
    write_terminal(enter_bytes, std::strlen(enter_bytes));
    resized = 1;  // the next redraw clears the screen, checks the size and draws it all
}

void give_back_at_exit() { give_terminal_back(); }

}  // namespace

void write_terminal(const char* bytes, size_t n) { write_all(STDOUT_FILENO, bytes, n); }

void take_terminal(const TerminalHold& hold) {
    // The handlers are in place and the way back is marked before the
    // terminal is changed, so that no signal finds it raw with no way back.
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ::sigprocmask(SIG_BLOCK, &winch, &wait_mask);
    sigdelset(&wait_mask, SIGWINCH);
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    raw = hold.raw;
    finish = hold.finish;
    std::string enter_screen, leave_screen;
    terminfo_alternate_screen(enter_screen, leave_screen);
    std::snprintf(enter_bytes, sizeof enter_bytes, "%s%s%s", enter_screen.c_str(), kAutoWrapOff,
                  hold.enter.c_str());
    std::snprintf(give_back_bytes, sizeof give_back_bytes, "%s%s%s", hold.leave.c_str(),
                  kGiveBackModes, leave_screen.c_str());
    install_signal_handlers();
    std::atexit(give_back_at_exit);
    std::fflush(stdout);  // what the program printed before goes first
    // Keys typed before the tool took the terminal were meant for the shell
    // or the build, and a few of the tool's keys clear a monitor: the first
    // take drops them (a take after a stop and continue keeps what comes).
    enter_held_mode(raw);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

const sigset_t& terminal_wait_mask() { return wait_mask; }

// Every signal is held off meanwhile, so that one arriving half-way cannot
// find the work marked done and end the program with the terminal still
// raw.
void give_terminal_back() {
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    give_back_now();
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool terminal_taken() { return taken != 0; }

bool terminal_given_back() { return ending != 0; }

bool terminal_needs_redraw() { return continued != 0 || resized != 0; }

// A program continued in the background stops again, as one reading the
// terminal there would, until it is brought to the foreground.
bool take_terminal_again() {
    if (!continued) return false;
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
        enter_held_mode();
    }
    resized = 1;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return true;
}

bool terminal_resized() {
    take_pending_resize();
    if (!resized) return false;
    resized = 0;
    return true;
}

uint8_t terminal_erase() {
    return termios_saved && saved_termios.c_cc[VERASE] == 0x08 ? 0x08 : 0x7F;
}

}  // namespace plat

// The terminal as a program holds it: the full-screen tool's display, and
// the view in a second terminal.  Taking it puts every way out in place
// first (every signal that ends the program, every crash signal, a stop and
// a resize), so that the terminal is always given back as it was; what the
// terminal can show comes from terminfo.
#pragma once
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// How a program holds the terminal while it has it.
struct TerminalHold {
    // Raw: every byte as it comes, no echo, Ctrl-C and the other keys that
    // send signals read as characters (the tool).  Otherwise only the echo
    // is off, so that Ctrl-C still ends the program (the view).
    bool raw = false;
    // Sent after the way into the alternate screen and auto-wrap off, each
    // time the terminal is taken.
    std::string enter;
    // Sent first when the terminal is given back, before the plain
    // attributes, the cursor, auto-wrap, the cleared screen and the way out
    // of the alternate screen.
    std::string leave;
    // Run in the handler of a signal that ends the program, right after the
    // terminal is given back: only async-signal-safe work.
    void (*finish)() = nullptr;
};

// Takes the terminal on standard input and output.  A signal that would end
// the program gives it back, runs hold.finish and then ends the program as
// it would have (a signal ignored at the start stays ignored); SIGTSTP gives
// it back and stops the program, and take_terminal_again takes it back once
// the program goes on.  SIGWINCH is blocked from here on except inside a
// wait with terminal_wait_mask, so that a resize is never lost between a
// check and a wait.
void take_terminal(const TerminalHold& hold);
// The signal mask for a wait (ppoll) that a resize or a continue must end.
const sigset_t& terminal_wait_mask();
// Gives the terminal back for good, with every signal held off meanwhile;
// safe to call more than once.
void give_terminal_back();

// Raw or quiet mode and the alternate screen are on now.
bool terminal_taken();
// Given back for good.
bool terminal_given_back();
// The program was continued after a stop, or a resize came: the screen must
// be drawn again.
bool terminal_needs_redraw();
// After a stop: once the program is in the foreground again (stopping it
// again, as a program reading the terminal in the background would be
// stopped, until it is), takes the terminal again.  True when the program
// was continued since the last call: everything must be drawn again.
bool take_terminal_again();
// True once for every resize since the last call.
bool terminal_resized();
// The terminal's erase character as its settings had it (0x08 or 0x7F), for
// telling Backspace.
uint8_t terminal_erase();

// Writes all the bytes to the terminal; async-signal-safe.
void write_terminal(const char* bytes, size_t n);

// What terminfo says of TERM on standard output: its number of colours, -1
// when it does not know the terminal.
int terminfo_colours();

// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t u);

}  // namespace plat

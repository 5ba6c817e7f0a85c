// The platform layer's own interface: how it is set up and how its parts
// meet.  Program modules cannot include this header (it is not on their
// include path); they speak to the platform only through the DOS-facing
// headers in include/.  What tests see besides is in testhooks.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bios.h"  // the key codes that push_key takes

namespace plat {

// ---------------------------------------------------------------------------
// Run mode
// ---------------------------------------------------------------------------
// A real run starts in terminal mode: the first BIOS call reads the settings
// (environment) and probes the terminal.  Headless runs (tests, benchmarks)
// are set up through testhooks.h.
bool headless();

// ---------------------------------------------------------------------------
// Screen memory and console state (pc/screen.cpp)
// ---------------------------------------------------------------------------
constexpr int COLS = 80;
constexpr int ROWS = 25;
constexpr int SCREEN_BYTES = COLS * ROWS * 2;
extern uint8_t screen_mem[SCREEN_BYTES];  // character, attribute; row by row

struct ConsoleState {
    int attr;                                  // current text attribute
    int winleft, wintop, winright, winbottom;  // output window, from 1
    int curx, cury;                            // hardware cursor of page 0, from 0, whole screen
    int cursor_start, cursor_end;              // cursor shape (scan lines)
};
extern ConsoleState console;
bool cursor_hidden();  // start after end, or bit 5 of start set

// ---------------------------------------------------------------------------
// Keyboard (pc/keyboard.cpp)
// ---------------------------------------------------------------------------
// The BIOS code of a typed character with its US-layout scan code
// ('a' 0x1E61, 'A' 0x1E41, '5' 0x0635, '-' 0x0C2D, ...).
uint16_t key_for_char(char c);
// A key typed at the terminal: dropped with a bell when 15 keys are waiting.
void push_terminal_key(uint16_t code);

// ---------------------------------------------------------------------------
// Clock and speaker (pc/clock.cpp)
// ---------------------------------------------------------------------------
// The system's monotonic clock, whatever the run mode: for the terminal's
// refresh and key timing, which the virtual clock must not hold up.
int64_t monotonic_ns();
int64_t now_ns();  // monotonic, or virtual in tests
void use_virtual_clock(bool on);
void advance_virtual_ns(int64_t ns);

// ---------------------------------------------------------------------------
// Display backends
// ---------------------------------------------------------------------------
// The terminal backend (terminal/display.cpp) implements this; headless has none.
struct Display {
    virtual ~Display() = default;
    // Bring the terminal up to date with screen_mem and the cursor.
    virtual void refresh() = 0;
    // Read terminal input for up to timeout_ms (-1: until a key), decode it
    // and queue the keys with push_terminal_key.  True when a key was queued.
    virtual bool wait_input(int timeout_ms) = 0;
    virtual void bell() = 0;
    // Give the terminal back as it was; safe to call more than once.
    virtual void restore() = 0;
};
// The video modes of a terminal: colour, monochrome, and not a text screen
// of 80 x 25 (also what a run holds before the probe).
constexpr int MODE_COLOUR = 3, MODE_MONO = 7, MODE_NOT_TEXT = 0x13;
// The video mode the terminal stands for.  When standard output is a terminal but standard
// input is not, says so on standard error and ends with status 1.
int terminal_probe();
// The terminal display, set up on first use after a successful probe.
Display* terminal_display();

// Besides a key, a key wait wakes for the instrument beside the program
// (sensor/sensor.cpp): its descriptors (readable: it has news) and, in ms
// from now, when it must be looked after even if nothing comes (a deadline,
// a reading due to start; -1: never).  After such a wake, tend_instrument
// takes in what came, so that nothing old is left to wake the next wait.
struct InstrumentWait {
    static constexpr int MAX_FDS = 6;
    int fds[MAX_FDS] = {};
    int count = 0;
    int due_ms = -1;
};
InstrumentWait instrument_wait();
void tend_instrument();

// Called by the waits (key read, key test, millisecond wait) and, at most
// every 30 ms, during busy port work: refreshes the display if there is one.
void refresh_display();
void refresh_display_if_due();

// ---------------------------------------------------------------------------
// The program's own files (files/files.cpp)
// ---------------------------------------------------------------------------
// True when `path` is, or would create, one of the files claimed with
// claim_own_file: the same file by device and inode, links followed, or the
// same name in the same folder for a file not there yet.
bool is_own_file(const std::string& path);

// ---------------------------------------------------------------------------
// Messages for standard error (pc/runtime.cpp)
// ---------------------------------------------------------------------------
// Messages for standard error, printed once the terminal has been given back.
void defer_stderr(const std::string& message);
// Takes the messages waiting for standard error, for a command that prints
// them itself.
std::vector<std::string> take_deferred();
// The same messages written with write(2) alone, for a signal handler that
// has just given the terminal back before the program ends.
void write_deferred_from_signal();
// Writes out the bus trace's pending records and its closing timestamp, and
// closes the simulated monitor's log, with async-signal-safe calls alone,
// for the same signal handler; a write error is told on standard error
// (link/port.cpp).
void finish_port_from_signal();

// ---------------------------------------------------------------------------
// Parallel port and bus trace (link/port.cpp, link/bustrace.cpp)
// ---------------------------------------------------------------------------
struct PortSettings {
    std::string port = "/dev/parport0";  // ppdev path, /dev/i2c-N, i2c:NAME, "sim" or "none"
    unsigned delay_us = 5;               // bit delay, 1 to 1000 us from the environment
    std::string trace;                   // VCD file, empty for none
    std::string sim_faults;              // "absent,nack-byte=K,stretch=N,stuck-scl,flip=ADDR,..."
    std::string sim_log;                 // file for the monitor's log, empty for none
};
// The settings from IICADJUST_PORT, IICADJUST_DELAY_US, IICADJUST_TRACE,
// IICADJUST_SIM and IICADJUST_SIM_LOG.  A setting that cannot be understood
// gives false and a message naming the variable, the word and what is
// accepted.
bool read_port_settings(PortSettings& settings, std::string& error);
// The same with the port named on a command line instead of IICADJUST_PORT
// (when port_given is not empty).
bool read_port_settings(PortSettings& settings, std::string& error, const std::string& port_given);
// The same for a run: a setting that cannot be understood is told on
// standard error and ends the program with status 2, before the terminal is
// touched.
PortSettings port_settings_from_env();
// Takes effect at the next open (the program's read of the LPT1 word).
void configure_port(const PortSettings& settings);
void close_port();  // releases a claimed device, finishes the trace

}  // namespace plat

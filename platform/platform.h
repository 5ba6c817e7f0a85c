// The platform layer's own interface: how it is set up, how its parts meet,
// and what tests see of it.  Program modules never include this header; they
// speak to the platform only through conio.h, bios.h and dos.h.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace plat {

// ---------------------------------------------------------------------------
// Run mode
// ---------------------------------------------------------------------------
// A real run starts in terminal mode: the first BIOS call reads the settings
// (environment) and probes the terminal.  Tests call reset_for_tests(), which
// selects the headless display, the virtual clock, an empty key queue, a
// blank screen (spaces in 0x07), the console's start state and no port.
void reset_for_tests();
bool headless();

// The video mode VideoMode reports in headless mode (default 3).
void set_video_mode(int mode);

// Raised instead of ending the process while headless.
struct ProgramExit {
    int status;
};
// Raised by a headless key wait when the queue is empty and nothing else can
// happen: the scripted keys are used up.
struct KeysExhausted {};

// ---------------------------------------------------------------------------
// Screen memory and console state (screen.cpp)
// ---------------------------------------------------------------------------
constexpr int COLS = 80;
constexpr int ROWS = 25;
constexpr int SCREEN_BYTES = COLS * ROWS * 2;
extern uint8_t screen_mem[SCREEN_BYTES];  // character, attribute; row by row

struct ConsoleState {
    int attr;                           // current text attribute
    int winleft, wintop, winright, winbottom;  // output window, from 1
    int curx, cury;                     // hardware cursor of page 0, from 0, whole screen
    int cursor_start, cursor_end;       // cursor shape (scan lines)
};
extern ConsoleState console;
bool cursor_hidden();                   // start after end, or bit 5 of start set

// Cell access for tests and the display, positions from 0.
uint8_t char_at(int x, int y);
uint8_t attr_at(int x, int y);
std::string text_at(int x, int y, int len);  // characters only, as bytes
std::string row_text(int y);                 // all 80 characters of a row

// ---------------------------------------------------------------------------
// Keyboard (keyboard.cpp)
// ---------------------------------------------------------------------------
// BIOS key codes (scan code high, character low).
namespace key {
constexpr uint16_t Enter = 0x1C0D, Esc = 0x011B, Backspace = 0x0E08, Tab = 0x0F09,
                   Space = 0x3920, F1 = 0x3B00, F10 = 0x4400, Up = 0x4800,
                   Down = 0x5000, Left = 0x4B00, Right = 0x4D00, Home = 0x4700,
                   End = 0x4F00, PgUp = 0x4900, PgDn = 0x5100, Insert = 0x5200,
                   Delete = 0x5300;
}
// The BIOS code of a typed character with its US-layout scan code
// ('a' 0x1E61, 'A' 0x1E41, '5' 0x0635, '-' 0x0C2D, ...).
uint16_t key_for_char(char c);
void push_key(uint16_t code);
// A key typed at the terminal: dropped with a bell when 15 keys are waiting.
void push_terminal_key(uint16_t code);
void push_keys(std::initializer_list<uint16_t> codes);
void push_text(const char* text);  // one key per character, via key_for_char
size_t keys_pending();

// ---------------------------------------------------------------------------
// Clock and speaker (clock.cpp)
// ---------------------------------------------------------------------------
// The system's monotonic clock, whatever the run mode: for the terminal's
// refresh and key timing, which the virtual clock must not hold up.
int64_t monotonic_ns();
int64_t now_ns();  // monotonic, or virtual in tests
void use_virtual_clock(bool on);
void advance_virtual_ns(int64_t ns);
struct Wait {
    int64_t at_ns;  // virtual time when the wait began
    unsigned ms;
};
const std::vector<Wait>& waits();    // every delay() since the reset
// Called at every delay() on the virtual clock, before the time passes: lets
// a test look at the screen while the program waits.  Cleared by a reset.
void on_wait(std::function<void(unsigned ms)> hook);
const std::vector<unsigned>& sounds();  // every sound() frequency since the reset
int bell_count();                     // bells rung (sound() and code 7)

// ---------------------------------------------------------------------------
// Display backends
// ---------------------------------------------------------------------------
// The terminal backend (terminal.cpp) implements this; headless has none.
struct Display {
    virtual ~Display() = default;
    // Bring the terminal up to date with screen_mem and the cursor.
    virtual void refresh() = 0;
    // Read terminal input for up to timeout_ms (-1: until a key), decode it
    // and queue the keys with push_key.  True when a key was queued.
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

// Called by the waits (key read, key test, millisecond wait) and, at most
// every 30 ms, during busy port work: refreshes the display if there is one.
void refresh_display();
void refresh_display_if_due();

// Messages for standard error, printed once the terminal has been given back.
void defer_stderr(const std::string& message);
// The same messages written with write(2) alone, for a signal handler that
// has just given the terminal back before the program ends.
void write_deferred_from_signal();
// Writes out the bus trace's pending records and its closing timestamp with
// write(2) alone, for the same signal handler; a write error is told on
// standard error.
void finish_trace_from_signal();

// ---------------------------------------------------------------------------
// Parallel port, simulated monitor, bus trace (port.cpp, simmonitor.cpp,
// bustrace.cpp)
// ---------------------------------------------------------------------------
struct PortSettings {
    std::string port = "/dev/parport0";  // ppdev path, /dev/i2c-N, i2c:NAME, "sim" or "none"
    unsigned delay_us = 5;               // bit delay, 1 to 1000 us from the environment
    std::string trace;                   // VCD file, empty for none
    std::string sim_faults;              // "absent,nack-byte=K,stretch=N,stuck-scl,flip=ADDR"
    std::string sim_log;                 // file for the monitor's log, empty for none
};
// The settings from IICADJUST_PORT, IICADJUST_DELAY_US, IICADJUST_TRACE,
// IICADJUST_SIM and IICADJUST_SIM_LOG.  A setting that cannot be understood
// gives false and a message naming the variable, the word and what is
// accepted.
bool read_port_settings(PortSettings& settings, std::string& error);
// The same for a run: a setting that cannot be understood is told on
// standard error and ends the program with status 2, before the terminal is
// touched.
PortSettings port_settings_from_env();
// Takes effect at the next open (the program's read of the LPT1 word).
void configure_port(const PortSettings& settings);
void close_port();  // releases a claimed device, finishes the trace

// A test port standing for a real one: every status read returns `status`
// (what the far end and the wires show), reads and writes are counted.
struct FakePort {
    int status_reads = 0;
    int data_writes = 0;
    std::vector<uint8_t> written;
    uint8_t status = 0x00;  // returned by every status read
};
void use_fake_port(FakePort* fake);  // base 0x378; nullptr goes back to none

// What passed on the bus, decoded from the lines by a passive listener.
struct BusEvent {
    enum Kind { Start, Stop, Byte } kind;
    uint8_t value;  // Byte: the 8 bits
    bool acked;     // Byte: SDA low during the ninth clock
    int64_t at_ns;
};
const std::vector<BusEvent>& bus_events();
void clear_bus_events();

// The simulated monitor.
const std::vector<std::string>& sim_log_lines();
uint8_t* sim_memory();         // its 64 KiB
int sim_vcp(uint8_t code);     // last value set for code, -1 when never set

}  // namespace plat

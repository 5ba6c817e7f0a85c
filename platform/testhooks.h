// What tests, benchmarks and the headless run see of the platform besides its
// production interface: scripted keys, the record of waits, sounds and bus
// traffic, a fake port, the screen's cells, the file seams and the rooms'
// resets.  Program modules and the commands cannot include it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform.h"

namespace plat {

// ---------------------------------------------------------------------------
// Headless run (pc/runtime.cpp)
// ---------------------------------------------------------------------------
// Selects the headless display, the virtual clock, an empty key queue, a
// blank screen (spaces in 0x07), the console's start state and no port.
void reset_for_tests();

// Forgets the station's records opened and the job under way
// (records/jobrec.cpp), so that the next job opens them again where the
// working folder is then; reset_for_tests does it too.
void reset_job_records();

// Stops the reading beside the program and closes the instrument, and
// forgets what the pattern generator last showed (sensor/sensor.cpp);
// reset_for_tests does it too.
void reset_sensors();
// How long a reading may take before it has failed, in place of 30 s (0:
// 30 s again), so that a case sees the deadline without waiting it out;
// reset_sensors puts it back.
void set_reading_timeout_ms(int ms);
// Forgets the colour of the adjustment screens' reading
// (sensor/colorimeter.cpp); reset_for_tests does it too.
void reset_colorimeter();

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
// Files (files/files.cpp)
// ---------------------------------------------------------------------------
// Makes one step of every following replace_file fail, until set back to
// none.  open: the new file cannot be created; short_write: the disk fills
// after half the bytes; flush: the flush to the disk fails; rename: the
// rename over the old file fails; no_links: the folder's file system has no
// hard links (a FAT stick), so keeping an outside version must copy it.
enum class FileFault { none, open, short_write, flush, rename, no_links };
void set_file_fault(FileFault fault);
// No file fault, no flush hook, the temporary names counted from 0.
void reset_files();
// Called in every replace_file just before the new file is flushed to the
// disk (nullptr: none).  Lets a test hold a save open there.
void set_flush_hook(void (*hook)());
// Forgets the held data file and the claimed files.
void forget_data_file();

// ---------------------------------------------------------------------------
// Screen cells (pc/screen.cpp), positions from 0
// ---------------------------------------------------------------------------
uint8_t char_at(int x, int y);
uint8_t attr_at(int x, int y);
std::string text_at(int x, int y, int len);  // characters only, as bytes
std::string row_text(int y);                 // all 80 characters of a row

// ---------------------------------------------------------------------------
// Scripted keys (pc/keyboard.cpp), without the terminal's bound of 15
// ---------------------------------------------------------------------------
void push_key(uint16_t code);
void push_keys(std::initializer_list<uint16_t> codes);
void push_text(const char* text);  // one key per character, via key_for_char
size_t keys_pending();

// ---------------------------------------------------------------------------
// Waits and the speaker (pc/clock.cpp)
// ---------------------------------------------------------------------------
struct Wait {
    int64_t at_ns;  // virtual time when the wait began
    unsigned ms;
};
const std::vector<Wait>& waits();  // every delay() since the reset
// Called at every delay() on the virtual clock, before the time passes: lets
// a test look at the screen while the program waits.  Cleared by a reset.
void on_wait(std::function<void(unsigned ms)> hook);
const std::vector<unsigned>&
sounds();          // every sound() frequency since the reset, on the virtual clock
int bell_count();  // bells rung (sound() and code 7)

// ---------------------------------------------------------------------------
// Port and bus (link/port.cpp, link/busmonitor.cpp); the device on the virtual
// port registers itself through host/virtual_port.h
// ---------------------------------------------------------------------------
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
// The listener records only for a test that asks for it (reset_for_tests
// does; a real run never does), and keeps the newest BUS_EVENTS_KEPT events
// alone, so that a long run's record stays the same size.  Switching it
// also clears it.
constexpr size_t BUS_EVENTS_KEPT = 1 << 14;  // a test's longest look needs about 3000
void record_bus_events(bool on);
const std::deque<BusEvent>& bus_events();
void clear_bus_events();

}  // namespace plat

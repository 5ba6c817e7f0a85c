// How the console's own pieces (screen, keyboard, clock, runtime) reach each
// other.  Only screen.cpp, keyboard.cpp, clock.cpp and runtime.cpp include it.
#pragma once
#include "platform.h"

namespace plat {

// screen.cpp: blank screen, console start state, no text mode reported yet.
void reset_screen();

// keyboard.cpp: empty queue, no pending scan code, idle polling count 0.
void reset_keyboard();
// Every DOS-facing call but the key test counts here (a bus bit delay
// through refresh_display_if_due), so that the key test can tell a loop that
// does nothing but poll the keyboard, which may then block until input, from
// one that does work between its tests.
extern uint64_t platform_calls;
inline void note_platform_call() { ++platform_calls; }

// clock.cpp: virtual time 0, no waits, sounds or bells recorded.
void reset_clock();
// Counts a bell and rings the terminal's bell when there is one.
void ring_bell();

// runtime.cpp: the video mode int86 0x0F reports.  Headless: the mode set
// with set_video_mode; otherwise the terminal probe's result (the first call
// of a real run starts the platform).
int current_video_mode();
// Starts a real run once: port settings, exit handler, terminal probe.
void start_platform();
// The terminal display when not headless and the probe reported a text
// mode, otherwise null.
Display* active_display();

// An 80-column text mode as the program accepts it.
inline bool is_text_mode(int mode) { return mode == 2 || mode == 3 || mode == 7; }

}  // namespace plat

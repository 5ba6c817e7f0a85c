// The run mode (a real run on a terminal, or headless for tests), start-up
// of the platform on the program's first BIOS call, display refresh, and the
// end of the program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "console_internal.h"
#include "dos.h"
#include "files.h"
#include "platform.h"
#include "port_internal.h"
#include "testhooks.h"

namespace plat {

namespace {

constexpr int DEFAULT_MODE = MODE_COLOUR;
constexpr int64_t REFRESH_INTERVAL_NS = 30'000'000;

bool headless_ = false;
int headless_mode = DEFAULT_MODE;

bool started = false;
int probed_mode = MODE_NOT_TEXT;  // the terminal probe's result
bool display_used = false;        // a terminal display was set up and drawn on
bool terminal_restored = false;
int64_t last_refresh_ns = 0;
std::vector<std::string> deferred;
// The deferred messages once more as plain bytes, so that a signal handler
// can write them without touching the heap.
char deferred_bytes[4096];
volatile size_t deferred_length = 0;

// Restores the terminal if it was taken over, then prints what waited for
// standard error, one line per message.  Runs from dos_exit and at process
// exit; safe to repeat.
void give_back_and_tell() {
    if (display_used && !terminal_restored) {
        terminal_restored = true;
        terminal_display()->restore();
    }
    for (const std::string& m : deferred) {
        std::fputs(m.c_str(), stderr);
        if (m.empty() || m.back() != '\n') std::fputc('\n', stderr);
    }
    deferred.clear();
    deferred_length = 0;
    std::fflush(stderr);
}

}  // namespace

// Every room back to its start state, headless.  What a real run sets up
// once for the process (the terminal probe, the display and its give-back
// at exit, the signal handlers) is not the tests' and stays as it is.
void reset_for_tests() {
    headless_ = true;
    headless_mode = DEFAULT_MODE;
    use_virtual_clock(true);
    reset_clock();
    reset_keyboard();
    reset_screen();
    deferred.clear();
    deferred_length = 0;
    reset_sensors();
    reset_colorimeter();
    reset_port();
    PortSettings no_port;
    no_port.port = "none";
    configure_port(no_port);
    record_bus_events(true);
    reset_files();
    forget_data_file();
    reset_job_records();
}

bool headless() { return headless_; }

void set_video_mode(int mode) { headless_mode = mode; }

void start_platform() {
    if (headless_ || started) return;
    started = true;
    configure_port(port_settings_from_env());
    std::atexit(give_back_and_tell);
    probed_mode = terminal_probe();
}

int current_video_mode() {
    if (headless_) return headless_mode;
    start_platform();
    return probed_mode;
}

Display* active_display() {
    if (headless_ || !is_text_mode(probed_mode)) return nullptr;
    Display* display = terminal_display();
    if (display != nullptr && !display_used) {
        display_used = true;
        // Registered after the display came to be, so that this handler runs
        // while the display still exists, whatever storage it lives in.
        std::atexit(give_back_and_tell);
    }
    return display;
}

void refresh_display() {
    if (Display* display = active_display()) {
        display->refresh();
        last_refresh_ns = monotonic_ns();
    }
}

void refresh_display_if_due() {
    note_platform_call();
    if (headless_) return;
    if (monotonic_ns() - last_refresh_ns >= REFRESH_INTERVAL_NS) refresh_display();
}

void defer_stderr(const std::string& message) {
    deferred.push_back(message);
    std::string line = message;
    if (line.empty() || line.back() != '\n') line += '\n';
    const size_t n = std::min(line.size(), sizeof deferred_bytes - deferred_length);
    std::memcpy(deferred_bytes + deferred_length, line.data(), n);
    deferred_length = deferred_length + n;
}

std::vector<std::string> take_deferred() {
    std::vector<std::string> taken;
    taken.swap(deferred);
    deferred_length = 0;
    return taken;
}

void write_deferred_from_signal() {
    write_all(STDERR_FILENO, deferred_bytes, deferred_length);
    deferred_length = 0;
}

}  // namespace plat

void dos_exit(int status) {
    if (plat::headless()) throw plat::ProgramExit{status};
    plat::close_port();
    plat::give_back_and_tell();
    std::fflush(stdout);
    std::exit(status);
}

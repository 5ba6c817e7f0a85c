// Time and the speaker: the monotonic clock (or a virtual one in tests), the
// millisecond wait, and sound as a terminal bell.
#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

#include "clock.h"
#include "console_internal.h"
#include "dos.h"
#include "platform.h"
#include "testhooks.h"

namespace plat {

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;
constexpr int64_t NS_PER_S = 1'000'000'000;

bool virtual_clock = false;
int64_t virtual_ns = 0;
std::vector<Wait> waits_;
std::function<void(unsigned ms)> wait_hook;  // a test's look at the screen during a wait
std::vector<unsigned> sounds_;
int bells = 0;

// Sleeps until the monotonic clock reaches the deadline; an absolute
// deadline keeps a wait interrupted by a signal from growing longer.  The
// kernel lets a sleep end up to 50 us late by default (its timer slack),
// which a station's thousand sets in a row would add up; the program asks
// for as little as it can.
void sleep_until(int64_t deadline_ns) {
    static const bool tight = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)tight;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / NS_PER_S);
    ts.tv_nsec = static_cast<long>(deadline_ns % NS_PER_S);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

}  // namespace

void reset_clock() {
    wait_hook = nullptr;
    virtual_ns = 0;
    waits_.clear();
    sounds_.clear();
    bells = 0;
}

void ring_bell() {
    ++bells;
    if (Display* display = active_display()) display->bell();
}

int64_t monotonic_ns() { return common::monotonic_ns(); }

int64_t now_ns() { return virtual_clock ? virtual_ns : monotonic_ns(); }

void use_virtual_clock(bool on) { virtual_clock = on; }

void advance_virtual_ns(int64_t ns) { virtual_ns += ns; }

const std::vector<Wait>& waits() { return waits_; }
void on_wait(std::function<void(unsigned ms)> hook) { wait_hook = std::move(hook); }
const std::vector<unsigned>& sounds() { return sounds_; }
int bell_count() { return bells; }

}  // namespace plat

unsigned long clock_ms(void) {
    plat::note_platform_call();
    return static_cast<unsigned long>(plat::now_ns() / plat::NS_PER_MS);
}

void delay(unsigned milliseconds) {
    plat::note_platform_call();
    if (plat::virtual_clock) {
        if (plat::wait_hook) plat::wait_hook(milliseconds);
        plat::waits_.push_back(plat::Wait{plat::virtual_ns, milliseconds});
        plat::advance_virtual_ns(static_cast<int64_t>(milliseconds) * plat::NS_PER_MS);
        return;
    }
    plat::refresh_display();
    plat::sleep_until(plat::monotonic_ns() + static_cast<int64_t>(milliseconds) * plat::NS_PER_MS);
}

// Sounds are recorded for tests, on the virtual clock only, so that a real
// run keeps no list that grows with every beep.
void sound(unsigned frequency) {
    plat::note_platform_call();
    if (plat::virtual_clock) plat::sounds_.push_back(frequency);
    plat::ring_bell();
}

// The bell has no duration to switch off.
void nosound(void) { plat::note_platform_call(); }

// The system's monotonic clock, read the one way every room reads it: for
// deadlines, timeouts and retry intervals, never for the time of day.
#pragma once
#include <chrono>
#include <cstdint>

namespace common {

constexpr int64_t NS_PER_MS = 1'000'000;

// Nanoseconds on the monotonic clock (CLOCK_MONOTONIC on Linux).
inline int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds on the same clock.
inline int64_t monotonic_ms() { return monotonic_ns() / NS_PER_MS; }

}  // namespace common

// What every benchmark prints besides its own table: its figure, the floor
// (what the protocol and the wire require, never the program's own time),
// the ratio of the two and what the figure runs with (the station's
// defaults, or which of them it turns off and why), one line each, at the
// end of the run.
#pragma once
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cp437.h"
#include "ddcci.h"

namespace bench {

// I2C standard mode, as the bus must run: a clock of at most 100 kHz, nine
// clocks a byte (eight bits and the acknowledge), and in every transaction
// the START's hold time and the STOP's set-up time with the clock high.
constexpr double CLOCK_PERIOD_US = 10.0;
constexpr int CLOCKS_PER_BYTE = 9;
constexpr double START_HOLD_US = 4.0;
constexpr double STOP_SETUP_US = 4.0;

// The wire time of `bytes` bytes sent in `transactions` transactions.
constexpr double wire_ms(int bytes, int transactions) {
    return (bytes * CLOCKS_PER_BYTE * CLOCK_PERIOD_US +
            transactions * (START_HOLD_US + STOP_SETUP_US)) /
           1000.0;
}

// What the monitor needs after each message before it takes the next: 5 ms
// after a set command, 50 ms after a memory command.
constexpr double SET_PAUSE_MS = 5.0;
constexpr double MEMORY_PAUSE_MS = 50.0;

// A set command on the bus: the address, the source, the length, the body
// and the checksum.
constexpr int SET_BYTES = 3 + SET_VCP_BODY + 1;
constexpr double SET_WIRE_MS = wire_ms(SET_BYTES, 1);
constexpr double SET_FLOOR_MS = SET_WIRE_MS + SET_PAUSE_MS;

// A download of `count` bytes: a write message a page, the read-memory
// command, then one read of the address byte and the block; a pause after
// every memory command.
constexpr int download_bytes(int count) {
    const int page_message = 3 + WRITE_MEMORY_BODY + 1;
    const int read_command = 3 + READ_MEMORY_BODY + 1;
    return count / MEMORY_PAGE * page_message + read_command + 1 + count;
}
constexpr double download_floor_ms(int count) {
    const int pages = count / MEMORY_PAGE;
    return (pages + 1) * MEMORY_PAUSE_MS + wire_ms(download_bytes(count), pages + 2);
}

// What a figure runs with when it turns none of them off.
constexpr const char* DEFAULTS = "the station's defaults (records on, the state file on)";

struct Figure {
    std::string name;
    double value;
    double floor;  // 0: nothing the protocol or the wire requires
    std::string unit;
    std::string floor_is;  // what the floor is made of
    std::string with;      // the settings it runs with
};

inline std::vector<Figure>& figures() {
    static std::vector<Figure> all;
    return all;
}

// What the figures of this program run with unless they say otherwise;
// nothing is said when the program never set it.
inline std::string& runs_with() {
    static std::string with;
    return with;
}

// Keeps a figure for print_figures; the last one of a name counts.  `with`
// says which of the station's defaults it turns off and why; empty, it
// runs with what the program's runs_with says.
inline void figure(const std::string& name, double value, const std::string& unit, double floor,
                   const std::string& floor_is, const std::string& with = "") {
    const Figure made{name, value, floor, unit, floor_is, with.empty() ? runs_with() : with};
    for (Figure& f : figures())
        if (f.name == name) {
            f = made;
            return;
        }
    figures().push_back(made);
}

inline void print_figure(const Figure& f) {
    char ratio[32] = "-";
    if (f.floor > 0) std::snprintf(ratio, sizeof ratio, "%.2f", f.value / f.floor);
    std::printf("%s: %.6g %s; floor %.6g %s (%s); ratio %s%s%s\n", f.name.c_str(), f.value,
                f.unit.c_str(), f.floor, f.unit.c_str(), f.floor_is.c_str(), ratio,
                f.with.empty() ? "" : "; with ", f.with.c_str());
}

inline void print_figures() {
    for (const Figure& f : figures()) print_figure(f);
    std::fflush(stdout);
}

// The main of a benchmark program: its benchmarks, then its figures.
inline int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_figures();
    return 0;
}

// The bytes a terminal must be sent to show the cells of `after` that differ
// from `before` (80 x 25 screens of character and attribute): each glyph,
// as UTF-8, once; cursor moves and colours come on top.
inline size_t glyph_floor(const uint8_t* before, const uint8_t* after, size_t cells = 80 * 25) {
    size_t bytes = 0;
    for (size_t i = 0; i < cells; ++i)
        if (before[2 * i] != after[2 * i] || before[2 * i + 1] != after[2 * i + 1])
            bytes += plat::cp437_utf8(after[2 * i]).len;
    return bytes;
}

}  // namespace bench

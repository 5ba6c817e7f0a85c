// One Right step on the luminance screen: the bytes the terminal writer sends
// for it (floor: the glyphs of the cells that changed), and the time from
// the key to the first edge of its command on the bus (nothing has to come
// before it).  The key to the value on the glass, through a terminal, is
// bench_terminal's.  In a station's folder with its defaults: records on,
// the simulated monitor's state file on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "figures.h"
#include "station.h"
#include "luminance_screen.h"

#include "dataout.h"
#include "globals.h"
#include "kbdmouse.h"
#include "testhooks.h"
#include "screenwriter.h"

namespace {

// The luminance screen open on CONTRAST (VCP 0x10) at value 0, the cycle
// about to read a key, the monitor simulated.
void open_luminance_screen(bool real_clock) {
    plat::reset_for_tests();
    reset_globals();
    plat::PortSettings sim;
    sim.port = "sim";
    plat::configure_port(sim);
    port_chk();
    bench::enter_luminance_screen();
    plat::use_virtual_clock(!real_clock);
}

// The rest of one turn of the screen's cycle after a key: the bamove it
// makes before reading the next one.
void finish_turn() { bamove(adjno, 37, static_cast<int16_t>(8 + 2 * adjport[barno]), 42, 0x1F); }

// Bytes per Right step, every step from 0 to the maximum.  The terminal is
// refreshed at each wait: inside the command (its 5 ms pause), and at the
// next key read after the line is updated.
void BM_RightStepTerminalBytes(benchmark::State& state) {
    size_t total = 0, worst = 0, steps = 0, floor = 0;
    for (auto _ : state) {
        open_luminance_screen(false);
        plat::ScreenWriter writer;
        std::string out;
        writer.frame(plat::screen_mem, plat::console_cursor(), out);
        total = worst = steps = floor = 0;
        for (int v = 0; v < 255; ++v) {
            plat::push_key(key::Right);
            data2keycheck();  // the key's first code, 0: nothing but the turn
            finish_turn();
            uint8_t before[plat::SCREEN_BYTES];
            std::memcpy(before, plat::screen_mem, sizeof before);
            size_t bytes = 0;
            data2keycheck();  // the scan code: step and send
            out.clear();
            writer.frame(plat::screen_mem, plat::console_cursor(), out);
            bytes += out.size();
            finish_turn();
            out.clear();
            writer.frame(plat::screen_mem, plat::console_cursor(), out);
            bytes += out.size();
            floor += bench::glyph_floor(before, plat::screen_mem);
            total += bytes;
            worst = std::max(worst, bytes);
            ++steps;
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["bytes_per_step_mean"] = static_cast<double>(total) / static_cast<double>(steps);
    state.counters["bytes_per_step_max"] = static_cast<double>(worst);
    bench::figure("terminal bytes per Right step",
                  static_cast<double>(total) / static_cast<double>(steps), "bytes",
                  static_cast<double>(floor) / static_cast<double>(steps),
                  "the glyphs of the cells that changed");
}
BENCHMARK(BM_RightStepTerminalBytes)->Iterations(3)->Unit(benchmark::kMillisecond);

// Time from taking the Right key's scan code to the START of its command
// (SDA falling while SCL is high: the first line change, the bus idles with
// both lines released), on the real clock.  The program's own waits after
// the command (5 ms and 30 ms) are outside the measured span.
void BM_RightKeyToFirstBusEdge(benchmark::State& state) {
    open_luminance_screen(true);
    double worst_ns = 0, total_ns = 0;
    for (auto _ : state) {
        plat::push_key(key::Right);
        data2keycheck();
        finish_turn();
        plat::clear_bus_events();
        const int64_t start = plat::now_ns();
        data2keycheck();
        int64_t first = -1;
        for (const plat::BusEvent& e : plat::bus_events())
            if (e.kind == plat::BusEvent::Start) {
                first = e.at_ns;
                break;
            }
        if (first < 0) {
            state.SkipWithError("no command on the bus");
            break;
        }
        const double ns = static_cast<double>(first - start);
        worst_ns = std::max(worst_ns, ns);
        total_ns += ns;
        state.SetIterationTime(ns / 1e9);
        finish_turn();
        if (adjdat[adjno] >= 255) adjdat[adjno] = 0;
    }
    state.counters["worst_us"] = worst_ns / 1e3;
    bench::figure("Right key to its command's START",
                  total_ns / 1e3 / static_cast<double>(state.iterations()), "us", 0,
                  "nothing has to come before it");
}
BENCHMARK(BM_RightKeyToFirstBusEdge)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    bench::runs_with() = bench::DEFAULTS;
    const bench::StationFolder station;
    return bench::run_benchmarks(argc, argv);
}

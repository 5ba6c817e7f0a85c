// One Right step on the luminance screen: the bytes the terminal writer sends
// for it, and the time from the key to the first edge of its command on the
// bus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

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
    for (int i = 10; i <= 12; ++i) {
        FDATA.ADJ_Data[0][i] = static_cast<uint8_t>(0x10 + i - 10);
        FDATA.ADJ_Data[2][i] = 255;
    }
    try {
        luminance_adj();
    } catch (const plat::KeysExhausted&) {
    }
    plat::use_virtual_clock(!real_clock);
}

// The rest of one turn of the screen's cycle after a key: the bamove it
// makes before reading the next one.
void finish_turn() { bamove(adjno, 37, static_cast<int16_t>(8 + 2 * adjport[barno]), 42, 0x1F); }

// Bytes per Right step, every step from 0 to the maximum.  The terminal is
// refreshed at each wait: inside the command (its 5 ms pause), and at the
// next key read after the line is updated.
void BM_RightStepTerminalBytes(benchmark::State& state) {
    size_t total = 0, worst = 0, steps = 0;
    for (auto _ : state) {
        open_luminance_screen(false);
        plat::ScreenWriter writer;
        std::string out;
        writer.frame(plat::screen_mem, plat::console_cursor(), out);
        total = worst = steps = 0;
        for (int v = 0; v < 255; ++v) {
            plat::push_key(key::Right);
            data2keycheck();  // the key's first code, 0: nothing but the turn
            finish_turn();
            size_t bytes = 0;
            data2keycheck();  // the scan code: step and send
            out.clear();
            writer.frame(plat::screen_mem, plat::console_cursor(), out);
            bytes += out.size();
            finish_turn();
            out.clear();
            writer.frame(plat::screen_mem, plat::console_cursor(), out);
            bytes += out.size();
            total += bytes;
            worst = std::max(worst, bytes);
            ++steps;
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["bytes_per_step_mean"] = static_cast<double>(total) / static_cast<double>(steps);
    state.counters["bytes_per_step_max"] = static_cast<double>(worst);
}
BENCHMARK(BM_RightStepTerminalBytes)->Iterations(3)->Unit(benchmark::kMillisecond);

// Time from taking the Right key's scan code to the START of its command
// (SDA falling while SCL is high: the first line change, the bus idles with
// both lines released), on the real clock.  The program's own waits after
// the command (5 ms and 30 ms) are outside the measured span.
void BM_RightKeyToFirstBusEdge(benchmark::State& state) {
    open_luminance_screen(true);
    double worst_ns = 0;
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
        state.SetIterationTime(ns / 1e9);
        finish_turn();
        if (adjdat[adjno] >= 255) adjdat[adjno] = 0;
    }
    state.counters["worst_us"] = worst_ns / 1e3;
}
BENCHMARK(BM_RightKeyToFirstBusEdge)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

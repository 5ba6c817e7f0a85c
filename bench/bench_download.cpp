// Total time of the EDID download on the simulated monitor, on the real
// clock with the default bit delay, from the call to the result on the
// screen (the closing key is already waiting).
//
// Goal: within 10 % of its nine 50 ms pauses plus its bus time at 100 kHz:
// 8 messages of 24 bytes, one of 8, and the read of 1 + 128 bytes, 9 clocks
// a byte, 329 bytes in all: 450 ms + 29.6 ms = 479.6 ms, so at most 527.6 ms.
#include <benchmark/benchmark.h>

#include "adjust.h"
#include "dataout.h"
#include "ddcout.h"
#include "globals.h"
#include "testhooks.h"

namespace {

constexpr double GOAL_MS = 450.0 + 329 * 9 / 100.0;

void open_monitor() {
    plat::reset_for_tests();
    reset_globals();
    plat::use_virtual_clock(false);
    plat::PortSettings s;
    s.port = "sim";
    plat::configure_port(s);
    SetSegment();
    port_chk();
    for (int k = 0; k < 128; ++k) FDATA.DDC_Data.DATA[k] = static_cast<uint8_t>(k * 7);
}

void BM_EdidDownload(benchmark::State& state) {
    open_monitor();
    for (auto _ : state) {
        plat::push_key(key::Enter);
        st7_edid();
    }
    plat::close_port();
    state.counters["goal_ms"] = GOAL_MS;
    state.counters["goal_limit_ms"] = GOAL_MS * 1.1;
}
BENCHMARK(BM_EdidDownload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManufacturerIdDownload(benchmark::State& state) {
    open_monitor();
    for (auto _ : state) {
        plat::push_key(key::Enter);
        st7_2ab();
    }
    plat::close_port();
}
BENCHMARK(BM_ManufacturerIdDownload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Total time of the EDID and manufacturer ID downloads on the simulated
// monitor, on the real clock with the default bit delay, from the call to
// the result on the screen (the closing key is already waiting), against
// their floor: a 50 ms pause after every memory command, and the wire time
// of every byte at 100 kHz (EDID: 8 messages of 24 bytes, one of 8, and the
// read of 1 + 128 bytes, 329 bytes, 450 ms + 29.7 ms).  Goal: within 10 %.
// In a station's folder with its defaults: each download's record in the
// station's file, the simulated monitor's state published at every memory
// command.
#include <benchmark/benchmark.h>

#include "adjust.h"
#include "dataout.h"
#include "ddcout.h"
#include "figures.h"
#include "station.h"
#include "globals.h"
#include "testhooks.h"

namespace {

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

// Runs one download screen to its result, timed on the monotonic clock.
template <typename Screen>
void download(benchmark::State& state, Screen screen, int count, const char* name) {
    open_monitor();
    int64_t total_ns = 0;
    for (auto _ : state) {
        plat::push_key(key::Enter);
        const int64_t start = plat::monotonic_ns();
        screen();
        total_ns += plat::monotonic_ns() - start;
    }
    plat::close_port();
    const double floor = bench::download_floor_ms(count);
    state.counters["floor_ms"] = floor;
    state.counters["goal_limit_ms"] = floor * 1.1;
    bench::figure(name,
                  static_cast<double>(total_ns) / 1e6 / static_cast<double>(state.iterations()),
                  "ms", floor, "a 50 ms pause a memory command and every byte at 100 kHz");
}

void BM_EdidDownload(benchmark::State& state) {
    download(state, st7_edid, EDID_BYTES, "EDID download");
}
BENCHMARK(BM_EdidDownload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManufacturerIdDownload(benchmark::State& state) {
    download(state, st7_2ab, ID_SIZE, "manufacturer ID download");
}
BENCHMARK(BM_ManufacturerIdDownload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    bench::runs_with() = bench::DEFAULTS;
    const bench::StationFolder station;
    return bench::run_benchmarks(argc, argv);
}

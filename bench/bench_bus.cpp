// The bus's speed and cost: one VCP set command on the simulated monitor.
//
//   BM_SetVcpBusTime       bus time (START to STOP) with the default bit
//                          delay on the real clock, without the command's
//                          5 ms pause; floor: 72 clocks at 100 kHz
//   BM_SclFromTrace        the clock period measured in a bus trace: the mean
//                          over the command and the shortest single clock
//                          (never shorter than 10 us, 100 kHz)
//   BM_PortAccessesPerSet  port reads and writes of one command on the bit
//                          path, against the four a clock needs
//
// In a station's folder, with the simulated monitor's state file off (each
// line says why).
//
// Afterwards, when valgrind is installed, the program runs itself under
// callgrind with --one-set-vcp and reports the instructions of one set_vcp
// without delays.  By hand:
//   valgrind --tool=callgrind --toggle-collect='set_vcp*' bench_bus --one-set-vcp
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "figures.h"
#include "station.h"
#include "dataout.h"
#include "ddcout.h"
#include "globals.h"
#include "port_internal.h"
#include "testhooks.h"

namespace {

void open_monitor(unsigned delay_us, bool virtual_clock, const std::string& trace = "") {
    plat::reset_for_tests();
    reset_globals();
    plat::use_virtual_clock(virtual_clock);
    plat::PortSettings s;
    s.port = "sim";
    s.delay_us = delay_us;
    s.trace = trace;
    plat::configure_port(s);
    port_chk();
}

// From the first START to the last STOP the listener saw.
int64_t bus_time_ns() {
    const auto& ev = plat::bus_events();
    int64_t first = -1, last = -1;
    for (const plat::BusEvent& e : ev) {
        if (e.kind == plat::BusEvent::Start && first < 0) first = e.at_ns;
        if (e.kind == plat::BusEvent::Stop) last = e.at_ns;
    }
    return first < 0 || last < 0 ? 0 : last - first;
}

void BM_SetVcpBusTime(benchmark::State& state) {
    open_monitor(5, false);
    int64_t total_ns = 0;
    for (auto _ : state) {
        plat::clear_bus_events();
        set_vcp(0x10, 0x32);
        const int64_t ns = bus_time_ns();
        total_ns += ns;
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
    plat::close_port();
    bench::figure("set command on the bus",
                  static_cast<double>(total_ns) / 1e6 / static_cast<double>(state.iterations()),
                  "ms", bench::SET_WIRE_MS, "8 bytes of 9 clocks at 100 kHz, START and STOP");
}
BENCHMARK(BM_SetVcpBusTime)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

struct ClockFigures {
    double mean_khz = 0;
    double fastest_khz = 0;
    int clocks = 0;
};

// Rising edges of scl in the trace; periods longer than 50 us are pauses
// between messages, not clocks.
ClockFigures clock_from_trace(const std::string& path) {
    std::ifstream in(path);
    std::vector<int64_t> rises;
    int64_t now = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '#') now = std::stoll(line.substr(1));
        if (line == "1!" && now > 0) rises.push_back(now);
    }
    ClockFigures f;
    int64_t total = 0, shortest = INT64_MAX;
    for (size_t i = 1; i < rises.size(); ++i) {
        const int64_t period = rises[i] - rises[i - 1];
        if (period > 50'000) continue;
        total += period;
        shortest = std::min(shortest, period);
        ++f.clocks;
    }
    if (f.clocks > 0) {
        f.mean_khz = 1e6 * f.clocks / static_cast<double>(total);
        f.fastest_khz = 1e6 / static_cast<double>(shortest);
    }
    return f;
}

void BM_SclFromTrace(benchmark::State& state) {
    char path[] = "/tmp/iicbench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    ClockFigures f;
    for (auto _ : state) {
        open_monitor(5, false, path);
        set_vcp(0x10, 0x32);
        plat::close_port();
        f = clock_from_trace(path);
    }
    std::remove(path);
    state.counters["mean_kHz"] = f.mean_khz;
    state.counters["fastest_kHz"] = f.fastest_khz;
    state.counters["clocks"] = f.clocks;
    if (f.clocks == 0) return;
    bench::figure("clock period, mean", 1000.0 / f.mean_khz, "us", bench::CLOCK_PERIOD_US,
                  "100 kHz");
    bench::figure("clock period, shortest", 1000.0 / f.fastest_khz, "us", bench::CLOCK_PERIOD_US,
                  "100 kHz");
}
BENCHMARK(BM_SclFromTrace)->Iterations(20)->Unit(benchmark::kMillisecond);

// The port accesses of one command on the bit path, on the simulated
// monitor.  On the virtual clock every access takes PORT_ACCESS_NS and, with
// no bit delay, nothing else moves it, so the time up to the command's pause
// counts them.  The PC's line operations read the lines before and after
// each write; a clock needs four accesses: SCL low, SDA to its bit, SCL
// high, and one status read that sees the clock released (a slave may
// stretch it) and samples SDA.  A START adds one write, a STOP three.
void BM_PortAccessesPerSet(benchmark::State& state) {
    open_monitor(0, true);
    int64_t accesses = 0;
    for (auto _ : state) {
        const int64_t start = plat::now_ns();
        const size_t waited = plat::waits().size();
        set_vcp(0x10, 0x32);
        accesses = (plat::waits().at(waited).at_ns - start) / plat::PORT_ACCESS_NS;
    }
    plat::close_port();
    state.counters["accesses"] = static_cast<double>(accesses);
    constexpr int clocks = bench::SET_BYTES * bench::CLOCKS_PER_BYTE;
    bench::figure("port accesses per set command", static_cast<double>(accesses), "accesses",
                  4 * clocks + 1 + 3, "four a clock, one for the START, three for the STOP");
}
BENCHMARK(BM_PortAccessesPerSet)->Iterations(10);

// One command without delays, for callgrind.
int one_set_vcp() {
    open_monitor(0, true);
    set_vcp(0x10, 0x32);
    plat::close_port();
    return 0;
}

// "==pid== Collected : N" from callgrind's summary.
void report_instructions(const char* self) {
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
        std::printf("valgrind not installed: instructions of one set_vcp not measured\n");
        return;
    }
    const CommandResult r =
        run_command(std::string("valgrind --tool=callgrind --callgrind-out-file=/dev/null "
                                "--toggle-collect='set_vcp*' '") +
                    self + "' --one-set-vcp");
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("Collected :");
        if (at != std::string::npos)
            bench::figure(
                "set_vcp without delays (callgrind)",
                static_cast<double>(std::atoll(line.c_str() + at + std::strlen("Collected :"))),
                "instructions", 0, "processor work: nothing on the wire");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bench::StationFolder station;
    // The simulated monitor writes its state file inside each command's
    // STOP, which a monitor on the wire does not: these figures are the
    // bus's, so it stays off (a headless run publishes nothing unasked).
    ::unsetenv("IICADJUST_SIM_STATE");
    bench::runs_with() =
        "records on, the state file off: the figures are the bus's, and the simulated monitor "
        "writes its state inside each command's STOP, which a monitor does not";
    if (argc > 1 && std::strcmp(argv[1], "--one-set-vcp") == 0) return one_set_vcp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        report_instructions(self);
    }
    bench::print_figures();
    return 0;
}

// The bus's speed and cost: one VCP set command on the simulated monitor.
//
//   BM_SetVcpBusTime   bus time (START to STOP) with the default bit delay on
//                      the real clock, without the command's 5 ms pause
//   BM_SclFromTrace    the clock frequency measured in a bus trace: the mean
//                      over the command and the fastest single clock
//                      (goal 80 to 100 kHz, never above)
//   BM_SetVcpCpu       CPU time of one command without any delay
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
#include "dataout.h"
#include "ddcout.h"
#include "globals.h"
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
    for (auto _ : state) {
        plat::clear_bus_events();
        set_vcp(0x10, 0x32);
        state.SetIterationTime(static_cast<double>(bus_time_ns()) / 1e9);
    }
    plat::close_port();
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
}
BENCHMARK(BM_SclFromTrace)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_SetVcpCpu(benchmark::State& state) {
    open_monitor(0, true);
    for (auto _ : state) benchmark::DoNotOptimize(set_vcp(0x10, 0x32));
    plat::close_port();
}
BENCHMARK(BM_SetVcpCpu)->Unit(benchmark::kMicrosecond);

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
    const CommandResult r = run_command(
        std::string("valgrind --tool=callgrind --callgrind-out-file=/dev/null "
                    "--toggle-collect='set_vcp*' '") +
        self + "' --one-set-vcp");
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("Collected :");
        if (at != std::string::npos)
            std::printf("set_vcp without delays: %lld instructions (callgrind)\n",
                        std::atoll(line.c_str() + at + std::strlen("Collected :")));
    }
}

}  // namespace

int main(int argc, char** argv) {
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
    return 0;
}

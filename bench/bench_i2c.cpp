// The message link through a Linux I2C adapter, against a /dev/i2c-N node
// that umockdev makes in this process (the benchmark re-runs itself with
// umockdev's preload library when started without it).  The node's ioctl
// handler plays an algo-bit adapter in front of the simulated monitor and
// counts the transfers; every transfer is a real round trip through the
// preload library, so the figures are upper bounds of a kernel adapter's.
// The node spends no bus time: the floors hold only the monitor's pauses
// (a kernel adapter adds the wire time of every byte at 100 kHz).
//
//   BM_I2cKeyToTransfer  from taking the Right key's scan code on the
//                        luminance screen to the adapter receiving its
//                        command (goal: under 1 ms; floor: none)
//   BM_I2cSetVcp         one VCP set, its 5 ms pause not counted: time,
//                        the caller's CPU time, and the system calls the
//                        adapter got per message (goal: under 1 ms, one)
//   BM_I2cEdidDownload   the EDID download on the real clock against its
//                        floor, the nine 50 ms pauses
//   BM_I2cSetProcess     one `iicadjust set` on the node, the whole process,
//                        against its 5 ms pause
//   BM_I2cSetsInOneProcess  1000 sets from standard input in one process,
//                        against their 1000 pauses
//
// In a station's folder: the processes keep their records in the station's
// file; there is no state file, as on a station's adapter (the simulated
// monitor's state file is the sim port's).
#include <benchmark/benchmark.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adjust.h"
#include "dataout.h"
#include "figures.h"
#include "luminance_screen.h"
#include "ddcout.h"
#include "globals.h"
#include "kbdmouse.h"
#include "msglink.h"
#include "port_internal.h"
#include "processes.h"
#include "simmonitor.h"
#include "station.h"
#include "testhooks.h"

namespace {

constexpr double PAUSES_MS = 450.0;

// What the adapter saw; written on umockdev's thread, read between calls.
struct Counts {
    std::atomic<long> calls{0};      // every ioctl on the node
    std::atomic<long> transfers{0};  // I2C_RDWR messages
    std::atomic<int64_t> first_transfer_ns{-1};
};
Counts counts;

void serve_rdwr(UMockdevIoctlData* arg) {
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data), nullptr);
    UMockdevIoctlData* msgs = umockdev_ioctl_data_resolve(data, 0, sizeof(i2c_msg), nullptr);
    i2c_msg msg{};
    std::memcpy(&msg, msgs->data, sizeof msg);
    UMockdevIoctlData* buf =
        umockdev_ioctl_data_resolve(msgs, offsetof(i2c_msg, buf), msg.len, nullptr);
    if ((msg.flags & I2C_M_RD) != 0) sim::sim_message_read(buf->data, msg.len);
    else sim::sim_message_write(buf->data, msg.len);
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    ++counts.calls;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == I2C_FUNCS) {
        const unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof funcs, nullptr);
        std::memcpy(out->data, &funcs, sizeof funcs);
    } else if (request == I2C_RDWR) {
        int64_t none = -1;
        counts.first_transfer_ns.compare_exchange_strong(none, plat::monotonic_ns());
        ++counts.transfers;
        serve_rdwr(arg);
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

// One testbed for the whole run, with the adapter i2c-3 on it.
void make_adapter() {
    static UMockdevTestbed* testbed = nullptr;
    if (testbed != nullptr) return;
    testbed = umockdev_testbed_new();
    umockdev_testbed_add_from_string(
        testbed,
        "P: /devices/i2c-3\nN: i2c-3\nE: SUBSYSTEM=i2c\nE: DEVNAME=/dev/i2c-3\n"
        "A: name=i2c-bench\nA: dev=89:3\n",
        nullptr);
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), nullptr);
    umockdev_testbed_attach_ioctl(testbed, "/dev/i2c-3", handler, nullptr);
}

// The program at its start state with the link open on the adapter.
void open_link(bool real_clock) {
    make_adapter();
    plat::reset_for_tests();
    reset_globals();
    std::vector<std::string> errors;
    sim::sim_open(sim::parse_sim_faults("", errors), "");
    plat::PortSettings s;
    s.port = "/dev/i2c-3";
    plat::configure_port(s);
    SetSegment();
    port_chk();
    plat::use_virtual_clock(!real_clock);
}

void close_link() {
    plat::close_port();
    sim::sim_close();
}

// The rest of one turn of the screen's cycle: the bar it redraws before
// reading the next key.
void finish_turn() { bamove(adjno, 37, static_cast<int16_t>(8 + 2 * adjport[barno]), 42, 0x1F); }

void BM_I2cKeyToTransfer(benchmark::State& state) {
    open_link(false);
    if (msg_link() != 1) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    bench::enter_luminance_screen();
    plat::use_virtual_clock(false);
    double worst_ns = 0;
    for (auto _ : state) {
        plat::push_key(key::Right);
        data2keycheck();  // the key's first code: nothing is sent
        finish_turn();
        counts.first_transfer_ns = -1;
        const int64_t start = plat::monotonic_ns();
        data2keycheck();  // the scan code: step and send
        const int64_t first = counts.first_transfer_ns;
        if (first < 0) {
            state.SkipWithError("no transfer for the key");
            break;
        }
        const double ns = static_cast<double>(first - start);
        worst_ns = std::max(worst_ns, ns);
        state.SetIterationTime(ns / 1e9);
        finish_turn();
        if (adjdat[adjno] >= 255) adjdat[adjno] = 0;
    }
    state.counters["worst_us"] = worst_ns / 1e3;
    bench::figure("Right key to its transfer on an adapter (worst)", worst_ns / 1e3, "us", 0,
                  "nothing has to come before it");
    close_link();
}
BENCHMARK(BM_I2cKeyToTransfer)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_I2cSetVcp(benchmark::State& state) {
    open_link(false);  // the virtual clock: the 5 ms pause takes no time
    const long calls_before = counts.calls, transfers_before = counts.transfers;
    int taken = 0;
    const int64_t start = plat::monotonic_ns();
    for (auto _ : state) taken += set_vcp(0x10, 0x32);
    const double sets = static_cast<double>(state.iterations());
    if (taken != static_cast<int>(state.iterations())) state.SkipWithError("a set was not taken");
    const double calls = static_cast<double>(counts.calls - calls_before) / sets;
    state.counters["syscalls_per_message"] = calls;
    state.counters["transfers_per_set"] =
        static_cast<double>(counts.transfers - transfers_before) / sets;
    bench::figure("set on an adapter, its pause not counted",
                  static_cast<double>(plat::monotonic_ns() - start) / 1e6 / sets, "ms", 0,
                  "the node spends no bus time");
    bench::figure("adapter requests per set", calls, "ioctls", 1, "one transfer a message");
    close_link();
}
BENCHMARK(BM_I2cSetVcp)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// What the EDID download's transfers take on this adapter: the block
// written and read back with the pauses on the virtual clock, so that the
// real clock sees only the round trips through the node; a mean of a few.
// Negative when a read-back differed.
double transfers_ms() {
    constexpr int RUNS = 5;
    uint8_t data[EDID_BYTES], datachk[EDID_BYTES];
    const DownloadWatch unwatched = {[](int, uint8_t) {}, [](int, uint8_t) {}};
    int differing = 0;
    plat::use_virtual_clock(true);
    const int64_t start = plat::monotonic_ns();
    for (int i = 0; i < RUNS; ++i)
        differing +=
            download_block(EDID_ADDRESS, FDATA.DDC_Data.DATA, EDID_BYTES, data, datachk, unwatched);
    const int64_t ns = plat::monotonic_ns() - start;
    plat::use_virtual_clock(false);
    return differing != 0 ? -1.0 : static_cast<double>(ns) / 1e6 / RUNS;
}

void BM_I2cEdidDownload(benchmark::State& state) {
    open_link(true);
    for (int k = 0; k < 128; ++k) FDATA.DDC_Data.DATA[k] = static_cast<uint8_t>(k * 7);
    const double transfers = transfers_ms();
    if (transfers < 0) state.SkipWithError("the read-back differed without the pauses");
    int64_t total_ns = 0;
    for (auto _ : state) {
        const int64_t start = plat::monotonic_ns();
        try {
            st7_edid();  // stops at its closing key wait, the result shown
        } catch (const plat::KeysExhausted&) {}
        total_ns += plat::monotonic_ns() - start;
        if (plat::text_at(61, 19, 16) != "EDID Write OK !!")
            state.SkipWithError("the read-back differed");
    }
    state.counters["pauses_ms"] = PAUSES_MS;
    state.counters["transfers_ms"] = transfers;
    state.counters["floor_ms"] = PAUSES_MS;
    state.counters["goal_limit_ms"] = PAUSES_MS * 1.1;
    bench::figure("EDID download on an adapter",
                  static_cast<double>(total_ns) / 1e6 / static_cast<double>(state.iterations()),
                  "ms", PAUSES_MS, "nine 50 ms pauses; the node spends no bus time");
    close_link();
}
BENCHMARK(BM_I2cEdidDownload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The built program on the node, a whole process at a time: the children
// reach this process's node through umockdev's preload library, which they
// inherit, and the simulated monitor behind it.
void open_node_for_processes() {
    open_link(false);
    plat::close_port();  // the node is the children's alone (each holds it locked)
}

std::string scratch_folder() {
    char tmpl[] = "/tmp/iicbench.XXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
}

void BM_I2cSetProcess(benchmark::State& state) {
    open_node_for_processes();
    const std::string dir = scratch_folder();
    double total_ms = 0;
    bool failed = false;
    for (auto _ : state) {
        bench::Process p(dir, {"set", "10", "50", "--port", "/dev/i2c-3"});
        failed = p.wait() != 0 || failed;
        total_ms += p.ms();
        state.SetIterationTime(p.ms() / 1e3);
    }
    if (failed) state.SkipWithError("the set failed");
    else
        bench::figure("one set on an adapter, whole process",
                      total_ms / static_cast<double>(state.iterations()), "ms", bench::SET_PAUSE_MS,
                      "its 5 ms pause; the node spends no bus time");
    std::filesystem::remove_all(dir);
    sim::sim_close();
}
BENCHMARK(BM_I2cSetProcess)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_I2cSetsInOneProcess(benchmark::State& state) {
    constexpr int SETS = 1000;
    open_node_for_processes();
    const std::string dir = scratch_folder();
    std::ofstream(dir + "/sets.txt") << bench::set_lines(SETS);
    double total_ms = 0;
    bool failed = false;
    for (auto _ : state) {
        bench::Process p(dir, {"set", "-", "--port", "/dev/i2c-3"}, dir + "/sets.txt");
        failed = p.wait() != 0 || failed;
        total_ms += p.ms();
        state.SetIterationTime(p.ms() / 1e3);
    }
    if (failed) state.SkipWithError("a set failed (a build without sets from standard input?)");
    else
        bench::figure("1000 sets on an adapter, one process",
                      total_ms / 1e3 / static_cast<double>(state.iterations()), "s",
                      SETS * bench::SET_PAUSE_MS / 1e3,
                      "their 5 ms pauses; the node spends no bus time");
    std::filesystem::remove_all(dir);
    sim::sim_close();
}
BENCHMARK(BM_I2cSetsInOneProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The node exists only with umockdev's preload library in the process.
int main(int argc, char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "umockdev") == nullptr) {
        setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
        execv("/proc/self/exe", argv);
        std::perror("bench_i2c: cannot re-run under umockdev's preload library");
        return 1;
    }
    const bench::StationFolder station;
    // A program on an adapter publishes no state: the simulated monitor's
    // state file is the sim port's, and the monitor behind the node stands
    // for one on the wire.
    ::unsetenv("IICADJUST_SIM_STATE");
    bench::runs_with() =
        "records on; no state file, as a station on an adapter has none (the simulated monitor "
        "behind the node stands for one on the wire)";
    return bench::run_benchmarks(argc, argv);
}

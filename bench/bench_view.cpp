// The picture view's cost for one step of one control.
//
//   BM_CommandToFrame  from the monitor taking a set command (H-SIZE one step
//                      up) to the view's frame written: the state file
//                      replaced, the folder watch woken, the file read, the
//                      picture drawn and the changed cells sent (to /dev/null);
//                      goal well under 50 ms.  Counter bytes: what that frame
//                      sends; full_frame: a whole frame, for comparison.
//   BM_RenderOnly      the picture alone at the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dataout.h"
#include "ddcout.h"
#include "file_watch.h"
#include "globals.h"
#include "picture.h"
#include "testhooks.h"
#include "view.h"

namespace {

constexpr int COLS = 160, ROWS = 50;
constexpr uint8_t H_SIZE_CODE = 0x22;

void BM_CommandToFrame(benchmark::State& state) {
    const std::string folder = std::filesystem::temp_directory_path() / "iicadjust-bench-view";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/sim.state";
    ::setenv("IICADJUST_SIM_STATE", path.c_str(), 1);
    plat::reset_for_tests();
    reset_globals();
    plat::PortSettings s;
    s.port = "sim";
    s.delay_us = 0;
    plat::configure_port(s);
    port_chk();

    plat::FileWatch watch(path);
    if (!watch.ok()) {
        state.SkipWithError(watch.error().c_str());
        return;
    }
    const int null_fd = ::open("/dev/null", O_WRONLY);
    const plat::ItemMap map = plat::demo_item_map();
    plat::ViewWriter writer;
    plat::SimState st;
    std::string out;
    auto frame = [&] {
        out.clear();
        const plat::StateRead r = plat::read_sim_state(path, st);
        const plat::ViewModel m = plat::view_model(r, st, true, map, path);
        writer.frame(plat::compose_view(m, COLS, ROWS, plat::ColourDepth::direct), COLS, ROWS, out);
        if (::write(null_fd, out.data(), out.size()) < 0) out.clear();
    };
    frame();
    const double full = static_cast<double>(out.size());
    int value = 100;
    size_t bytes = 0;
    for (auto _ : state) {
        value = value >= 250 ? 100 : value + 1;
        set_vcp(H_SIZE_CODE, static_cast<uint8_t>(value));
        pollfd p{watch.fd(), POLLIN, 0};
        while (!(::poll(&p, 1, 1000) > 0 && watch.drain())) {}
        frame();
        bytes += out.size();
    }
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes),
                                                 benchmark::Counter::kAvgIterations);
    state.counters["full_frame"] = full;
    ::close(null_fd);
    plat::close_port();
    ::unsetenv("IICADJUST_SIM_STATE");
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CommandToFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderOnly(benchmark::State& state) {
    plat::RasterControls c;
    for (auto _ : state) {
        c.v[plat::H_SIZE] = c.v[plat::H_SIZE] > 0.9 ? 0.4 : c.v[plat::H_SIZE] + 1.0 / 255;
        benchmark::DoNotOptimize(plat::render_raster(c, COLS, 2 * (ROWS - 1)));
    }
}
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

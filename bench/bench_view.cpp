// The picture view's cost for one step of one control.
//
//   BM_CommandToFrame  from the monitor taking a set command (H-SIZE one step
//                      up) to the view's frame written: the state file
//                      replaced, the folder watch woken, the file read, the
//                      picture drawn and the changed cells sent (to /dev/null);
//                      goal well under 50 ms; floor: none (no wire between the
//                      two).  Counter bytes: what that frame sends (floor: the
//                      glyphs of the cells that changed); full_frame: a whole
//                      frame, for comparison.
//   BM_RenderOnly      the picture alone at the same size (processor work,
//                      no floor).
//
// In a station's folder with its defaults: the records on, and the state
// file at its default name there, which the view follows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dataout.h"
#include "ddcout.h"
#include "figures.h"
#include "file_watch.h"
#include "globals.h"
#include "picture.h"
#include "station.h"
#include "testhooks.h"
#include "view.h"

namespace {

constexpr int COLS = 160, ROWS = 50;
constexpr uint8_t H_SIZE_CODE = 0x22;

void BM_CommandToFrame(benchmark::State& state) {
    const std::string path = ::getenv("IICADJUST_SIM_STATE");  // the station folder's
    plat::reset_for_tests();
    reset_globals();
    plat::PortSettings s;
    s.port = "sim";
    s.delay_us = 0;
    plat::configure_port(s);
    port_chk();

    view::FileWatch watch(path);
    if (!watch.ok()) {
        state.SkipWithError(watch.error().c_str());
        return;
    }
    const int null_fd = ::open("/dev/null", O_WRONLY);
    const view::ItemMap map = view::demo_item_map();
    view::ViewWriter writer;
    sim::SimState st;
    std::string out;
    std::vector<view::ViewCell> shown;
    size_t glyphs = 0;  // the glyph bytes of the cells that changed
    auto frame = [&] {
        out.clear();
        const sim::StateRead r = sim::read_sim_state(path, st);
        const view::ViewModel m = view::view_model(r, st, true, map, path);
        std::vector<view::ViewCell> cells =
            view::compose_view(m, COLS, ROWS, view::ColourDepth::direct);
        for (size_t i = 0; i < cells.size(); ++i)
            if (shown.size() != cells.size() || !(shown[i] == cells[i]))
                glyphs += cells[i].ch < 0x80 ? 1 : 3;
        writer.frame(cells, COLS, ROWS, out);
        shown = std::move(cells);
        if (::write(null_fd, out.data(), out.size()) < 0) out.clear();
    };
    frame();
    const double full = static_cast<double>(out.size());
    int value = 100;
    size_t bytes = 0;
    glyphs = 0;
    int64_t total_ns = 0;
    for (auto _ : state) {
        value = value >= 250 ? 100 : value + 1;
        const int64_t start = plat::monotonic_ns();
        set_vcp(H_SIZE_CODE, static_cast<uint8_t>(value));
        pollfd p{watch.fd(), POLLIN, 0};
        while (!(::poll(&p, 1, 1000) > 0 && watch.drain())) {}
        frame();
        total_ns += plat::monotonic_ns() - start;
        bytes += out.size();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    state.counters["full_frame"] = full;
    bench::figure("command to the view's frame", static_cast<double>(total_ns) / 1e6 / frames, "ms",
                  0, "no wire between the two");
    bench::figure("view bytes per step", static_cast<double>(bytes) / frames, "bytes",
                  static_cast<double>(glyphs) / frames, "the glyphs of the cells that changed");
    ::close(null_fd);
    plat::close_port();
}
BENCHMARK(BM_CommandToFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderOnly(benchmark::State& state) {
    view::RasterControls c;
    const int64_t start = plat::monotonic_ns();
    for (auto _ : state) {
        c.v[view::H_SIZE] = c.v[view::H_SIZE] > 0.9 ? 0.4 : c.v[view::H_SIZE] + 1.0 / 255;
        benchmark::DoNotOptimize(view::render_raster(c, COLS, 2 * (ROWS - 1)));
    }
    bench::figure("picture rendered",
                  static_cast<double>(plat::monotonic_ns() - start) / 1e6 /
                      static_cast<double>(state.iterations()),
                  "ms", 0, "processor work: nothing on the wire");
}
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    bench::runs_with() = bench::DEFAULTS;
    const bench::StationFolder station;
    return bench::run_benchmarks(argc, argv);
}

// What the terminal backend costs, measured on the built program in a
// pseudo-terminal: bytes of the first full frame and of one Right move on the
// menu bar (floor: the glyphs of the cells drawn, as the program's own screen
// memory holds them), the processor time and the wake-ups of a program idle
// for 10 s on the menu bar and for 5 s on each adjustment screen (geometry,
// balance, drive, bias, luminance; floor: none), the time from start to the
// first full frame (floor: a program that prints one line, in the same
// pseudo-terminal; bench_goals has it against dialog), and the time from a
// Right key on an adjustment screen to its value on the glass (floor: the
// set command's bus time, its 5 ms pause and the key handler's 30 ms, which
// come before the redraw, as on the PC), and the processor time and wake-ups
// of the drive screen while it waits 8 s on a reading that takes 12 s
// (floor: none, nothing comes in meanwhile).
//
// Every run has the station's defaults (records on, the state file on) on
// the simulated monitor.
//
// Goals: Right move under 100 bytes, idle under 0.05 s and no wake-up, first
// frame under 30 ms, no wake-up while a reading is waited for.  The figures
// are printed; nothing here fails on them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adjust.h"
#include "figures.h"
#include "globals.h"
#include "pty_run.h"
#include "testhooks.h"

namespace {

namespace fs = std::filesystem;
using bench::PtyRun;

double ms_since(PtyRun::Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(PtyRun::Clock::now() - t).count();
}

// The screen memory of the program run headless on a copy of `dir`'s
// files (the program in the terminal holds the model) with `keys`, at the
// moment it waits on the menu bar for more.
std::vector<uint8_t> headless_screen(const fs::path& dir, std::initializer_list<uint16_t> keys) {
    const fs::path copy = dir / "headless";
    fs::create_directory(copy);
    for (const char* name : {"MNT.WRK", "DEMO.SFD"})
        fs::copy_file(dir / name, copy / name, fs::copy_options::overwrite_existing);
    const fs::path here = fs::current_path();
    fs::current_path(copy);
    plat::reset_for_tests();
    reset_globals();
    plat::PortSettings sim;
    sim.port = "sim";
    plat::configure_port(sim);
    plat::push_keys(keys);
    try {
        iicadjust_main();
    } catch (const plat::KeysExhausted&) {
    } catch (const plat::ProgramExit& e) {
        std::fprintf(stderr, "bench_terminal: the program ended headless with status %d\n",
                     e.status);
        for (const std::string& m : plat::take_deferred())
            std::fprintf(stderr, "  %s\n", m.c_str());
    }
    plat::close_port();
    plat::forget_data_file();  // the model held, which the program in the terminal must take
    fs::current_path(here);
    return {plat::screen_mem, plat::screen_mem + plat::SCREEN_BYTES};
}

// A cleared terminal: blanks in the default colours.
std::vector<uint8_t> blank_screen() {
    std::vector<uint8_t> s(plat::SCREEN_BYTES);
    for (size_t i = 0; i < s.size(); i += 2) {
        s[i] = ' ';
        s[i + 1] = 0x07;
    }
    return s;
}

// Start to first full frame, best and median of several runs; the bytes of
// the last run's first frame.
void start_figures(const fs::path& dir) {
    std::vector<double> starts;
    size_t first_frame_bytes = 0;
    for (int i = 0; i < 7; ++i) {
        PtyRun r(dir);
        if (!r.started() || !r.wait_for(bench::MENU_HINT, bench::LAST_CORNER, 5000)) {
            std::fprintf(stderr, "bench_terminal: the program did not draw its screen\n");
            std::exit(1);
        }
        starts.push_back(ms_since(r.start()));
        r.settle(100);
        first_frame_bytes = r.output().size();
    }
    std::sort(starts.begin(), starts.end());
    // A program that prints one line, started the same way.
    std::vector<double> floors;
    for (int i = 0; i < 7; ++i) {
        PtyRun r(dir, {}, "/bin/echo");
        if (r.started() && r.wait_for("\n", 5000)) floors.push_back(ms_since(r.start()));
    }
    std::sort(floors.begin(), floors.end());
    const std::vector<uint8_t> menu = headless_screen(dir, {});
    bench::figure("first full frame", static_cast<double>(first_frame_bytes), "bytes",
                  static_cast<double>(bench::glyph_floor(blank_screen().data(), menu.data())),
                  "the glyph of every cell that is not blank");
    bench::figure("start to first full frame (median)", starts[starts.size() / 2], "ms",
                  floors.empty() ? 0 : floors[floors.size() / 2], "a program that prints one line");
    std::printf("start to first full frame:   %.1f ms best, %.1f ms median (goal < 30)\n",
                starts.front(), starts[starts.size() / 2]);
}

// What a program idle for a span costs: its processor time and its
// wake-ups (voluntary switches), from the scheduler's account.
struct Idle {
    double cpu_s = 0;
    long wakeups = 0;
};

Idle idle_for(PtyRun& r, int ms) {
    const double cpu0 = r.cpu_seconds();
    const long switches0 = bench::voluntary_switches(r.pid());
    const auto start = PtyRun::Clock::now();
    while (ms_since(start) < ms) r.pump(200);
    return {r.cpu_seconds() - cpu0, bench::voluntary_switches(r.pid()) - switches0};
}

void idle_figures(const std::string& where, const Idle& idle, int ms) {
    const std::string span = std::to_string(ms / 1000) + " s";
    bench::figure("idle " + span + " " + where + ", processor", idle.cpu_s, "s", 0,
                  "nothing to do");
    bench::figure("idle " + span + " " + where + ", wake-ups", static_cast<double>(idle.wakeups),
                  "voluntary switches", 0, "nothing to do");
    std::printf("idle %s %s: %.4f s CPU (goal < 0.05), %ld wake-ups (goal 0)\n", span.c_str(),
                where.c_str(), idle.cpu_s, idle.wakeups);
}

// One Right on the menu bar, then 10 s idle there.
void menu_figures(const fs::path& dir) {
    PtyRun r(dir);
    if (!r.started() || !r.wait_for(bench::MENU_HINT, bench::LAST_CORNER, 5000)) std::exit(1);
    r.settle(100);
    const size_t before = r.output().size();
    r.send("\x1b[C");
    r.settle(100);
    const size_t right_bytes = r.output().size() - before;
    const std::vector<uint8_t> menu = headless_screen(dir, {}),
                               moved = headless_screen(dir, {key::Right});
    bench::figure("one Right on the menu bar", static_cast<double>(right_bytes), "bytes",
                  static_cast<double>(bench::glyph_floor(menu.data(), moved.data())),
                  "the glyphs of the cells that changed");
    constexpr int IDLE_MS = 10'000;
    const Idle idle = idle_for(r, IDLE_MS);
    const double total_cpu = r.end_and_rusage();
    idle_figures("on the menu bar", idle, IDLE_MS);
    std::printf("  the whole run on the menu bar: %.4f s CPU (getrusage)\n", total_cpu);
}

// The adjustment screens of the demo model, each opened from the menu bar
// by the keys an operator presses and known by its title; with no
// instrument (the default), so that nothing but a key can wake it.
struct Screen {
    const char* name;
    const char* keys;
    const char* title;
};
const Screen ADJUSTMENT_SCREENS[] = {
    {"the geometry screen", "d\r\r", "FOS ADJUSTMENT : MODE 01"},  // DIST. ADJ, FOS. ADJ, mode 1
    {"the balance screen", "d\x1b[B\r", "GEOMETRIC BALANCE ADJUSTMENT"},
    {"the drive screen", "c\r\r", "DRIVE ADJUSTMENT"},  // COLOR ADJ, DRIVE ADJ, colour 1
    {"the bias screen", "c\x1b[B\r\r", "BIAS ADJUSTMENT"},
    {"the luminance screen", "ca", "LUMINANCE ADJUSTMENT"},
};

// Each adjustment screen idle for a few seconds.
void adjustment_screen_figures(const fs::path& demo) {
    constexpr int IDLE_MS = 5'000;
    for (const Screen& screen : ADJUSTMENT_SCREENS) {
        PtyRun r(demo);
        if (!r.started() || !r.wait_for(bench::MENU_HINT, bench::LAST_CORNER, 5000)) std::exit(1);
        r.settle(100);
        const size_t from = r.output().size();
        // A key at a time, as typed: a lone Esc or a sequence is told by
        // the time between keys.
        for (const char* k = screen.keys; *k != '\0';) {
            const size_t n = *k == '\x1b' ? 3 : 1;
            r.send(std::string(k, n));
            r.settle(100);
            k += n;
        }
        if (!r.wait_for(screen.title, 5000, from)) {
            std::fprintf(stderr, "bench_terminal: %s did not open\n", screen.name);
            std::exit(1);
        }
        r.settle(300);
        idle_figures(std::string("on ") + screen.name, idle_for(r, IDLE_MS), IDLE_MS);
    }
}

// Right on the luminance screen of the demo model, from the key sent to the
// first bytes back: the value redrawn, after the set, its pause and the key
// handler's wait.  The median of several.
void key_to_value_figure(const fs::path& demo) {
    PtyRun r(demo);
    if (!r.started() || !r.wait_for(bench::MENU_HINT, bench::LAST_CORNER, 5000)) std::exit(1);
    r.settle(100);
    r.send("c");  // COLOR ADJ
    r.settle(100);
    r.send("a");       // LUMINANCE: the stored values are sent as it opens
    r.send("\x1b[B");  // BRIGHTNESS, in the middle of its range
    r.settle(300);
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
        const size_t before = r.output().size();
        const double start = bench::now_ms();
        r.send(i % 2 == 0 ? "\x1b[C" : "\x1b[D");
        while (r.output().size() == before && bench::now_ms() - start < 2000) r.pump(1);
        latencies.push_back(bench::now_ms() - start);
        r.settle(60);
    }
    std::sort(latencies.begin(), latencies.end());
    bench::figure(
        "Right on an adjustment screen to its value on the glass (median)",
        latencies[latencies.size() / 2], "ms", bench::SET_FLOOR_MS + 30,
        "the set's bus time and 5 ms pause, and the key handler's 30 ms, before the redraw");
}

// The drive screen of the demo model with an instrument whose reading takes
// 12 s: the program's wake-ups over 8 s of that wait.
void reading_wait_figure(const fs::path& demo) {
    PtyRun r(demo, {"IICADJUST_SENSOR=exec:sleep 12; echo 30 30 30"});
    if (!r.started() || !r.wait_for(bench::MENU_HINT, bench::LAST_CORNER, 5000)) std::exit(1);
    r.settle(100);
    r.send("c");  // COLOR ADJ
    r.settle(100);
    r.send("\r");  // DRIVE ADJ
    r.settle(100);
    const size_t from = r.output().size();
    r.send("\r");  // colour 1
    if (!r.wait_for("Reading the bright window", 5000, from)) {
        std::fprintf(stderr, "bench_terminal: the drive screen did not start its reading\n");
        std::exit(1);
    }
    r.settle(300);
    const Idle idle = idle_for(r, 8'000);
    bench::figure("8 s of a 12 s reading on the drive screen, wake-ups",
                  static_cast<double>(idle.wakeups), "voluntary switches", 0,
                  "nothing comes in meanwhile");
    bench::figure("8 s of a 12 s reading on the drive screen, processor", idle.cpu_s, "s", 0,
                  "nothing comes in meanwhile");
    std::printf("8 s of a 12 s reading:       %.4f s CPU, %ld wake-ups (goal 0)\n", idle.cpu_s,
                idle.wakeups);
}

}  // namespace

int main() {
    bench::runs_with() = bench::DEFAULTS;
    bench::drop_program_settings();  // the screens' floors, drawn in this process
    char tmpl[] = "/tmp/iicbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir = tmpl;
    std::ofstream(dir / "MNT.WRK") << "DEMO.SFD\r\n";
    std::ofstream(dir / "DEMO.SFD", std::ios::binary) << std::string(1067, '\0');
    const fs::path demo = dir / "demo";
    fs::create_directory(demo);
    for (const auto& entry : fs::directory_iterator(fs::path(IIC_SOURCE_DIR) / "demo"))
        fs::copy_file(entry.path(), demo / entry.path().filename());

    start_figures(dir);
    menu_figures(dir);
    adjustment_screen_figures(demo);
    key_to_value_figure(demo);
    reading_wait_figure(demo);
    bench::print_figures();
    fs::remove_all(dir);
    return 0;
}

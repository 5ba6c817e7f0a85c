// A station's sets, as whole processes on the simulated monitor: 1000 sets
// from standard input in one process beside 1000 processes of one set each
// (floor: 1000 times the set's bus time and its 5 ms pause; goal: one
// process within 1.05 times it), and the memory of one process over 1500
// sets (floor: flat).  Every process has the station's defaults: its
// record in the station's file in the working folder, and the simulated
// monitor's state file published at every command.
//
// With --shift it is the twelve-hour shift instead (make soak): 100,000 sets
// and 1,000 EDID downloads, in one run (sets from standard input, the
// downloads through the full-screen tool's EEPROM menu) and as a process
// each, with resident memory and open descriptors sampled; the figures are
// start, end and peak, with the same defaults.  IICADJUST_SHIFT_SETS and IICADJUST_SHIFT_DOWNLOADS
// make a shorter shift.  IICADJUST_BENCH_EXECUTABLE runs another build.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "figures.h"
#include "processes.h"
#include "pty_run.h"

namespace {

namespace fs = std::filesystem;
using bench::Process;
using bench::Track;

// A folder of its own for a run, with the demo model in it.
fs::path scratch_folder() { return bench::demo_folder("/tmp/iicshift.XXXXXX"); }

long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// Memory and descriptors of one process, sampled while it runs.
struct Watched {
    Track rss, fds;
    int status = -1;
    double ms = 0;
};

// Sampled from the end of its start-up (the first samples would see the
// program still loading).
Watched watch_until_done(Process& p, int every_ms) {
    constexpr double START_UP_MS = 200;
    Watched w;
    const double started = bench::now_ms();
    while (p.running()) {
        if (bench::now_ms() - started < START_UP_MS) {
            struct timespec pause {
                0, 1'000'000L
            };
            nanosleep(&pause, nullptr);
            continue;
        }
        w.rss.sample(bench::rss_kb(p.pid()));
        w.fds.sample(bench::open_fds(p.pid()));
        struct timespec pause {
            0, every_ms * 1'000'000L
        };
        nanosleep(&pause, nullptr);
    }
    w.status = p.wait();
    w.ms = p.ms();
    return w;
}

// `count` sets from standard input in one process.
Watched sets_in_one_run(const fs::path& dir, long count, int every_ms) {
    std::ofstream(dir / "sets.txt") << bench::set_lines(count);
    Process p(dir.string(), {"set", "-", "--port", "sim"}, (dir / "sets.txt").string());
    return watch_until_done(p, every_ms);
}

// Processes of one command each: the time of them all, and the peak memory
// of the first, the last and the highest.
struct Processes {
    Track maxrss, fds, files;
    double ms = 0;
    long failed = 0;
};

Processes process_each(const fs::path& dir, long count, const std::vector<std::string>& args) {
    Processes all;
    for (long i = 0; i < count; ++i) {
        std::vector<std::string> a = args;
        if (a.front() == "set") a.insert(a.begin() + 1, {"10", std::to_string(i % 256)});
        Process p(dir.string(), a);
        // Its descriptors once the port is open, where it lives long enough.
        if (p.running()) all.fds.sample(bench::open_fds(p.pid()));
        if (p.wait() != 0) ++all.failed;
        all.ms += p.ms();
        all.maxrss.sample(p.maxrss_kb());
        if (i % 100 == 0 || i + 1 == count) {
            long n = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
            all.files.sample(n);
        }
    }
    return all;
}

// The benchmark of make bench.
int station_figures() {
    bench::runs_with() = bench::DEFAULTS;
    constexpr long SETS = 1000;
    const fs::path dir = scratch_folder();
    const double floor_s = SETS * bench::SET_FLOOR_MS / 1e3;
    const char* floor_is = "1000 times the set's bus time and its 5 ms pause";
    // A build without sets from standard input (one to compare with) fails
    // the one-process figures and still gives the others.
    const Watched one = sets_in_one_run(dir, SETS, 50);
    if (one.status == 0) {
        bench::figure("1000 sets from standard input, one process", one.ms / 1e3, "s", floor_s,
                      floor_is);
        std::printf("1000 sets in one process: %.1f %% above the floor (goal: within 5 %%)\n",
                    (one.ms / 1e3 / floor_s - 1) * 100);
    }
    const Processes each = process_each(dir, SETS, {"set", "--port", "sim"});
    if (each.failed == 0)
        bench::figure("1000 sets, a process each", each.ms / 1e3, "s", floor_s, floor_is);
    const Watched run = one.status == 0 ? sets_in_one_run(dir, 1500, 20) : Watched{};
    if (run.status == 0) {
        std::printf("memory over 1500 sets in one process: RSS %s\n", run.rss.text("kB").c_str());
        bench::figure("memory growth over 1500 sets in one process",
                      static_cast<double>(run.rss.end - run.rss.start), "kB", 0, "flat");
    }
    bench::print_figures();
    fs::remove_all(dir);
    if (one.status == 0 && each.failed == 0 && run.status == 0) return 0;
    std::fprintf(stderr,
                 "bench_station: sets failed (one run: status %d; a process each: %ld failed)\n",
                 one.status, each.failed);
    return 1;
}

// The EEPROM menu's ST7 W_EDID, `count` times in one run of the tool: its
// resident memory and descriptors after each download.
Watched downloads_in_one_run(const fs::path& dir, long count) {
    Watched w;
    bench::PtyRun tool(dir);
    if (!tool.started() || !tool.wait_for(bench::MENU_HINT, bench::LAST_CORNER, 5000)) return w;
    tool.send("\x1b[D\x1b[D\r");  // Left twice to EEPROM, Enter: its pull-down
    tool.settle(200);
    const double start = bench::now_ms();
    for (long i = 0; i < count; ++i) {
        tool.forget_output();
        tool.send("6");  // ST7 W_EDID
        if (!tool.wait_for("EDID Write OK !!", 10000)) {
            std::fprintf(stderr, "bench_station: download %ld of the tool did not end well\n",
                         i + 1);
            return w;
        }
        tool.send("\r");  // the key that closes the result
        tool.settle(50);
        w.rss.sample(bench::rss_kb(tool.pid()));
        w.fds.sample(bench::open_fds(tool.pid()));
    }
    w.ms = bench::now_ms() - start;
    w.status = 0;
    return w;
}

void print_watched(const char* what, const Watched& w) {
    std::printf("%s: %s, in %.0f s\n  RSS %s\n  open descriptors %s\n", what,
                w.status == 0 ? "done" : "FAILED", w.ms / 1e3, w.rss.text("kB").c_str(),
                w.fds.text().c_str());
}

void print_processes(const char* what, const Processes& p) {
    std::printf("%s: %ld failed, in %.0f s\n  peak RSS of each process %s\n  open descriptors %s\n"
                "  names in the folder %s\n",
                what, p.failed, p.ms / 1e3, p.maxrss.text("kB").c_str(), p.fds.text().c_str(),
                p.files.text().c_str());
}

// The twelve-hour shift of make soak.
int shift() {
    const long sets = env_long("IICADJUST_SHIFT_SETS", 100000);
    const long downloads = env_long("IICADJUST_SHIFT_DOWNLOADS", 1000);
    std::printf("shift: %ld sets and %ld EDID downloads, in one run and a process each, with %s\n",
                sets, downloads, bench::program().c_str());
    std::fflush(stdout);
    const fs::path dir = scratch_folder();
    const Watched one_sets = sets_in_one_run(dir, sets, 500);
    print_watched("sets from standard input, one process", one_sets);
    std::fflush(stdout);
    const Watched one_downloads = downloads_in_one_run(dir, downloads);
    print_watched("EDID downloads in one run of the tool", one_downloads);
    std::fflush(stdout);
    const Processes each_sets = process_each(dir, sets, {"set", "--port", "sim"});
    print_processes("sets, a process each", each_sets);
    std::fflush(stdout);
    const Processes each_downloads =
        process_each(dir, downloads, {"download", "edid", "--port", "sim"});
    print_processes("EDID downloads, a process each", each_downloads);
    fs::remove_all(dir);
    const bool ok = one_sets.status == 0 && one_downloads.status == 0 && each_sets.failed == 0 &&
                    each_downloads.failed == 0;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--shift") == 0) return shift();
    return station_figures();
}

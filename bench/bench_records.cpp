// The station's records on SQLite: how many records a second sixteen
// processes write into one file at once (each record its own full
// synchronous commit), and what a record adds to one set as a whole process
// (the same set with IICADJUST_RECORDS=none beside it, taken in turns so
// that both see the same load).  Neither has a floor of the protocol's: the
// figures are the disk's and the program's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "figures.h"
#include "processes.h"
#include "sqlite.h"
#include "station_records.h"

namespace {

namespace fs = std::filesystem;
using bench::Process;

fs::path scratch_folder() { return bench::demo_folder("/tmp/iicrecords.XXXXXX"); }

// Sixteen processes, each writing `each` whole records of a set into one
// file: records a second over them all, or -1 when one failed.
double records_per_second(const fs::path& file, int processes, int each) {
    const double start = bench::now_ms();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            rec::OpenFailure failure;
            std::string error;
            auto backend = rec::open_sqlite(file.string(), true, failure, error);
            if (backend == nullptr) _exit(1);
            for (int i = 0; i < each; ++i) {
                rec::Record r = rec::StationRecords::make("set");
                r.result = "acknowledged";
                r.status = 0;
                r.details =
                    "{\"code\":16,\"value\":" + std::to_string(i % 256) + ",\"port\":\"sim\"}";
                if (!backend->insert(r, error)) _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    bool ok = true;
    for (const pid_t pid : children) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    const double s = (bench::now_ms() - start) / 1e3;
    return ok ? processes * each / s : -1;
}

// One set as a whole process, with the records as `records` says; the mean
// of `count` runs taken in turns with the other setting, in ms.
struct SetTimes {
    double without = 0, with = 0;
    long failed = 0;
};
SetTimes set_processes(const fs::path& dir, int count) {
    SetTimes t;
    const std::vector<std::string> args = {"set", "10", "50", "--port", "sim"};
    for (int i = 0; i < count; ++i) {
        for (const bool record : {false, true}) {
            Process p(
                dir.string(), args, "/dev/null",
                {"IICADJUST_SIM_STATE=none", record ? "IICADJUST_RECORDS=sqlite:set-records.sqlite"
                                                    : "IICADJUST_RECORDS=none"});
            if (p.wait() != 0) ++t.failed;
            (record ? t.with : t.without) += p.ms();
        }
    }
    t.without /= count;
    t.with /= count;
    return t;
}

}  // namespace

int main() {
    constexpr int PROCESSES = 16, EACH = 200, SETS = 300;
    const fs::path dir = scratch_folder();
    const double rate = records_per_second(dir / "rate.sqlite", PROCESSES, EACH);
    if (rate > 0)
        bench::figure("records a second, 16 processes into one SQLite file", rate, "/s", 0, "none");
    const SetTimes t = set_processes(dir, SETS);
    if (t.failed == 0) {
        bench::figure("one set as a whole process, no records", t.without, "ms",
                      bench::SET_FLOOR_MS, "the set's bus time and its 5 ms pause");
        bench::figure("one set as a whole process, with its record", t.with, "ms",
                      bench::SET_FLOOR_MS, "the set's bus time and its 5 ms pause");
        std::printf(
            "a record adds %.2f ms to one set as a whole process (%d runs each, in turns)\n",
            t.with - t.without, SETS);
    }
    bench::print_figures();
    fs::remove_all(dir);
    if (rate > 0 && t.failed == 0) return 0;
    std::fprintf(stderr, "bench_records: records failed (rate %.0f; sets failed: %ld)\n", rate,
                 t.failed);
    return 1;
}

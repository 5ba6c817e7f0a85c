// The station's records on SQLite: how many records a second sixteen
// processes write into one file at once (each record its own full
// synchronous commit, through the backend in this program); the shift,
// 10,000 sets a process each into one file, its first thousand against its
// last (goal: the last within 1.1 times the first: the file and its log do
// not slow the shift down); and a million records listed, in each format,
// beside sqlite3 -json of the same table (goals: within 1.5 times its time,
// under 64 MB in every format).  What a record adds to one set as a whole
// process is bench_goals' (the records goal).  None has a floor of the
// protocol's: the figures are the disk's and the program's.
//
// The processes have the station's defaults: the records file is the
// default one in the working folder (IICADJUST_RECORDS unset), the
// simulated monitor's state file is on.  IICADJUST_BENCH_SHIFT_JOBS and
// IICADJUST_BENCH_RECORDS make them shorter.
#include <sqlite3.h>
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

// The station's records file, where the program keeps it by default: in
// the working folder.
const std::string RECORDS_FILE = "iicadjust-records.sqlite";

long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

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
            auto backend = rec::open_sqlite(file.string(), {}, failure, error);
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

// The shift: `jobs` sets, a process each, one after another into one
// records file, as a station works.  The time of each thousand, and the
// largest the log beside the file was seen.
struct Shift {
    std::vector<double> thousand_ms;
    long failed = 0;
    long largest_log = 0;
};
Shift shift_of_sets(const fs::path& dir, long jobs) {
    Shift s;
    double ms = 0;
    for (long i = 0; i < jobs; ++i) {
        Process p(dir.string(), {"set", "10", std::to_string(i % 256), "--port", "sim"});
        if (p.wait() != 0) ++s.failed;
        ms += p.ms();
        std::error_code ec;
        const auto log = fs::file_size(dir / (RECORDS_FILE + "-wal"), ec);
        if (!ec) s.largest_log = std::max(s.largest_log, static_cast<long>(log));
        if ((i + 1) % 1000 == 0 || i + 1 == jobs) {
            s.thousand_ms.push_back(ms);
            ms = 0;
        }
    }
    return s;
}

void shift_figures(const fs::path& dir) {
    const long jobs = env_long("IICADJUST_BENCH_SHIFT_JOBS", 10'000);
    const Shift s = shift_of_sets(dir, jobs);
    if (s.failed != 0 || s.thousand_ms.size() < 2) {
        std::fprintf(stderr, "bench_records: the shift: %ld sets failed\n", s.failed);
        return;
    }
    const double first = 1000 * 60'000 / s.thousand_ms.front();
    const double last = 1000 * 60'000 / s.thousand_ms.back();
    bench::figure("the shift's first thousand sets, records on", first, "jobs/min", 0,
                  "no floor: a process a job");
    bench::figure("the shift's last thousand sets, records on", last, "jobs/min", 0,
                  "no floor: a process a job");
    std::printf("the shift, %ld sets a process each into one records file: the last thousand "
                "took %.3f times the first (goal: within 1.1); the log beside the file was at "
                "most %ld bytes\n",
                jobs, s.thousand_ms.back() / s.thousand_ms.front(), s.largest_log);
}

// A file of the program's own schema with `count` records: sets, and one
// download in twenty with its block, as a station's shift leaves them.
bool make_records(const fs::path& file, long count) {
    {
        rec::OpenFailure failure;
        std::string error;
        if (rec::open_sqlite(file.string(), {}, failure, error) == nullptr) return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_stmt* add = nullptr;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO records (id, time, station, user_name, model, manufacturer, "
                       "product, serial, job, result, status, details) VALUES (?, ?, 'station-3', "
                       "'anna', ?, ?, ?, ?, ?, ?, 0, ?)",
                       -1, &add, nullptr);
    const std::string block(256, 'F');
    bool ok = add != nullptr;
    for (long i = 0; ok && i < count; ++i) {
        const bool download = i % 20 == 0;
        char id[40], time[32];
        std::snprintf(id, sizeof id, "%032lx", i);
        std::snprintf(time, sizeof time, "2025-02-%02ldT%02ld:%02ld:%02ldZ", 1 + i / 86400 % 28,
                      i / 3600 % 24, i / 60 % 60, i % 60);
        const std::string details =
            download ? "{\"address\":640,\"block\":\"" + block + "\",\"differing\":[]}"
                     : "{\"code\":16,\"port\":\"sim\",\"sets\":[[16," + std::to_string(i % 256) +
                           "]],\"value\":" + std::to_string(i % 256) + "}";
        sqlite3_bind_text(add, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(add, 2, time, -1, SQLITE_TRANSIENT);
        if (download) {
            sqlite3_bind_text(add, 3, "DEMO.SFD", -1, SQLITE_STATIC);
            sqlite3_bind_text(add, 4, "DTR", -1, SQLITE_STATIC);
            sqlite3_bind_int(add, 5, 0x1795);
            sqlite3_bind_int64(add, 6, i / 20 + 1);
        } else {
            for (int k = 3; k <= 6; ++k) sqlite3_bind_null(add, k);
        }
        sqlite3_bind_text(add, 7, download ? "download edid" : "set", -1, SQLITE_STATIC);
        sqlite3_bind_text(add, 8, download ? "ok" : "acknowledged", -1, SQLITE_STATIC);
        sqlite3_bind_text(add, 9, details.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(add) == SQLITE_DONE;
        sqlite3_reset(add);
    }
    sqlite3_finalize(add);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// A million records listed by the program in each format, and by sqlite3
// -json from the same table in the same order.
bool listing_figures(const fs::path& dir) {
    const long count = env_long("IICADJUST_BENCH_RECORDS", 1'000'000);
    if (!make_records(dir / RECORDS_FILE, count)) {
        std::fprintf(stderr, "bench_records: the records to list could not be made\n");
        return false;
    }
    const bench::Drained reference = bench::drain(
        dir.string(), {"sqlite3", "-json", RECORDS_FILE,
                       "SELECT id, time, station, user_name, model, manufacturer, product, "
                       "serial, job, result, status, errno_name, details FROM records ORDER BY "
                       "time, rowid"});
    const struct {
        const char* name;
        const char* flag;
    } formats[] = {{"JSON", "--json"}, {"CSV", "--csv"}, {"lines", "--since=2000-01-01"}};
    bench::Drained json;
    for (const auto& f : formats) {
        const bench::Drained d = bench::drain(dir.string(), {bench::program(), "records", f.flag});
        if (d.status != 0) {
            std::fprintf(stderr, "bench_records: records %s failed (%d)\n", f.flag, d.status);
            return false;
        }
        if (f.flag == std::string("--json")) json = d;
        bench::figure(std::string("a million records listed, ") + f.name, d.ms / 1e3, "s", 0,
                      "no floor: the file's reading and the text");
        bench::figure(std::string("peak memory listing a million records, ") + f.name,
                      static_cast<double>(d.peak_kb) / 1024, "MB", 0, "no floor; goal under 64");
    }
    if (reference.status == 0) {
        bench::figure("a million records, sqlite3 -json", reference.ms / 1e3, "s", 0,
                      "the same table by SQLite's own shell");
        bench::figure("peak memory, sqlite3 -json", static_cast<double>(reference.peak_kb) / 1024,
                      "MB", 0, "SQLite's own shell");
        std::printf("%ld records as JSON: %.2f times sqlite3 -json's time (goal: within 1.5), "
                    "%.1f MB at most (sqlite3 -json: %.1f MB)\n",
                    count, json.ms / reference.ms, static_cast<double>(json.peak_kb) / 1024,
                    static_cast<double>(reference.peak_kb) / 1024);
    } else {
        std::fprintf(stderr,
                     "bench_records: sqlite3 -json did not run (apt-get install sqlite3)\n");
    }
    return true;
}

}  // namespace

int main() {
    bench::runs_with() = bench::DEFAULTS;
    constexpr int PROCESSES = 16, EACH = 200;
    const fs::path dir = scratch_folder();
    const double rate = records_per_second(dir / "rate.sqlite", PROCESSES, EACH);
    if (rate > 0)
        bench::figure("records a second, 16 processes into one SQLite file", rate, "/s", 0, "none");
    // The listing has a folder of its own, whose default records file is
    // the million.
    const fs::path listing = dir / "listing";
    fs::create_directory(listing);
    const bool listed = listing_figures(listing);
    shift_figures(dir);
    bench::print_figures();
    fs::remove_all(dir);
    if (rate > 0 && listed) return 0;
    std::fprintf(stderr, "bench_records: records failed (rate %.0f)\n", rate);
    return 1;
}

// The records' page over a million records, served by the program itself
// (iicadjust-serve) from a station's SQLite file and from a line's
// PostgreSQL server of the benchmark's own: the time of each of the page's
// answers over the whole million and over one day of it, the page as a
// browser loads it (its requests at once), sixteen viewers loading it at
// once while a station writes a job every 20 ms, and the server's peak
// memory.  The records are a month of a line's work: 200,000 units of
// five jobs each.  Nothing the protocol requires sets a floor here; the
// goal is the page within a second.
#include <httplib.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "pg_server.h"
#include "processes.h"
#include "sqlite.h"

namespace {

namespace fs = std::filesystem;

// A whole multiple of JOBS_PER_UNIT, so that the last unit is complete too. Both fillers split a
// record's index i by it: i / 5 is the unit, i % 5 the job within it.
constexpr long RECORDS = 1'000'000;
constexpr long JOBS_PER_UNIT = 5;
constexpr long UNIT_SECONDS = 13;          // a unit every 13 s: 200,000 units in 30 days
// The last unit, 199,999, starts 2,599,987 s later, at 2026-01-31T09:13:07Z, so the whole set lies
// inside MONTH. Changing the start, the spacing or the count means checking that again.
constexpr std::time_t FIRST = 1767250800;  // 2026-01-01T07:00:00Z
// The whole month, and its fifteenth day, in the server's zone (UTC here).
const std::string MONTH = "since=2026-01-01T00:00:00Z&until=2026-02-01T00:00:00Z";
// This day holds units 91,108 to 97,753, which makes 6,646 units or 33,230 records. The jobs that
// late_job() adds fall on it as well, so a change of day must be made there too.
const std::string DAY = "since=2026-01-15T00:00:00Z&until=2026-01-16T00:00:00Z";

// Job k of unit u: its words, result, status and details; a unit's white
// scatters about its target, every eleventh download fails its check and
// every seventh colour 1 ends out of range.
struct Job {
    // job and result point at string literals, which live as long as the program; fill_file()
    // relies on that when it binds them without a copy. The details are built per job and so are
    // owned here.
    const char* job;
    const char* result;
    int status;
    std::string details;
};

// Depends on u and k alone, with no random source, so the file and the server get the same million
// and one run can be compared with the next.
Job job_of(long u, long k) {
    // The sine and cosine of a large multiple of u spread the points without a generator: x stays
    // within 0.0012 of 0.2831 and y within 0.0010 of 0.2971.
    const double x = 0.2831 + 0.0012 * std::sin(static_cast<double>(u) * 12.9898),
                 y = 0.2971 + 0.0010 * std::cos(static_cast<double>(u) * 78.233);
    const std::string port = u % 97 == 5 ? "sim" : "/dev/i2c-3";
    switch (k) {
    case 0:
        return {"download edid", u % 11 == 5 ? "read-back differs" : "ok", u % 11 == 5 ? 1 : 0,
                "{\"port\":\"" + port + "\"}"};
    case 1:
    case 2: {
        // The verdict comes from the unit's number, not from x and y, and only for colour 1: unit
        // 3 gives out of range for k = 1 and aligned for k = 2.
        const bool out = k == 1 && u % 7 == 3;
        char d[512];
        std::snprintf(d, sizeof d,
                      "{\"colour\":%ld,\"port\":\"%s\",\"readings\":%ld,\"target_xy\":[0.2831,"
                      "0.2971],\"tolerance\":[0.004,0.006],\"final\":{\"high\":{\"xy\":[%.6f,%.6f],"
                      "\"luminance\":98.5},\"low\":{\"xy\":[%.6f,%.6f],\"luminance\":2.1}}}",
                      k, port.c_str(), 9 + u % 5, x, y, x + 0.001, y - 0.001);
        return {"align white", out ? "out of range" : "aligned", out ? 1 : 0, d};
    }
    case 3: return {"check", "passed", 0, "{\"port\":\"" + port + "\"}"};
    default:
        return {"set", u % 13 == 0 ? "port busy" : "acknowledged", u % 13 == 0 ? 3 : 0,
                "{\"code\":16,\"port\":\"" + port + "\",\"value\":50}"};
    }
}

// Always UTC, whatever zone the benchmark runs in, to match the Z written at the end and the spans
// asked for in MONTH and DAY.
std::string utc(std::time_t t) {
    char text[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The million into a file of the program's own schema, in one transaction.
bool fill_file(const fs::path& file) {
    {
        // Opened through the program only for the schema it makes; the handle returned is a
        // temporary, gone by the end of the if statement, before SQLite is opened directly below.
        rec::OpenFailure failure;
        std::string error;
        if (rec::open_sqlite(file.string(), {}, failure, error) == nullptr) return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    // Without one transaction around the loop, every insert would be a commit of its own, and
    // filling the file would take far longer.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* add = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO records (id, time, station, user_name, model, manufacturer,"
                       " product, serial, job, result, status, details) VALUES (?, ?, ?, 'anna',"
                       " 'DEMO.SFD', 'DTR', 6037, ?, ?, ?, ?, ?)",
                       -1, &add, nullptr);
    bool ok = add != nullptr;
    for (long i = 0; ok && i < RECORDS; ++i) {
        // Record 7, for example, is unit 1, job 2: colour 2 of serial 2 at station-2, timed 13 + 4
        // = 17 s after FIRST. A unit's five jobs span 8 s of its 13, so the records are made in
        // order of time.
        const long u = i / JOBS_PER_UNIT, k = i % JOBS_PER_UNIT;
        const Job j = job_of(u, k);
        char id[40], station[16];
        // The index as 32 hex digits, unique by construction; as it stays below a million, the id
        // begins with zeros and cannot meet one from late_job().
        std::snprintf(id, sizeof id, "%032lx", i);
        std::snprintf(station, sizeof station, "station-%ld", u % 4 + 1);
        const std::string time = utc(FIRST + u * UNIT_SECONDS + k * 2);
        // id, station and the time's text are rebuilt on each turn of the loop, so SQLite is told
        // to take its own copy.
        sqlite3_bind_text(add, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(add, 2, time.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(add, 3, station, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(add, 4, u + 1);
        sqlite3_bind_text(add, 5, j.job, -1, SQLITE_STATIC);
        sqlite3_bind_text(add, 6, j.result, -1, SQLITE_STATIC);
        sqlite3_bind_int(add, 7, j.status);
        sqlite3_bind_text(add, 8, j.details.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(add) == SQLITE_DONE;
        // A statement that has been stepped must be reset before it can be bound again; the next
        // turn then replaces all eight values.
        sqlite3_reset(add);
    }
    sqlite3_finalize(add);
    // After a failed insert the commit is skipped, and closing the connection rolls the open
    // transaction back.
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Gathers the statistics SQLite's planner chooses indexes by; they are taken after the rows
    // are in, since those of an empty table would say nothing.
    sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ok;
}

// The same million on the server, its schema made by the program; sent in
// batches of COPY rows.
bool fill_server(const std::string& uri, const fs::path& dir) {
    // Listing the records once with the program makes the schema in the empty database; COPY needs
    // the table to be there.
    if (bench::drain(dir.string(), {bench::program(), "records"}, {"IICADJUST_RECORDS=" + uri})
            .status != 0)
        return false;
    PGconn* conn = PQconnectdb(uri.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    // Runs one command and folds its outcome into ok, which never goes back to true; want differs
    // because starting a COPY answers PGRES_COPY_IN where a plain command answers
    // PGRES_COMMAND_OK.
    const auto run = [&](const char* sql, ExecStatusType want) {
        PGresult* r = PQexec(conn, sql);
        ok = ok && PQresultStatus(r) == want;
        if (!ok) std::fprintf(stderr, "bench_serve: %s", PQerrorMessage(conn));
        PQclear(r);
    };
    run("COPY records (id, time, station, user_name, model, manufacturer, product, serial, job,"
        " result, status, details) FROM STDIN",
        PGRES_COPY_IN);
    std::string rows;
    for (long i = 0; ok && i < RECORDS; ++i) {
        const long u = i / JOBS_PER_UNIT, k = i % JOBS_PER_UNIT;
        const Job j = job_of(u, k);
        char id[40];
        std::snprintf(id, sizeof id, "%032lx", i);
        // One line of COPY's text format: tabs between the columns, in the order named above, and
        // a newline at the end. Nothing is escaped, so no value from job_of() may hold a tab, a
        // newline or a backslash.
        rows += std::string(id) + "\t" + utc(FIRST + u * UNIT_SECONDS + k * 2) + "\tstation-" +
                std::to_string(u % 4 + 1) + "\tanna\tDEMO.SFD\tDTR\t6037\t" +
                std::to_string(u + 1) + "\t" + j.job + "\t" + j.result + "\t" +
                std::to_string(j.status) + "\t" + j.details + "\n";
        // Rows are sent once more than 1 MiB has gathered, which bounds the memory used; the
        // second condition sends the remainder after the last record.
        if (rows.size() > (1 << 20) || i + 1 == RECORDS) {
            ok = PQputCopyData(conn, rows.data(), static_cast<int>(rows.size())) == 1;
            rows.clear();
        }
    }
    ok = ok && PQputCopyEnd(conn, nullptr) == 1;
    // The COPY's own outcome comes only after its end is sent, so a row the server refused shows
    // here. The results must then be read until null, or the connection would not take the ANALYZE
    // that follows.
    PGresult* end = PQgetResult(conn);
    ok = ok && PQresultStatus(end) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "bench_serve: %s", PQerrorMessage(conn));
    PQclear(end);
    while (PGresult* more = PQgetResult(conn)) PQclear(more);
    run("ANALYZE records", PGRES_COMMAND_OK);
    PQfinish(conn);
    return ok;
}

// The page's program serving the records in force until the object goes.
class Served {
public:
    // Returns once the child answers over HTTP, so that its start is not part of any time taken
    // later; the caller must ask up() before using the object.
    Served(const std::string& setting, const fs::path& dir) : port_(PgServer::free_port()) {
        std::vector<std::string> words = {IIC_SERVE_EXECUTABLE, "--listen",
                                          "127.0.0.1:" + std::to_string(port_)};
        std::vector<char*> argv;
        // argv, like envp below, holds pointers into the strings, so words and vars must stay
        // alive and unchanged until posix_spawn has returned.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> vars = {"IICADJUST_RECORDS=" + setting, "TZ=UTC"};
        // The rest of the environment is passed on, but an IICADJUST_RECORDS already set there is
        // left out, so that the setting given here is the only one.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "IICADJUST_RECORDS=", 18) != 0) vars.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
        // After a failed spawn the value of pid_ is not specified, so it is set to -1, which the
        // loop below, up() and the destructor all take as no child.
        if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        // At most 500 tries with 20 ms between them, about ten seconds of waiting. An answer of
        // any status ends it, since it shows that the server is listening.
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            if (httplib::Client("127.0.0.1", port_).Get("/api/config")) return;
            usleep(20'000);
        }
        pid_ = -1;
    }
    ~Served() {
        if (pid_ <= 0) return;
        // The child is asked to end and then waited for, so it no longer has the records open when
        // the caller goes on to remove the folder or stop PostgreSQL.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and wait for the same process a second time.
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    bool up() const { return pid_ > 0; }
    // Read by process id, so it must be asked while the child still runs. A peak does not fall:
    // the second reading in each benchmark also covers what the single viewer caused.
    long peak_kb() const { return bench::hwm_kb(pid_); }
    // One answer's time in ms, -1 when it was not a 200.
    double get_ms(const std::string& path) const {
        // A client of its own for each call, so every time includes making a connection, and
        // threads can call this at once without sharing one.
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(120, 0);
        const double start = bench::now_ms();
        const auto res = client.Get(path.c_str());
        const double ms = bench::now_ms() - start;
        if (!res || res->status != 200) {
            std::fprintf(stderr, "bench_serve: %s: %d\n", path.c_str(), res ? res->status : -1);
            return -1;
        }
        return ms;
    }
    // The page as a browser loads it: the page, then its requests at once.
    double page_ms(const std::string& span) const {
        // The clock runs from the request for the page itself to the end of the slowest of the
        // eleven that follow it: seven listed here and four for the white readings. One failure
        // makes the whole page -1.
        const double start = bench::now_ms();
        if (get_ms("/") < 0) return -1;
        std::vector<std::string> paths = {"/api/config",           "/api/changes",
                                          "/api/summary?" + span,  "/api/days?" + span,
                                          "/api/readings?" + span, "/api/units?" + span,
                                          "/api/models?" + span};
        for (const char* w : {"colour=1&level=high", "colour=1&level=low", "colour=2&level=high",
                              "colour=2&level=low"})
            paths.push_back(std::string("/api/white?") + w + "&" + span);
        std::atomic<bool> ok = true;
        std::vector<std::thread> fetches;
        for (const std::string& p : paths)
            fetches.emplace_back([&, p] { ok = get_ms(p) >= 0 && ok; });
        for (std::thread& t : fetches) t.join();
        return ok ? bench::now_ms() - start : -1;
    }

private:
    int port_;
    pid_t pid_ = -1;
};

// Takes its own copy to sort, leaving the caller's order alone. Of three times it gives v[1]; of
// an even number, the upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Each figure the median of three runs.
bool answer_figures(const Served& served, const std::string& where) {
    bool ok = true;
    const auto take = [&](const std::string& name, const std::function<double()>& run) {
        std::vector<double> ms;
        for (int i = 0; i < 3; ++i) ms.push_back(run());
        // A failed run counts as -1, so the smallest of the three shows whether any failed; the
        // remaining figures are still taken.
        ok = ok && *std::min_element(ms.begin(), ms.end()) >= 0;
        bench::figure(name + ", " + where, median(ms), "ms", 0, "none");
    };
    take("the page over a million records", [&] { return served.page_ms(MONTH); });
    take("the page over a day of them", [&] { return served.page_ms(DAY); });
    for (const char* path : {"/api/summary", "/api/days", "/api/readings", "/api/units",
                             "/api/models", "/api/white?colour=1&level=high"}) {
        // The span is joined with an ampersand where the path already has a query, as /api/white
        // does, and with a question mark otherwise.
        const std::string p = path, q = p.find('?') == std::string::npos ? "?" : "&";
        take(p + " over a million records", [&] { return served.get_ms(p + q + MONTH); });
    }
    // A single unit from the middle of the set: 1795 is the product 6037 in hexadecimal, and
    // serial 100000 belongs to unit 99,999, as serials start at 1.
    take("/api/unit/DTR1795/100000", [&] { return served.get_ms("/api/unit/DTR1795/100000"); });
    take("/api/changes", [&] { return served.get_ms("/api/changes"); });
    return ok;
}

// Sixteen viewers loading the day's page five times each while a station
// records a job every 20 ms: the slowest page.
double viewers_while_writing(const Served& served, const std::function<bool(long)>& write) {
    std::atomic<bool> done = false, ok = true;
    // write is called on this thread alone, so the database connection it captures is never used
    // by two threads at once; the caller touches it again only after the join.
    std::thread station([&] {
        for (long n = 0; !done; ++n) {
            ok = write(n) && ok;
            usleep(20'000);
        }
    });
    std::vector<std::thread> viewers;
    // One slot for each viewer, sized before the threads start, so they write without a lock.
    // Sixteen viewers with eleven requests each can put 176 before the server at once.
    std::vector<double> slowest(16, 0);
    for (size_t v = 0; v < slowest.size(); ++v)
        viewers.emplace_back([&, v] {
            for (int i = 0; i < 5; ++i) {
                const double ms = served.page_ms(DAY);
                ok = ms >= 0 && ok;
                slowest[v] = std::max(slowest[v], ms);
            }
        });
    for (std::thread& t : viewers) t.join();
    // Set only when all viewers have finished, so that the writing lasts through every page; the
    // station loops until it sees this, so joining it first would never return.
    done = true;
    station.join();
    return ok ? *std::max_element(slowest.begin(), slowest.end()) : -1;
}

// A job as a station adds it while the page is served.
std::string late_job(long n) {
    // The leading f keeps these ids apart from the million's, and 31 digits after it give the same
    // length of 32.
    char id[40];
    std::snprintf(id, sizeof id, "f%031lx", n);
    return "INSERT INTO records (id, time, station, user_name, model, manufacturer, product, "
           "serial,"
           " job, result, status, details) VALUES ('" +
           std::string(id) + "', '" + utc(FIRST + 14 * 86400 + 36000 + n) +
           "', 'station-9', 'anna', 'DEMO.SFD', 'DTR', 6037, " + std::to_string(900000 + n) +
           ", 'check', 'passed', 0, '{\"port\":\"/dev/i2c-3\"}')";
}

// The file must be filled before the server starts, and the lone viewer measured before the
// sixteen, whose writer adds records to the set.
bool bench_file(const fs::path& dir) {
    const fs::path file = dir / "line.sqlite";
    const double start = bench::now_ms();
    if (!fill_file(file)) {
        std::fprintf(stderr, "bench_serve: the station's file could not be made\n");
        return false;
    }
    std::printf("a million records written into a station's file in %.1f s\n",
                (bench::now_ms() - start) / 1e3);
    const Served served("sqlite:" + file.string(), dir);
    if (!served.up()) return false;
    bool ok = answer_figures(served, "a station's file");
    bench::figure("peak memory of the page's server, one viewer, a station's file",
                  served.peak_kb() / 1024.0, "MiB", 0, "none");
    sqlite3* station = nullptr;
    sqlite3_open(file.c_str(), &station);
    // The station writes while the page's server has the same file open; on a lock SQLite retries
    // for up to 5 s before the insert fails as busy.
    sqlite3_busy_timeout(station, 5000);
    const double slowest = viewers_while_writing(served, [&](long n) {
        return sqlite3_exec(station, late_job(n).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    });
    sqlite3_close(station);
    ok = ok && slowest >= 0;
    bench::figure("the slowest of 80 pages, 16 viewers at once, a station writing, a file", slowest,
                  "ms", 0, "none");
    bench::figure("peak memory of the page's server, 16 viewers, a station's file",
                  served.peak_kb() / 1024.0, "MiB", 0, "none");
    return ok;
}

bool bench_server(const fs::path& dir) {
    // Made with the default options, the server that runs without fsync, so the time to fill it
    // does not include waiting for the disk. Being declared before served, it is destroyed after
    // it, and the page's server never outlives its database.
    PgServer pg;
    if (!pg.ok() || !pg.create_database("serve")) {
        std::fprintf(stderr, "bench_serve: no PostgreSQL server: %s\n", pg.why().c_str());
        return false;
    }
    const std::string uri = pg.uri("serve");
    const double start = bench::now_ms();
    if (!fill_server(uri, dir)) return false;
    std::printf("a million records written onto the line's server in %.1f s\n",
                (bench::now_ms() - start) / 1e3);
    const Served served(uri, dir);
    if (!served.up()) return false;
    bool ok = answer_figures(served, "the line's server");
    bench::figure("peak memory of the page's server, one viewer, the line's server",
                  served.peak_kb() / 1024.0, "MiB", 0, "none");
    // The station has a connection of its own, separate from those of the page's server, and each
    // insert sent on it commits by itself.
    PGconn* station = PQconnectdb(uri.c_str());
    const double slowest = viewers_while_writing(served, [&](long n) {
        PGresult* r = PQexec(station, late_job(n).c_str());
        const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return done;
    });
    PQfinish(station);
    ok = ok && slowest >= 0;
    bench::figure("the slowest of 80 pages, 16 viewers at once, a station writing, the server",
                  slowest, "ms", 0, "none");
    bench::figure("peak memory of the page's server, 16 viewers, the line's server",
                  served.peak_kb() / 1024.0, "MiB", 0, "none");
    return ok;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/iicserve.XXXXXX";
    const fs::path dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    // Both benchmarks run before either result is looked at, so a failure with the file does not
    // keep the server from being measured, and the figures that were taken are printed in any
    // case.
    const bool file = bench_file(dir);
    const bool server = bench_server(dir);
    bench::print_figures();
    fs::remove_all(dir);
    if (file && server) return 0;
    std::fprintf(stderr, "bench_serve: the page's benchmark failed\n");
    return 1;
}

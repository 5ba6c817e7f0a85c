// The records on a line's PostgreSQL server, on a server of the benchmark's
// own reached through its socket: records per second from 16 processes at
// once (each a station that connects, then writes 100 jobs, a job being
// its record started and then finished), straight into the server and
// through each station's journal as the commands write them; the time of
// one serial reserved, and all that a download with a serial spends on the
// server; what a set as a whole process costs with its record waiting
// in the journal because the server is away, beside no records and the
// server there; the whole line's records listed from the server, row by
// row (its time and peak memory for 200,000 records); how long a station
// takes to notice a silent network, and to go on after a failover.  The
// rates and times on a server that writes to disk as a line's does, and on
// the tests' server without fsync, which shows what is the program's and
// the connection's and what is the disk's.  Nothing the protocol requires
// sets a floor here: the floors are the setting's wait and the program's
// own download.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "line_records.h"
#include "postgresql.h"
#include "figures.h"
#include "pg_server.h"
#include "processes.h"
#include "tcp_relay.h"

namespace {

constexpr int STATIONS = 16;
constexpr int JOBS = 100;

// The two servers, made on the main thread (their lifetime is its).
PgServer* servers[2] = {nullptr, nullptr};

const char* kind(int durable) { return durable != 0 ? "on disk" : "without fsync"; }

// A database of its own for each run.
std::string fresh_database(PgServer& server) {
    static int made = 0;
    const std::string name = "bench" + std::to_string(++made);
    return server.create_database(name) ? name : "";
}

rec::Record job_record(int station, int job) {
    return {.id = rec::make_record_id(),
            .time = "2024-05-01T08:00:00Z",
            .station = "station-" + std::to_string(station),
            .user = "op",
            .model = "DEMO.SFD",
            .manufacturer = "DEL",
            .product = 0xA0B1,
            .serial = static_cast<uint32_t>(job + 1),
            .job = "download edid",
            .result = "started",
            .status = -1,
            .errno_name = "",
            .details = R"({"sent":"00ffffffffffff00"})"};
}

// One station's part: connect, then each job's record started and finished.
int station(const std::string& uri, int index) {
    std::string error;
    auto backend = rec::open_postgresql(line_link(uri), error);
    if (!backend) return 1;
    for (int j = 0; j < JOBS; ++j) {
        rec::Record r = job_record(index, j);
        if (!backend->insert(r, error)) return 2;
        r.result = "ok";
        r.status = 0;
        if (!backend->finish(r, error)) return 3;
    }
    return 0;
}

// The same through a journal of the station's own, in `folder`: each write
// is committed there first and then sent.
int journalled_station(const std::string& uri, const std::filesystem::path& folder, int index) {
    rec::OpenFailure failure;
    std::string error;
    auto journal = rec::open_sqlite(
        (folder / ("journal" + std::to_string(index) + ".sqlite")).string(), {}, failure, error);
    if (!journal) return 1;
    rec::LineRecords line(std::move(journal), line_link(uri), "", rec::Sending::now);
    for (int j = 0; j < JOBS; ++j) {
        rec::Record r = job_record(index, j);
        if (!line.insert(r, error)) return 2;
        r.result = "ok";
        r.status = 0;
        if (!line.finish(r, error)) return 3;
    }
    rec::SyncCount left;
    return line.counts(left, error) && left.waiting == 0 ? 0 : 4;
}

// Arg 0: the server (1 on disk); arg 1: through the journal.
void BM_RecordsFromSixteenStations(benchmark::State& state) {
    PgServer& server = *servers[state.range(0)];
    const bool journalled = state.range(1) != 0;
    double total_ms = 0;
    long records = 0;
    for (auto _ : state) {
        const std::string uri = server.uri(fresh_database(server));
        {  // the schema made first, so that each run times the records alone
            std::string error;
            if (!rec::open_postgresql(line_link(uri), error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        const std::filesystem::path folder = bench::demo_folder("/tmp/iicline.XXXXXX");
        const AtOnce run = run_at_once(STATIONS, [&](int i) {
            return journalled ? journalled_station(uri, folder, i) : station(uri, i);
        });
        bench::remove_folder(folder);
        if (!run.all_zero()) {
            state.SkipWithError("a station failed");
            return;
        }
        state.SetIterationTime(run.ms / 1e3);
        total_ms += run.ms;
        records += STATIONS * JOBS;
    }
    const double per_second = static_cast<double>(records) / (total_ms / 1e3);
    state.counters["records_per_s"] = per_second;
    bench::figure(std::string("records per second from 16 stations") +
                      (journalled ? " through their journals" : "") + ", " + kind(state.range(0)),
                  per_second, "records/s", 0, "no floor: the server's commits set it");
}
BENCHMARK(BM_RecordsFromSixteenStations)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReserveSerial(benchmark::State& state) {
    PgServer& server = *servers[state.range(0)];
    std::string error;
    auto backend = rec::open_postgresql(line_link(server.uri(fresh_database(server))), error);
    if (!backend) {
        state.SkipWithError(error.c_str());
        return;
    }
    double total_ms = 0;
    int n = 0;
    for (auto _ : state) {
        rec::Record started = job_record(0, n++);
        started.serial.reset();
        const rec::SerialRequest request{"DEL", 0xA0B1, {}, 1, UINT32_MAX, "station-0", started.id};
        const double start = bench::now_ms();
        if (!backend->reserve_serial(request, started, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const double ms = bench::now_ms() - start;
        state.SetIterationTime(ms / 1e3);
        total_ms += ms;
    }
    bench::figure(std::string("one serial reserved with its started record, ") +
                      kind(state.range(0)),
                  total_ms / static_cast<double>(state.iterations()), "ms", 0,
                  "no floor: one transaction on the server");
}
BENCHMARK(BM_ReserveSerial)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// All a download with a serial spends on the server: the connection and
// the look at the schema, the serial with the record as started, and the
// record sent finished.
void BM_DownloadOnTheServer(benchmark::State& state) {
    PgServer& server = *servers[state.range(0)];
    const std::string uri = server.uri(fresh_database(server));
    std::string error;
    if (!rec::open_postgresql(line_link(uri), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    double total_ms = 0;
    int n = 0;
    for (auto _ : state) {
        const double start = bench::now_ms();
        auto line = rec::open_postgresql(line_link(uri), error);
        std::vector<rec::SendOutcome> outcomes;
        rec::Record r = job_record(0, n++);
        r.serial.reset();
        const rec::SerialRequest request{"DEL", 0xA0B1, {}, 1, UINT32_MAX, "station-0", r.id};
        bool ok = line && line->reserve_serial(request, r, error);
        r.result = "ok";
        r.status = 0;
        ok = ok && line->send({r}, outcomes, error) == rec::Failure::none;
        line.reset();
        const double ms = bench::now_ms() - start;
        if (!ok) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(ms / 1e3);
        total_ms += ms;
    }
    bench::figure(std::string("a download --serial next on the server, ") + kind(state.range(0)),
                  total_ms / static_cast<double>(state.iterations()), "ms", 0,
                  "no floor: a connection and two transactions");
}
BENCHMARK(BM_DownloadOnTheServer)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One set as a whole process: no records, its record waiting in the
// journal with the server away (a socket folder where no server listens:
// the connection is refused at once, as by a host that is up without its
// server), and its record sent to the server on disk; taken in turns so
// that all three see the same load.
void set_processes() {
    constexpr int SETS = 200;
    const std::filesystem::path dir = bench::demo_folder("/tmp/iicline.XXXXXX");
    std::filesystem::create_directory(dir / "nowhere");
    const std::string away =
        "IICADJUST_RECORDS=postgresql:///records?host=" + (dir / "nowhere").string();
    const std::string there = "IICADJUST_RECORDS=" + servers[1]->uri(fresh_database(*servers[1]));
    const char* names[] = {"no records", "the server away, its record waiting",
                           "its record sent to the server"};
    const std::string settings[] = {"IICADJUST_RECORDS=none", away, there};
    double ms[3] = {};
    long failed = 0;
    for (int i = 0; i < SETS; ++i) {
        for (int k = 0; k < 3; ++k) {
            bench::Process p(dir.string(), {"set", "10", "50", "--port", "sim"}, "/dev/null",
                             {"IICADJUST_SIM_STATE=none", settings[k]});
            if (p.wait() != 0) ++failed;
            ms[k] += p.ms() / SETS;
        }
    }
    bench::remove_folder(dir);
    if (failed != 0) {
        std::fprintf(stderr, "bench_records_postgresql: %ld sets failed\n", failed);
        return;
    }
    for (int k = 0; k < 3; ++k)
        bench::figure(std::string("one set as a whole process, ") + names[k], ms[k], "ms",
                      bench::SET_FLOOR_MS, "the set's bus time and its 5 ms pause");
    std::printf(
        "the journal adds %.2f ms to one set as a whole process with the server away, the server "
        "%.2f ms when there (%d runs each, in turns)\n",
        ms[1] - ms[0], ms[2] - ms[0], SETS);
}

// The whole line's records listed from the server on disk as JSON: 200,000
// of them, as sixteen stations' shifts leave them, read row by row.
void listing() {
    constexpr int RECORDS = 200'000;
    const std::string db = fresh_database(*servers[1]);
    const std::string uri = servers[1]->uri(db);
    std::string error;
    if (!rec::open_postgresql(line_link(uri), error)) {
        std::fprintf(stderr, "bench_records_postgresql: %s\n", error.c_str());
        return;
    }
    servers[1]->psql(db, "INSERT INTO records (id, time, station, user_name, job, result, status, "
                         "details) SELECT md5(i::text), timestamptz '2025-02-01' + i * interval "
                         "'1 second', 'station-' || (i % 16), 'anna', 'set', 'acknowledged', 0, "
                         "jsonb_build_object('code', 16, 'port', 'sim', 'sets', "
                         "jsonb_build_array(jsonb_build_array(16, i % 256)), 'value', i % 256) "
                         "FROM generate_series(1, " +
                             std::to_string(RECORDS) + ") AS i");
    const std::filesystem::path dir = bench::demo_folder("/tmp/iicline.XXXXXX");
    const bench::Drained d = bench::drain(dir.string(), {bench::program(), "records", "--json"},
                                          {"IICADJUST_RECORDS=" + uri});
    bench::remove_folder(dir);
    if (d.status != 0) {
        std::fprintf(stderr, "bench_records_postgresql: the listing failed (%d)\n", d.status);
        return;
    }
    bench::figure("200,000 of the line's records listed from the server as JSON", d.ms / 1e3, "s",
                  0, "no floor: the server's reading and the text");
    bench::figure("peak memory listing 200,000 records from the server",
                  static_cast<double>(d.peak_kb) / 1024, "MB", 0, "no floor; goal under 64");
}

// A download with a serial as a whole process, at `dir`, on `records`.
bool serial_download(const std::filesystem::path& dir, const std::string& records,
                     const std::string& wait_s, double& ms) {
    bench::Process p(dir.string(), {"download", "edid", "--serial", "next", "--port", "sim"},
                     "/dev/null",
                     {"IICADJUST_SIM_STATE=none", "IICADJUST_RECORDS=" + records,
                      "IICADJUST_RECORDS_WAIT=" + wait_s});
    const bool ok = p.wait() == 0;
    ms = p.ms();
    return ok;
}

// How long a station takes to notice a silent network: a download with a
// serial, a whole process, through a relay that takes the connection and
// then forwards nothing (no reset, no end, as a network that drops every
// packet), refused within IICADJUST_RECORDS_WAIT=2; the wait is the
// setting's, what passes it the program's.
void silent_network() {
    constexpr int RUNS = 3;
    PgServer server(PgServer::Options{.tcp = true});
    const std::string db = server.ok() ? fresh_database(server) : "";
    if (db.empty()) {
        std::fprintf(stderr, "bench_records_postgresql: %s\n", server.why().c_str());
        return;
    }
    TcpRelay relay(server.port());
    const std::string uri = server.tcp_uri(db, relay.port());
    const std::filesystem::path dir = bench::demo_folder("/tmp/iicline.XXXXXX");
    double ms = 0, total = 0;
    bool refused = serial_download(dir, uri, "2", ms);  // the schema made, one serial
    relay.go_silent();
    for (int i = 0; i < RUNS && refused; ++i) {
        refused = !serial_download(dir, uri, "2", ms);
        total += ms;
    }
    bench::remove_folder(dir);
    if (!refused) {
        std::fprintf(stderr, "bench_records_postgresql: a serial through a silent network\n");
        return;
    }
    bench::figure("a station noticing a silent network: download --serial next refused, "
                  "IICADJUST_RECORDS_WAIT=2",
                  total / RUNS / 1e3, "s", 2, "the wait the setting gives");
}

// How long a station takes to go on after a failover: a primary with a
// synchronous standby on the loopback, named with both hosts and
// target_session_attrs=read-write; one station downloading with serials, a
// process after another; the primary killed and the standby promoted.  The
// figure runs from the promotion's end to the end of the first download
// the new primary gave a serial; its floor is one such download before.
void failover() {
    constexpr int ROUNDS = 3;
    double after_promotion = 0, one_download = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        PgServer primary(PgServer::Options{.tcp = true});
        const bool made = primary.ok() && primary.create_database("line");
        PgServer standby(primary, true);
        if (!made || !standby.ok() || !primary.wait_for_standby()) {
            std::fprintf(stderr, "bench_records_postgresql: a primary and its standby: %s %s\n",
                         primary.why().c_str(), standby.why().c_str());
            return;
        }
        const std::string uri = "postgresql://" + std::string(PgServer::ROLE) +
                                "@127.0.0.1:" + std::to_string(primary.port()) +
                                ",127.0.0.1:" + std::to_string(standby.port()) +
                                "/line?target_session_attrs=read-write";
        const std::filesystem::path dir = bench::demo_folder("/tmp/iicline.XXXXXX");
        std::atomic<double> promoted{0}, went_on{0};
        std::atomic<bool> before_ok{false}, done{false};
        double before_ms = 0;
        // The first download makes the schema; the second is the floor.
        std::thread station([&] {
            for (int i = 0; !done; ++i) {
                double ms = 0;
                const double started = bench::now_ms();
                const bool ok = serial_download(dir, uri, "10", ms);
                if (i == 1) before_ms = ms, before_ok = ok, done = !ok;
                if (ok && promoted != 0 && started >= promoted) went_on = bench::now_ms();
                done = done || went_on != 0 || (promoted != 0 && started > promoted + 60'000);
            }
        });
        while (!before_ok && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        primary.crash();
        const bool ok = standby.promote();
        promoted = bench::now_ms();
        station.join();
        bench::remove_folder(dir);
        if (!ok || !before_ok || went_on == 0) {
            std::fprintf(stderr, "bench_records_postgresql: the failover: %s\n",
                         standby.why().c_str());
            return;
        }
        after_promotion += (went_on - promoted) / ROUNDS;
        one_download += before_ms / ROUNDS;
    }
    bench::figure("a station going on after a failover: from the standby's promotion to the "
                  "first download with a serial of the new primary",
                  after_promotion, "ms", one_download,
                  "one download --serial next as a whole process before the failover");
}

}  // namespace

int main(int argc, char** argv) {
    PgServer durable(true), quick;
    for (PgServer* server : {&durable, &quick}) {
        if (!server->ok()) {
            std::fprintf(stderr, "bench_records_postgresql: %s\n", server->why().c_str());
            return 1;
        }
    }
    servers[0] = &quick;
    servers[1] = &durable;
    set_processes();
    listing();
    silent_network();
    failover();
    return bench::run_benchmarks(argc, argv);
}

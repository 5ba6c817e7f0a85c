// The records on a line's PostgreSQL server, on a server of the benchmark's
// own reached through its socket: records per second from 16 processes at
// once (each a station that connects, then writes 100 jobs, a job being
// its record started and then finished), and the time of one serial
// reserved.  Both on a server that writes to disk as a line's does, and on
// the tests' server without fsync, which shows what is the program's and
// the connection's and what is the disk's.  Nothing the protocol requires
// sets a floor here.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "postgresql.h"
#include "figures.h"
#include "pg_server.h"
#include "processes.h"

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
    return {.id = rec::make_record_id(), .time = "2024-05-01T08:00:00Z",
            .station = "station-" + std::to_string(station), .user = "op", .model = "DEMO.SFD",
            .manufacturer = "DEL", .product = 0xA0B1, .serial = static_cast<uint32_t>(job + 1),
            .job = "download edid", .result = "started", .status = -1, .errno_name = "",
            .details = R"({"sent":"00ffffffffffff00"})"};
}

// One station's part: connect, then each job's record started and finished.
int station(const std::string& uri, int index) {
    std::string error;
    auto backend = rec::open_postgresql(uri, error);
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

void BM_RecordsFromSixteenStations(benchmark::State& state) {
    PgServer& server = *servers[state.range(0)];
    double total_ms = 0;
    long records = 0;
    for (auto _ : state) {
        const std::string uri = server.uri(fresh_database(server));
        {  // the schema made first, so that each run times the records alone
            std::string error;
            if (!rec::open_postgresql(uri, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        const AtOnce run = run_at_once(STATIONS, [&](int i) { return station(uri, i); });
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
    bench::figure(std::string("records per second from 16 stations, ") + kind(state.range(0)),
                  per_second, "records/s", 0, "no floor: the server's commits set it");
}
BENCHMARK(BM_RecordsFromSixteenStations)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReserveSerial(benchmark::State& state) {
    PgServer& server = *servers[state.range(0)];
    std::string error;
    auto backend = rec::open_postgresql(server.uri(fresh_database(server)), error);
    if (!backend) {
        state.SkipWithError(error.c_str());
        return;
    }
    double total_ms = 0;
    for (auto _ : state) {
        uint32_t serial = 0;
        const double start = bench::now_ms();
        if (!backend->reserve_serial({"DEL", 0xA0B1}, serial, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const double ms = bench::now_ms() - start;
        state.SetIterationTime(ms / 1e3);
        total_ms += ms;
    }
    bench::figure(std::string("one serial reserved, ") + kind(state.range(0)),
                  total_ms / static_cast<double>(state.iterations()), "ms", 0,
                  "no floor: one transaction on the server");
}
BENCHMARK(BM_ReserveSerial)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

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
    return bench::run_benchmarks(argc, argv);
}

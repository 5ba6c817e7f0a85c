// The page's JSON over real records: a line's jobs written into a station's
// SQLite file and into a line's PostgreSQL server (one the suite starts),
// each answer compared with the in-memory source's over the same jobs,
// which computes every figure from the whole list as plainly as can be;
// a unit's history as `iicadjust records --json` lists it; and each
// request one short read, so that a station's log is checkpointed between
// them and no snapshot of the server is held.
#include <atomic>
#include <cmath>
#include <thread>

#include "fixture.h"
#include "pg_server.h"
#include "program_run.h"
#include "records_db.h"
#include "serve_harness.h"

namespace {

using nlohmann::json;

// 2026-03-10T07:00:00Z, and the server's clock at noon of that day in
// Berlin.
constexpr std::time_t BASE = 1773126000;
constexpr std::time_t NOON = 1773140400;

// Two answers alike: numbers within rounding (the database sums in its own
// order), everything else equal.
void expect_alike(const json& got, const json& want, const std::string& where) {
    if (got.is_number() && want.is_number()) {
        const double a = got.get<double>(), b = want.get<double>();
        EXPECT_LE(std::abs(a - b), 1e-9 * std::max(1.0, std::abs(b)))
            << where << ": " << a << " vs " << b;
        return;
    }
    ASSERT_EQ(got.type(), want.type()) << where << ": " << got << " vs " << want;
    if (got.is_object()) {
        ASSERT_EQ(got.size(), want.size()) << where << ": " << got.dump() << " vs " << want.dump();
        for (const auto& [key, value] : want.items()) {
            ASSERT_TRUE(got.contains(key)) << where << "." << key;
            expect_alike(got[key], value, where + "." + key);
        }
    } else if (got.is_array()) {
        ASSERT_EQ(got.size(), want.size()) << where;
        for (size_t i = 0; i < got.size(); ++i)
            expect_alike(got[i], want[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(got, want) << where;
    }
}

// Where the records go: a station's file or a line's server.
enum class Kind { file, server };

class ServeRecords : public WithPgServer<ProgramTest>, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (GetParam() == Kind::file) {
            std::string why;
            ASSERT_TRUE(db_.make_file((dir() / "station.sqlite").string(), why)) << why;
            return;
        }
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name = name.substr(0, name.find('/'));
        ASSERT_TRUE(server_->database_for_case(name, database_)) << server_->why();
        db_.use_server(server_->uri(database_));
        // The first station to reach the server makes the schema.
        const Outcome made = run_program(dir(), "IICADJUST_RECORDS='" + setting() + "'", "records");
        ASSERT_EQ(made.status, 0) << made.err;
    }
    const std::string& setting() const { return db_.setting(); }

    // The jobs written into the database and into the in-memory source.
    void write(const std::vector<FakeRecord>& records) {
        add_all(fake_, records);
        std::string why;
        EXPECT_TRUE(db_.write(records, why)) << why;
    }

    // The page's source over the records in force, as the program opens it.
    void serve(bool with_sim = false) {
        setenv("IICADJUST_RECORDS", setting().c_str(), 1);
        std::string error;
        source_ = serve::open_records_source(error);
        ASSERT_NE(source_, nullptr) << error;
        real_ = std::make_unique<RunningServer>(*source_, with_sim, NOON);
        plain_ = std::make_unique<RunningServer>(fake_, with_sim, NOON);
    }

    // The same request to both: the answers alike.
    void expect_same(const std::string& path) {
        SCOPED_TRACE(path);
        expect_alike(get_json(*real_, path), get_json(*plain_, path), path);
        const std::vector<std::string> told = real_->told();
        for (size_t i = told_; i < told.size(); ++i) ADD_FAILURE() << told[i];
        told_ = told.size();
    }

    ScopedZone zone_{"Europe/Berlin"};
    RecordsDb db_;
    std::string database_;  // on the line's server
    FakeSource fake_;
    std::unique_ptr<serve::Source> source_;
    std::unique_ptr<RunningServer> real_, plain_;
    size_t told_ = 0;  // the server's messages already looked at
};

// A shift of sixty units on three stations, a few of them training on the
// simulated monitor and a few of another model with an aim of its own.
std::vector<FakeRecord> a_line() {
    std::vector<FakeRecord> records = sample_line(BASE, 60);
    for (size_t i = 0; i < records.size(); ++i) {
        FakeRecord& r = records[i];
        if (r.serial && *r.serial % 17 == 4) r.port = "sim";
        if (r.serial && *r.serial % 10 == 7) {
            r.model = "OTHER.SFD";
            r.target_x = 0.3127;
            r.target_y = 0.3290;
            r.tolerance[1] = 0.008;
        }
    }
    FakeRecord started;
    started.time = record_time(BASE, 4000);
    started.serial = 1061;
    started.job = "download edid";
    started.result = "started";
    started.status = -1;
    records.push_back(started);
    return records;
}

TEST_P(ServeRecords, EveryAnswerIsTheRecordsFigures) {
    write(a_line());
    serve();
    const std::string spans[] = {
        "since=2026-03-10T08:00:00%2B01:00&until=2026-03-10T14:00:00%2B01:00",
        // Through the middle of the shift, and of one unit's jobs.
        "since=2026-03-10T08:20:30%2B01:00&until=2026-03-10T08:45:00%2B01:00",
        "since=2026-03-10&until=2026-03-11&model=DEMO.SFD",
        "since=2026-03-10&until=2026-03-11&model=OTHER.SFD",
        "since=2026-03-11&until=2026-03-12",
    };
    for (const std::string& span : spans) {
        for (const char* path : {"summary", "days", "readings", "units"})
            expect_same(std::string("/api/") + path + "?" + span);
        // The models of the span are offered whichever is chosen.
        expect_same("/api/models?" + span.substr(0, span.find("&model=")));
        for (const char* white : {"colour=1&level=high", "colour=1&level=low",
                                  "colour=2&level=high", "colour=2&level=low"})
            expect_same(std::string("/api/white?") + white + "&" + span);
    }
    // The figures are of the records, not of an empty answer alike.
    const json summary = get_json(*real_, std::string("/api/summary?") + spans[0]);
    EXPECT_GT(summary["units"], 40);
    EXPECT_LT(summary["first_pass_yield"], 0.9);
    EXPECT_EQ(summary["stations"].size(), 3u);
    EXPECT_GT(summary["results"]["refused"], 0);
    EXPECT_GT(
        get_json(*real_, std::string("/api/white?colour=2&level=low&") + spans[2])["points"].size(),
        30u);
}

TEST_P(ServeRecords, TrainingCountsOnlyWhenAsked) {
    write(a_line());
    serve(true);
    for (const char* path : {"/api/summary?since=2026-03-10", "/api/white?colour=1&level=high&"
                                                              "since=2026-03-10"})
        expect_same(path);
}

// The drawn points of a long series are the same even sample, the first and
// the last among them, and its figures are of the whole series.
TEST_P(ServeRecords, ALongSeriesIsSampledByTheDatabase) {
    std::vector<FakeRecord> records;
    Scatter scatter(7);
    for (uint32_t serial = 1; serial <= serve::POINTS_DRAWN + 1234; ++serial)
        records.push_back(alignment(serial, record_time(BASE, serial * 3L), "station-1", 1,
                                    scatter.normal(0.2831, 0.0012),
                                    scatter.normal(0.2971, 0.0010)));
    write(records);
    serve();
    const std::string path = "/api/white?colour=1&level=high&since=2026-03-10&until=2026-03-11";
    const json white = get_json(*real_, path);
    EXPECT_EQ(white["points"].size(), serve::POINTS_DRAWN);
    EXPECT_EQ(white["points"].back()["serial"], serve::POINTS_DRAWN + 1234);
    expect_same(path);
}

// A unit's history is its records as the program lists them, whatever the
// span.
TEST_P(ServeRecords, AUnitsHistoryIsItsRecordsAsListed) {
    write(a_line());
    serve();
    for (const char* unit : {"1003", "1005", "1061"}) {
        SCOPED_TRACE(unit);
        const Outcome listed = run_program(dir(), "IICADJUST_RECORDS='" + setting() + "'",
                                           std::string("records --json --serial ") + unit);
        ASSERT_EQ(listed.status, 0) << listed.err;
        const json history = get_json(*real_, std::string("/api/unit/DTR1795/") + unit);
        EXPECT_EQ(history["records"], listed.json()["records"]);
        EXPECT_FALSE(history["records"].empty());
    }
    EXPECT_TRUE(get_json(*real_, "/api/unit/DTR1795/1024")["records"].empty());  // training
    EXPECT_TRUE(get_json(*real_, "/api/unit/ABC0001/1003")["records"].empty());
}

// Records a station adds while the page is open are in the next answer,
// and the mark the live page polls moves with them.
TEST_P(ServeRecords, ANewRecordIsInTheNextAnswer) {
    std::vector<FakeRecord> line = a_line();
    const std::vector<FakeRecord> later(line.end() - 20, line.end());
    line.resize(line.size() - 20);
    write(line);
    serve();
    const json before = get_json(*real_, "/api/changes");
    write(later);
    EXPECT_NE(get_json(*real_, "/api/changes")["mark"], before["mark"]);
    expect_same("/api/summary?since=2026-03-10");
}

// Between requests the page holds nothing of the records open: a station's
// log is checkpointed whole, and the server has no transaction of the page.
TEST_P(ServeRecords, EachRequestIsOneShortRead) {
    write(a_line());
    serve();
    // A station that keeps the file open, as one at work does, so that the
    // log stays between the writes.
    sqlite3* station = nullptr;
    if (GetParam() == Kind::file) {
        ASSERT_EQ(sqlite3_open((dir() / "station.sqlite").c_str(), &station), SQLITE_OK);
    }
    const auto checkpoint = [&] {
        sqlite3_stmt* st = nullptr;
        std::string got = "cannot prepare";
        if (sqlite3_prepare_v2(station, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            got = std::to_string(sqlite3_column_int(st, 0)) + "|" +
                  std::to_string(sqlite3_column_int(st, 1));
        sqlite3_finalize(st);
        return got;
    };
    for (int i = 0; i < 5; ++i) {
        get_json(*real_, "/api/summary?since=2026-03-10");
        get_json(*real_, "/api/white?colour=1&level=high&since=2026-03-10");
        write({alignment(2000 + i, record_time(BASE, 5000 + i), "station-2", 1, 0.283, 0.297)});
        if (GetParam() == Kind::file) {
            // Busy, and the log's frames left: a reader's snapshot would
            // keep the log from being checkpointed and reset.
            EXPECT_EQ(checkpoint(), "0|0");
        } else {
            EXPECT_EQ(server_->psql(database_, "SELECT count(*) FROM pg_stat_activity WHERE "
                                               "application_name = 'iicadjust-serve' AND "
                                               "xact_start IS NOT NULL"),
                      "0");
            EXPECT_EQ(server_->psql(database_, "SELECT count(*) > 0 FROM pg_stat_activity WHERE "
                                               "application_name = 'iicadjust-serve'"),
                      "t");
        }
    }
    sqlite3_close(station);
    expect_same("/api/summary?since=2026-03-10");
}

// The report of a span, written by the program from the records, holds the
// figures the server gives for it.
TEST_P(ServeRecords, TheReportHoldsTheRecordsFigures) {
    write(a_line());
    serve();
    const Outcome wrote =
        run_program(dir(), "TZ=Europe/Berlin IICADJUST_RECORDS='" + setting() + "'",
                    "report --html shift.html --since 2026-03-10T08:00:00+01:00 "
                    "--until 2026-03-10T14:00:00+01:00");
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    const std::string html = read_file("shift.html");
    const std::string open = "<script type=\"application/json\" id=\"iic-report\">";
    const size_t from = html.find(open);
    ASSERT_NE(from, std::string::npos);
    const size_t start = from + open.size();
    const json data = json::parse(html.substr(start, html.find("</script>", start) - start));
    const std::string span = "since=2026-03-10T08:00:00%2B01:00&until=2026-03-10T14:00:00%2B01:00";
    expect_alike(data["views"][""]["summary"], get_json(*plain_, "/api/summary?" + span),
                 "summary");
    expect_alike(data["views"][""]["white"]["1-high"],
                 get_json(*plain_, "/api/white?colour=1&level=high&" + span), "white");
    EXPECT_GT(data["views"][""]["summary"]["units"], 40);
}

// Many viewers at once while a station writes: every answer is whole and
// none waits on another for good; then the figures are the records'.
TEST_P(ServeRecords, ManyViewersWhileAStationWrites) {
    write(a_line());
    serve();
    std::atomic<int> answered = 0;
    std::vector<std::thread> viewers;
    for (int v = 0; v < 12; ++v)
        viewers.emplace_back([&, v] {
            httplib::Client client = real_->client();
            for (int i = 0; i < 8; ++i) {
                const auto res =
                    client.Get(v % 2 ? "/api/summary?since=2026-03-10"
                                     : "/api/white?colour=2&level=low&since=2026-03-10");
                answered += res && res->status == 200;
            }
        });
    for (int i = 0; i < 20; ++i)
        write({alignment(3000 + i, record_time(BASE, 6000 + i), "station-3", 2, 0.2829, 0.2973)});
    for (std::thread& t : viewers) t.join();
    EXPECT_EQ(answered, 12 * 8);
    expect_same("/api/summary?since=2026-03-10");
    expect_same("/api/white?colour=2&level=low&since=2026-03-10");
}

INSTANTIATE_TEST_SUITE_P(Both, ServeRecords, ::testing::Values(Kind::file, Kind::server),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::file ? "StationFile" : "LineServer";
                         });

}  // namespace

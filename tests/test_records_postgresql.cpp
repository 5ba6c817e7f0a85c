// The records on a real PostgreSQL server that the suite starts itself:
// the schema and its version, serials reserved by many processes at once
// and their refusals (by the same rules as a station's file), records kept
// once, finished and queried, and a server that is not there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fixture.h"
#include "postgresql.h"
#include "pg_server.h"
#include "sqlite.h"
#include "station_records.h"

namespace {

// A serial for a job of its own, its started record written with it.
bool reserve(rec::Backend& backend, rec::SerialRequest request, uint32_t& serial,
             std::string& error) {
    rec::Record started = rec::StationRecords::make("download edid");
    started.station = request.station = "line-3";
    started.user = "op";
    request.record_id = started.id;
    if (!backend.reserve_serial(request, started, error)) return false;
    serial = *started.serial;
    return true;
}

class RecordsPostgresql : public WithPgServer<ProgramTest> {
protected:
    // Each case has a database of its own, named after it.
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(this->database_for_this_case(db_)) << server_->why();
    }

    std::unique_ptr<rec::Server> open() {
        std::string error;
        auto backend = rec::open_postgresql(line_link(server_->uri(db_)), error);
        EXPECT_NE(backend, nullptr) << error;
        return backend;
    }

    std::string psql(const std::string& sql) { return server_->psql(db_, sql); }

    std::string db_;
};

TEST_F(RecordsPostgresql, SchemaIsMadeOnceWithItsVersionAndANewerOneIsRefused) {
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(psql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                   "WHERE schemaname = 'public'"),
              "records,schema_version,serial_counters,serials");
    EXPECT_EQ(psql("SELECT version FROM schema_version"), "3");

    ASSERT_NE(open(), nullptr);  // a second station finds it made
    EXPECT_EQ(psql("SELECT count(*) || ' ' || max(version) FROM schema_version"), "1 3");

    psql("UPDATE schema_version SET version = 99");
    std::string error;
    EXPECT_EQ(rec::open_postgresql(line_link(server_->uri(db_)), error), nullptr);
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

// Sixteen stations at once on a database none has used: the schema is made
// once under their race, and their 800 serials are 1 to 800 with no gap and
// no repeat.
TEST_F(RecordsPostgresql, SixteenProcessesAtOnceGetDistinctConsecutiveSerials) {
    constexpr int PROCESSES = 16, EACH = 50;
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const AtOnce run = run_at_once(PROCESSES, [&](int) {
        std::string error;
        auto backend = rec::open_postgresql(line_link(server_->uri(db_)), error);
        if (!backend) {
            std::fprintf(stderr, "open: %s\n", error.c_str());
            return 1;
        }
        uint32_t got[EACH];
        for (uint32_t& serial : got) {
            if (!reserve(*backend, {.manufacturer = "DEL", .product = 0xA0B1}, serial, error)) {
                std::fprintf(stderr, "reserve: %s\n", error.c_str());
                return 2;
            }
        }
        // One write, shorter than PIPE_BUF: never mixed with another's.
        return write(results[1], got, sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 3;
    });
    close(results[1]);
    EXPECT_TRUE(run.all_zero()) << ::testing::PrintToString(run.statuses);
    std::vector<uint32_t> serials(PROCESSES * EACH + 1);
    const ssize_t n = read(results[0], serials.data(), serials.size() * sizeof(uint32_t));
    close(results[0]);
    ASSERT_EQ(n, static_cast<ssize_t>(PROCESSES * EACH * sizeof(uint32_t)));
    serials.pop_back();
    std::sort(serials.begin(), serials.end());
    for (uint32_t i = 0; i < serials.size(); ++i) ASSERT_EQ(serials[i], i + 1);
    EXPECT_EQ(psql("SELECT last_serial FROM serial_counters"), "800");
    EXPECT_EQ(psql("SELECT count(DISTINCT serial) FROM serials"), "800");
    EXPECT_EQ(psql("SELECT count(*) FROM schema_version"), "1");
}

// In order, on a station's file and on the line's server alike: what each
// request gets, or why it is refused.  `next` goes on from the last serial
// it gave in the range, stepping over those typed by hand, and a range is
// used up only when every serial of it is out.
TEST_F(RecordsPostgresql, SerialsFollowTheSameRulesInBothDatabases) {
    struct Step {
        const char* what;
        rec::SerialRequest request;
        uint32_t serial;      // what it gets; 0 when refused
        const char* refusal;  // part of the message when refused
    };
    const std::optional<uint32_t> none;
    const Step steps[] = {
        {"next, the first", {"DEL", 0xA0B1, none}, 1, ""},
        {"wanted above the counter", {"DEL", 0xA0B1, 5}, 5, ""},
        {"next goes on from its own last", {"DEL", 0xA0B1, none}, 2, ""},
        {"wanted below, still free", {"DEL", 0xA0B1, 3}, 3, ""},
        {"wanted again", {"DEL", 0xA0B1, 3}, 0, "serial 3 of DELA0B1 was handed out already"},
        {"wanted, given by next", {"DEL", 0xA0B1, 2}, 0, "handed out already, on line-3 at 2"},
        {"next steps over those typed", {"DEL", 0xA0B1, none}, 4, ""},
        {"and over a run of them", {"DEL", 0xA0B1, none}, 6, ""},
        {"range starts at its first", {"DEL", 0xA0B1, none, 100, 102}, 100, ""},
        {"range", {"DEL", 0xA0B1, none, 100, 102}, 101, ""},
        {"range, its last", {"DEL", 0xA0B1, none, 100, 102}, 102, ""},
        {"range used up",
         {"DEL", 0xA0B1, none, 100, 102},
         0,
         "no serial of DELA0B1 is left in this station's range 100-102"},
        {"wanted outside the range", {"DEL", 0xA0B1, 200, 100, 102}, 200, ""},
        {"a range's counter is its own", {"DEL", 0xA0B1, none}, 7, ""},
        {"a range inside another's serials", {"DEL", 0xA0B1, none, 1, 10}, 8, ""},
        {"another product", {"DEL", 0xA0B2, none}, 1, ""},
        {"another manufacturer", {"ABC", 0xA0B1, none}, 1, ""},
        {"the highest there is", {"ABC", 0xA0B1, UINT32_MAX}, UINT32_MAX, ""},
        {"next after the highest typed", {"ABC", 0xA0B1, none}, 2, ""},
        {"a range of one", {"ABC", 0xA0B1, none, 50, 50}, 50, ""},
        {"a range of one, used up", {"ABC", 0xA0B1, none, 50, 50}, 0, "range 50-50"},
        {"the last of the whole range",
         {"ABC", 0xA0B1, none, UINT32_MAX - 1, UINT32_MAX},
         UINT32_MAX - 1,
         ""},
        {"every serial of it out",
         {"ABC", 0xA0B1, none, UINT32_MAX - 1, UINT32_MAX},
         0,
         "every one has been handed out"},
    };
    rec::OpenFailure failure;
    std::string error;
    std::unique_ptr<rec::Backend> file = rec::open_sqlite("station.sqlite", {}, failure, error);
    ASSERT_NE(file, nullptr) << error;
    std::unique_ptr<rec::Backend> line = open();
    ASSERT_NE(line, nullptr);
    for (rec::Backend* backend : {file.get(), line.get()}) {
        SCOPED_TRACE(backend == file.get() ? "station's file" : "line's server");
        for (const Step& s : steps) {
            uint32_t serial = 0;
            const bool ok = reserve(*backend, s.request, serial, error);
            if (s.serial != 0) {
                EXPECT_TRUE(ok) << s.what << ": " << error;
                EXPECT_EQ(serial, s.serial) << s.what;
            } else {
                EXPECT_FALSE(ok) << s.what << ": got " << serial;
                EXPECT_NE(error.find(s.refusal), std::string::npos) << s.what << ": " << error;
            }
        }
    }
    EXPECT_EQ(psql("SELECT count(*) FROM serials"), "18");
    // Each serial names its station and record, whose serial it is.
    EXPECT_EQ(psql("SELECT count(*) FROM serials s JOIN records r ON r.id = s.record_id AND "
                   "r.serial = s.serial AND r.station = s.station"),
              "18");
}

// The table's key holds even when the counter does not: a counter set back
// by hand makes next step over the serials that are out.
TEST_F(RecordsPostgresql, ACounterSetBackNeverHandsASerialOutTwice) {
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    uint32_t serial = 0;
    std::string error;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reserve(*backend, {"DEL", 1}, serial, error)) << error;
    psql("UPDATE serial_counters SET last_serial = 0");
    ASSERT_TRUE(reserve(*backend, {"DEL", 1}, serial, error)) << error;
    EXPECT_EQ(serial, 4u);
}

rec::Record record(const char* id, const char* time, const char* manufacturer, int product,
                   std::optional<uint32_t> serial) {
    return {.id = id,
            .time = time,
            .station = "line-3",
            .user = "op",
            .model = "DEMO.SFD",
            .manufacturer = manufacturer,
            .product = product,
            .serial = serial,
            .job = "download edid",
            .result = "started",
            .status = -1,
            .errno_name = "",
            .details = R"({"note":"quote \" and ü"})"};
}

std::string ids(const std::vector<rec::Record>& records) {
    std::string text;
    for (const rec::Record& r : records) text += (text.empty() ? "" : ",") + r.id;
    return text;
}

TEST_F(RecordsPostgresql, RecordsAreKeptOnceFinishedByIdAndListedOldestFirst) {
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    std::string error;
    const rec::Record a = record("a", "2024-05-01T08:00:00Z", "DEL", 0x1234, 7);
    ASSERT_TRUE(backend->insert(a, error)) << error;
    rec::Record again = a;  // sent a second time, from a journal that did not know
    again.result = "ok";
    ASSERT_TRUE(backend->insert(again, error)) << error;
    // Inserted later, of the same second as a; then older ones.
    ASSERT_TRUE(backend->insert(record("d", "2024-05-01T08:00:00Z", "DEL", 0x1234, {}), error));
    ASSERT_TRUE(backend->insert(record("c", "2024-05-03T08:00:00Z", "ABC", 0x0001, 8), error));
    ASSERT_TRUE(backend->insert(record("b", "2024-05-02T08:00:00Z", "DEL", 0x4321, {}), error));

    std::vector<rec::Record> all;
    ASSERT_TRUE(rec::query_all(*backend, {}, all, error)) << error;
    ASSERT_EQ(ids(all), "a,d,b,c");
    const rec::Record& got = all[0];
    EXPECT_EQ(got.result, "started");
    EXPECT_EQ(std::tie(got.time, got.station, got.user, got.model, got.manufacturer, got.product,
                       got.serial, got.job, got.status, got.errno_name, got.details),
              std::tie(a.time, a.station, a.user, a.model, a.manufacturer, a.product, a.serial,
                       a.job, a.status, a.errno_name, a.details));
    EXPECT_FALSE(all[1].serial.has_value());

    rec::Record done = record("d", "", "", 0, 9);
    done.result = "ok";
    done.status = 0;
    done.errno_name = "ENXIO";
    done.details = R"({"sent":[1,2]})";
    ASSERT_TRUE(backend->finish(done, error)) << error;
    std::vector<rec::Record> found;
    ASSERT_TRUE(rec::query_all(*backend, {.serial = 9}, found, error)) << error;
    ASSERT_EQ(ids(found), "d");
    EXPECT_EQ(
        std::tie(found[0].result, found[0].status, found[0].errno_name, found[0].details,
                 found[0].time, found[0].manufacturer),
        std::tie(done.result, done.status, done.errno_name, done.details, a.time, a.manufacturer));
    EXPECT_FALSE(backend->finish(record("nobody", "", "", 0, {}), error));
    EXPECT_NE(error.find("no record nobody"), std::string::npos) << error;

    struct Case {
        const char* what;
        rec::Query query;
        const char* ids;
    };
    const Case cases[] = {
        {"a serial", {.serial = 8}, "c"},
        {"a serial no one has", {.serial = 99}, ""},
        {"one model", {.manufacturer = "DEL", .product = 0x1234}, "a,d"},
        {"a manufacturer", {.manufacturer = "DEL"}, "a,d,b"},
        {"a product", {.product = 0x0001}, "c"},
        {"since a time", {.since = "2024-05-02T08:00:00Z"}, "b,c"},
        {"all at once",
         {.serial = 7, .manufacturer = "DEL", .product = 0x1234, .since = "2024-05-01T00:00:00Z"},
         "a"},
    };
    for (const Case& c : cases) {
        std::vector<rec::Record> listed;
        ASSERT_TRUE(rec::query_all(*backend, c.query, listed, error)) << c.what << ": " << error;
        EXPECT_EQ(ids(listed), c.ids) << c.what;
    }
}

// What a journal sends: one commit for a batch in which a record the server
// cannot store is refused alone; a started record takes its end, and
// nothing changes a finished one (its start arriving late, or it again).
TEST_F(RecordsPostgresql, SendingKeepsEachRecordOnceAndRefusesOnlyWhatCannotBeStored) {
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    rec::Record bad = record("bad", "2024-05-01T08:00:00Z", "DEL", 1, {});
    bad.model = "caf\xe9.SFD";
    rec::Record done = record("done", "2024-05-01T08:00:01Z", "DEL", 1, 5);
    done.result = "ok";
    done.status = 0;
    std::vector<rec::SendOutcome> outcomes;
    std::string error;
    ASSERT_EQ(backend->send({record("a", "2024-05-01T08:00:00Z", "DEL", 1, {}), bad, done},
                            outcomes, error),
              rec::Failure::none)
        << error;
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].failure, rec::Failure::none);
    EXPECT_EQ(outcomes[1].failure, rec::Failure::refused);
    EXPECT_NE(outcomes[1].why.find("UTF8"), std::string::npos) << outcomes[1].why;
    EXPECT_EQ(outcomes[2].failure, rec::Failure::none);
    EXPECT_EQ(psql("SELECT string_agg(id || ' ' || result, ',' ORDER BY id) FROM records"),
              "a started,done ok");

    rec::Record a_done = record("a", "2024-05-01T08:00:00Z", "DEL", 1, 9);
    a_done.result = "read-back differs";
    a_done.status = 1;
    rec::Record late_start = record("done", "2024-05-01T08:00:01Z", "DEL", 1, {});
    rec::Record other_end = done;
    other_end.result = "interrupted";
    for (const std::vector<rec::Record>& batch :
         {std::vector<rec::Record>{a_done}, {late_start, other_end, a_done}}) {
        ASSERT_EQ(backend->send(batch, outcomes, error), rec::Failure::none) << error;
        for (const rec::SendOutcome& o : outcomes)
            EXPECT_EQ(o.failure, rec::Failure::none) << o.why;
    }
    EXPECT_EQ(psql("SELECT string_agg(id || ' ' || result || ' ' || status || ' ' || serial, ',' "
                   "ORDER BY id) "
                   "FROM records"),
              "a read-back differs 1 9,done ok 0 5");

    server_->stop();
    EXPECT_EQ(backend->send({record("c", "2024-05-01T08:00:02Z", "DEL", 1, {})}, outcomes, error),
              rec::Failure::away);
    EXPECT_NE(error.find("cannot reach the records server"), std::string::npos) << error;
    ASSERT_TRUE(server_->start()) << server_->why();
}

TEST(RecordsPostgresqlUri, IsNamedWithoutItsPassword) {
    struct Case {
        const char* uri;
        const char* name;
    };
    const Case cases[] = {
        {"postgresql://line@db.example/records", "postgresql://line@db.example/records"},
        {"postgresql://line:s3cret@db.example/records?host=/run/postgresql",
         "postgresql://line@db.example/records?host=/run/postgresql"},
        {"postgresql:///records?password=s3cret&host=/run/pg",
         "postgresql:///records?host=/run/pg"},
        {"postgres://u:p%40ss@[::1]:5433/r", "postgres://u@[::1]:5433/r"},
        {"postgresql://a:pw@db1:5432,db2:5433/r?target_session_attrs=read-write",
         "postgresql://a@db1:5432,db2:5433/r?target_session_attrs=read-write"},
        {"postgresql://db?", "postgresql://db"},
    };
    for (const Case& c : cases) EXPECT_EQ(rec::postgresql_server_name(c.uri), c.name) << c.uri;
}

// A server that is not running, one that takes the connection and never
// answers, and the suite's own server stopped under an open backend.
TEST_F(RecordsPostgresql, AServerAwayIsRefusedNamingItNeverItsPassword) {
    const std::filesystem::path empty = server_->socket_dir().parent_path() / "empty";
    std::filesystem::create_directories(empty);
    const std::string secret = "hunter2secret";
    std::string error;
    EXPECT_EQ(
        rec::open_postgresql(line_link("postgresql://iicadjust:" + secret +
                                       "@/records?host=" + empty.string() + "&password=" + secret),
                             error),
        nullptr);
    EXPECT_NE(error.find("cannot reach the records server postgresql://iicadjust@/records?host=" +
                         empty.string()),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find(secret), std::string::npos) << error;

    // Listening, never answering: only the program's own wait ends it.
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{.sun_family = AF_UNIX, .sun_path = {}};
    const std::string path = (empty / ".s.PGSQL.5432").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    EXPECT_EQ(
        rec::open_postgresql(line_link("postgresql:///records?host=" + empty.string()), error),
        nullptr);
    EXPECT_NE(error.find("did not answer within 2 s (IICADJUST_RECORDS_WAIT) to connect"),
              std::string::npos)
        << error;
    close(listener);

    auto backend = open();
    ASSERT_NE(backend, nullptr);
    uint32_t serial = 0;
    ASSERT_TRUE(reserve(*backend, {"DEL", 1}, serial, error)) << error;
    server_->stop();
    EXPECT_FALSE(reserve(*backend, {"DEL", 1}, serial, error));
    EXPECT_NE(error.find(server_->socket_dir().string()), std::string::npos) << error;
    EXPECT_EQ(rec::open_postgresql(line_link(server_->uri(db_)), error), nullptr);
    EXPECT_NE(error.find("cannot reach the records server " + server_->uri(db_)), std::string::npos)
        << error;
    ASSERT_TRUE(server_->start()) << server_->why();
    ASSERT_TRUE(reserve(*backend, {"DEL", 1}, serial, error)) << error;
    EXPECT_EQ(serial, 2u);
}

}  // namespace

// A line's server under the faults a station meets, through the built
// program: downloads killed at random moments, a server whose schema is
// older than the program's until its owner migrates it, one representation
// of a record on the server and in the journal, and a listing of the whole
// line's records in bounded memory.
#include <random>
#include <string>

#include "edid_stamp.h"
#include "line_station.h"
#include "program_watch.h"
#include "simstate.h"

namespace {

namespace fs = std::filesystem;

constexpr int EDID_AT = 0x0280;  // where the download puts the block in the monitor's memory

class LineFaults : public LineRecordsTest {
protected:
    long on_server_count(const std::string& sql) {
        const std::string n = psql(sql);
        return n.empty() || n[0] < '0' || n[0] > '9' ? -1 : std::stol(n);
    }
    // The serial the station's simulated monitor holds, 0xFFFFFFFF for a
    // memory never written.
    uint32_t monitor_serial() {
        sim::SimState s;
        if (sim::read_sim_state((dir() / "a" / "monitor.state").string(), s) !=
                sim::StateRead::ok ||
            s.memory.empty())
            return 0xFFFFFFFF;
        return edid_serial(s.memory.data() + EDID_AT);
    }
    // The server's first schema, as an older iicadjust made it, with a record
    // and a serial of its own; and a role for the stations that may read and
    // write the tables but not alter them.
    void make_older_server() {
        const char* v1[] = {
            "CREATE TABLE schema_version (version integer NOT NULL)",
            "INSERT INTO schema_version VALUES (1)",
            "CREATE TABLE records (seq bigserial NOT NULL, id text PRIMARY KEY, time text NOT "
            "NULL, "
            "station text NOT NULL, user_name text NOT NULL, model text NOT NULL, manufacturer "
            "text "
            "NOT NULL, product integer NOT NULL, serial bigint, job text NOT NULL, result text NOT "
            "NULL, status integer NOT NULL, errno_name text NOT NULL, details text NOT NULL)",
            "CREATE INDEX records_by_time ON records (time, seq)",
            "CREATE INDEX records_by_serial ON records (serial)",
            "CREATE INDEX records_by_model ON records (manufacturer, product)",
            "CREATE TABLE serial_counters (manufacturer text NOT NULL, product integer NOT NULL, "
            "last_serial bigint NOT NULL, PRIMARY KEY (manufacturer, product))",
            "CREATE TABLE serials (manufacturer text NOT NULL, product integer NOT NULL, serial "
            "bigint "
            "NOT NULL CHECK (serial BETWEEN 0 AND 4294967295), reserved_at timestamptz NOT NULL "
            "DEFAULT now(), PRIMARY KEY (manufacturer, product, serial))",
            "INSERT INTO records (id, time, station, user_name, model, manufacturer, product, "
            "serial, "
            "job, result, status, errno_name, details) VALUES ('old', '2024-01-02T03:04:05Z', "
            "'st', "
            "'op', '', '', -1, NULL, 'set', 'ok', 0, '', '{\"value\": 5}')",
            "INSERT INTO serial_counters VALUES ('DTR', 6037, 41)",
            "INSERT INTO serials (manufacturer, product, serial) VALUES ('DTR', 6037, 41)",
            "CREATE ROLE station LOGIN",
            "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO station",
            "GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO station",
        };
        for (const char* sql : v1) EXPECT_EQ(psql(sql), "") << sql;
    }
};

// Killed at seeded random moments of a download with a serial: once what
// waits is sent, every serial the server handed out has its record there,
// the serial in the monitor is one on the server's records, and the
// journal and the server agree.  IICADJUST_TEST_SEED=N repeats a run.
TEST_F(LineFaults, KilledDownloadsLeaveEverySerialOnTheServersRecords) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string run_env = env("IICADJUST_SIM_STATE=monitor.state");
    const std::string download = "download edid --serial next --port sim";
    const long whole_us = whole_run_us(dir() / "a", run_env, download);
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, whole_us);
    for (int i = 0; i < 16; ++i) {
        const long at = moment(random);
        SCOPED_TRACE("killed after " + std::to_string(at) + " us");
        kill_after(dir() / "a", run_env, download, at);
        const Outcome sync = iicadjust("records --sync --json");
        ASSERT_EQ(sync.status, 0) << sync.err;
        ASSERT_EQ(on_server_count("SELECT count(*) FROM serials s WHERE NOT EXISTS (SELECT 1 FROM "
                                  "records r WHERE r.id = s.record_id AND r.serial = s.serial)"),
                  0);
        EXPECT_EQ(on_server(host()), in_journal());
        const uint32_t held = monitor_serial();
        if (held == 0xFFFFFFFF) continue;
        EXPECT_EQ(
            on_server_count("SELECT count(*) FROM records WHERE serial = " + std::to_string(held)),
            1)
            << "the monitor holds serial " << held;
    }
}

// Killed between the journal's started record and the server's serial,
// and between the server's commit and the journal's note: the record
// reaches the server, with the serial exactly when the server handed it
// out, and that serial never goes again.
TEST_F(LineFaults, KilledBetweenTheJournalAndTheServerLeavesARecordThatArrives) {
    const struct {
        const char* point;
        const char* started;  // the killed jobs' records on the server: their serials
        int next;             // the next download's serial
    } cases[] = {{"record-started", "none", 1}, {"server-reserved", "none,2", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const Outcome killed = iicadjust("download edid --serial next --port sim",
                                         std::string("IICADJUST_TEST_HOOK_KILL_AT=") + c.point);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const Outcome next = iicadjust("download edid --serial next --port sim --json");
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.json()["serial"], c.next);
        EXPECT_TRUE(sent());
        EXPECT_EQ(on_server(host()), in_journal());
        EXPECT_EQ(psql("SELECT string_agg(coalesce(serial::text, 'none'), ',' ORDER BY seq) FROM "
                       "records WHERE result = 'started'"),
                  c.started);
    }
    EXPECT_EQ(on_server_count("SELECT count(*) FROM serials s WHERE NOT EXISTS (SELECT 1 FROM "
                              "records r WHERE r.id = s.record_id AND r.serial = s.serial)"),
              0);
}

// A server of the schema before: a station refuses its server jobs with a
// message that names the command, its records wait in its journal, and a
// station's role cannot migrate it; its owner's iicadjust records
// --migrate brings it up (a timestamptz time, jsonb details, NULL for what
// is not known, the serials naming their station and record, no serial 0),
// and the stations go on where they were.
TEST_F(LineFaults, AnOlderServerWaitsForItsOwnersMigration) {
    make_older_server();
    const std::string owner = uri();
    std::string as_station = owner;
    as_station.replace(as_station.find("user=iicadjust"), 14, "user=station");
    const std::string station_env = "IICADJUST_RECORDS='" + as_station + "'";
    const Outcome set = iicadjust("set 10 1 --port sim", station_env);
    EXPECT_EQ(set.status, 0) << set.err;
    const Outcome waits = iicadjust("records --sync", station_env);
    EXPECT_EQ(waits.status, 1) << waits.err;
    EXPECT_NE(waits.err.find("iicadjust records --migrate"), std::string::npos) << waits.err;
    const Outcome serial = iicadjust("download edid --serial next --port sim --json", station_env);
    EXPECT_EQ(serial.status, 1) << serial.err;
    EXPECT_EQ(serial.json()["result"], "no serial");
    EXPECT_NE(serial.err.find("schema version 1, older than this iicadjust's 3: its owner brings "
                              "it up to date with iicadjust records --migrate"),
              std::string::npos)
        << serial.err;
    EXPECT_EQ(waiting(), 2);
    const Outcome refused = iicadjust("records --migrate --json", station_env);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("owner"), std::string::npos) << refused.err;
    EXPECT_EQ(psql("SELECT version FROM schema_version"), "1");

    const Outcome migrated = iicadjust("records --migrate --json");
    ASSERT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_EQ(migrated.json()["schema_was"], 1);
    EXPECT_EQ(migrated.json()["schema"], 3);
    EXPECT_NE(iicadjust("records --migrate").out.find("already"), std::string::npos);
    EXPECT_EQ(psql("SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY column_name) "
                   "FROM information_schema.columns WHERE table_name = 'records' AND "
                   "column_name IN ('time', 'details', 'product')"),
              "details jsonb,product integer,time timestamp with time zone");
    EXPECT_EQ(psql("SELECT (model IS NULL)::text || (product IS NULL)::text || (errno_name IS "
                   "NULL)::text FROM records WHERE id = 'old'"),
              "truetruetrue");
    EXPECT_NE(psql("INSERT INTO serials (manufacturer, product, serial) VALUES ('DTR', 6037, 0)")
                  .find("serials_serial_check"),
              std::string::npos);

    const Outcome sync = iicadjust("records --sync --json", station_env);
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_EQ(waiting(), 0);
    const Outcome next = iicadjust("download edid --serial next --port sim --json", station_env);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.json()["serial"], 42) << "next goes on from the model's counter";
    EXPECT_EQ(psql("SELECT station || ' ' || (record_id IS NOT NULL)::text FROM serials WHERE "
                   "serial = 42"),
              host() + " true");
}

// A record reads the same from the line's server as from the station's
// journal, in JSON and CSV alike: its time, its product, its details and
// what it does not know.
TEST_F(LineFaults, ARecordReadsTheSameFromTheServerAndTheJournal) {
    ASSERT_EQ(iicadjust("download edid --serial next --port sim").status, 0);
    ASSERT_EQ(iicadjust("set 10 1 --port sim").status, 0);
    ASSERT_EQ(iicadjust("factory start --port sim").status, 0);
    EXPECT_EQ(psql("SELECT pg_typeof(time)::text || ' ' || product FROM records WHERE job = "
                   "'download edid'"),
              "timestamp with time zone 6037");
    // A set names the work file's model, and no unit without --unit.
    EXPECT_EQ(psql("SELECT model || ' ' || (product IS NULL)::text || (errno_name IS "
                   "NULL)::text FROM records WHERE job = 'set'"),
              "DEMO.SFD truetrue");
    const std::string journal_env = "IICADJUST_RECORDS=sqlite:iicadjust-records.sqlite";
    for (const char* format : {"--json", "--csv"}) {
        SCOPED_TRACE(format);
        const Outcome server = iicadjust(std::string("records ") + format);
        const Outcome journal = iicadjust(std::string("records ") + format, journal_env);
        ASSERT_EQ(server.status, 0) << server.err;
        ASSERT_EQ(journal.status, 0) << journal.err;
        if (std::string(format) == "--json")
            EXPECT_EQ(server.json()["records"], journal.json()["records"]);
        else EXPECT_EQ(server.out, journal.out);
    }
}

// The whole line's records listed from the server row by row: thirty times
// the records take no more room than a few.
TEST_F(LineFaults, TheLinesRecordsAreListedInBoundedMemory) {
    ASSERT_EQ(iicadjust("set 10 1 --port sim").status, 0);
    ASSERT_TRUE(sent());
    const auto add = [&](int from, int to) {
        EXPECT_EQ(psql("INSERT INTO records (id, time, station, user_name, model, manufacturer, "
                       "product, job, result, status, errno_name, details) SELECT md5(i::text), "
                       "'2025-01-01T08:00:00Z', 'station-' || (i % 16), 'op', 'DEMO.SFD', 'DTR', "
                       "6037, 'set', 'acknowledged', 0, 'ENXIO', jsonb_build_object('code', 16, "
                       "'sets', jsonb_build_array(jsonb_build_array(16, i % 256))) FROM "
                       "generate_series(" +
                       std::to_string(from) + ", " + std::to_string(to) + ") AS i"),
                  "");
    };
    const std::vector<std::string> setting = {"IICADJUST_RECORDS=" + uri()};
    add(1, 2'000);
    const long few = peak_kb(dir() / "a", {"records", "--json"}, setting);
    ASSERT_GT(few, 0);
    add(2'001, 60'000);
    for (const char* format : {"--json", "--csv", "--since=2000-01-01"}) {
        SCOPED_TRACE(format);
        const long many = peak_kb(dir() / "a", {"records", format}, setting);
        ASSERT_GT(many, 0);
        EXPECT_LT(many - few, 16 * 1024) << "kB more for 58,000 more records";
    }
}

}  // namespace

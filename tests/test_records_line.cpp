// Stations of a line on one real PostgreSQL server that the suite starts
// itself, each with its SQLite file as the journal: serials unique across
// the line, records that wait out the server going away and arrive once
// each, stations killed at their worst moments, and a record the server
// can never take.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "edid_stamp.h"
#include "fixture.h"
#include "hex.h"
#include "line_station.h"
#include "pg_server.h"
#include "program_run.h"
#include "simstate.h"
#include "sqlite_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int EDID_AT = 0x0280;  // where the download puts the block in the monitor's memory

// Sixteen stations at once, fifty downloads each, against one server and
// each with its own journal: every serial handed out once across the line,
// each monitor holding the very block its record names, and every record
// on the server with nothing left waiting.
TEST_F(LineRecordsTest, SixteenStationsShareOneServer) {
    constexpr int STATIONS = 16, RUNS = 50;
    std::string script;
    for (int p = 0; p < STATIONS; ++p) {
        const std::string s = std::to_string(p);
        station("st" + s);
        script += "( cd st" + s + " && for i in $(seq " + std::to_string(RUNS) +
                  "); do '" IIC_EXECUTABLE "' download edid --serial next --port sim --json > "
                  "out.$i 2>&1 && cp iicadjust-sim.state mem.$i; "
                  "done ) & ";
    }
    script += "wait\n";
    write_file("stations.sh", script);
    const CommandResult ran =
        run_command("cd '" + dir().string() + "' && env " + env() + " sh stations.sh");
    ASSERT_EQ(ran.status, 0) << ran.output;

    std::map<uint32_t, std::string> blocks;  // serial: the block its monitor holds
    for (int p = 0; p < STATIONS; ++p) {
        const fs::path folder = dir() / ("st" + std::to_string(p));
        for (int i = 1; i <= RUNS; ++i) {
            SCOPED_TRACE(folder.filename().string() + "." + std::to_string(i));
            std::ifstream in(folder / ("out." + std::to_string(i)));
            const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
            ASSERT_FALSE(j.is_discarded());
            ASSERT_EQ(j["status"], 0) << j.dump();
            sim::SimState s;
            ASSERT_EQ(sim::read_sim_state((folder / ("mem." + std::to_string(i))).string(), s),
                      sim::StateRead::ok);
            const std::string held(s.memory.begin() + EDID_AT,
                                   s.memory.begin() + EDID_AT + EDID_BYTES);
            EXPECT_EQ(hex_digits(held), j["block"].get<std::string>());
            const uint32_t serial = j["serial"];
            EXPECT_EQ(edid_serial(reinterpret_cast<const uint8_t*>(held.data())), serial);
            EXPECT_TRUE(blocks.emplace(serial, hex_digits(held)).second)
                << "serial " << serial << " handed out twice";
        }
        EXPECT_TRUE(sent(0, "st" + std::to_string(p)));
    }
    ASSERT_EQ(blocks.size(), static_cast<size_t>(STATIONS * RUNS));
    EXPECT_EQ(blocks.begin()->first, 1u);
    EXPECT_EQ(blocks.rbegin()->first, static_cast<uint32_t>(STATIONS * RUNS));

    // Read back through a station: the whole line's records, from the server.
    const Outcome listed = iicadjust("records --json", "", "st0");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const nlohmann::json j = listed.json();
    EXPECT_EQ(j["source"], "server");
    EXPECT_EQ(j["waiting"], 0);
    ASSERT_EQ(j["records"].size(), static_cast<size_t>(STATIONS * RUNS));
    for (const nlohmann::json& r : j["records"]) {
        ASSERT_EQ(r["result"], "ok") << r.dump();
        const auto block = blocks.find(r["serial"].get<uint32_t>());
        ASSERT_NE(block, blocks.end()) << r.dump();
        EXPECT_EQ(r["details"]["block"], block->second);
    }
    EXPECT_EQ(psql("SELECT count(*) || ' ' || count(DISTINCT id) || ' ' || count(DISTINCT serial) "
                   "FROM records"),
              "800 800 800");
    EXPECT_EQ(psql("SELECT count(*) FROM serials"), "800");
}

// The server away: a serial is refused before anything reaches the
// monitor, naming the server and never its password; every other job runs
// and its record waits in the journal, which records lists meanwhile; the
// server back, the next command sends what waited, once each.
TEST_F(LineRecordsTest, AServerAwayRefusesSerialsOnlyAndWhatWaitedArrivesOnce) {
    ASSERT_EQ(iicadjust("download edid --serial next --port sim --json").json()["serial"], 1);
    ASSERT_TRUE(sent());
    server_->stop();
    const Outcome refused =
        iicadjust("download edid --serial next --port sim --json", "IICADJUST_SIM_LOG=monitor.log");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.json()["result"], "no serial");
    EXPECT_NE(refused.err.find("cannot reach the records server " + server_->uri(db_)),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("nothing was sent"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(SECRET), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find(SECRET), std::string::npos) << refused.out;
    EXPECT_EQ(read_file("a/monitor.log"), "") << "a refused serial touches no bus";

    // A job that does not need the server is not held by it, and says
    // nothing of a record that has only just begun to wait.
    const Outcome set = iicadjust("set 10 50 --port sim --json");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err, "");
    EXPECT_EQ(iicadjust("download edid --port sim").status, 0);
    EXPECT_EQ(waiting(), 3);

    const Outcome listed = iicadjust("records --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.json()["source"], "journal");
    EXPECT_EQ(listed.json()["waiting"], 3);
    EXPECT_NE(listed.json()["server_error"].get<std::string>().find("cannot reach"),
              std::string::npos);
    EXPECT_EQ(listed.json()["records"].size(), 4u);
    EXPECT_NE(listed.err.find("from its journal"), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find("3 records wait"), std::string::npos) << listed.err;
    const Outcome sync = iicadjust("records --sync --json");
    EXPECT_EQ(sync.status, 1);
    EXPECT_EQ(sync.json()["waiting"], 3);

    ASSERT_TRUE(server_->start()) << server_->why();
    const Outcome back = iicadjust("set 10 51 --port sim");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "");
    EXPECT_TRUE(sent());
    EXPECT_EQ(psql("SELECT count(*) || ' ' || count(DISTINCT id) FROM records"), "5 5");
    EXPECT_EQ(on_server(host()), in_journal());
    EXPECT_EQ(iicadjust("download edid --serial next --port sim --json").json()["serial"], 2);
    ASSERT_TRUE(sent());
    const Outcome synced = iicadjust("records --sync --json");
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(synced.json()["sent"], 0);
    EXPECT_EQ(synced.json()["waiting"], 0);
}

// The same in the middle of a run: four stations loop over a download with
// a serial and a set while the server goes away and comes back.
TEST_F(LineRecordsTest, AServerThatGoesAwayMidRunLosesNothing) {
    constexpr int STATIONS = 4;
    write_station_loops(STATIONS);
    CommandResult ran;
    std::thread line([&] {
        ran = run_command("cd '" + dir().string() + "' && env " + env() + " sh stations.sh");
    });
    // Polled, never timed: each step waits for what the stations did.
    const auto on_server_count = [&] {
        const std::string n = psql("SELECT count(*) FROM records");
        return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? -1L : std::stol(n);
    };
    const auto refusals = [&](int p) {
        int n = 0;
        for (const auto& f : fs::directory_iterator(dir() / ("st" + std::to_string(p))))
            if (f.path().filename().string().rfind("dl.", 0) == 0) {
                std::ifstream in(f.path());
                const std::string text(std::istreambuf_iterator<char>(in), {});
                n += text.find("\"no serial\"") != std::string::npos;
            }
        return n;
    };
    const auto wait_for = [](const auto& done) {
        for (int i = 0; i < 12000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    const bool started = wait_for([&] { return on_server_count() >= 16; });
    server_->stop();
    const bool refusing = started && wait_for([&] {
                              for (int p = 0; p < STATIONS; ++p)
                                  if (refusals(p) < 2) return false;
                              return true;
                          });
    const bool restarted = server_->start();
    const long at_restart = restarted ? on_server_count() : 0;
    const bool resumed =
        restarted && wait_for([&] { return on_server_count() >= at_restart + 16; });
    write_file("stop", "");
    line.join();
    ASSERT_TRUE(started && refusing && restarted && resumed)
        << started << refusing << restarted << resumed;
    ASSERT_EQ(ran.status, 0) << ran.output;

    std::set<uint32_t> serials;
    std::set<std::string> journals;
    int downloads = 0, refused = 0;
    for (int p = 0; p < STATIONS; ++p) {
        const std::string at = "st" + std::to_string(p);
        const Outcome sync = iicadjust("records --sync --json", "", at);
        EXPECT_EQ(sync.status, 0) << sync.err;
        EXPECT_EQ(waiting(at), 0);
        for (const JournalRow& r : journal_rows(journal(at)))
            journals.insert(r.id + " " + r.result);
        for (const auto& f : fs::directory_iterator(dir() / at)) {
            const std::string name = f.path().filename().string();
            std::ifstream in(f.path());
            const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
            if (name.rfind("set.", 0) == 0 && !j.is_discarded()) {
                EXPECT_EQ(j["status"], 0) << at << "/" << name << ": " << j.dump();
            } else if (name.rfind("dl.", 0) == 0 && !j.is_discarded()) {
                ++downloads;
                if (j["status"] == 0) {
                    EXPECT_TRUE(serials.insert(j["serial"].get<uint32_t>()).second) << j.dump();
                } else {
                    ++refused;
                    EXPECT_EQ(j["status"], 1) << j.dump();
                    EXPECT_EQ(j["result"], "no serial") << j.dump();
                    EXPECT_EQ(j.contains("pages_written"), false) << j.dump();
                }
            }
        }
    }
    EXPECT_GE(refused, 2 * STATIONS);
    EXPECT_EQ(static_cast<int>(serials.size()) + refused, downloads);
    std::string union_of_journals;
    for (const std::string& r : journals)
        union_of_journals += (union_of_journals.empty() ? "" : ",") + r;
    EXPECT_EQ(on_server(host()), union_of_journals);
    EXPECT_EQ(psql("SELECT count(*) = count(DISTINCT id) FROM records"), "t");
}

// Killed after the server committed what waited and before the journal
// knew: the next send sends it again, and the server keeps each once.
TEST_F(LineRecordsTest, AStationKilledWhileSendingSendsEachRecordOnce) {
    server_->stop();
    ASSERT_EQ(iicadjust("set 10 1 --port sim").status, 0);
    ASSERT_EQ(iicadjust("set 10 2 --port sim").status, 0);
    ASSERT_TRUE(sent(2));
    // The sets' senders try the server for the wait (IICADJUST_RECORDS_WAIT=2):
    // one still trying when it comes back would send the records itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ASSERT_TRUE(server_->start()) << server_->why();
    const Outcome killed = iicadjust("records --sync", "IICADJUST_TEST_HOOK_KILL_AT=sending");
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(waiting(), 2);
    EXPECT_EQ(psql("SELECT count(*) FROM records"), "2");
    ASSERT_EQ(iicadjust("set 10 3 --port sim").status, 0);
    EXPECT_TRUE(sent());
    EXPECT_EQ(psql("SELECT count(*) || ' ' || count(DISTINCT id) FROM records"), "3 3");
    EXPECT_EQ(on_server(host()), in_journal());
}

// Killed at a download's worst moments: the serial is the server's for
// good, with its record there as started, and the journal and the server
// agree after the next command.
TEST_F(LineRecordsTest, KilledDownloadsNeverGiveTheirSerialAgain) {
    uint32_t expected = 1;
    for (const char* point : {"serial-reserved", "eeprom-written"}) {
        SCOPED_TRACE(point);
        const Outcome killed = iicadjust("download edid --serial next --port sim",
                                         std::string("IICADJUST_TEST_HOOK_KILL_AT=") + point);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        EXPECT_EQ(sqlite_text(journal(), "SELECT max(serial) FROM serials"),
                  std::to_string(expected));
        const Outcome next = iicadjust("download edid --serial next --port sim --json");
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.json()["serial"], expected + 1);
        const Outcome again =
            iicadjust("download edid --serial " + std::to_string(expected) + " --port sim");
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.err.find("handed out already"), std::string::npos) << again.err;
        EXPECT_TRUE(sent());
        EXPECT_EQ(on_server(host()), in_journal());
        expected += 2;
    }
    EXPECT_EQ(psql("SELECT string_agg(serial::text, ',' ORDER BY serial) FROM serials"), "1,2,3,4");
    EXPECT_EQ(psql("SELECT string_agg(serial::text, ',' ORDER BY serial) FROM records WHERE "
                   "result = 'started'"),
              "1,3");
}

// A record the server can never store (a model file whose name is not
// UTF-8) is kept in the journal, marked, and neither blocks the records
// after it nor is sent again.
TEST_F(LineRecordsTest, ARecordTheServerRefusesIsKeptAndNeverBlocksTheOthers) {
    const std::string odd = "caf\xe9.SFD";
    fs::copy_file(dir() / "a" / "DEMO.SFD", dir() / "a" / odd);
    const Outcome download = iicadjust("download edid '" + odd + "' --port sim");
    EXPECT_EQ(download.status, 0) << download.err;
    ASSERT_EQ(iicadjust("set 10 50 --port sim").status, 0);
    ASSERT_TRUE(sent());
    EXPECT_EQ(psql("SELECT string_agg(job, ',') FROM records"), "set");
    EXPECT_EQ(sqlite_text(journal(), "SELECT count(*) FROM records WHERE refused LIKE '%UTF8%'"),
              "1");

    const Outcome sync = iicadjust("records --sync --json");
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_EQ(sync.json()["sent"], 0);
    EXPECT_EQ(sync.json()["refused"], 1);
    const Outcome listed = iicadjust("records --json");
    EXPECT_EQ(listed.json()["source"], "server");
    EXPECT_EQ(listed.json()["refused"], 1);
    EXPECT_EQ(listed.json()["records"].size(), 1u);
    EXPECT_NE(listed.err.find("kept in this station's journal only"), std::string::npos)
        << listed.err;
    const Outcome local = run_program(
        dir() / "a", "IICADJUST_RECORDS=sqlite:iicadjust-records.sqlite", "records --json");
    EXPECT_EQ(local.json()["records"].size(), 2u);
}

// A station's records file of the previous schema becomes its journal in
// place: its records are kept, and sent to the line's server.
TEST_F(LineRecordsTest, AnOlderRecordsFileBecomesTheJournalInPlace) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(journal().c_str(), &db), SQLITE_OK);
    const char* v1 =
        "CREATE TABLE schema_version (version INTEGER NOT NULL);"
        "INSERT INTO schema_version (version) VALUES (1);"
        "CREATE TABLE serials (manufacturer TEXT NOT NULL, product INTEGER NOT NULL, serial BIGINT "
        "NOT NULL,"
        " reserved TEXT NOT NULL, station TEXT NOT NULL, record_id TEXT NOT NULL,"
        " PRIMARY KEY (manufacturer, product, serial));"
        "CREATE TABLE records (id TEXT PRIMARY KEY, time TEXT NOT NULL, station TEXT NOT NULL,"
        " user_name TEXT NOT NULL, model TEXT NOT NULL, manufacturer TEXT NOT NULL, product "
        "INTEGER NOT NULL,"
        " serial BIGINT, job TEXT NOT NULL, result TEXT NOT NULL, status INTEGER NOT NULL,"
        " errno_name TEXT NOT NULL, details TEXT NOT NULL);"
        "CREATE INDEX records_by_serial ON records (serial);"
        "CREATE INDEX records_by_time ON records (time);"
        "INSERT INTO records VALUES ('old1', '2024-01-02T03:04:05Z', 'st', 'op', 'DEMO.SFD', "
        "'DTR', 6037, 7,"
        " 'download edid', 'ok', 0, '', '{}');"
        "INSERT INTO records VALUES ('old2', '2024-01-02T03:05:05Z', 'st', 'op', '', '', -1, NULL, "
        "'set', 'ok', 0,"
        " '', '{}');";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    ASSERT_EQ(iicadjust("set 10 50 --port sim").status, 0);
    EXPECT_EQ(sqlite_text(journal(), "SELECT version FROM schema_version"), "4");
    EXPECT_TRUE(sent());
    EXPECT_EQ(psql("SELECT string_agg(id, ',' ORDER BY time) FROM records WHERE id LIKE 'old%'"),
              "old1,old2");
    EXPECT_EQ(psql("SELECT count(*) FROM records"), "3");
}

}  // namespace

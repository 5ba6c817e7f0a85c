// Stations of a line for the tests: a folder each with the demo model, its
// journal the records file there, the built program run there against the
// test program's own PostgreSQL server, and the journal read with SQLite
// itself to set beside what the server holds.
#pragma once
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "pg_server.h"
#include "program_run.h"
#include "sqlite_file.h"

// The journal's own tables, read with SQLite itself: what a station holds
// beside the server.
struct JournalRow {
    std::string id, result;
    bool sent = false, refused = false;
};

inline std::vector<JournalRow> journal_rows(const std::filesystem::path& file) {
    std::vector<JournalRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            db, "SELECT id, result, sent IS NOT NULL, refused IS NOT NULL FROM records ORDER BY id",
            -1, &st, nullptr);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
            rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                            sqlite3_column_int(st, 2) != 0, sqlite3_column_int(st, 3) != 0});
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

class LineRecordsTest : public WithPgServer<ProgramTest> {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(this->database_for_this_case(db_)) << server_->why();
        station("a");
    }
    void TearDown() override {
        server_->start();  // for the next case, whatever this one left
        ProgramTest::TearDown();
    }

    // A station: a folder of its own with the demo model; its journal is
    // the records file there.
    std::filesystem::path station(const std::string& name) {
        const std::filesystem::path folder = dir() / name;
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(IIC_SOURCE_DIR "/demo/DEMO.SFD", folder / "DEMO.SFD",
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(folder / "MNT.WRK", std::ios::binary) << "DEMO.SFD\r\n";
        return folder;
    }
    // stations.sh in the test's folder: `count` stations st0, st1, ...
    // (made here), each a loop of a download with a serial and a set, each
    // run's JSON in the station's dl.N and set.N, until a file named stop
    // appears in the test's folder.
    void write_station_loops(int count) {
        std::string script;
        for (int p = 0; p < count; ++p) {
            const std::string s = std::to_string(p);
            station("st" + s);
            script += "( cd st" + s +
                      " && i=0; while [ ! -e ../stop ]; do i=$((i+1)); '" IIC_EXECUTABLE
                      "' download edid --serial next --port sim --json > dl.$i 2>/dev/null; "
                      "'" IIC_EXECUTABLE
                      "' set 10 $((i % 100)) --port sim --json > set.$i 2>/dev/null; done ) & ";
        }
        write_file("stations.sh", script + "wait\n");
    }
    // The line's server as the stations are given it; trust lets the
    // password through, so that messages can be seen not to show it.
    std::string uri() const { return server_->uri(db_) + "&password=" + SECRET; }
    std::string env(const std::string& more = "") const { return env_for(uri(), more); }
    // The same for a server named by `records` (a relay's, several hosts).
    static std::string env_for(const std::string& records, const std::string& more = "") {
        return "-u IICADJUST_PORT -u IICADJUST_SIM -u IICADJUST_SERIAL_RANGE -u "
               "IICADJUST_TEST_HOOK_KILL_AT IICADJUST_RECORDS_WAIT=2 "
               "IICADJUST_RECORDS='" +
               records + "' " + more;
    }
    Outcome iicadjust(const std::string& args, const std::string& more = "",
                      const std::string& at = "a") {
        return run_program(dir() / at, env(more), args);
    }
    std::string psql(const std::string& sql) const { return server_->psql(db_, sql); }
    std::filesystem::path journal(const std::string& at = "a") const {
        return dir() / at / "iicadjust-records.sqlite";
    }
    long waiting(const std::string& at = "a") const {
        const std::string n = sqlite_text(
            journal(at), "SELECT count(*) FROM records WHERE sent IS NULL AND refused IS NULL");
        return n.empty() || n[0] < '0' || n[0] > '9' ? -1 : std::stol(n);
    }
    // Polled until the station's sender, which outlives the command, has
    // left `left` records waiting (none: it has sent them all); false when
    // it has not within 30 s.
    bool sent(long left = 0, const std::string& at = "a") const {
        for (int i = 0; i < 1500 && waiting(at) != left; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return waiting(at) == left;
    }
    // The station's records on the server as "id result" lines, and the
    // same of its journal: equal when the two are consistent.
    std::string on_server(const std::string& station_id) const {
        return psql("SELECT string_agg(id || ' ' || result, ',' ORDER BY id) FROM records WHERE "
                    "station = '" +
                    station_id + "'");
    }
    std::string in_journal(const std::string& at = "a") const {
        std::string text;
        for (const JournalRow& r : journal_rows(journal(at)))
            text += (text.empty() ? "" : ",") + r.id + " " + r.result;
        return text;
    }
    static std::string host() {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        return name;
    }

    static constexpr const char* SECRET = "s3cretpw";
    std::string db_;
};

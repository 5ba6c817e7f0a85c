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
#include "pg_server.h"
#include "program_run.h"
#include "simstate.h"

namespace {

namespace fs = std::filesystem;

constexpr int EDID_AT = 0x0280;  // where the download puts the block in the monitor's memory

// The journal's own tables, read with SQLite itself: what a station holds
// beside the server.
struct JournalRow {
    std::string id, result;
    bool sent = false, refused = false;
};

std::vector<JournalRow> journal_rows(const fs::path& file) {
    std::vector<JournalRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, result, sent IS NOT NULL, refused IS NOT NULL FROM records ORDER BY id",
                           -1, &st, nullptr);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
            rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_int(st, 2) != 0,
                            sqlite3_column_int(st, 3) != 0});
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

std::string sqlite_text(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string text = "cannot open";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        text = "cannot prepare";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            text.clear();
            while (sqlite3_step(st) == SQLITE_ROW) {
                if (!text.empty()) text += ",";
                const auto* t = sqlite3_column_text(st, 0);
                text += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return text;
}

std::string to_hex(const std::string& bytes) {
    std::string text;
    char two[3];
    for (const char c : bytes) {
        std::snprintf(two, sizeof two, "%02X", static_cast<uint8_t>(c));
        text += two;
    }
    return text;
}

class LineRecordsTest : public ProgramTest {
protected:
    static void SetUpTestSuite() { server_ = new PgServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(server_->ok()) << server_->why();
        ASSERT_TRUE(server_->start()) << server_->why();
        db_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(db_.begin(), db_.end(), db_.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        ASSERT_TRUE(server_->create_database(db_)) << server_->psql("postgres", "SELECT 1");
        station("a");
    }
    void TearDown() override {
        server_->start();  // for the next case, whatever this one left
        ProgramTest::TearDown();
    }

    // A station: a folder of its own with the demo model; its journal is
    // the records file there.
    fs::path station(const std::string& name) {
        const fs::path folder = dir() / name;
        fs::create_directories(folder);
        fs::copy_file(IIC_SOURCE_DIR "/demo/DEMO.SFD", folder / "DEMO.SFD", fs::copy_options::overwrite_existing);
        std::ofstream(folder / "MNT.WRK", std::ios::binary) << "DEMO.SFD\r\n";
        return folder;
    }
    // The line's server as the stations are given it; trust lets the
    // password through, so that messages can be seen not to show it.
    std::string uri() const { return server_->uri(db_) + "&password=" + SECRET; }
    std::string env(const std::string& more = "") const {
        return "-u IICADJUST_PORT -u IICADJUST_SIM -u IICADJUST_SERIAL_RANGE -u IICADJUST_TEST_HOOK_KILL_AT "
               "IICADJUST_RECORDS='" +
               uri() + "' " + more;
    }
    Outcome iicadjust(const std::string& args, const std::string& more = "", const std::string& at = "a") {
        return run_program(dir() / at, env(more), args);
    }
    std::string psql(const std::string& sql) const { return server_->psql(db_, sql); }
    fs::path journal(const std::string& at = "a") const { return dir() / at / "iicadjust-records.sqlite"; }
    long waiting(const std::string& at = "a") const {
        return std::stol(sqlite_text(journal(at), "SELECT count(*) FROM records WHERE sent IS NULL AND refused IS NULL"));
    }
    // The station's records on the server as "id result" lines, and the
    // same of its journal: equal when the two are consistent.
    std::string on_server(const std::string& station_id) const {
        return psql("SELECT string_agg(id || ' ' || result, ',' ORDER BY id) FROM records WHERE station = '" +
                    station_id + "'");
    }
    std::string in_journal(const std::string& at = "a") const {
        std::string text;
        for (const JournalRow& r : journal_rows(journal(at))) text += (text.empty() ? "" : ",") + r.id + " " + r.result;
        return text;
    }
    static std::string host() {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        return name;
    }

    static constexpr const char* SECRET = "s3cretpw";
    static PgServer* server_;
    std::string db_;
};

PgServer* LineRecordsTest::server_ = nullptr;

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
        script += "( cd st" + s + " && for i in $(seq " + std::to_string(RUNS) + "); do '" IIC_EXECUTABLE
                  "' download edid --serial next --port sim --json > out.$i 2>&1 && cp iicadjust-sim.state mem.$i; "
                  "done ) & ";
    }
    script += "wait\n";
    write_file("stations.sh", script);
    const CommandResult ran = run_command("cd '" + dir().string() + "' && env " + env() + " sh stations.sh");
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
            plat::SimState s;
            ASSERT_EQ(plat::read_sim_state((folder / ("mem." + std::to_string(i))).string(), s), plat::StateRead::ok);
            const std::string held(s.memory.begin() + EDID_AT, s.memory.begin() + EDID_AT + EDID_BYTES);
            EXPECT_EQ(to_hex(held), j["block"].get<std::string>());
            const uint32_t serial = j["serial"];
            EXPECT_EQ(edid_serial(reinterpret_cast<const uint8_t*>(held.data())), serial);
            EXPECT_TRUE(blocks.emplace(serial, to_hex(held)).second) << "serial " << serial << " handed out twice";
        }
        EXPECT_EQ(waiting("st" + std::to_string(p)), 0);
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
    EXPECT_EQ(psql("SELECT count(*) || ' ' || count(DISTINCT id) || ' ' || count(DISTINCT serial) FROM records"),
              "800 800 800");
    EXPECT_EQ(psql("SELECT count(*) FROM serials"), "800");
}

}  // namespace

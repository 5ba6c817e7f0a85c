// The station's records file and its listings, through the built program:
// a path that is a file name whatever it holds, a file that may only be
// read, one representation of a record in the file, JSON and CSV, cells a
// spreadsheet may open, the file whole without its log, a backup while
// stations work, and a listing of any length in bounded memory.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "fixture.h"
#include "privilege.h"
#include "program_run.h"
#include "program_watch.h"
#include "sqlite_file.h"

namespace {

namespace fs = std::filesystem;

class RecordsListing : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        write_demo_model();
    }
    Outcome iicadjust(const std::string& args, const std::string& env = "") {
        return run_program(dir(),
                           "-u IICADJUST_PORT -u IICADJUST_SIM -u IICADJUST_RECORDS -u "
                           "IICADJUST_SERIAL_RANGE -u IICADJUST_TEST_HOOK_KILL_AT " +
                               env,
                           args);
    }
    nlohmann::json listed(const std::string& env = "") {
        const Outcome r = iicadjust("records --json", env);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.json()["records"];
    }
    fs::path file() const { return dir() / "iicadjust-records.sqlite"; }
};

// A setting's path is the file's name, whatever it holds: SQLite's URI
// words in it make no URI, so that the checks of what is there hold and
// the listing finds what the jobs wrote.  Today's main opened
// sqlite:file:dev as a URI, through the link to the device.
TEST_F(RecordsListing, ARecordsPathIsAFileNameNeverAUri) {
    ASSERT_EQ(symlink("/dev/null", (dir() / "dev").c_str()), 0);
    for (const char* path : {"file:dev", "file:memory?mode=memory", "file:x%2Fy"}) {
        SCOPED_TRACE(path);
        const std::string setting = std::string("IICADJUST_RECORDS=sqlite:'") + path + "'";
        ASSERT_EQ(iicadjust("set 10 5 --port sim", setting).status, 0);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir() / path)));
        EXPECT_EQ(listed(setting).size(), 1u);
    }
    EXPECT_TRUE(fs::is_symlink(dir() / "dev"));
    for (const char* beside : {"dev-journal", "dev-wal", "dev-shm", "memory", "x"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / beside))) << beside;
}

// A records file this user may read but not write is listed as it is: in
// a folder that may not be written (SQLite can make no -wal or -shm there),
// also with the log a killed job left beside it; a file that may not be
// written, in a folder that may.  Today's main could not list any of them.
TEST_F(RecordsListing, AFileThatMayOnlyBeReadIsListed) {
    ASSERT_EQ(iicadjust("set 10 1 --port sim").status, 0);
    ASSERT_EQ(iicadjust("download edid --port sim").status, 0);
    const fs::path program = dir() / "iicadjust";
    fs::copy_file(IIC_EXECUTABLE, program);
    const auto list = [&] {
        return run_command(ordinary_user_shell(
            "cd '" + dir().string() +
            "' && env -u IICADJUST_RECORDS ./iicadjust records --json 2>/dev/null"));
    };
    const auto records_in = [](const CommandResult& r) {
        const nlohmann::json j = nlohmann::json::parse(r.output, nullptr, false);
        return j.is_discarded() || !j.contains("records") ? -1
                                                          : static_cast<int>(j["records"].size());
    };
    ASSERT_TRUE(give_to_ordinary_user(dir()));
    const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec |
                                fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir(), read_only);
    CommandResult r = list();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(records_in(r), 2) << r.output;

    // A job killed after its record was begun: the record is only in the log.
    fs::permissions(dir(), fs::perms::owner_all | read_only);
    const Outcome killed = iicadjust("download edid --serial next --port sim",
                                     "IICADJUST_TEST_HOOK_KILL_AT=eeprom-written");
    ASSERT_TRUE(fs::exists(dir() / "iicadjust-records.sqlite-wal")) << killed.err;
    ASSERT_TRUE(give_to_ordinary_user(dir()));
    fs::permissions(dir(), read_only);
    r = list();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(records_in(r), 3) << r.output;

    fs::permissions(dir(), fs::perms::owner_all | read_only);
    fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    r = list();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(records_in(r), 3) << r.output;
    fs::permissions(dir(), fs::perms::owner_all);
}

// Rows of every odd kind, written into the file as another program might
// (what is not known as the schema before wrote it, which reads the same):
// each row's model is the text under test.
void add_rows(const fs::path& file, const std::vector<std::string>& models) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    for (size_t i = 0; i < models.size(); ++i) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO records (id, time, station, user_name, model, "
                                     "manufacturer, product, job, result, status, errno_name, "
                                     "details) VALUES (?, '2025-01-01T00:00:00Z', 'st', 'op', ?, "
                                     "'', -1, 'set', 'ok', 0, '', '{}')",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        const std::string id = "row" + std::to_string(i);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, models[i].data(), static_cast<int>(models[i].size()),
                          SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

// What a spreadsheet opens: no cell starts a formula, and a byte written
// as \xFF is told from a backslash that was there; JSON carries every
// text, bytes that are not UTF-8 as U+FFFD.
TEST_F(RecordsListing, CsvCellsASpreadsheetMayOpenAndJsonOfAnyBytes) {
    ASSERT_EQ(iicadjust("set 10 1 --port sim").status, 0);
    const struct {
        std::string model;
        std::string cell;
        std::string json;
    } cases[] = {
        {"=1+1", "'=1+1", "=1+1"},
        {"+1", "'+1", "+1"},
        {"-2", "'-2", "-2"},
        {"@SUM(A1)", "'@SUM(A1)", "@SUM(A1)"},
        {"\tTAB", "'\\x09TAB", "\tTAB"},
        {"\rCR", "'\\x0DCR", "\rCR"},
        {"a\\xE9", "a\\\\xE9", "a\\xE9"},
        {"caf\xe9", "caf\\xE9", "caf\xef\xbf\xbd"},
        {"a,b=c", "\"a,b=c\"", "a,b=c"},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
        {"line\nend", "\"line\nend\"", "line\nend"},
    };
    std::vector<std::string> models;
    for (const auto& c : cases) models.push_back(c.model);
    add_rows(file(), models);
    const Outcome csv = iicadjust("records --csv");
    ASSERT_EQ(csv.status, 0) << csv.err;
    const Outcome json = iicadjust("records --json");
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json rows = json.json()["records"];
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].cell);
        const std::string row = "row" + std::to_string(i) + ",2025-01-01T00:00:00Z,st,op," +
                                cases[i].cell + ",,,,set,ok,0,,{}\n";
        EXPECT_NE(csv.out.find(row), std::string::npos) << csv.out;
        EXPECT_EQ(rows[i]["model"], cases[i].json);
    }
}

// One representation: the product a number in the file (6037) and four
// hexadecimal digits in the listings (1795); what is not known NULL in the
// file, null in JSON and an empty CSV field.  A file of the schema before
// wrote -1 and "": it is brought to the same.
TEST_F(RecordsListing, OneRepresentationInTheFileAndTheListings) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    const char* v2 =
        "CREATE TABLE schema_version (version INTEGER NOT NULL);"
        "INSERT INTO schema_version VALUES (2);"
        "CREATE TABLE serials (manufacturer TEXT NOT NULL, product INTEGER NOT NULL, serial BIGINT "
        "NOT NULL, reserved TEXT NOT NULL, station TEXT NOT NULL, record_id TEXT NOT NULL, PRIMARY "
        "KEY (manufacturer, product, serial));"
        "CREATE TABLE records (id TEXT PRIMARY KEY, time TEXT NOT NULL, station TEXT NOT NULL,"
        " user_name TEXT NOT NULL, model TEXT NOT NULL, manufacturer TEXT NOT NULL, product "
        "INTEGER NOT NULL, serial BIGINT, job TEXT NOT NULL, result TEXT NOT NULL, status INTEGER "
        "NOT NULL, errno_name TEXT NOT NULL, details TEXT NOT NULL, sent TEXT, refused TEXT);"
        "INSERT INTO serials VALUES ('DTR', 6037, 7, '2024-01-02T03:04:05Z', 'st', 'old');"
        "INSERT INTO records VALUES ('old', '2024-01-02T03:04:05Z', 'st', 'op', '', '', -1, NULL,"
        " 'set', 'started', -1, '', '{}', NULL, NULL);";
    ASSERT_EQ(sqlite3_exec(db, v2, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    ASSERT_EQ(iicadjust("download edid --serial next --port sim").status, 0);
    EXPECT_EQ(sqlite_text(file(), "SELECT version FROM schema_version"), "4");
    EXPECT_EQ(sqlite_text(file(), "SELECT typeof(product) || ' ' || product || ' ' || serial FROM "
                                  "records WHERE job = 'download edid'"),
              "integer 6037 8")
        << "next goes on from the highest serial of the file before";
    EXPECT_EQ(sqlite_text(file(), "SELECT typeof(model) || typeof(manufacturer) || "
                                  "typeof(product) || typeof(status) || typeof(errno_name) FROM "
                                  "records WHERE id = 'old'"),
              "nullnullnullnullnull");
    const nlohmann::json rows = listed();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["product"], "1795");
    EXPECT_EQ(rows[1]["manufacturer"], "DTR");
    for (const char* missing : {"model", "manufacturer", "product", "serial", "status", "errno"})
        EXPECT_TRUE(rows[0][missing].is_null()) << missing << ": " << rows[0].dump();
    const Outcome csv = iicadjust("records --csv");
    EXPECT_NE(csv.out.find("old,2024-01-02T03:04:05Z,st,op,,,,,set,started,,,{}\n"),
              std::string::npos)
        << csv.out;
    EXPECT_EQ(iicadjust("records --json --product DTR1795").json()["records"].size(), 1u);
}

// A listing for people fits the terminal's 80 columns, its columns where
// they were on every line, whatever the station's name and the serial;
// --wide gives the station in full, the user and the status.  Before, every
// line was 104 characters and wrapped.
TEST_F(RecordsListing, LinesFitEightyColumnsAndWideGivesTheRest) {
    ASSERT_EQ(iicadjust("set 0x10 5 --port sim").status, 0);
    ASSERT_EQ(iicadjust("factory eeprom-clear --port sim").status, 0);
    ASSERT_EQ(iicadjust("download edid --serial 4294967295 --port sim").status, 0);
    ASSERT_EQ(iicadjust("check --port sim", "IICADJUST_SIM=absent").status, 1);
    sqlite_text(file(), "UPDATE records SET station = 'assembly-line-3-station-12', "
                        "user_name = 'operator7'");
    const Outcome narrow = iicadjust("records");
    ASSERT_EQ(narrow.status, 0) << narrow.err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = narrow.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(narrow.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << narrow.out;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        EXPECT_EQ(line.substr(20, 10), " assembly ") << line;
        EXPECT_EQ(line.find("operator7"), std::string::npos) << line;
    }
    EXPECT_NE(lines[1].find(" factory eeprom-clear acknowledged"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" DTR1795/4294967295 download edid ok"), std::string::npos) << lines[2];

    const Outcome wide = iicadjust("records --wide");
    ASSERT_EQ(wide.status, 0) << wide.err;
    EXPECT_NE(wide.out.find("assembly-line-3-station-12 operator7"), std::string::npos) << wide.out;
    EXPECT_NE(wide.out.find("acknowledged (0)"), std::string::npos) << wide.out;
}

// With no process running the file alone holds every record: the last
// process to close it folds the log back, also after stations that
// overlapped, so that a plain copy is whole and no job reads a log that
// others have grown.  Today's main left every record of a shift in the log.
TEST_F(RecordsListing, TheFileAloneHoldsEveryRecordOnceNoProcessRuns) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(iicadjust("download edid --port sim").status, 0);
    std::string script;
    for (int p = 0; p < 4; ++p)
        script += "( for i in $(seq 10); do '" IIC_EXECUTABLE
                  "' set 10 $i --port sim >/dev/null 2>&1 || exit 1; done ) & ";
    write_file("stations.sh", script + "wait\n");
    const CommandResult ran = run_command("cd '" + dir().string() +
                                          "' && env -u IICADJUST_PORT -u IICADJUST_SIM -u "
                                          "IICADJUST_RECORDS IICADJUST_SIM_STATE=none sh "
                                          "stations.sh");
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_FALSE(fs::exists(dir() / "iicadjust-records.sqlite-wal"));
    fs::copy_file(file(), dir() / "copy.sqlite");
    EXPECT_EQ(sqlite_text(dir() / "copy.sqlite", "SELECT count(*) FROM records"), "43");
}

// records --backup while stations work: each backup one whole file (no log
// beside it, whole by SQLite's own check), holding what the file held at
// one moment; a name that holds something else is never written.
TEST_F(RecordsListing, ABackupWhileStationsWorkIsOneWholeFile) {
    ASSERT_EQ(iicadjust("set 10 1 --port sim").status, 0);
    std::string script;
    for (int p = 0; p < 3; ++p)
        script += "( while [ ! -e stop ]; do '" IIC_EXECUTABLE
                  "' set 10 5 --port sim >/dev/null 2>&1; done ) & ";
    write_file("stations.sh", script + "wait\n");
    // The stations stop however the case ends.
    struct Stations {
        std::thread run;
        fs::path stop;
        void end() {
            if (!run.joinable()) return;
            std::ofstream{stop};
            run.join();
        }
        ~Stations() { end(); }
    } stations{std::thread([&] {
                   run_command("cd '" + dir().string() +
                               "' && env -u IICADJUST_PORT -u IICADJUST_SIM -u IICADJUST_RECORDS "
                               "IICADJUST_SIM_STATE=none sh stations.sh");
               }),
               dir() / "stop"};
    const auto backed_up = [&] {
        const std::string n = sqlite_text(dir() / "backup.sqlite", "SELECT count(*) FROM records");
        return n.empty() || n[0] < '0' || n[0] > '9' ? -1L : std::stol(n);
    };
    long before = 1;
    for (int i = 0; i < 4; ++i) {
        const Outcome b = iicadjust("records --backup backup.sqlite --json");
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(sqlite_text(dir() / "backup.sqlite", "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(sqlite_text(dir() / "backup.sqlite", "PRAGMA journal_mode"), "delete");
        EXPECT_FALSE(fs::exists(dir() / "backup.sqlite-wal"));
        const long now = backed_up();
        EXPECT_GE(now, before);
        before = now;
    }
    stations.end();
    EXPECT_GT(before, 1) << "the stations wrote meanwhile";
    ASSERT_EQ(iicadjust("records --backup backup.sqlite").status, 0);
    EXPECT_EQ(sqlite_text(dir() / "backup.sqlite", "SELECT count(*)  FROM records"),
              sqlite_text(file(), "SELECT count(*) FROM records"));

    ASSERT_EQ(mkfifo((dir() / "fifo").c_str(), 0600), 0);
    const std::string model = read_file("DEMO.SFD");
    for (const char* to : {"DEMO.SFD", "MNT.WRK", "iicadjust-records.sqlite", "fifo"}) {
        SCOPED_TRACE(to);
        const Outcome refused = iicadjust(std::string("records --backup ") + to + " --json");
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_EQ(refused.json()["result"], "failed");
    }
    EXPECT_EQ(read_file("DEMO.SFD"), model);
    EXPECT_TRUE(fs::is_fifo(dir() / "fifo"));
    EXPECT_EQ(sqlite_text(file(), "PRAGMA integrity_check"), "ok");
}

// Records of a set, `count` of them, added to the file in one commit.
void add_records(const fs::path& file, long count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           ("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < " +
                            std::to_string(count) +
                            ") INSERT INTO records (id, time, station, user_name, model, "
                            "manufacturer, product, job, result, status, errno_name, details) "
                            "SELECT printf('%032x', i + (SELECT count(*) FROM records)), "
                            "'2025-01-01T08:00:00Z', 'station-3', 'op', 'DEMO.SFD', 'DTR', 6037, "
                            "'set', 'acknowledged', 0, 'ENXIO', "
                            "'{\"code\":16,\"port\":\"sim\",\"sets\":[[16,' "
                            "|| (i % 256) || ']],\"value\":' || (i % 256) || '}' FROM n; COMMIT")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Thirty times the records take no more room than a few: each is written
// as it is read, in every format.  Today's main held them all, and built
// the whole JSON document first.
TEST_F(RecordsListing, AnyNumberOfRecordsIsListedInBoundedMemory) {
    ASSERT_EQ(iicadjust("set 10 1 --port sim").status, 0);
    add_records(file(), 2'000);
    const long few = peak_kb(dir(), {"records", "--json"});
    ASSERT_GT(few, 0);
    add_records(file(), 58'000);
    for (const char* format : {"--json", "--csv", "--since=2000-01-01"}) {
        SCOPED_TRACE(format);
        const long many = peak_kb(dir(), {"records", format});
        ASSERT_GT(many, 0);
        EXPECT_LT(many - few, 16 * 1024) << "kB more for 58,000 more records";
    }
}

}  // namespace

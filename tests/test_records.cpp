// Serials and records on real SQLite files: the built program run as a
// station runs it, many processes at once, killed at its worst moments, and
// against files it must refuse.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "edid_stamp.h"
#include "fixture.h"
#include "hex.h"
#include "command.h"
#include "privilege.h"
#include "program_run.h"
#include "simstate.h"
#include "sqlite_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int EDID_AT = 0x0280;  // where the download puts the block in the monitor's memory

class RecordsTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        write_demo_model();
    }
    Outcome iicadjust(const std::string& args, const std::string& env = "") {
        return run_program(
            dir(),
            "-u IICADJUST_PORT -u IICADJUST_SIM -u IICADJUST_RECORDS -u IICADJUST_SERIAL_RANGE " +
                env,
            args);
    }
    nlohmann::json records(const std::string& args = "", const std::string& env = "") {
        const Outcome r = iicadjust("records --json " + args, env);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.json()["records"];
    }
    // What the simulated monitor (its state in `state`) holds where the
    // EDID block goes.
    std::string monitor_block(const std::string& state) {
        sim::SimState s;
        EXPECT_EQ(sim::read_sim_state((dir() / state).string(), s), sim::StateRead::ok) << state;
        if (s.memory.empty()) return std::string(EDID_BYTES, static_cast<char>(s.memory_fill));
        return std::string(s.memory.begin() + EDID_AT, s.memory.begin() + EDID_AT + EDID_BYTES);
    }
    // The records file's own check, with SQLite itself.
    std::string integrity(const std::string& file = "iicadjust-records.sqlite") {
        return sqlite_text(dir() / file, "PRAGMA integrity_check");
    }
};

// Turns pairs of hex digits into bytes: "4f2a" gives 0x4F and 0x2A. A last odd digit is dropped,
// and a pair with no number in it makes std::stoi throw.
std::string unhex(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// Sixteen stations' processes at once on one file, fifty downloads each:
// every serial handed out once, each unit's monitor holding the very block
// its record names, and a whole record for every download.
TEST_F(RecordsTest, SixteenProcessesHandOutEverySerialOnce) {
    constexpr int PROCESSES = 16, RUNS = 50;
    std::string script;
    for (int p = 0; p < PROCESSES; ++p) {
        // Each process is its own monitor on the bench; after every download
        // its memory is kept as the monitor left it.
        script += "( for i in $(seq " + std::to_string(RUNS) + "); do IICADJUST_SIM_STATE=m" +
                  std::to_string(p) +
                  ".state '" IIC_EXECUTABLE
                  "' download edid --serial next --port sim --json > out." +
                  std::to_string(p) + ".$i 2>&1 && cp m" + std::to_string(p) + ".state mem." +
                  std::to_string(p) + ".$i; done ) & ";
    }
    script += "wait\n";
    write_file("stations.sh", script);
    const CommandResult ran = run_command(
        "cd '" + dir().string() +
        "' && env -u IICADJUST_PORT -u IICADJUST_SIM -u IICADJUST_RECORDS sh stations.sh");
    ASSERT_EQ(ran.status, 0) << ran.output;

    std::set<uint32_t> serials;
    for (int p = 0; p < PROCESSES; ++p) {
        for (int i = 1; i <= RUNS; ++i) {
            SCOPED_TRACE(std::to_string(p) + "." + std::to_string(i));
            const nlohmann::json j = nlohmann::json::parse(
                read_file("out." + std::to_string(p) + "." + std::to_string(i)), nullptr, false);
            ASSERT_FALSE(j.is_discarded());
            ASSERT_EQ(j["status"], 0) << j.dump();
            const uint32_t serial = j["serial"];
            EXPECT_TRUE(serials.insert(serial).second)
                << "serial " << serial << " handed out twice";
            const std::string held =
                monitor_block("mem." + std::to_string(p) + "." + std::to_string(i));
            EXPECT_EQ(hex_digits(held), hex_digits(unhex(j["block"])));
            EXPECT_EQ(edid_serial(reinterpret_cast<const uint8_t*>(held.data())), serial);
        }
    }
    EXPECT_EQ(serials.size(), static_cast<size_t>(PROCESSES * RUNS));
    EXPECT_EQ(*serials.begin(), 1u);
    EXPECT_EQ(*serials.rbegin(), static_cast<uint32_t>(PROCESSES * RUNS));

    const nlohmann::json list = records();
    ASSERT_EQ(list.size(), static_cast<size_t>(PROCESSES * RUNS));
    std::map<uint32_t, std::string> recorded;
    for (const nlohmann::json& r : list) {
        EXPECT_EQ(r["result"], "ok");
        EXPECT_EQ(r["job"], "download edid");
        EXPECT_EQ(r["manufacturer"], "DTR");
        EXPECT_EQ(r["product"], "1795");
        recorded[r["serial"]] = r["details"]["block"];
    }
    EXPECT_EQ(recorded.size(), serials.size());
    for (int p = 0; p < PROCESSES; ++p) {
        const std::string last = monitor_block("m" + std::to_string(p) + ".state");
        const uint32_t serial = edid_serial(reinterpret_cast<const uint8_t*>(last.data()));
        EXPECT_EQ(hex_digits(unhex(recorded[serial])), hex_digits(last)) << "monitor " << p;
    }
    EXPECT_EQ(integrity(), "ok");
}

// A process killed where it hurts most leaves a readable file, the serial
// on record with its job as started, and the serial is never handed out
// again.
TEST_F(RecordsTest, KilledDownloadsNeverGiveTheirSerialAgain) {
    for (const char* point : {"serial-reserved", "eeprom-written"}) {
        SCOPED_TRACE(point);
        fs::remove(dir() / "iicadjust-records.sqlite");
        const Outcome killed = iicadjust("download edid --serial next --port sim",
                                         std::string("IICADJUST_TEST_HOOK_KILL_AT=") + point);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        EXPECT_EQ(integrity(), "ok");
        const nlohmann::json before = records();
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(before[0]["result"], "started");
        EXPECT_EQ(before[0]["serial"], 1);
        EXPECT_TRUE(before[0]["status"].is_null());
        const Outcome next = iicadjust("download edid --serial next --port sim --json");
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.json()["serial"], 2);
        EXPECT_EQ(iicadjust("download edid --serial 1 --port sim").status, 1);
    }
}

// --serial N, the station's range and its end; a serial refused sends
// nothing to the monitor.
TEST_F(RecordsTest, SerialsComeFromTheRangeOrAsAsked) {
    const std::string range = "IICADJUST_SERIAL_RANGE=5-6";
    EXPECT_EQ(iicadjust("download edid --serial next --port sim --json", range).json()["serial"],
              5);
    EXPECT_EQ(iicadjust("download edid --serial 100 --port sim --json", range).json()["serial"],
              100);
    EXPECT_EQ(iicadjust("download edid --serial next --port sim --json", range).json()["serial"],
              6);
    const Outcome used_up = iicadjust("download edid --serial next --port sim --json",
                                      range + " IICADJUST_SIM_LOG=monitor.log");
    EXPECT_EQ(used_up.status, 1);
    EXPECT_EQ(used_up.json()["result"], "no serial");
    EXPECT_NE(used_up.err.find("range 5-6"), std::string::npos) << used_up.err;
    EXPECT_EQ(read_file("monitor.log"), "") << "a refused serial sends nothing";
    // Without the range, next has a counter of its own, from 1.
    EXPECT_EQ(iicadjust("download edid --serial next --port sim --json").json()["serial"], 1);
    const Outcome twice =
        iicadjust("download edid --serial 100 --port sim", "IICADJUST_SIM_LOG=monitor.log");
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("serial 100 of DTR1795 was handed out already"), std::string::npos)
        << twice.err;
    EXPECT_EQ(read_file("monitor.log"), "");

    const struct {
        const char* args;
        const char* env;
        const char* says;
    } bad[] = {
        {"--serial 0", "", "--serial takes next or a number"},
        {"--serial 4294967296", "", "--serial takes next or a number"},
        {"--serial nxt", "", "--serial takes next or a number"},
        {"--serial next --made 2025-W54", "", "--made takes a week"},
        {"--serial next --made 1989-W10", "", "--made takes a week"},
        {"--serial next --made 2021-W53", "", "--made takes a week"},  // 2021 has 52 weeks
        {"--made 2025-W07", "", "--made goes with --serial"},
        {"--serial next", "IICADJUST_SERIAL_RANGE=9-3", "IICADJUST_SERIAL_RANGE='9-3'"},
        {"--serial next", "IICADJUST_RECORDS=none", "--serial needs the records"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.args);
        fs::remove(dir() / "monitor.log");
        const Outcome r = iicadjust(std::string("download edid --port sim --json ") + b.args,
                                    std::string("IICADJUST_SIM_LOG=monitor.log ") + b.env);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
        EXPECT_EQ(read_file("monitor.log"), "");
    }
    const Outcome made = iicadjust("download edid --serial next --made 2020-W53 --port sim --json");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string block = unhex(made.json()["block"]);
    EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(block[EDID_WEEK])), 53);
    EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(block[EDID_YEAR])), 30);
}

// Something that is not a records database is never written and stops the
// job before the bus; a records file that cannot be made lets every job
// but a serial's run, with one warning.
TEST_F(RecordsTest, FilesThatAreNoRecordsAreRefused) {
    write_file("notes.txt", "station notes, not a database\n");
    ASSERT_EQ(symlink("/dev/null", (dir() / "device.sqlite").c_str()), 0);
    ASSERT_EQ(mkfifo((dir() / "fifo.sqlite").c_str(), 0600), 0);
    ASSERT_EQ(symlink("notes.txt", (dir() / "link.sqlite").c_str()), 0);
    for (const char* file : {"notes.txt", "device.sqlite", "fifo.sqlite", "link.sqlite"}) {
        for (const char* job :
             {"set 10 50", "download edid --serial next", "download edid", "factory start"}) {
            SCOPED_TRACE(std::string(file) + ": " + job);
            const Outcome r = iicadjust(
                std::string(job) + " --port sim --json",
                std::string("IICADJUST_SIM_LOG=monitor.log IICADJUST_RECORDS=sqlite:") + file);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.json()["result"], "records refused");
            EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
            EXPECT_EQ(read_file("monitor.log"), "");
        }
        const Outcome listed =
            iicadjust("records --json", std::string("IICADJUST_RECORDS=sqlite:") + file);
        EXPECT_EQ(listed.status, 2);
        EXPECT_EQ(listed.json()["command"], "records");
    }
    EXPECT_EQ(read_file("notes.txt"), "station notes, not a database\n");
    EXPECT_TRUE(fs::is_fifo(dir() / "fifo.sqlite"));

    const Outcome garbled = iicadjust("set 10 50 --port sim", "IICADJUST_RECORDS=mysql:x");
    EXPECT_EQ(garbled.status, 2);

    const Outcome off = iicadjust("set 10 50 --port sim", "IICADJUST_RECORDS=none");
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(fs::exists(dir() / "iicadjust-records.sqlite"));
}

TEST_F(RecordsTest, AReadOnlyFolderWarnsOnceAndRefusesOnlySerials) {
    namespace fs = std::filesystem;
    const fs::path copy = dir() / "iicadjust";
    fs::copy_file(IIC_EXECUTABLE, copy);
    ASSERT_TRUE(give_to_ordinary_user(dir()));
    fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    const auto run = [&](const std::string& args) {
        const std::string command = "cd '" + dir().string() +
                                    "' && env -u IICADJUST_PORT -u IICADJUST_SIM -u "
                                    "IICADJUST_RECORDS IICADJUST_SIM_STATE=none ./iicadjust " +
                                    args + " 2>&1";
        return run_command(ordinary_user_shell(command));
    };
    const CommandResult set = run("set 10 50 --port sim");
    EXPECT_EQ(set.status, 0) << set.output;
    EXPECT_NE(set.output.find("set 0x10 0x32: acknowledged"), std::string::npos) << set.output;
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(set.output, "iicadjust: records:"), 1u) << set.output;
    EXPECT_NE(set.output.find("this job is not on record"), std::string::npos) << set.output;
    // One message, which says what happened: nothing of a job that ran.
    const CommandResult serial = run("download edid --serial next --port sim");
    EXPECT_EQ(serial.status, 1) << serial.output;
    EXPECT_NE(serial.output.find("a serial needs the records; nothing was sent"), std::string::npos)
        << serial.output;
    EXPECT_EQ(count(serial.output, "iicadjust:"), 1u) << serial.output;
    EXPECT_EQ(serial.output.find("ran"), std::string::npos) << serial.output;
    EXPECT_EQ(serial.output.find("written"), std::string::npos) << serial.output;
    EXPECT_EQ(run("download edid --port sim").status, 0);
    fs::permissions(dir(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(dir() / "iicadjust-records.sqlite"));
}

// Every station command is one record: a batch of sets too, with the
// values it sent; records lists them by serial, product and time.
TEST_F(RecordsTest, EveryJobIsOneRecordAndRecordsFindsIt) {
    ASSERT_EQ(iicadjust("set 10 50 --port sim").status, 0);
    ASSERT_EQ(iicadjust("set 10=1 12=2 16=3 --port sim").status, 0);
    EXPECT_EQ(iicadjust("set 10 50 --port sim", "IICADJUST_SIM=absent").status, 1);
    ASSERT_EQ(iicadjust("factory start --port sim").status, 0);
    ASSERT_EQ(iicadjust("check --port sim").status, 0);
    ASSERT_EQ(iicadjust("download edid --serial 42 --port sim").status, 0);
    ASSERT_EQ(iicadjust("download edid --port sim").status, 0);

    const nlohmann::json all = records();
    ASSERT_EQ(all.size(), 7u);
    const char* jobs[] = {"set",   "set",           "set",          "factory start",
                          "check", "download edid", "download edid"};
    for (size_t i = 0; i < all.size(); ++i) {
        const nlohmann::json& r = all[i];
        EXPECT_EQ(r["job"], jobs[i]);
        EXPECT_EQ(r["id"].get<std::string>().size(), 32u);
        EXPECT_EQ(r["time"].get<std::string>().size(), 20u);
        for (const char* field :
             {"station", "user", "model", "result", "status", "errno", "details", "serial"})
            EXPECT_TRUE(r.contains(field)) << field;
    }
    EXPECT_EQ(all[1]["details"]["sets"], nlohmann::json::parse("[[16,1],[18,2],[22,3]]"));
    EXPECT_EQ(all[2]["result"], "no answer");
    EXPECT_EQ(all[2]["status"], 1);
    EXPECT_EQ(all[5]["serial"], 42);
    // The block as stored carries serial 1: that is what the monitor read back.
    EXPECT_EQ(all[6]["serial"], 1);
    EXPECT_EQ(all[6]["model"], "DEMO.SFD");

    EXPECT_EQ(records("--serial 42").size(), 1u);
    EXPECT_EQ(records("--product DTR1795").size(), 2u);
    EXPECT_EQ(records("--product DTR1796").size(), 0u);
    EXPECT_EQ(records("--since 2000-01-01").size(), 7u);
    EXPECT_EQ(records("--since 2999-01-01T00:00:00Z").size(), 0u);

    const Outcome csv = iicadjust("records --csv --serial 42");
    ASSERT_EQ(csv.status, 0);
    EXPECT_EQ(
        csv.out.substr(0, csv.out.find('\n')),
        "id,time,station,user,model,manufacturer,product,serial,job,result,status,errno,details");
    EXPECT_NE(csv.out.find(",DEMO.SFD,DTR,1795,42,download edid,ok,0,,\"{"), std::string::npos)
        << csv.out;

    for (const char* args :
         {"--serial x", "--product dtr1795", "--since yesterday", "--json --csv"}) {
        SCOPED_TRACE(args);
        const Outcome r = iicadjust(std::string("records --json ") + args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.json()["command"], "records");
        EXPECT_EQ(r.json()["status"], 2);
        EXPECT_TRUE(r.json().contains("error"));
    }
}

// Every job's record names the model file, the port and the unit where it
// is known: align white and check read the serial back from the EDID block
// in the monitor's memory, --unit names it without reading (a serial of the
// model's manufacturer and product, or the unit whole), and set and factory
// know it only from --unit.
TEST_F(RecordsTest, EveryJobNamesItsUnitAndPort) {
    const auto unit_of = [](const nlohmann::json& r) {
        return r["manufacturer"].is_null()
                   ? std::string("-")
                   : r["manufacturer"].get<std::string>() + r["product"].get<std::string>() + "/" +
                         (r["serial"].is_null() ? "-" : r["serial"].dump());
    };
    // A monitor whose memory holds no EDID block yet names no unit.
    ASSERT_EQ(iicadjust("check --port sim").status, 0);
    ASSERT_EQ(iicadjust("download edid --serial 42 --port sim").status, 0);
    struct Case {
        const char* args;
        const char* unit;  // what the record names
    } cases[] = {
        {"set 10 50 --port sim", "-"},
        {"set 10 50 --unit 9 --port sim", "DTR1795/9"},
        {"factory start --unit ABC00FF/5 --port sim", "ABC00FF/5"},
        {"check --port sim", "DTR1795/42"},
        {"check --unit 7 --port sim", "DTR1795/7"},
        {"align white --colour 1 --target D65 --sensor sim --port sim", "DTR1795/42"},
        {"align white --colour 2 --target D65 --sensor sim --unit 8 --port sim", "DTR1795/8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = iicadjust(std::string(c.args) + " --json");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.json()["unit"], *c.unit == '-' ? nlohmann::json() : nlohmann::json(c.unit))
            << run.out;
    }
    const nlohmann::json all = records();
    ASSERT_EQ(all.size(), 2 + std::size(cases));
    EXPECT_EQ(unit_of(all[0]), "-");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const nlohmann::json& r = all[2 + i];
        SCOPED_TRACE(cases[i].args);
        EXPECT_EQ(unit_of(r), cases[i].unit);
        // Each verb works on the model the work file names, or its own.
        EXPECT_EQ(r["model"], "DEMO.SFD");
        EXPECT_EQ(r["details"]["port"], "sim");
    }

    for (const char* verb : {"set 10 50", "factory start", "check",
                             "align white --colour 1 --target D65 --sensor sim"}) {
        for (const char* unit : {"x", "0", "dtr1795/1", "DTR17/1", "DTR1795/"}) {
            SCOPED_TRACE(std::string(verb) + " --unit " + unit);
            const Outcome r = iicadjust(std::string(verb) + " --port sim --json --unit " + unit);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.json()["result"], "bad input");
        }
    }
    EXPECT_EQ(records().size(), 2 + std::size(cases));
}

// Nothing the suite runs leaves a records file in the checkout.
TEST(RecordsPlace, NoRecordsFileInTheSourceTree) {
    // Looks at the file system as it stands when this test runs, so a file left by an earlier run
    // of the suite fails it as well.
    EXPECT_FALSE(fs::exists(IIC_SOURCE_DIR "/iicadjust-records.sqlite"));
    EXPECT_FALSE(fs::exists(IIC_SOURCE_DIR "/tests/iicadjust-records.sqlite"));
}

}  // namespace

// The station's records under faults, through the built program: a disk
// that fills under a station's downloads, downloads killed at random
// moments, a records file another process holds.  Whatever happens, no unit
// gets a serial that is not on record, and no message says otherwise.
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "edid_stamp.h"
#include "fixture.h"
#include "privilege.h"
#include "program_run.h"
#include "program_watch.h"
#include "simstate.h"
#include "sqlite_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int EDID_AT = 0x0280;  // where the download puts the block in the monitor's memory

// Serials handed out with no record that names them: none, ever.
constexpr char SERIALS_WITHOUT_RECORD[] =
    "SELECT count(*) FROM serials s WHERE NOT EXISTS (SELECT 1 FROM records r WHERE "
    "r.id = s.record_id AND r.serial = s.serial)";

class RecordsFaults : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        write_demo_model();
    }
    static std::string clean_env() {
        return "-u IICADJUST_PORT -u IICADJUST_SIM -u IICADJUST_RECORDS -u "
               "IICADJUST_SERIAL_RANGE -u IICADJUST_TEST_HOOK_KILL_AT ";
    }
    // The program in `where`, after the shell's `prefix` (a limit); its
    // outputs in the scratch folder, which a full disk does not hold.
    Outcome run_in(const fs::path& where, const std::string& prefix, const std::string& args) {
        const std::string command = "cd '" + where.string() + "' && { " + prefix + " env " +
                                    clean_env() + "IICADJUST_SIM_STATE='" +
                                    (dir() / "monitor.state").string() + "' IICADJUST_SIM_LOG='" +
                                    (dir() / "monitor.log").string() + "' '" IIC_EXECUTABLE "' " +
                                    args + "; } </dev/null >'" + (dir() / "run.out").string() +
                                    "' 2>'" + (dir() / "run.err").string() + "'";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file("run.out"),
                read_file("run.err")};
    }
    // The serial in the EDID block the simulated monitor holds; 0xFFFFFFFF
    // for a memory never written.
    uint32_t monitor_serial() {
        sim::SimState s;
        if (sim::read_sim_state((dir() / "monitor.state").string(), s) != sim::StateRead::ok ||
            s.memory.empty())
            return 0xFFFFFFFF;
        return edid_serial(s.memory.data() + EDID_AT);
    }
    long count(const fs::path& file, const std::string& sql) {
        const std::string n = sqlite_text(file, sql);
        return n.empty() || n[0] < '0' || n[0] > '9' ? -1 : std::stol(n);
    }
};

// Where the disk fills: as root a small file system of the test's own,
// mounted where only this process and its children see it; otherwise the
// station's folder, with the size of every file the program writes
// limited, which SQLite meets as the disk refusing a write.
struct SmallDisk {
    explicit SmallDisk(const fs::path& dir) : where(dir / "disk") {
        fs::create_directories(where);
        if (running_as_root()) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k") != 0) {
                why = std::string("a small file system: ") + std::strerror(errno);
                return;
            }
            mounted = true;
        } else {
            // The first job makes the file and its schema; the limit comes
            // after it (room_after), above the file as the schema made it.
        }
        for (const char* name : {"DEMO.SFD", "MNT.WRK"}) fs::copy_file(dir / name, where / name);
        ok = true;
    }
    // Without a file system of its own: each file the program writes may
    // grow by `bytes` beyond what `file` holds now.
    void room_after(const fs::path& file, size_t bytes) {
        if (!mounted) {
            std::error_code ec;
            const auto size = fs::file_size(file, ec);
            limit =
                "trap '' XFSZ; ulimit -f " + std::to_string(((ec ? 0 : size) + bytes) / 512) + ";";
        }
    }
    ~SmallDisk() {
        if (mounted) umount2(where.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    fs::path where;
    std::string limit;  // the shell's lines before the program
    bool ok = false, mounted = false;
    std::string why;
};

// Adds `bytes` to the file that fills the small disk, as far as it goes.
void fill(const fs::path& ballast, size_t bytes) {
    std::ofstream(ballast, std::ios::binary | std::ios::app) << std::string(bytes, 'x');
}

// Downloads with a serial while the disk fills: each one either stamps the
// unit with a serial whose record is there (as started at least, and then
// it says that its end could not be written), or refuses with status 1,
// names the file and sends nothing.  Today's main stamped units whose
// serial had no record and reported them ok.
TEST_F(RecordsFaults, AFullDiskNeverStampsAUnitWithoutItsRecord) {
    SmallDisk disk(dir());
    ASSERT_TRUE(disk.ok) << disk.why;
    const fs::path file = disk.where / "iicadjust-records.sqlite";
    ASSERT_EQ(run_in(disk.where, "", "download edid --serial next --port sim").status, 0);
    disk.room_after(file, 8 * 1024);
    if (running_as_root()) fill(disk.where / "ballast", 90 * 1024);
    std::set<uint32_t> stamped;
    int refused = 0, unfinished = 0;
    for (int i = 0; i < 60 && refused < 4; ++i) {
        SCOPED_TRACE("download " + std::to_string(i));
        if (running_as_root()) fill(disk.where / "ballast", 2048);
        fs::remove(dir() / "monitor.log");
        const Outcome r =
            run_in(disk.where, disk.limit, "download edid --serial next --port sim --json");
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
        const nlohmann::json j = r.json();
        if (r.status == 0) {
            stamped.insert(j["serial"].get<uint32_t>());
            if (j.contains("records_warning")) {
                ++unfinished;
                EXPECT_NE(j["records_warning"].get<std::string>().find("stays as started"),
                          std::string::npos)
                    << j.dump();
            }
            continue;
        }
        ++refused;
        EXPECT_EQ(j["result"], "no serial") << j.dump();
        EXPECT_NE(r.err.find("the records file iicadjust-records.sqlite: "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("the job ran"), std::string::npos) << r.err;
        EXPECT_EQ(read_file("monitor.log"), "") << "a refused serial reaches no monitor";
    }
    EXPECT_GE(refused, 1) << "the disk never filled";
    EXPECT_GE(stamped.size(), 2u);
    fs::remove(disk.where / "ballast");
    EXPECT_EQ(sqlite_text(file, "PRAGMA integrity_check"), "ok");
    for (const uint32_t serial : stamped)
        EXPECT_EQ(
            count(file, "SELECT count(*) FROM records WHERE serial = " + std::to_string(serial)), 1)
            << "serial " << serial << " stamped without its record";
    EXPECT_EQ(count(file, SERIALS_WITHOUT_RECORD), 0);
    EXPECT_EQ(count(file, "SELECT count(*) FROM records WHERE result = 'started'"), unfinished);
}

// Downloads killed at seeded random moments, from before the serial to
// after the block: the file stays whole, every serial handed out has its
// record, and the serial in the monitor is always one on record.
// IICADJUST_TEST_SEED=N repeats a run.
TEST_F(RecordsFaults, DownloadsKilledAtRandomMomentsLeaveEverySerialOnRecord) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string env = clean_env() + "IICADJUST_SIM_STATE=monitor.state";
    const std::string download = "download edid --serial next --port sim";
    const long whole_us = whole_run_us(dir(), env, download);
    const fs::path file = dir() / "iicadjust-records.sqlite";
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, whole_us);
    for (int i = 0; i < 24; ++i) {
        const long at = moment(random);
        SCOPED_TRACE("killed after " + std::to_string(at) + " us");
        kill_after(dir(), env, download, at);
        ASSERT_EQ(sqlite_text(file, "PRAGMA integrity_check"), "ok");
        ASSERT_EQ(count(file, SERIALS_WITHOUT_RECORD), 0);
        const uint32_t held = monitor_serial();
        if (held == 0xFFFFFFFF) continue;
        EXPECT_EQ(
            count(file, "SELECT count(*) FROM records WHERE serial = " + std::to_string(held)), 1)
            << "the monitor holds serial " << held;
    }
    EXPECT_EQ(count(file, "SELECT count(*) FROM serials"),
              count(file, "SELECT count(DISTINCT serial) FROM records"));
}

// A records file another program holds: the job says at once that it
// waits and for what, and goes on when the file is free.  Today's main
// waited without a word.
TEST_F(RecordsFaults, AHeldRecordsFileIsWaitedForAndSaid) {
    const Outcome first = run_program(dir(), clean_env(), "set 10 1 --port sim");
    ASSERT_EQ(first.status, 0) << first.err;
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir() / "iicadjust-records.sqlite").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Outcome held;
    std::thread job([&] { held = run_program(dir(), clean_env(), "set 10 2 --port sim"); });
    // Released once the job has said that it waits, never by a timer.
    bool said = false;
    for (int i = 0; i < 20000 && !said; ++i) {
        said = read_file(".err").find("waiting for it") != std::string::npos;
        if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    job.join();
    ASSERT_TRUE(said) << held.err;
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_NE(held.err.find("records: the records file iicadjust-records.sqlite is held by another "
                            "process; waiting for it, up to 15 s"),
              std::string::npos)
        << held.err;
    EXPECT_EQ(sqlite_text(dir() / "iicadjust-records.sqlite", "SELECT count(*) FROM records"), "2");
}

}  // namespace

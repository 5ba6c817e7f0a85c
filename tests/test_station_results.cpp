// What the station commands report is what happened on the bus: the built
// program against the simulated monitor's faults, short models, lost
// output and odd names, with the result word, the exit status and what the
// monitor's log says it took.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "ddcout.h"
#include "program_run.h"
#include "sim_monitor.h"
#include "simmonitor.h"

namespace {

namespace fs = std::filesystem;

std::string read_path(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StationResultsTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        write_file("DEMO.SFD", read_path(IIC_SOURCE_DIR "/demo/DEMO.SFD"));
        write_file("MNT.WRK", "DEMO.SFD\r\n");
    }
    // `iicadjust ARGS` on the simulated monitor with the given environment.
    Outcome iicadjust(const std::string& args, const std::string& env = "") {
        return run_program(dir(), "-u IICADJUST_SIM -u IICADJUST_TRACE IICADJUST_PORT=sim " + env,
                           args);
    }
    // The monitor's log of a run with IICADJUST_SIM_LOG=monitor.log.
    std::string monitor_log() { return read_file("monitor.log"); }
    // The messages the monitor took into its memory or controls.
    int messages_taken() {
        std::istringstream in(monitor_log());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("set ", 0) == 0 || line.rfind("write ", 0) == 0) ++n;
        return n;
    }
};

// A data line held low reads as an acknowledge of every byte.  Before
// anything is sent the bus must be idle (after the standard clear); a line
// that stays low is named, status 1, and the monitor took nothing.  A line
// without its pull-up idles high, but is still low after the first message:
// what was read meanwhile is worth nothing.
TEST_F(StationResultsTest, ALineHeldLowIsNoSuccess) {
    const std::vector<std::string> all = {"set 10 50",          "factory start",
                                          "factory factory-on", "factory eeprom-clear",
                                          "download edid",      "download id"};
    // A clock without its pull-up fails every try of a factory command, so
    // that each is sent again for its 2 s: one of them is enough.
    const std::vector<std::string> few = {"set 10 50", "factory start", "download id"};
    const struct {
        const char* faults;
        const char* result;
        const std::vector<std::string>& commands;
    } faults[] = {
        {"stuck-sda", "SDA held low", all},
        {"no-pullup=sda", "SDA held low", all},
        {"stuck-scl", "SCL held low", all},
        {"no-pullup=scl", "SCL held low", few},
    };
    for (const auto& f : faults)
        for (const std::string& command : f.commands) {
            SCOPED_TRACE(std::string(f.faults) + ": " + command);
            const Outcome r =
                iicadjust(command + " --json", std::string("IICADJUST_SIM=") + f.faults +
                                                   " IICADJUST_SIM_LOG=monitor.log");
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            const nlohmann::json j = r.json();
            EXPECT_EQ(j["result"], f.result);
            EXPECT_EQ(j["status"], 1);
            EXPECT_NE(j["error"].get<std::string>().find(f.result), std::string::npos) << j.dump();
            EXPECT_EQ(messages_taken(), 0) << monitor_log();
        }
    // The probe lists the port, but finds no monitor on such a bus.
    for (const auto& f : faults) {
        SCOPED_TRACE(std::string(f.faults) + ": ports --probe");
        const nlohmann::json probe =
            iicadjust("ports --probe --port sim --json", std::string("IICADJUST_SIM=") + f.faults)
                .json();
        EXPECT_EQ(probe["ports"][0]["probe"]["bus"], f.result) << probe.dump();
        EXPECT_EQ(probe["monitor_found"], false);
    }
    const Outcome plain = iicadjust("set 10 50", "IICADJUST_SIM=stuck-sda");
    EXPECT_EQ(plain.out, "");
    EXPECT_NE(
        plain.err.find("set: SDA held low before anything was sent, also after the bus clear"),
        std::string::npos)
        << plain.err;
}

// A slave left in the middle of a read holds SDA low for the bit it was
// sending; the standard clear, nine clocks and a STOP, lets it finish and
// go, and the bus is idle again.
TEST_F(StationResultsTest, BusClearFreesASlaveCutOffInARead) {
    plat::close_port();
    plat::PortSettings s;
    s.port = "sim";
    plat::configure_port(s);
    port_chk();
    ASSERT_EQ(wport, 0x378);
    sim::sim_memory()[0x0000] = 0x00;  // every bit it sends holds SDA low
    ASSERT_EQ(IIC_START(0x6F), 0);     // and the read is never finished
    EXPECT_EQ(IIC_BUS_IDLE(), BUS_SDA_LOW);
    IIC_BUS_CLEAR();
    EXPECT_EQ(IIC_BUS_IDLE(), 0);
    EXPECT_EQ(set_vcp(0x10, 0x32), 1);
    EXPECT_EQ(sim::sim_vcp(0x10), 0x32);
    plat::close_port();
}

// Only a whole model record is downloaded: a short, empty, longer or
// unreadable file is refused before the port is opened, naming the file and
// its size.
TEST_F(StationResultsTest, ADownloadTakesOnlyAWholeModel) {
    const std::string demo = read_file("DEMO.SFD");
    write_file("SHORT.SFD", demo.substr(0, 10));
    write_file("EMPTY.SFD", "");
    write_file("LONG.SFD", demo + "x");
    ASSERT_EQ(mkfifo((dir() / "FIFO.SFD").c_str(), 0644), 0);
    const struct {
        const char* file;
        const char* says;
    } cases[] = {
        {"SHORT.SFD", "SHORT.SFD: holds 10 bytes, not the 1067 of a model; nothing was sent"},
        {"EMPTY.SFD", "EMPTY.SFD: holds 0 bytes, not the 1067 of a model"},
        {"LONG.SFD", "LONG.SFD: longer than a model (1067 bytes)"},
        {"FIFO.SFD", "FIFO.SFD: not a regular file"},
        {"NONE.SFD", "NONE.SFD: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome r =
            iicadjust(std::string("download edid ") + c.file, "IICADJUST_SIM_LOG=monitor.log");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir() / "monitor.log")) << "the port was opened";
        const nlohmann::json j = iicadjust(std::string("download id ") + c.file + " --json").json();
        EXPECT_EQ(j["result"], "bad input");
        EXPECT_EQ(j["model"], c.file);
    }
}

// A monitor that refuses its own address takes nothing, and the download
// says the monitor did not acknowledge; a data byte refused leaves a read
// back that matches, but the command still does not call it done.
TEST_F(StationResultsTest, MissingAcknowledgesFailTheDownload) {
    const Outcome check = iicadjust("check --json", "IICADJUST_SIM=nack-byte=0");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.json()["steps"].back()["step"], "monitor acknowledges its address 0x6E");

    const Outcome refused = iicadjust("download edid --json",
                                      "IICADJUST_SIM=nack-byte=0 IICADJUST_SIM_LOG=monitor.log");
    EXPECT_EQ(refused.status, 1);
    const nlohmann::json j = refused.json();
    EXPECT_EQ(j["result"], "read-back differs");
    EXPECT_EQ(j["unacknowledged"], 9);  // eight pages and the read-memory command
    EXPECT_EQ(messages_taken(), 0) << monitor_log();

    const Outcome plain = iicadjust("download id", "IICADJUST_SIM=nack-byte=5");
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.out.find(
                  "the monitor did not acknowledge 2 of 3 messages, the first the page at 0x05F0"),
              std::string::npos)
        << plain.out;
    EXPECT_NE(
        plain.err.find("read back alike, but the monitor did not acknowledge the page at 0x05F0"),
        std::string::npos)
        << plain.err;
    EXPECT_EQ(iicadjust("download id --json", "IICADJUST_SIM=nack-byte=5").json()["result"],
              "no answer");
}

// check measures how long the monitor holds the clock: wherever it passes,
// a set goes through, and it fails where the monitor holds the clock
// longer than the master waits.
TEST_F(StationResultsTest, CheckFailsWhereTheClockIsHeldTooLong) {
    for (const int n : {0, 1000, 1001, 1003, 20000}) {
        SCOPED_TRACE("stretch=" + std::to_string(n));
        const std::string env = "IICADJUST_SIM=stretch=" + std::to_string(n);
        const nlohmann::json check = iicadjust("check --json", env).json();
        const nlohmann::json set = iicadjust("set 10 50 --json", env).json();
        const bool passed = check["result"] == "passed";
        EXPECT_EQ(passed, n <= 1000) << check.dump();
        if (passed) {
            EXPECT_EQ(set["result"], "acknowledged") << set.dump();
        }
        if (n >= 1003) {
            EXPECT_EQ(set["status"], 1) << set.dump();
        }
        const nlohmann::json& last = check["steps"].back();
        EXPECT_EQ(last["step"],
                  "monitor releases the clock within the 1000 port reads the master waits");
        if (!passed) {
            EXPECT_NE(last["cause"].get<std::string>().find(
                          "holds SCL low for " + std::string(n > 100000 ? "more than " : "")),
                      std::string::npos)
                << last.dump();
            EXPECT_GE(check["clock_held_reads"].get<long>(), 1000);
        }
    }
}

// An interrupted download stops between two pages, reports what it wrote
// and then ends by the signal, so that a shell loop around it stops too.
TEST_F(StationResultsTest, InterruptedDownloadReportsAndEndsByTheSignal) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open((dir() / ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::setenv("IICADJUST_PORT", "sim", 1);
        ::setenv("IICADJUST_SIM_LOG", "monitor.log", 1);
        ::unsetenv("IICADJUST_SIM");
        ::execl(IIC_EXECUTABLE, "iicadjust", "download", "edid", "--json",
                static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The signal comes once the first page is in: seven pages, each with
    // its 50 ms, are still to go.
    for (int i = 0; i < 30000 && monitor_log().find("write 0x0280") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(monitor_log().find("write 0x0280"), std::string::npos);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    const nlohmann::json j = Outcome{0, read_file(".out"), ""}.json();
    EXPECT_EQ(j["result"], "interrupted");
    EXPECT_EQ(j["signal"], "SIGINT");
    EXPECT_EQ(j["status"], 128 + SIGINT);
    const int pages = j["pages_written"].get<int>();
    EXPECT_GE(pages, 1);
    EXPECT_LT(pages, 8);
    EXPECT_EQ(messages_taken(), pages) << monitor_log();
    EXPECT_EQ(monitor_log().find("read 0x"), std::string::npos) << "nothing is read back";
}

// With --json anywhere on the command line a run prints one JSON
// document, whatever went wrong; the message is the one of standard error,
// without the program's name.
TEST_F(StationResultsTest, EveryJsonRunPrintsOneDocument) {
    const struct {
        const char* args;
        const char* env;
        int status;
        const char* result;
        const char* error;
    } cases[] = {
        {"--json set 10 50", "", 2, "usage error",
         "--json is an option of set: give it after the command"},
        {"--port sim set 10 50 --json", "", 2, "usage error", "--port is an option of set"},
        {"download --port sim --json", "", 2, "usage error",
         "download: what to download is missing: edid or id"},
        {"set 10 --json", "", 2, "usage error", "VALUE is required"},
        {"set 10 50 --bogus --json", "", 2, "usage error", "unknown option \"--bogus\""},
        {"frobnicate --json", "", 2, "usage error", "unknown command \"frobnicate\""},
        {"set 10 50 --json", "IICADJUST_SIM=smoke", 2, "bad setting",
         "IICADJUST_SIM: 'smoke': unknown fault"},
        {"set 10 50 --json", "IICADJUST_DELAY_US=0", 2, "bad setting",
         "IICADJUST_DELAY_US: '0' not understood"},
        {"check --port /dev/null --json", "", 3, "port not opened",
         "/dev/null: not a parallel port: it takes no ppdev requests"},
        // An option that takes --json for its value: the run still asked for JSON.
        {"set 10 50 --port --json", "", 2, "bad setting", "--port: '--json' not understood"},
        {"records --since --json", "IICADJUST_RECORDS=none", 2, "bad input",
         "records: --since takes a time"},
        {"measure --sensor --json", "", 2, "bad setting", "--sensor: '--json' not understood"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = iicadjust(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        const nlohmann::json j = r.json();
        EXPECT_EQ(j["result"], c.result);
        EXPECT_EQ(j["status"], c.status);
        const std::string error = j["error"];
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_NE(r.err.find("iicadjust: " + error), std::string::npos) << r.err;
    }
    // The port in force, as set and as it was refused.
    EXPECT_EQ(iicadjust("set 10 50 --json", "IICADJUST_SIM=smoke").json()["port"], "sim");
    EXPECT_EQ(iicadjust("set 10 50 --json", "IICADJUST_PORT=bogus").json()["port"], "bogus");
    // A usage error on a verb that works on the port carries it too, also
    // where the command line did not parse; a verb that does not open the
    // port has none.
    const struct {
        const char* args;
        const char* port;
    } usage[] = {
        {"set 0x10 300 --json", "sim"},
        {"set 10 --json", "sim"},
        {"set 10 --port none --json", "none"},
        {"factory nosuch --json", "sim"},
        {"download edid --made 2025-W07 --json", "sim"},
        {"align white --colour 1 --target 0.5,0.9,1 --json", "sim"},
    };
    for (const auto& u : usage) {
        SCOPED_TRACE(u.args);
        const Outcome r = iicadjust(u.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.json()["port"], u.port);
    }
    EXPECT_FALSE(iicadjust("records --since yesterday --json").json().contains("port"));
    const nlohmann::json missing = iicadjust("set 10 50 --port /dev/parport-none --json").json();
    EXPECT_EQ(missing["port"], "/dev/parport-none");
    EXPECT_EQ(missing["node"], "/dev/parport-none");
    // A port that is not there says what to do next: list the ports, or
    // train on the simulated monitor.
    const std::string no_such = missing["error"];
    EXPECT_EQ(no_such.rfind("/dev/parport-none: No such file or directory: ", 0), 0u) << no_such;
    EXPECT_NE(no_such.find("iicadjust ports"), std::string::npos) << no_such;
    EXPECT_NE(no_such.find("--port sim"), std::string::npos) << no_such;
}

// A report, trace or log that could not be written in full is no success:
// said on standard error, status 1.  A trace or log that cannot even be
// opened leaves the monitor alone.
TEST_F(StationResultsTest, LostOutputIsNoSuccess) {
    const struct {
        const char* env;
        const char* redirect;
        const char* says;
        bool sent;  // the monitor took the command
    } cases[] = {
        {"", ">/dev/full", "standard output could not be written in full: No space left on device",
         true},
        {"", ">&-", "standard output is closed", true},
        {"IICADJUST_TRACE=/dev/full", "", "/dev/full: the bus trace could not be written in full",
         true},
        {"IICADJUST_TRACE=nowhere/bus.vcd", "", "nowhere/bus.vcd: No such file or directory",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + c.redirect);
        fs::remove(dir() / "monitor.log");
        const Outcome r = run_program(
            dir(),
            std::string("-u IICADJUST_SIM IICADJUST_PORT=sim IICADJUST_SIM_LOG=monitor.log ") +
                c.env,
            std::string("set 10 50 --json ") + c.redirect);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(messages_taken(), c.sent ? 1 : 0) << monitor_log();
        if (*c.redirect == '\0') {
            const nlohmann::json j = r.json();
            EXPECT_EQ(j["status"], 1);
            EXPECT_NE(j["output_lost"][0].get<std::string>().find(c.says), std::string::npos)
                << j.dump();
        }
    }
    // The monitor's log as well, with text output.
    const Outcome log = iicadjust("download id", "IICADJUST_SIM_LOG=/dev/full");
    EXPECT_EQ(log.status, 1);
    EXPECT_NE(log.err.find("the simulated monitor's log could not be written in full"),
              std::string::npos)
        << log.err;
}

// Names that are not UTF-8 (a model file, a port) reach the report: in JSON
// as U+FFFD, in text as \xNN; the status is the command's own.
TEST_F(StationResultsTest, NamesThatAreNotUtf8) {
    write_file("MOD\xE9.SFD", read_file("DEMO.SFD"));
    const Outcome json = iicadjust("download id 'MOD\xE9.SFD' --json");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.json()["model"], "MOD\xEF\xBF\xBD.SFD");
    const Outcome text = iicadjust("download id 'MOD\xE9.SFD'");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("MOD\\xE9.SFD"), std::string::npos) << text.out;

    const Outcome port = iicadjust("set 10 50 --port '/dev/\xff\x1b[2J' --json");
    EXPECT_EQ(port.status, 3) << port.err;
    EXPECT_EQ(port.json()["port"], "/dev/\xEF\xBF\xBD\x1b[2J");
    EXPECT_NE(port.err.find("/dev/\\xFF\\x1B[2J: No such file or directory"), std::string::npos)
        << port.err;
    EXPECT_EQ(port.err.find('\x1b'), std::string::npos) << "no terminal control";
}

// set CODE VALUE: the code is hexadecimal, with or without 0x, as
// operators meet VCP codes everywhere; the value is decimal unless it has
// 0x.
TEST_F(StationResultsTest, SetReadsTheCodeInHexadecimal) {
    const struct {
        const char* args;
        const char* logged;  // nullptr: refused as bad input
    } cases[] = {
        {"10 50", "set 0x10 0x32"}, {"0x10 0x32", "set 0x10 0x32"},
        {"FA 1", "set 0xFA 0x01"},  {"0Xfa 010", "set 0xFA 0x0A"},
        {"0 255", "set 0x00 0xFF"}, {"100 1", nullptr},
        {"0x 1", nullptr},          {"g1 1", nullptr},
        {"10 256", nullptr},        {"10 -1", nullptr},
        {"10 0x100", nullptr},      {"10 1e1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(dir() / "monitor.log");
        const Outcome r = iicadjust(std::string("set ") + c.args, "IICADJUST_SIM_LOG=monitor.log");
        if (c.logged == nullptr) {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(
                r.err.find("CODE in hexadecimal (00 to FF, with or without 0x), VALUE in decimal"),
                std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(monitor_log(), std::string(c.logged) + "\n");
        }
    }
}

// A trace, log or state file that names the model or MNT.WRK, by any link,
// would overwrite it: every station command refuses it with status 2, as
// the full-screen tool does, and the files stay as they were.
TEST_F(StationResultsTest, OwnFilesAreNeverOverwritten) {
    fs::create_symlink("DEMO.SFD", dir() / "alias.vcd");
    write_file("OTHER.SFD", read_file("DEMO.SFD"));
    const std::string model = read_file("DEMO.SFD");
    const std::string work = read_file("MNT.WRK");
    const char* settings[] = {"IICADJUST_TRACE=DEMO.SFD", "IICADJUST_TRACE=alias.vcd",
                              "IICADJUST_SIM_LOG=MNT.WRK", "IICADJUST_SIM_STATE=alias.vcd"};
    const char* commands[] = {"set 10 2", "check", "factory start", "download id",
                              "ports --probe --port sim"};
    for (const char* setting : settings)
        for (const char* command : commands) {
            SCOPED_TRACE(std::string(setting) + " " + command);
            const Outcome r = iicadjust(std::string(command) + " --json", setting);
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_EQ(r.json()["result"], "bad setting");
            EXPECT_NE(r.err.find("is one of the program's own files"), std::string::npos) << r.err;
        }
    // The station's records, in the default file as in one named.
    for (const char* records : {"", "IICADJUST_RECORDS=sqlite:line.sqlite "}) {
        SCOPED_TRACE(records);
        const std::string file = *records == '\0' ? "iicadjust-records.sqlite" : "line.sqlite";
        const auto run = [&](const std::string& args, const std::string& env = "") {
            return run_program(
                dir(),
                "-u IICADJUST_RECORDS -u IICADJUST_SIM -u IICADJUST_TRACE IICADJUST_PORT=sim " +
                    std::string(records) + env,
                args);
        };
        ASSERT_EQ(run("set 10 2").status, 0);
        EXPECT_EQ(run("set 10 2 --json", "IICADJUST_TRACE=" + file).json()["result"],
                  "bad setting");
        EXPECT_EQ(run("check", "IICADJUST_SIM_LOG=" + file + "-wal").status, 2);
        // Still the records, with the refused runs' records after the first.
        const nlohmann::json listed = run("records --json").json()["records"];
        ASSERT_EQ(listed.size(), 3u) << listed.dump();
        EXPECT_EQ(listed[0]["result"], "acknowledged");
    }
    // The model a download is given is its own file as well, and what align
    // white keeps for a model is the program's own as the model is.
    EXPECT_EQ(iicadjust("download id OTHER.SFD", "IICADJUST_TRACE=OTHER.SFD").status, 2);
    write_file("DEMO.align", "{}");
    write_file("OTHER.align", "{}");
    EXPECT_EQ(iicadjust("set 10 5", "IICADJUST_SIM_LOG=DEMO.align").status, 2);
    EXPECT_EQ(iicadjust("download id OTHER.SFD", "IICADJUST_TRACE=OTHER.align").status, 2);
    EXPECT_EQ(read_file("DEMO.align"), "{}");
    EXPECT_EQ(read_file("OTHER.align"), "{}");
    EXPECT_EQ(read_file("DEMO.SFD"), model);
    EXPECT_EQ(read_file("OTHER.SFD"), model);
    EXPECT_EQ(read_file("MNT.WRK"), work);
    EXPECT_TRUE(fs::is_symlink(dir() / "alias.vcd"));
}

// Adapters by a selector that survives a reboot: two identical USB
// adapters share a name, so i2c:NAME names neither and the refusal lists
// each with its node and its device; a connector names its DDC adapter.
TEST_F(StationResultsTest, AdaptersByConnectorOrDevice) {
    const fs::path root = dir() / "root";
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/";
    const struct {
        int bus;
        std::string device;  // under root, the adapter's folder
        const char* name;
    } adapters[] = {
        {3, "sys/devices/pci0000:00/0000:00:02.0/i2c-3", "i915 gmbus vga"},
        {7, usb + "1-1/1-1:1.0/i2c-7", "CH341 I2C USB"},
        {8, usb + "1-2/1-2:1.0/i2c-8", "CH341 I2C USB"},
    };
    fs::create_directories(root / "dev");
    fs::create_directories(root / "sys/bus/i2c/devices");
    fs::create_directories(root / "sys/class/drm/card0-VGA-1");
    for (const auto& a : adapters) {
        const std::string bus = "i2c-" + std::to_string(a.bus);
        std::ofstream(root / "dev" / bus);
        fs::create_directories(root / a.device);
        std::ofstream(root / a.device / "name") << a.name << "\n";
        fs::create_symlink("../../../" + a.device.substr(4), root / "sys/bus/i2c/devices" / bus);
    }
    fs::create_symlink("../../../devices/pci0000:00/0000:00:02.0/i2c-3",
                       root / "sys/class/drm/card0-VGA-1/ddc");
    const std::string at_root = " --root '" + root.string() + "'";
    const std::string dev1 = "/" + usb + "1-1/1-1:1.0", dev2 = "/" + usb + "1-2/1-2:1.0";

    const Outcome all = iicadjust("ports" + at_root);
    EXPECT_EQ(all.out,
              "/dev/i2c-3  I2C adapter \"i915 gmbus vga\", connector card0-VGA-1: may be opened\n"
              "/dev/i2c-7  I2C adapter \"CH341 I2C USB\", device " +
                  dev1 +
                  ": may be opened\n"
                  "/dev/i2c-8  I2C adapter \"CH341 I2C USB\", device " +
                  dev2 +
                  ": may be opened\n"
                  "sim  simulated monitor, for training: always there (--port sim)\n");
    const nlohmann::json j = iicadjust("ports --json" + at_root).json();
    EXPECT_EQ(j["ports"][0]["selector"], "drm:card0-VGA-1");
    EXPECT_EQ(j["ports"][2]["selector"], dev2);

    const Outcome same = iicadjust("ports --port 'i2c:CH341 I2C USB'" + at_root);
    EXPECT_NE(same.out.find("cannot be opened: several I2C adapters are named \"CH341 I2C USB\": "
                            "/dev/i2c-7 \"CH341 "
                            "I2C USB\" (" +
                            dev1 + "), /dev/i2c-8 \"CH341 I2C USB\" (" + dev2 + ")"),
              std::string::npos)
        << same.out;
    const struct {
        std::string port;
        const char* node;
    } selectors[] = {
        {"drm:card0-VGA-1", "/dev/i2c-3"},
        {dev2, "/dev/i2c-8"},
        {dev1 + "/i2c-7", "/dev/i2c-7"},
    };
    for (const auto& s : selectors) {
        SCOPED_TRACE(s.port);
        const nlohmann::json one =
            iicadjust("ports --json --port '" + s.port + "'" + at_root).json();
        EXPECT_EQ(one["node"], s.node);
        ASSERT_EQ(one["ports"].size(), 1u);
        EXPECT_EQ(one["ports"][0]["node"], s.node);
    }
    EXPECT_NE(iicadjust("ports --port drm:card0-DP-9" + at_root)
                  .out.find("no video connector is named \"card0-DP-9\" (there are card0-VGA-1)"),
              std::string::npos);
}

// The help fits 80 columns, and the man page's synopsis gives every option
// each verb takes.
TEST_F(StationResultsTest, HelpAndSynopsisCoverEveryVerb) {
    const std::string page = read_path(IIC_SOURCE_DIR "/docs/iicadjust.1");
    const size_t from = page.find(".SH SYNOPSIS"), to = page.find(".SH DESCRIPTION");
    ASSERT_NE(from, std::string::npos);
    const std::string synopsis = page.substr(from, to - from);
    const char* verbs[] = {
        "",        "model show",  "model build", "edid export", "edid import",   "view",
        "ports",   "check",       "set",         "factory",     "download edid", "download id",
        "measure", "align white", "records",     "serve",       "report"};
    for (const char* verb : verbs) {
        SCOPED_TRACE(verb);
        const Outcome help = iicadjust(std::string(verb) + " --help");
        EXPECT_EQ(help.status, 0);
        std::istringstream lines(help.out);
        std::set<std::string> options;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 80u) << line;
            std::smatch m;
            if (std::regex_search(line, m, std::regex("^  (--[a-z-]+)")) && m[1] != "--help" &&
                m[1] != "--version")
                options.insert(m[1]);
        }
        if (*verb == '\0') continue;
        // The verb's lines, from its name to the next line break, in each
        // of its entries (records --sync has one of its own); the two
        // downloads share one entry.
        std::string words = verb;
        if (words.rfind("download", 0) == 0) words = "download";
        ASSERT_NE(synopsis.find(".B iicadjust " + words + "\n"), std::string::npos);
        std::string entry;
        for (size_t at = synopsis.find(".B iicadjust " + words); at != std::string::npos;
             at = synopsis.find(".B iicadjust " + words, at + 1)) {
            const char after = synopsis[at + 13 + words.size()];
            if (after == '\n' || after == ' ')
                entry += synopsis.substr(at, synopsis.find(".br", at) - at);
        }
        for (const std::string& option : options) {
            // groff writes every hyphen of an option escaped: \-\-with\-sim.
            std::string escaped;
            for (const char c : option)
                escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(entry.find(escaped), std::string::npos) << option << " missing in\n" << entry;
        }
    }
}

// Every fault the simulated monitor takes is in the adapter page's table.
TEST_F(StationResultsTest, AdapterPageListsEveryFault) {
    const std::string page = read_path(IIC_SOURCE_DIR "/docs/adapter.md");
    const Outcome refused = iicadjust("check", "IICADJUST_SIM=smoke");
    const size_t list = refused.err.find("accepted, separated by commas: ");
    ASSERT_NE(list, std::string::npos) << refused.err;
    std::string words = refused.err.substr(list + 31);
    words = words.substr(0, words.find(')'));
    std::istringstream in(words);
    for (std::string word; std::getline(in, word, ',');) {
        word.erase(0, word.find_first_not_of(' '));
        word = word.substr(0, word.find('='));
        SCOPED_TRACE(word);
        EXPECT_NE(page.find("| `" + word), std::string::npos);
    }
}

}  // namespace

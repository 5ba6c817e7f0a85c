// Many sets in one run: CODE=VALUE pairs on the command line and lines of
// standard input, all read and checked before the first is sent, each sent
// with its own pause, the first failure ending the run.  The built program
// against the simulated monitor, judged by its report, by what the monitor
// says it took and, where nothing may be sent, by the bus trace.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "program_run.h"
#include "sigrok.h"

namespace {

class SetBatchTest : public ProgramTest {
protected:
    // `iicadjust ARGS` on the simulated monitor, its log in monitor.log,
    // with `input` on standard input.
    Outcome iicadjust(const std::string& args, const std::string& input = "",
                      const std::string& env = "") {
        write_file("input.txt", input);
        return run_program(dir(),
                           "-u IICADJUST_SIM -u IICADJUST_TRACE IICADJUST_PORT=sim "
                           "IICADJUST_SIM_LOG=monitor.log " +
                               env,
                           args + " <input.txt");
    }
    std::vector<std::string> monitor_log() {
        std::istringstream in(read_file("monitor.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

const std::vector<std::string> THREE_SETS = {"set 0x10 0x32", "set 0x12 0x3C", "set 0x16 0x07"};

// Pairs and lines are sent in the order given, whatever their spelling:
// blanks, CRLF line ends, blank lines, a last line without its end.
TEST_F(SetBatchTest, PairsAndLinesAreSentInOrder) {
    const struct {
        const char* args;
        const char* input;
    } cases[] = {
        {"set 10=50 12=0x3C 16=7", ""},
        {"set -", "10 50\r\n\n  12=60 \n16 = 7"},
        {"set 10=50 - 16=7", "12\t0x3c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::filesystem::remove(dir() / "monitor.log");
        const Outcome r = iicadjust(c.args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "set 0x10 0x32: acknowledged\nset 0x12 0x3C: acknowledged\nset 0x16 0x07: "
                         "acknowledged\n");
        EXPECT_EQ(monitor_log(), THREE_SETS);
    }
}

// Several pairs report one object with each set as a single set reports
// it; standard input always reports the list, even of one line; one pair
// on the command line reports as a single set always did.
TEST_F(SetBatchTest, TheReportListsEachSet) {
    const nlohmann::json several = iicadjust("set 10=50 12=60 --json").json();
    EXPECT_EQ(several["status"], 0);
    EXPECT_EQ(several["result"], "acknowledged");
    EXPECT_EQ(several["sent"], 2);
    EXPECT_EQ(several["pairs"], 2);
    EXPECT_EQ(several["port"], "sim");
    EXPECT_EQ(several["results"],
              nlohmann::json::parse(R"([{"code":16,"value":50,"result":"acknowledged"},
                                                              {"code":18,"value":60,"result":"acknowledged"}])"));

    const nlohmann::json line = iicadjust("set - --json", "10 50\n").json();
    EXPECT_EQ(line["results"].size(), 1u) << line.dump();
    EXPECT_EQ(line["sent"], 1);

    for (const char* single : {"set 10 50 --json", "set 10=50 --json"}) {
        SCOPED_TRACE(single);
        const nlohmann::json j = iicadjust(single).json();
        EXPECT_FALSE(j.contains("results")) << j.dump();
        EXPECT_EQ(j["code"], 16);
        EXPECT_EQ(j["value"], 50);
        EXPECT_EQ(j["result"], "acknowledged");
    }
}

// One bad pair or line is a usage error that names it, and nothing at all
// is sent: the port is not even opened.
TEST_F(SetBatchTest, ABadLineSendsNothing) {
    const std::string long_line(300, '1');
    const struct {
        const char* args;
        std::string input;
        const char* place;  // the report's field naming it, or none
        int number;
        const char* says;
    } cases[] = {
        {"set -", "10 50\n12 6x\n", "line", 2, "line 2: CODE and VALUE are numbers from 0 to 255"},
        {"set -", "10 50\n\n10=50=3\n", "line", 3, "line 3:"},
        {"set -", "10 50 60\n", "line", 1, "not '10 50 60'"},
        {"set -", "100 5\n", "line", 1, "line 1:"},
        {"set -", long_line + "\n", "line", 1, "line 1: longer than 256 characters"},
        {"set 10=5 x=1", "", "argument", 2, "'x=1' is not CODE=VALUE"},
        {"set 10=5 12=256", "", "argument", 2, "'12=256' is not CODE=VALUE"},
        {"set - -", "10 5\n", "argument", 2, "standard input ('-') can be read only once"},
        {"set -", "\n\n", nullptr, 0, "standard input held no pair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " <<< " + c.input.substr(0, 20));
        const Outcome r =
            iicadjust(std::string(c.args) + " --json", c.input, "IICADJUST_TRACE=bus.vcd");
        EXPECT_EQ(r.status, 2);
        const nlohmann::json j = r.json();
        EXPECT_EQ(j["result"], "bad input");
        if (c.place != nullptr) {
            EXPECT_EQ(j[c.place], c.number) << j.dump();
        }
        const std::string error = j.value("error", "");
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find("nothing was sent"), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(dir() / "bus.vcd")) << "the port was opened";
        EXPECT_TRUE(monitor_log().empty());
    }
}

// The first set that fails ends the run with its status; the sets after it
// never go on the bus.  A line held low after a set is such a failure: what
// was acknowledged meanwhile cannot be trusted.
TEST_F(SetBatchTest, TheFirstFailureEndsTheRun) {
    const struct {
        const char* faults;
        const char* result;
        const char* says;
    } cases[] = {
        {"absent", "no answer",
         "set 0x10 0x32: the monitor did not acknowledge it; the 2 after it were not sent"},
        {"no-pullup=sda", "SDA held low", "SDA held low after the last message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        const Outcome r =
            iicadjust("set - --json", "10 50\n12 60\n16 7\n",
                      std::string("IICADJUST_SIM=") + c.faults + " IICADJUST_TRACE=bus.vcd");
        EXPECT_EQ(r.status, 1);
        const nlohmann::json j = r.json();
        EXPECT_EQ(j["result"], c.result);
        EXPECT_EQ(j["sent"], 1);
        EXPECT_EQ(j["pairs"], 3);
        ASSERT_EQ(j["results"].size(), 1u) << j.dump();
        EXPECT_EQ(j["results"][0]["result"], c.result);
        EXPECT_NE(j.value("error", "").find(c.says), std::string::npos) << j.dump();
        const std::vector<std::string> bus = sigrok_i2c(dir() / "bus.vcd");
        EXPECT_EQ(std::count(bus.begin(), bus.end(), "Start"), 1) << "one set went on the bus";
    }
}

// A signal stops a run between two sets: what was sent is reported, the
// monitor took exactly those, and the program then ends by the signal.
TEST_F(SetBatchTest, AnInterruptedRunStopsBetweenSets) {
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "10 " + std::to_string(i % 256) + "\n";
    write_file("input.txt", lines);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = ::open((dir() / "input.txt").c_str(), O_RDONLY);
        const int out = ::open((dir() / ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::setenv("IICADJUST_PORT", "sim", 1);
        ::setenv("IICADJUST_SIM_LOG", "monitor.log", 1);
        ::unsetenv("IICADJUST_SIM");
        ::execl(IIC_EXECUTABLE, "iicadjust", "set", "-", "--json", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 30000 && monitor_log().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(monitor_log().size(), 3u);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const nlohmann::json j = Outcome{0, read_file(".out"), ""}.json();
    EXPECT_EQ(j["result"], "interrupted");
    EXPECT_EQ(j["status"], 128 + SIGTERM);
    const size_t sent = j["sent"].get<size_t>();
    EXPECT_LT(sent, 2000u);
    EXPECT_EQ(monitor_log().size(), sent) << "no set was cut in two";
}

}  // namespace

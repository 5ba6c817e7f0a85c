// The commands against what an operator's folder may really hold, as the
// full-screen tool is: models that are FIFOs or links to them, state files
// that are devices, a model another program holds, two commands on one
// model at once, a signal in the middle of a save, and blocks that are no
// EDID.  The built program runs in a scratch folder; where a save must be
// held at its flush, the program's own command line runs in a child.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cli.h"
#include "command.h"
#include "e2e_support.h"
#include "files.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

const std::string demo_dir = IIC_SOURCE_DIR "/demo/";
constexpr size_t EDID_AT = 885, RED_DRIVE_1 = 1013;

std::string read_path(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t type_of(const fs::path& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// A block with its checksum byte set right.
std::string with_checksum(std::string block) {
    unsigned sum = 0;
    for (size_t i = 0; i < 127; ++i) sum += static_cast<uint8_t>(block[i]);
    block[127] = static_cast<char>((256 - sum % 256) % 256);
    return block;
}

class CommandFilesTest : public ProgramTest {
protected:
    void TearDown() override {
        plat::set_flush_hook(nullptr);
        ProgramTest::TearDown();
    }
    // Runs `iicadjust ARGS` in the scratch folder with no terminal.  A run
    // that hangs is ended after a minute (status 124), so that a hang fails
    // the case instead of the whole suite.
    Outcome iicadjust(const std::string& args, const std::string& env = "TERM=dumb") {
        return run_program(dir(), env, std::string("60 '") + IIC_EXECUTABLE + "' " + args,
                           "/usr/bin/timeout");
    }
    void put_demo(const std::string& name = "DEMO.SFD") { write_file(name, demo()); }
    static std::string demo() { return read_path(demo_dir + "DEMO.SFD"); }
    static std::string demo_edid() { return demo().substr(EDID_AT, 128); }
    // Names in the scratch folder other than the runs' own files.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir())) {
            const std::string n = e.path().filename().string();
            if (n != ".out" && n != ".err") names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A text that changes one byte of the model: RED-1's drive.
std::string drive_text(int value) {
    return "[colour]\nRed-1 = { DRIVE = " + std::to_string(value) + " }\n";
}

// ---------------------------------------------------------------------------
// The simulated monitor's state file
// ---------------------------------------------------------------------------

// A state file that cannot be replaced by a rename stays what it is: the
// station commands on the simulated monitor never put a regular file in
// its place.  `none` publishes nothing.
TEST_F(CommandFilesTest, StateFileThatIsNoRegularFileStaysWhatItIs) {
    ASSERT_EQ(mkfifo((dir() / "fifo").c_str(), 0666), 0);
    fs::create_symlink("fifo", dir() / "link");
    fs::create_directory(dir() / "folder");
    for (const char* state : {"fifo", "link", "folder"}) {
        SCOPED_TRACE(state);
        const mode_t type = type_of(dir() / state);
        const Outcome r = iicadjust("set 0x10 2 --port sim",
                                    std::string("TERM=dumb IICADJUST_SIM_STATE=") + state);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("IICADJUST_SIM_STATE"), std::string::npos) << r.err;
        EXPECT_EQ(type_of(dir() / state), type);
        EXPECT_EQ(type_of(dir() / "fifo"), S_IFIFO);
    }
    const Outcome off = iicadjust("set 0x10 2 --port sim", "TERM=dumb IICADJUST_SIM_STATE=none");
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(fs::exists(dir() / "none"));
    EXPECT_FALSE(fs::exists(dir() / "iicadjust-sim.state"));
}

// The trace and the monitor's log are written where they are: a device
// such as /dev/null stays one, a FIFO that a decoder reads gets the trace,
// and a FIFO that nobody reads is refused at once (status 2), never waited
// on, with nothing sent.
TEST_F(CommandFilesTest, TraceAndLogAreWrittenInPlace) {
    const Outcome null = iicadjust(
        "set 0x10 2 --port sim", "TERM=dumb IICADJUST_TRACE=/dev/null IICADJUST_SIM_LOG=/dev/null");
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(type_of("/dev/null"), S_IFCHR);

    ASSERT_EQ(mkfifo((dir() / "trace").c_str(), 0666), 0);
    {
        // The test is the decoder: its end is open before the program starts.
        const int reader = open((dir() / "trace").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        const Outcome read = iicadjust("set 0x10 2 --port sim", "TERM=dumb IICADJUST_TRACE=trace");
        EXPECT_EQ(read.status, 0) << read.err;
        char head[16] = {};
        EXPECT_GT(::read(reader, head, sizeof head - 1), 0);
        EXPECT_EQ(std::string(head).rfind("$version", 0), 0u) << head;
        close(reader);
    }
    for (const char* setting : {"IICADJUST_TRACE", "IICADJUST_SIM_LOG"}) {
        SCOPED_TRACE(setting);
        const Outcome r =
            iicadjust("set 0x10 2 --port sim --json",
                      std::string("TERM=dumb IICADJUST_SIM_LOG=log ") + setting + "=trace");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("a FIFO that no program reads"), std::string::npos) << r.err;
        EXPECT_EQ(r.json().value("status", -1), 2);
        EXPECT_EQ(type_of(dir() / "trace"), S_IFIFO);
    }
}

// As root, a rename over a device node destroys the device.
TEST_F(CommandFilesTest, StateFileThatIsADeviceNodeSurvives) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node (mknod) needs root";
    ASSERT_EQ(mknod((dir() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const Outcome r = iicadjust("set 0x10 2 --port sim", "TERM=dumb IICADJUST_SIM_STATE=null");
    EXPECT_EQ(r.status, 2) << r.err;
    struct stat st;
    ASSERT_EQ(lstat((dir() / "null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// ---------------------------------------------------------------------------
// Models that are no regular file
// ---------------------------------------------------------------------------

// A model that is a FIFO, directly or through a link, is refused at once by
// every command that reads or writes a model, and stays a FIFO.
TEST_F(CommandFilesTest, ModelThatIsAFifoIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((dir() / "F.SFD").c_str(), 0666), 0);
    fs::create_symlink("F.SFD", dir() / "L.SFD");
    write_file("t.toml", drive_text(0x12));
    write_file("e.bin", demo_edid());
    for (const char* model : {"F.SFD", "L.SFD"}) {
        const std::string m = model;
        for (const std::string& args :
             {"model show " + m, "model build t.toml " + m, "edid import e.bin " + m,
              "edid export " + m + " out.bin", "download edid " + m + " --port sim"}) {
            SCOPED_TRACE(args);
            const Outcome r = iicadjust(args);
            EXPECT_NE(r.status, 124) << "hung";
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(m + ": not a regular file"), std::string::npos) << r.err;
            EXPECT_EQ(type_of(dir() / "F.SFD"), S_IFIFO);
            EXPECT_EQ(listing(), (std::vector<std::string>{"F.SFD", "L.SFD", "e.bin", "t.toml"}));
        }
    }
}

// ---------------------------------------------------------------------------
// One program per model
// ---------------------------------------------------------------------------

// A command line of the program, run in this process as the built program
// runs it.
int run_args(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_command(static_cast<int>(args.size()), argv.data());
}

// A save held at its flush until `go` reads a byte: the hook tells `held`
// first.
int held_fd = -1, go_fd = -1;
void hold_at_flush() {
    if (write(held_fd, "h", 1) != 1) _exit(3);
    char byte;
    if (read(go_fd, &byte, 1) != 1) _exit(4);
}

// A command of the program in a child, its save held at its flush until
// release(); standard error goes to `err` in the scratch folder.
class HeldCommand {
public:
    HeldCommand(const std::vector<std::string>& args, const fs::path& err) {
        int held[2], go[2];
        if (pipe(held) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(held[0]);
            close(go[1]);
            held_fd = held[1];
            go_fd = go[0];
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (e < 0 || dup2(e, STDERR_FILENO) < 0) _exit(2);
            plat::set_flush_hook(hold_at_flush);
            const int status = run_args(args);
            std::fflush(nullptr);
            _exit(status);
        }
        close(held[1]);
        close(go[0]);
        go_ = go[1];
        char byte;
        held_ = read(held[0], &byte, 1) == 1;
        close(held[0]);
    }
    ~HeldCommand() {
        if (go_ >= 0) close(go_);
        if (pid_ > 0 && status_ < -1) waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    // Lets the save go on; the child's exit status.
    int release() {
        if (write(go_, "g", 1) != 1) return -1;
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
    int status_ = -2;
};

// While one model build is in the middle of its save, a second one is
// refused with status 3, naming the model; the first goes on and keeps its
// change.
TEST_F(CommandFilesTest, SecondCommandOnAModelBeingSavedIsRefused) {
    put_demo("M.SFD");
    write_file("a.toml", drive_text(0x12));
    write_file("b.toml", drive_text(0x34));
    write_file("e.bin", demo_edid());
    HeldCommand first({"iicadjust", "model", "build", "a.toml", "M.SFD"}, dir() / "first.err");
    ASSERT_TRUE(first.held());
    for (const char* args : {"model build b.toml M.SFD", "edid import e.bin M.SFD"}) {
        SCOPED_TRACE(args);
        const Outcome second = iicadjust(args);
        EXPECT_EQ(second.status, 3);
        EXPECT_NE(second.err.find("M.SFD is in use by another iicadjust"), std::string::npos)
            << second.err;
    }
    EXPECT_EQ(first.release(), 0) << read_file("first.err");
    EXPECT_EQ(read_file("M.SFD")[RED_DRIVE_1], 0x12);
    EXPECT_FALSE(fs::exists(dir() / "M.SFD~"));
}

// Two builds that both make a new model cannot hold a file that is not
// there yet: the second to save keeps the first's model as NEW.SFD~ and says
// so, so that neither change is lost.
TEST_F(CommandFilesTest, TwoBuildsOfANewModelLoseNeitherChange) {
    write_file("a.toml", drive_text(0x12));
    write_file("b.toml", drive_text(0x34));
    HeldCommand first({"iicadjust", "model", "build", "a.toml", "NEW.SFD"}, dir() / "first.err");
    ASSERT_TRUE(first.held());
    const Outcome second = iicadjust("model build b.toml NEW.SFD");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.release(), 0);
    EXPECT_EQ(read_file("NEW.SFD")[RED_DRIVE_1], 0x12);
    EXPECT_EQ(read_file("NEW.SFD~")[RED_DRIVE_1], 0x34);
    EXPECT_NE(read_file("first.err").find("NEW.SFD was changed on disk by someone else"),
              std::string::npos)
        << read_file("first.err");
}

// The full-screen tool holds its model: the commands that write a model are
// refused with status 3 and leave it, so that a second tool is still
// refused afterwards.
class ToolHoldsTheModelTest : public DemoModelTest {
protected:
    std::unique_ptr<vt::Session> tool() {
        vt::Options o;
        o.cwd = dir();
        o.env = {"IICADJUST_PORT=sim"};
        return std::make_unique<vt::Session>(o);
    }
};

TEST_F(ToolHoldsTheModelTest, CommandsThatWriteTheModelAreRefused) {
    s_ = tool();
    ASSERT_TRUE(s_->wait_for_text("MENU Move", TIMEOUT_MS)) << screen();
    write_file("t.toml", drive_text(0x12));
    write_file("e.bin", model_before_.substr(EDID_AT, 128));
    for (const char* args : {"model build t.toml DEMO.SFD", "edid import e.bin"}) {
        SCOPED_TRACE(args);
        const Outcome r = run_program(dir(), "TERM=dumb", args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err,
                  "iicadjust: DEMO.SFD is in use by another iicadjust; it was left as it was\n");
        EXPECT_EQ(read_file("DEMO.SFD"), model_before_);
    }
    const std::unique_ptr<vt::Session> second = tool();
    EXPECT_EQ(vt::exit_code(second->wait_exit(TIMEOUT_MS)), 1) << "a second tool is refused";
    EXPECT_TRUE(s_->running());
}

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

// A signal while a command's save is held at its flush: the temporary file
// goes, the files keep what they held, and the signal still ends the
// command.
TEST_F(CommandFilesTest, SignalDuringASaveLeavesNoTemporary) {
    const struct {
        std::vector<std::string> args;
        const char* written;
    } commands[] = {
        {{"iicadjust", "model", "build", "t.toml", "M.SFD"}, "M.SFD"},
        {{"iicadjust", "edid", "import", "e.bin", "M.SFD"}, "M.SFD"},
        {{"iicadjust", "edid", "export", "M.SFD", "out.bin"}, "out.bin"},
    };
    for (const auto& c : commands) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
            SCOPED_TRACE(c.args[1] + " " + c.args[2] + ", " + strsignal(sig));
            for (const auto& e : fs::directory_iterator(dir())) fs::remove(e.path());
            put_demo("M.SFD");
            write_file("out.bin", "old");
            write_file("t.toml", drive_text(0x12));
            write_file("e.bin", demo_edid());
            const std::vector<std::string> before = listing();
            int held[2];
            ASSERT_EQ(pipe(held), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                close(held[0]);
                take_signal_as_from_a_shell(sig);
                held_fd = held[1];
                plat::set_flush_hook([] {
                    alarm(10);  // a signal that ended nothing shows as SIGALRM, not as a hang
                    if (write(held_fd, "h", 1) != 1) _exit(3);
                    for (;;) pause();
                });
                _exit(run_args(c.args));
            }
            close(held[1]);
            char byte = 0;
            const bool was_held = read(held[0], &byte, 1) == 1;
            close(held[0]);
            ASSERT_TRUE(was_held) << "the save was held at its flush";
            const std::string temporary = "." + std::string(c.written) + "." + std::to_string(pid);
            const std::vector<std::string> during = listing();
            EXPECT_TRUE(std::any_of(during.begin(), during.end(), [&](const std::string& n) {
                return n.starts_with(temporary);
            })) << "no temporary file while the save was held";
            kill(pid, sig);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
            EXPECT_EQ(listing(), before);
            EXPECT_TRUE(read_file("M.SFD") == demo());
            EXPECT_EQ(read_file("out.bin"), "old");
        }
    }
}

// ---------------------------------------------------------------------------
// EDID blocks
// ---------------------------------------------------------------------------

// A block without the EDID header is refused unless --force; a bare base
// block that counts extension blocks it does not hold says none, so that
// edid-decode takes the model's block.
TEST_F(CommandFilesTest, ImportTakesOnlyEdidBlocks) {
    put_demo();
    std::string headless = demo_edid();
    headless[0] = 0x12;
    write_file("headless.bin", with_checksum(headless));
    const Outcome refused = iicadjust("edid import headless.bin DEMO.SFD");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("headless.bin: not an EDID block"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_TRUE(read_file("DEMO.SFD") == demo());
    const Outcome forced = iicadjust("edid import --force headless.bin DEMO.SFD");
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_file("DEMO.SFD")[EDID_AT], 0x12);

    put_demo();
    std::string counted = demo_edid();
    counted[126] = 1;
    write_file("counted.bin", with_checksum(counted));
    const Outcome in = iicadjust("edid import counted.bin DEMO.SFD");
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_NE(in.err.find("byte 126 set to 0"), std::string::npos) << in.err;
    EXPECT_EQ(in.err.find("checksum byte was wrong"), std::string::npos) << in.err;
    ASSERT_EQ(iicadjust("edid export DEMO.SFD back.bin").status, 0);
    EXPECT_TRUE(read_file("back.bin") == demo_edid());
    const CommandResult decoded =
        run_command("edid-decode -c '" + (dir() / "back.bin").string() + "'");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

// A write that fails says why; a geometry value with a decimal point asks
// for a whole number; a control character in MNT.WRK is named as one; and
// "wrote" is a message, on standard error.
TEST_F(CommandFilesTest, MessagesSayWhatWentWrong) {
    put_demo();
    fs::create_directory(dir() / "folder");
    ASSERT_EQ(mkfifo((dir() / "fifo").c_str(), 0666), 0);
    const struct {
        const char* out;
        const char* why;
    } exports[] = {
        {"folder", "folder: could not be written: Is a directory"},
        {"/dev/full", "/dev/full: could not be written: not a regular file"},
        {"fifo", "fifo: could not be written: not a regular file"},
    };
    for (const auto& e : exports) {
        SCOPED_TRACE(e.out);
        const Outcome r = iicadjust(std::string("edid export DEMO.SFD ") + e.out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(e.why), std::string::npos) << r.err;
    }
    EXPECT_EQ(type_of(dir() / "fifo"), S_IFIFO);

    write_file("g.toml", "[geometry]\n\"MODE 1\" = [6.0, 1, 2, 3, 4, 5]\n");
    const Outcome fraction = iicadjust("model build g.toml DEMO.SFD");
    EXPECT_EQ(fraction.status, 1);
    EXPECT_NE(fraction.err.find("g.toml:2:13: expected a whole number from -32768 to 32767 "
                                "(without a decimal point), found the number 6.0"),
              std::string::npos)
        << fraction.err;

    write_file("MNT.WRK", "DE\x1bMO.SFD\n");
    const Outcome control = iicadjust("model show");
    EXPECT_EQ(control.status, 1);
    EXPECT_NE(control.err.find("MNT.WRK holds a control character (0x1B)"), std::string::npos)
        << control.err;
    EXPECT_EQ(control.err.find("longer than"), std::string::npos) << control.err;

    write_file("t.toml", drive_text(0x12));
    write_file("e.bin", demo_edid());
    for (const char* args : {"model build t.toml DEMO.SFD", "edid import e.bin DEMO.SFD",
                             "edid export DEMO.SFD out.bin"}) {
        SCOPED_TRACE(args);
        const Outcome r = iicadjust(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("iicadjust: wrote ", 0), 0u) << r.err;
    }
}

}  // namespace

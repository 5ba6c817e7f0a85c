// The model and work files against what an operator's folder may really
// hold: devices, FIFOs, folders, unreadable and read-only files, a work file
// from a Windows editor, a second program on the same model, an outside
// edit, a trace named after the model, and a signal in the middle of a save.
// The built program runs in a pseudo-terminal for what it tells on standard
// error.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "dataout.h"
#include "files.h"
#include "fileio.h"
#include "e2e_support.h"
#include "privilege.h"

namespace {

namespace fs = std::filesystem;

std::string pattern(uint8_t seed) {
    std::string bytes(SFD_SIZE, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed * 31 + i * 7);
    return bytes;
}
std::string record() { return std::string(reinterpret_cast<const char*>(&FDATA), SFD_SIZE); }
void set_record(const std::string& bytes) { std::memcpy(&FDATA, bytes.data(), SFD_SIZE); }

class ModelFilesTest : public ProgramTest {
protected:
    void TearDown() override {
        plat::set_flush_hook(nullptr);
        plat::forget_data_file();
        ProgramTest::TearDown();
    }
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The one-second file message shown since the reset, if any.
    bool showed_message() {
        return std::any_of(plat::waits().begin(), plat::waits().end(),
                           [](const plat::Wait& w) { return w.ms == 1000; });
    }
    // Runs fn in a child process; its exit status, 100 + the status of a
    // program exit.
    template <class Fn> int in_child(Fn fn) {
        return run_in_child([&] {
            try {
                return fn();
            } catch (const plat::ProgramExit& e) {
                return 100 + e.status;
            }
        });
    }
    // Makes M.SFD a thing other than a regular file, also through a link:
    // " Can't Open File " at load (a FIFO without hanging) and " Can't Save
    // File " at save, and it stays what it was.
    void expect_not_replaced(void (*make)(const char* path), mode_t type) {
        for (const bool via_link : {false, true}) {
            SCOPED_TRACE(via_link ? "through a link" : "by its own name");
            plat::reset_for_tests();
            fs::remove_all(dir() / "THING");
            fs::remove(dir() / "M.SFD");
            make(via_link ? "THING" : "M.SFD");
            if (via_link) fs::create_symlink("THING", dir() / "M.SFD");
            set_record(pattern(1));
            data_load("M.SFD");
            EXPECT_TRUE(showed_message());
            EXPECT_EQ(record(), pattern(1));

            plat::reset_for_tests();
            std::strcpy(workname, "M.SFD");
            data_save_auto();
            EXPECT_TRUE(showed_message());
            struct stat st;
            ASSERT_EQ(stat("M.SFD", &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, type);
            EXPECT_EQ(listing().size(), via_link ? 2u : 1u) << "no temporary left";
        }
    }
};

TEST_F(ModelFilesTest, OnlyRegularFilesLoadOrAreReplaced) {
    {
        SCOPED_TRACE("FIFO");
        expect_not_replaced([](const char* p) { ASSERT_EQ(mkfifo(p, 0666), 0); }, S_IFIFO);
    }
    {
        SCOPED_TRACE("folder");
        expect_not_replaced([](const char* p) { ASSERT_EQ(mkdir(p, 0777), 0); }, S_IFDIR);
    }
}

TEST_F(ModelFilesTest, DeviceNodeIsNeitherLoadedNorReplaced) {
    SKIP_UNLESS_ROOT("mknod of a device node");
    expect_not_replaced(
        [](const char* p) {
            ASSERT_EQ(mknod(p, S_IFCHR | 0666, makedev(1, 5)), 0) << strerror(errno);
        },
        S_IFCHR);
}

// A model that exists but could not be read is never replaced by the record
// in memory; a read-only one is not replaced even for root.
TEST_F(ModelFilesTest, UnreadableOrReadOnlyModelIsNeverReplaced) {
    write_file("M.SFD", pattern(1));
    // Mode 0200 keeps even its owner from reading it, root aside.
    ASSERT_EQ(chown(dir().c_str(), ordinary_uid(), ordinary_gid()), 0);
    ASSERT_EQ(chown("M.SFD", ordinary_uid(), ordinary_gid()), 0);
    ASSERT_EQ(chmod("M.SFD", 0200), 0);
    const int unreadable = as_ordinary_user([&] {
        data_load("M.SFD");
        if (!showed_message()) return 1;
        std::strcpy(workname, "M.SFD");
        set_record(pattern(2));
        data_save_auto();
        return plat::waits().size() == 2 ? 0 : 2;
    });
    EXPECT_EQ(unreadable, 0) << "1: loaded without a message, 2: saved without one";
    ASSERT_EQ(chmod("M.SFD", 0444), 0);
    EXPECT_TRUE(read_file("M.SFD") == pattern(1));

    SKIP_UNLESS_ROOT_CAN_BE_HAD();
    const int read_only = as_root([&] {
        data_load("M.SFD");
        std::strcpy(workname, "M.SFD");
        set_record(pattern(3));
        data_save_auto();
        if (!showed_message()) return 1;
        if (read_file("M.SFD") != pattern(1)) return 2;
        return listing() == std::vector<std::string>{"M.SFD"} ? 0 : 3;
    });
    EXPECT_EQ(read_only, 0) << "1: saved without a message, 2: replaced, 3: left a file behind";
    EXPECT_TRUE(read_file("M.SFD") == pattern(1));
    EXPECT_EQ(listing(), std::vector<std::string>{"M.SFD"});
}

// The work file: a byte-order mark is skipped; a folder or a name with a
// control byte is refused like a missing work file.
TEST_F(ModelFilesTest, WorkFileFromOtherEditorsAndOddWorkFiles) {
    struct Case {
        const char* what;
        std::string text;
        const char* name;  // workname after, "NONAME.SFD" when refused
    } const cases[] = {
        {"BOM",
         "\xEF\xBB\xBF"
         "DEMO.SFD\r\n",
         "DEMO.SFD"},
        {"CRLF line end", "DEMO.SFD\r\nmore\r\n", "DEMO.SFD"},
        {"CR inside the word", "DE\rMO.SFD\n", "NONAME.SFD"},
        {"NUL inside the word", std::string("DE\0MO.SFD\n", 10), "NONAME.SFD"},
        {"escape byte", "DE\x1bMO.SFD", "NONAME.SFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::reset_for_tests();
        reset_globals();
        write_file("MNT.WRK", c.text);
        plat::push_key(key::Enter);  // for the message that waits
        model_set(0);
        EXPECT_STREQ(workname, c.name);
        EXPECT_EQ(plat::keys_pending(), std::strcmp(c.name, "NONAME.SFD") == 0 ? 0u : 1u);
    }
    plat::reset_for_tests();
    reset_globals();
    fs::remove(dir() / "MNT.WRK");
    fs::create_directory(dir() / "MNT.WRK");
    plat::push_key(key::Enter);
    model_set(0);
    EXPECT_STREQ(workname, "NONAME.SFD");
    EXPECT_EQ(plat::keys_pending(), 0u);
}

// One program per model file, also after a save has put a new file in the
// model's place.
TEST_F(ModelFilesTest, SecondProgramOnTheSameModelIsRefused) {
    write_file("MNT.WRK", "M.SFD\n");
    write_file("M.SFD", pattern(1));
    model_set(0);
    const auto second = [] {
        plat::forget_data_file();
        reset_globals();
        model_set(0);
        return 0;
    };
    EXPECT_EQ(in_child(second), 101) << "ended with status 1";
    set_record(pattern(2));
    data_save_auto();
    EXPECT_EQ(in_child(second), 101) << "after a save";
    plat::forget_data_file();
    EXPECT_EQ(in_child(second), 0) << "once the first has let go";
}

// A model changed on disk since it was loaded or saved is kept as NAME~.
TEST_F(ModelFilesTest, OutsideChangeIsKeptBesideTheModel) {
    write_file("M.SFD", pattern(1));
    data_load("M.SFD");
    std::strcpy(workname, "M.SFD");
    set_record(pattern(2));
    data_save_auto();
    EXPECT_EQ(listing(), std::vector<std::string>{"M.SFD"}) << "our own version: nothing kept";

    write_file("M.SFD", pattern(3) + "x");  // another program's save
    set_record(pattern(4));
    data_save_auto();
    EXPECT_EQ(read_file("M.SFD"), pattern(4));
    EXPECT_EQ(read_file("M.SFD~"), pattern(3) + "x");
    EXPECT_EQ(listing(), (std::vector<std::string>{"M.SFD", "M.SFD~"}));

    // Missing at the load, made by someone else before the first save.
    plat::reset_for_tests();
    data_load("N.SFD");
    write_file("N.SFD", pattern(5));
    std::strcpy(workname, "N.SFD");
    data_save_auto();
    EXPECT_EQ(read_file("N.SFD~"), pattern(5));

    // On a file system without hard links the outside version is copied.
    plat::reset_for_tests();
    write_file("F.SFD", pattern(6));
    data_load("F.SFD");
    std::strcpy(workname, "F.SFD");
    write_file("F.SFD", pattern(7));
    plat::set_file_fault(plat::FileFault::no_links);
    set_record(pattern(8));
    data_save_auto();
    plat::set_file_fault(plat::FileFault::none);
    EXPECT_EQ(read_file("F.SFD"), pattern(8));
    EXPECT_EQ(read_file("F.SFD~"), pattern(7));
}

// The built program in a pseudo-terminal on a copy of the demo model, for
// what only a real run shows: the messages on standard error.
class ModelFilesRunTest : public DemoModelTest {
protected:
    // Starts the program on the simulated monitor with its standard error in
    // `err`, a file in the scratch folder.
    std::unique_ptr<vt::Session> start(const std::string& err) {
        const std::string script = err + ".sh";
        write_file(script, "#!/bin/sh\nexec 2>'" + (dir() / err).string() + "'\nexec \"$IIC\"\n");
        fs::permissions(dir() / script, fs::perms::owner_all);
        vt::Options opt;
        opt.cwd = dir();
        opt.executable = (dir() / script).string();
        opt.env = {"IICADJUST_PORT=sim", std::string("IIC=") + IIC_EXECUTABLE};
        return std::make_unique<vt::Session>(opt);
    }
    bool at_main_screen() {
        return s_->wait_for_text("MENU Move", TIMEOUT_MS) && s_->wait_quiet(150, TIMEOUT_MS);
    }
};

// A second program on a model in use says so, names the file and ends with
// status 1 before it takes the screen; the first goes on.
TEST_F(ModelFilesRunTest, SecondProgramSaysTheModelIsInUse) {
    s_ = start("first.err");
    ASSERT_TRUE(at_main_screen()) << screen();
    const std::unique_ptr<vt::Session> second = start("second.err");
    const int status = second->wait_exit(TIMEOUT_MS);
    EXPECT_EQ(vt::exit_code(status), 1) << "wait status " << status;
    EXPECT_EQ(read_file("second.err"),
              "iicadjust: DEMO.SFD is in use by another iicadjust; not started\n");
    EXPECT_EQ(second->output().find("\x1b[?1049h"), std::string::npos) << "the screen was taken";
    EXPECT_TRUE(s_->running());
    EXPECT_EQ(read_file("first.err"), "");
    EXPECT_EQ(read_file("DEMO.SFD"), model_before_);
}

// A save over a model that another program replaced keeps that version as
// DEMO.SFD~ and says so on standard error once the program ends, not over
// the screen.
TEST_F(ModelFilesRunTest, OutsideChangeIsToldWhenTheProgramEnds) {
    constexpr size_t CONTRAST = 1013 + 8 * 2;  // Color_Data[8][0]
    constexpr size_t RED_DRIVE_1 = 1013;       // Color_Data[0][0]
    s_ = start("run.err");
    ASSERT_TRUE(at_main_screen()) << screen();

    // Another program's save: a new file put in the model's place.
    std::string outside = model_before_;
    outside[RED_DRIVE_1] = static_cast<char>(outside[RED_DRIVE_1] ^ 0x55);
    write_file("OTHER.TMP", outside);
    fs::rename(dir() / "OTHER.TMP", dir() / "DEMO.SFD");

    keys({"c", "a", vt::key::Right, vt::key::Enter});  // LUMINANCE: contrast one up, saved
    ASSERT_TRUE(s_->wait_until(
        [&] { return s_->screen_text().find("LUMINANCE ADJUSTMENT") == std::string::npos; },
        TIMEOUT_MS))
        << screen();
    std::string saved = model_before_;
    saved[CONTRAST] = static_cast<char>(saved[CONTRAST] + 1);
    EXPECT_EQ(read_file("DEMO.SFD"), saved);
    EXPECT_EQ(read_file("DEMO.SFD~"), outside);
    EXPECT_EQ(read_file("run.err"), "") << "told while the screen is shown";

    keys({vt::key::Esc, vt::key::Left, vt::key::Enter, "q"});  // EXIT, EXIT
    ASSERT_TRUE(s_->wait_for_text("Do you want to Exit Adjustment ?", TIMEOUT_MS)) << screen();
    s_->send("y");
    const int status = s_->wait_exit(TIMEOUT_MS);
    EXPECT_EQ(vt::exit_code(status), 1) << "wait status " << status;
    EXPECT_EQ(read_file("run.err"), "iicadjust: DEMO.SFD was changed on disk by someone else; "
                                    "that version is kept as DEMO.SFD~\n");
}

// A trace, a monitor log or the monitor's published state that is the model
// or the work file, by any name, is refused before anything is written to it.
TEST_F(ModelFilesTest, TraceOrLogOverAnOwnFileIsRefused) {
    write_file("MNT.WRK", "M.SFD\n");
    write_file("M.SFD", pattern(1));
    fs::create_symlink("M.SFD", dir() / "LINK.VCD");
    fs::create_hard_link(dir() / "MNT.WRK", dir() / "HARD.LOG");
    struct Case {
        const char* trace;
        const char* log;
    } const cases[] = {{"M.SFD", ""},    {"LINK.VCD", ""}, {"MNT.WRK", ""},
                       {"", "HARD.LOG"}, {"", "M.SFD"},    {"", "M.align"}};
    write_file("M.align", "{}");  // what align white learned of the model's units
    // The program started on the model, and the port's first use refused.
    const auto expect_refused = [](const char* trace, const char* log) {
        plat::reset_for_tests();
        reset_globals();
        model_set(0);
        plat::PortSettings s;
        s.port = "sim";
        s.trace = trace;
        s.sim_log = log;
        plat::configure_port(s);
        try {
            port_chk();
            ADD_FAILURE() << "not refused";
        } catch (const plat::ProgramExit& e) {
            EXPECT_EQ(e.status, 2);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.trace) + c.log);
        expect_refused(c.trace, c.log);
        EXPECT_TRUE(read_file("M.SFD") == pattern(1));
        EXPECT_EQ(read_file("MNT.WRK"), "M.SFD\n");
        EXPECT_EQ(read_file("M.align"), "{}");
    }
    // The station's records file and the log SQLite keeps beside it.
    write_file("R.sqlite", "records");
    setenv("IICADJUST_RECORDS", "sqlite:R.sqlite", 1);
    for (const char* trace : {"R.sqlite", "R.sqlite-wal"}) {
        SCOPED_TRACE(trace);
        expect_refused(trace, "");
    }
    setenv("IICADJUST_RECORDS", "none", 1);
    EXPECT_EQ(read_file("R.sqlite"), "records");
    EXPECT_FALSE(fs::exists(dir() / "R.sqlite-wal"));
    // The simulated monitor's published state named after the model.
    for (const char* state : {"M.SFD", "LINK.VCD"}) {
        SCOPED_TRACE(std::string("IICADJUST_SIM_STATE=") + state);
        plat::reset_for_tests();
        reset_globals();
        model_set(0);
        setenv("IICADJUST_SIM_STATE", state, 1);
        plat::PortSettings s;
        s.port = "sim";
        plat::configure_port(s);
        try {
            port_chk();
            ADD_FAILURE() << "not refused";
        } catch (const plat::ProgramExit& e) {
            EXPECT_EQ(e.status, 2);
        }
        unsetenv("IICADJUST_SIM_STATE");
        plat::close_port();
        EXPECT_TRUE(read_file("M.SFD") == pattern(1));
    }
    // A trace of its own is written.
    plat::reset_for_tests();
    reset_globals();
    model_set(0);
    plat::PortSettings s;
    s.port = "sim";
    s.trace = "BUS.VCD";
    plat::configure_port(s);
    port_chk();
    plat::close_port();
    EXPECT_NE(read_file("BUS.VCD").find("$enddefinitions"), std::string::npos);
}

// A signal from outside while a save waits at its flush, taken by the
// program's own handlers, which a child puts in place as the program does
// when it takes its terminal: the temporary file goes, the model keeps its
// old contents, and the signal still ends the program.
TEST_F(ModelFilesTest, SignalDuringASaveLeavesNoTemporary) {
    const int signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
    for (const int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        for (const auto& e : fs::directory_iterator(dir())) fs::remove(e.path());
        write_file("M.SFD", pattern(1));
        int held[2];
        ASSERT_EQ(pipe(held), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(held[0]);
            take_signal_as_from_a_shell(sig);
            int master = -1, slave = -1;
            if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) _exit(2);
            if (dup2(slave, STDIN_FILENO) < 0 || dup2(slave, STDOUT_FILENO) < 0) _exit(2);
            plat::terminal_display();
            static int held_fd;
            held_fd = held[1];
            plat::set_flush_hook([] {
                alarm(10);  // a signal that ended nothing shows as SIGALRM, not as a hang
                if (write(held_fd, "h", 1) != 1) _exit(3);
                for (;;) pause();
            });
            std::strcpy(workname, "M.SFD");
            set_record(pattern(2));
            data_save_auto();
            _exit(0);
        }
        close(held[1]);
        char byte = 0;
        const bool was_held = read(held[0], &byte, 1) == 1;
        close(held[0]);
        EXPECT_TRUE(was_held) << "the save was held at its flush";
        const std::string temporary = ".M.SFD." + std::to_string(pid) + ".";
        const std::vector<std::string> during = listing();
        EXPECT_TRUE(std::any_of(during.begin(), during.end(), [&](const std::string& n) {
            return n.starts_with(temporary) && n.ends_with(".tmp");
        })) << "no temporary file while the save was held";
        if (was_held) kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
        EXPECT_TRUE(read_file("M.SFD") == pattern(1));
        EXPECT_EQ(listing(), std::vector<std::string>{"M.SFD"});
    }
}

}  // namespace

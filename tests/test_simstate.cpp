// The simulated monitor's published state: its text form, the atomic
// replace under a busy writer, the folder watch, and what the monitor
// publishes as it takes commands; and how the view finds the model the
// tool runs from it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ddcout.h"
#include "file_watch.h"
#include "fileio.h"
#include "picture.h"
#include "sim_monitor.h"
#include "simmonitor.h"
#include "simstate.h"
#include "view.h"

using sim::SimState;
using sim::StateRead;

namespace {

SimState sample_state() {
    SimState s;
    s.pid = 4242;
    s.powered = true;
    s.answering = true;
    s.serial = 17;
    s.last = "set 0x22 0x96";
    s.factory = 0xFC;
    s.controls[0x22] = 150;
    s.controls[0x00] = 0;
    s.controls[0xFF] = 0x1234;
    s.folder = "/srv/line 3/models";
    return s;
}

bool same(const SimState& a, const SimState& b) {
    return sim::format_sim_state(a) == sim::format_sim_state(b);
}

// Whether the watch reports something about its file within timeout_ms.
bool watch_reports(view::FileWatch& w, int timeout_ms = 30000) {
    pollfd p{w.fd(), POLLIN, 0};
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        if (::poll(&p, 1, 100) > 0 && w.drain()) return true;
    }
    return false;
}

}  // namespace

TEST(SimStateText, TakesBackWhatItWroteAndRefusesAnyPart) {
    const std::string text = sim::format_sim_state(sample_state());
    SimState back;
    ASSERT_TRUE(sim::parse_sim_state(text, back));
    EXPECT_TRUE(same(back, sample_state()));
    EXPECT_EQ(back.controls[0x22], 150);
    EXPECT_EQ(back.controls[0x23], -1);
    // A reader that caught the file half written must know it.
    for (size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_FALSE(sim::parse_sim_state(text.substr(0, cut), back)) << "cut at " << cut;
    const char* const damaged[] = {"control 0x22 150\n", "powered 1\n", "end 3\n"};
    for (const char* line : damaged) {
        std::string t = text;
        t.erase(t.find(line), std::strlen(line));
        EXPECT_FALSE(sim::parse_sim_state(t, back)) << "without " << line;
    }
    EXPECT_FALSE(sim::parse_sim_state(text + "control 0x10 1\n", back)) << "text after the end";
    std::string relative = text;
    relative.replace(relative.find("folder /"), 8, "folder ");
    EXPECT_FALSE(sim::parse_sim_state(relative, back)) << "a folder that is not absolute";
}

// The memory is written as the pages that differ from the fill byte, by one
// byte anywhere in them, and read back whole.
TEST(SimStateText, MemoryKeepsThePagesThatDifferFromTheFill) {
    SimState s = sample_state();
    s.memory_fill = 0xA5;
    s.memory.assign(64 * 1024, 0xA5);
    s.memory[0x0000] = 0x00;  // a page's first byte
    s.memory[0x028F] = 0x01;  // a page's last byte
    s.memory[0xFFF7] = 0xA4;  // the last page's first word, its last byte
    const std::string text = sim::format_sim_state(s);
    EXPECT_NE(text.find("memory 0x0000 00A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("memory 0x0280 A5A5A5A5A5A5A5A5A5A5A5A5A5A5A501\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("memory 0xFFF0 A5A5A5A5A5A5A5A4A5A5A5A5A5A5A5A5\n"), std::string::npos)
        << text;
    size_t pages = 0;
    for (size_t at = text.find("\nmemory "); at != std::string::npos;
         at = text.find("\nmemory ", at + 1))
        ++pages;
    EXPECT_EQ(pages, 3u) << text;
    SimState back;
    ASSERT_TRUE(sim::parse_sim_state(text, back));
    EXPECT_EQ(back.memory, s.memory);
}

// A state from a tool that did not publish its folder still reads; a folder
// the text cannot carry is left out rather than breaking the file.
TEST(SimStateText, TheFolderIsOptional) {
    const std::string old_file =
        "iicadjust-sim-state 1\npid 7\npowered 1\nanswering 1\nserial 2\nfactory -1\n"
        "last set 0x22 0x96\ncontrol 0x22 150\nend 1\n";
    SimState back;
    ASSERT_TRUE(sim::parse_sim_state(old_file, back));
    EXPECT_EQ(back.folder, "");
    EXPECT_EQ(back.controls[0x22], 150);

    SimState odd = sample_state();
    odd.folder = "/srv/two\nlines";
    ASSERT_TRUE(sim::parse_sim_state(sim::format_sim_state(odd), back));
    EXPECT_EQ(back.folder, "");
    EXPECT_EQ(back.last, odd.last);
}

class SimStateFileTest : public ProgramTest {};

// A writer replaces the file thousands of times, each state consistent in
// itself (every control holds the serial); a reader at the same time must
// only ever see whole states, in order.
TEST_F(SimStateFileTest, ReadersSeeOnlyWholeStatesWhileAWriterReplacesIt) {
    const std::string path = (dir() / "state").string();
    constexpr int WRITES = 3000;
    std::atomic<bool> done{false};
    std::string writer_error;
    std::thread writer([&] {
        SimState s;
        for (int i = 1; i <= WRITES && writer_error.empty(); ++i) {
            s.serial = static_cast<uint64_t>(i);
            for (int code = 0; code < 256; code += 3) s.controls[code] = i % 1000;
            s.last = "set 0x22 " + std::to_string(i);
            if (!sim::write_sim_state(path, s, writer_error)) break;
        }
        done = true;
    });
    int reads = 0, whole = 0;
    uint64_t last_serial = 0;
    while (!done || reads == 0) {
        SimState s;
        const StateRead r = sim::read_sim_state(path, s);
        ++reads;
        if (r == StateRead::absent && whole == 0) continue;  // before the first write
        ASSERT_EQ(r, StateRead::ok) << "read " << reads;
        ++whole;
        ASSERT_GE(s.serial, last_serial);
        last_serial = s.serial;
        for (int code = 0; code < 256; ++code)
            ASSERT_EQ(s.controls[code], code % 3 == 0 ? static_cast<int>(s.serial % 1000) : -1);
        ASSERT_EQ(s.last, "set 0x22 " + std::to_string(s.serial));
    }
    writer.join();
    EXPECT_EQ(writer_error, "");
    SimState final_state;
    ASSERT_EQ(sim::read_sim_state(path, final_state), StateRead::ok);
    EXPECT_EQ(final_state.serial, static_cast<uint64_t>(WRITES));
    // Nothing of the writer's new files is left behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

// The temporary file of the state write held at its flush, as the hook sees
// it in the working folder.
std::string held_temporary;
void note_temporary() {
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().ends_with(".tmp")) held_temporary = e.path().filename();
}

TEST_F(SimStateFileTest, WriteFailureIsReportedAndReadSaysWhatItFound) {
    std::string error;
    EXPECT_FALSE(sim::write_sim_state((dir() / "no-such/state").string(), SimState{}, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // A link planted at the next new file's name is not written through:
    // the writer takes a name of its own.
    write_file("victim", "keep");
    plat::set_flush_hook(note_temporary);
    const bool first = sim::write_sim_state("shared", SimState{}, error);
    plat::set_flush_hook(nullptr);
    ASSERT_TRUE(first) << error;
    const std::string prefix = ".shared." + std::to_string(::getpid()) + ".";
    ASSERT_TRUE(held_temporary.starts_with(prefix)) << held_temporary;
    const int serial = std::atoi(held_temporary.c_str() + prefix.size());
    const std::string planted = prefix + std::to_string(serial + 1) + ".tmp";
    std::filesystem::create_symlink(dir() / "victim", dir() / planted);
    EXPECT_TRUE(sim::write_sim_state("shared", SimState{}, error)) << error;
    EXPECT_EQ(read_file("victim"), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dir() / planted));
    SimState s;
    EXPECT_EQ(sim::read_sim_state((dir() / "shared").string(), s), StateRead::ok);
    EXPECT_EQ(sim::read_sim_state((dir() / "missing").string(), s), StateRead::absent);
    write_file("garbage", "not a state\n");
    EXPECT_EQ(sim::read_sim_state((dir() / "garbage").string(), s), StateRead::unreadable);
}

// The state is replaced by a rename: only a regular file may be there.  A
// FIFO, a folder, a device or a link is refused and stays what it was, and
// reading one never waits or takes more than a state can hold.
TEST_F(SimStateFileTest, OnlyARegularFileHoldsTheState) {
    ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0666), 0);
    std::filesystem::create_directory(dir() / "folder");
    write_file("regular", sim::format_sim_state(sample_state()));
    std::filesystem::create_symlink("regular", dir() / "link");
    std::filesystem::create_symlink("/dev/zero", dir() / "endless");
    write_file("long", sim::format_sim_state(sample_state()) + std::string(70000, '#'));
    const struct {
        const char* name;
        const char* why;
        std::filesystem::file_type type;
    } cases[] = {
        {"fifo", "not a regular file", std::filesystem::file_type::fifo},
        {"folder", "Is a directory", std::filesystem::file_type::directory},
        {"link", "not a regular file", std::filesystem::file_type::symlink},
        {"endless", "not a regular file", std::filesystem::file_type::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir() / c.name).string();
        std::string error, start;
        EXPECT_FALSE(sim::write_sim_state(path, sample_state(), error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_FALSE(sim::check_sim_state_file(path, start));
        EXPECT_NE(start.find("must be a regular file"), std::string::npos) << start;
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), c.type);
    }
    EXPECT_EQ(read_file("regular"), sim::format_sim_state(sample_state()));
    SimState s;
    for (const char* name : {"fifo", "endless", "long"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sim::read_sim_state((dir() / name).string(), s), StateRead::unreadable);
    }
    // A state read through a link is fine; none turns publishing off.
    EXPECT_EQ(sim::read_sim_state((dir() / "link").string(), s), StateRead::ok);
    ::setenv("IICADJUST_SIM_STATE", "none", 1);
    EXPECT_EQ(sim::sim_state_path(), "");
    ::unsetenv("IICADJUST_SIM_STATE");
    std::string error;
    EXPECT_TRUE(sim::check_sim_state_file("", error));
}

TEST_F(SimStateFileTest, WatchSeesItsFileReplacedAndRemovedButNotOthers) {
    const std::string path = (dir() / "state").string();
    view::FileWatch watch(path);
    ASSERT_TRUE(watch.ok()) << watch.error();
    write_file("other", "x");
    EXPECT_FALSE(watch_reports(watch, 200)) << "another file of the folder";
    std::string error;
    ASSERT_TRUE(sim::write_sim_state(path, sample_state(), error));
    EXPECT_TRUE(watch_reports(watch)) << "created";
    ASSERT_TRUE(sim::write_sim_state(path, sample_state(), error));
    EXPECT_TRUE(watch_reports(watch)) << "replaced";
    std::filesystem::remove(path);
    EXPECT_TRUE(watch_reports(watch)) << "removed";

    write_file("plain", "x");
    view::FileWatch nowhere((dir() / "plain/state").string());
    EXPECT_FALSE(nowhere.ok()) << "a folder that is a file";
    EXPECT_NE(nowhere.error().find("plain"), std::string::npos);
}

// A view may start before its folder exists, and a demo folder may be
// removed and made afresh under a waiting view: the watch follows the path.
TEST_F(SimStateFileTest, WatchFindsItsFolderWhenItIsMadeAgain) {
    const std::filesystem::path folder = dir() / "demo";
    const std::string path = (folder / "state").string();
    view::FileWatch watch(path);
    ASSERT_TRUE(watch.ok()) << watch.error();
    EXPECT_FALSE(watch.watching());
    EXPECT_FALSE(watch.rearm());
    std::string error;
    for (const char* round : {"made", "made again"}) {
        SCOPED_TRACE(round);
        std::filesystem::create_directory(folder);
        ASSERT_TRUE(watch.rearm());
        ASSERT_TRUE(sim::write_sim_state(path, sample_state(), error)) << error;
        EXPECT_TRUE(watch_reports(watch)) << "written into the folder";
        std::filesystem::remove_all(folder);
        EXPECT_TRUE(watch_reports(watch)) << "removed with its folder";
        EXPECT_FALSE(watch.watching());
    }
}

// A folder removed while some process still works in it (a shell left in
// the old demo folder) is still there for the kernel: the watch goes by the
// path, to the folder made afresh under the same name.
TEST_F(SimStateFileTest, WatchFollowsThePathWhenTheOldFolderLivesOn) {
    const std::filesystem::path folder = dir() / "demo";
    const std::string path = (folder / "state").string();
    std::filesystem::create_directory(folder);
    view::FileWatch watch(path);
    ASSERT_TRUE(watch.ok()) << watch.error();
    ASSERT_TRUE(watch.watching());
    std::string error;
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        int in_folder[2];
        ASSERT_EQ(::pipe(in_folder), 0);
        const pid_t shell = ::fork();
        if (shell == 0) {
            if (::chdir(folder.c_str()) != 0 || ::write(in_folder[1], "x", 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        char byte;
        ASSERT_EQ(::read(in_folder[0], &byte, 1), 1) << "the shell is in the folder";
        ::close(in_folder[0]);
        ::close(in_folder[1]);
        ASSERT_TRUE(sim::write_sim_state(path, sample_state(), error)) << error;
        ASSERT_TRUE(watch_reports(watch));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        EXPECT_TRUE(watch_reports(watch)) << "removed and made again";
        watch.rearm();
        EXPECT_TRUE(watch.watching());
        ASSERT_TRUE(sim::write_sim_state(path, sample_state(), error)) << error;
        EXPECT_TRUE(watch_reports(watch)) << "written into the new folder";
        ::kill(shell, SIGKILL);
        ::waitpid(shell, nullptr, 0);
    }
}

// The simulated monitor publishes when opened, on every set command and
// when closed; headless runs publish only when asked to.
class SimPublishTest : public SimMonitorTest {
protected:
    void TearDown() override {
        SimMonitorTest::TearDown();
        ::unsetenv("IICADJUST_SIM_STATE");
    }
    SimState state() {
        SimState s;
        EXPECT_EQ(sim::read_sim_state(path_, s), StateRead::ok);
        return s;
    }
    std::string path_;
};

TEST_F(SimPublishTest, StateFollowsTheCommandsTheMonitorTakes) {
    path_ = (dir() / "sim.state").string();
    ::setenv("IICADJUST_SIM_STATE", path_.c_str(), 1);
    open_monitor();
    SimState s = state();
    EXPECT_TRUE(s.powered);
    EXPECT_TRUE(s.answering);
    EXPECT_EQ(s.pid, ::getpid());
    EXPECT_EQ(s.folder, std::filesystem::current_path().string())
        << "where the view finds the model";
    EXPECT_EQ(s.controls[0x22], -1);

    ASSERT_EQ(set_vcp(0x22, 0x96), 1);
    s = state();
    EXPECT_EQ(s.controls[0x22], 0x96);
    EXPECT_EQ(s.last, "set 0x22 0x96");
    EXPECT_EQ(s.factory, -1);

    ASSERT_EQ(set_vcp(0xFC, 0), 1);  // start auto adjustment
    ASSERT_EQ(set_vcp(0x10, 7), 1);
    s = state();
    EXPECT_EQ(s.factory, 0xFC) << "the factory command stays shown";
    EXPECT_STREQ(sim::factory_command_text(s.factory), "auto adjustment running");
    EXPECT_EQ(s.last, "set 0x10 0x07");

    // An event shows until the next command, which it no longer describes.
    ASSERT_EQ(set_vcp(0xF1, 0), 1);  // settings saved
    EXPECT_STREQ(sim::factory_command_text(state().factory), "settings saved");
    ASSERT_EQ(set_vcp(0x16, 9), 1);
    EXPECT_EQ(state().factory, -1);

    plat::close_port();
    EXPECT_FALSE(state().powered);
}

TEST_F(SimPublishTest, AFaultyMonitorIsShownAsNotAnswering) {
    const char* const faults[] = {"absent", "stuck-scl"};
    for (const char* f : faults) {
        SCOPED_TRACE(f);
        path_ = (dir() / (std::string(f) + ".state")).string();
        ::setenv("IICADJUST_SIM_STATE", path_.c_str(), 1);
        open_monitor(f);
        EXPECT_TRUE(state().powered);
        EXPECT_FALSE(state().answering);
        plat::close_port();
    }
}

// A monitor opened without the port, as the adapter tests open it, is
// closed by a test's reset: shown switched off, and its lock given up for
// the next case.
TEST_F(SimPublishTest, TheTestsResetClosesAMonitorOpenedWithoutThePort) {
    path_ = (dir() / "sim.state").string();
    ::setenv("IICADJUST_SIM_STATE", path_.c_str(), 1);
    std::vector<std::string> errors;
    ASSERT_EQ(sim::sim_open(sim::parse_sim_faults("", errors), "").busy, "");
    ASSERT_TRUE(state().powered);
    plat::reset_for_tests();
    EXPECT_FALSE(state().powered);
    const int fd = ::open((path_ + ".lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock was given up";
    ::close(fd);
}

TEST_F(SimPublishTest, HeadlessRunsPublishNothingUnlessAsked) {
    open_monitor();
    ASSERT_EQ(set_vcp(0x22, 1), 1);
    plat::close_port();
    EXPECT_FALSE(std::filesystem::exists(dir() / sim::SIM_STATE_DEFAULT));
}

// The view takes the model the tool runs from the tool's working folder,
// naming it as the tool does from the work file.
class ToolModelTest : public ProgramTest {};

TEST_F(ToolModelTest, TheWorkFileNamesTheModelAsTheToolNamesIt) {
    const std::string folder = dir().string();
    struct Case {
        const char* work_file;  // nullptr: none
        std::string model;      // empty: none named
    } const cases[] = {
        {"DEMO.DAT\r\n", folder + "/DEMO.SFD"},
        {"\xEF\xBB\xBF  LINE3.SFD other words\n", folder + "/LINE3.SFD"},
        {"/opt/models/DT.SFD\n", "/opt/models/DT.SFD"},
        {"ABCDEFGHIJKLMNOPQR.SFD\n", folder + "/ABCDEFGHIJKLMNOPQR.SFD"},
        {"ABCDEFGHIJKLMNOPQRS.SFD\n", ""},  // longer than the tool takes
        {"BAD\x01.SFD\n", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.work_file ? c.work_file : "no work file");
        std::filesystem::remove(dir() / "MNT.WRK");
        if (c.work_file) write_file("MNT.WRK", c.work_file);
        std::string why;
        EXPECT_EQ(view::tool_model_file(folder, why), c.model);
        if (c.model.empty()) {
            EXPECT_NE(why.find(folder + "/MNT.WRK"), std::string::npos) << why;
        }
    }
}

// Only a whole model loads; anything else is refused with its reason, and
// a FIFO in the model's place does not hold the view up.
TEST_F(ToolModelTest, OnlyAModelFileGivesItsCodes) {
    std::string record(1067, '\0');
    record[361] = 0x7A;  // H-SIZE's VCP code
    record[421] = 0x40;  // and its largest value (MAXLSB)
    write_file("M.SFD", record);
    view::ItemMap map{};
    std::string why;
    ASSERT_TRUE(view::read_item_map((dir() / "M.SFD").string(), map, why)) << why;
    EXPECT_EQ(map.vcp[view::H_SIZE], 0x7A);
    EXPECT_EQ(map.max[view::H_SIZE], 0x40);

    write_file("SHORT.SFD", record.substr(1));
    write_file("LONG.SFD", record + "x");
    std::filesystem::create_directory(dir() / "DIR.SFD");
    ASSERT_EQ(::mkfifo((dir() / "FIFO.SFD").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* why;
    } const cases[] = {
        {"SHORT.SFD", "not a model file"}, {"LONG.SFD", "not a model file"},
        {"DIR.SFD", "directory"},          {"FIFO.SFD", "not a regular file"},
        {"MISSING.SFD", "No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(view::read_item_map((dir() / c.name).string(), map, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

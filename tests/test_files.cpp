// The platform's file operations on what a folder may really hold: links,
// FIFOs, folders, sockets and device nodes.  A replace never puts anything
// but a regular file out of place; a trace or a log opens in place without
// ever waiting on a FIFO.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files.h"
#include "fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr ReplaceOptions FOLLOW{.follow_links = true, .flush = true};
constexpr ReplaceOptions NO_FOLLOW{.follow_links = false, .flush = false};

mode_t type_of(const fs::path& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

class FilesTest : public ProgramTest {
protected:
    // Names in the scratch folder; a temporary left behind shows here.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A socket bound at `name`, as a daemon's would be.
    void make_socket(const char* name) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir() / name).c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);
    }
    // Tries both kinds of replace on `name` and expects both refused, with
    // `followed` and `not_followed` as errno, and nothing moved.
    void expect_refused(const char* name, int followed, int not_followed) {
        const std::vector<std::string> before = listing();
        const mode_t type = type_of(dir() / name);
        for (const ReplaceOptions how : {FOLLOW, NO_FOLLOW}) {
            SCOPED_TRACE(how.follow_links ? "links followed" : "links not followed");
            const int err = how.follow_links ? followed : not_followed;
            errno = 0;
            EXPECT_EQ(check_replaceable(name, how), -1);
            EXPECT_EQ(errno, err);
            errno = 0;
            EXPECT_EQ(replace_file(name, "new", 3, how), -1);
            EXPECT_EQ(errno, err) << std::strerror(errno);
            EXPECT_EQ(type_of(dir() / name), type);
            EXPECT_EQ(listing(), before) << "nothing left or moved";
        }
    }
};

// Anything but a regular file is refused by both kinds of replace, directly
// and through a link, and stays what it was.
TEST_F(FilesTest, OnlyARegularFileIsEverReplaced) {
    ASSERT_EQ(mkfifo((dir() / "fifo").c_str(), 0666), 0);
    fs::create_directory(dir() / "folder");
    make_socket("socket");
    const struct {
        const char* target;
        int err;
    } cases[] = {{"fifo", EINVAL}, {"folder", EISDIR}, {"socket", EINVAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        expect_refused(c.target, c.err, c.err);
        fs::create_symlink(c.target, dir() / "link");
        // Not followed, the link itself is what would be replaced: refused.
        expect_refused("link", c.err, EINVAL);
        fs::remove(dir() / "link");
    }
}

// A link to a regular file: followed, the file it points to is replaced and
// the link stays; not followed, the link is refused and the file untouched.
TEST_F(FilesTest, LinksAreFollowedOrRefusedNeverReplaced) {
    write_file("target", "old");
    fs::create_symlink("target", dir() / "link");
    EXPECT_EQ(replace_file("link", "new", 3, NO_FOLLOW), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file("target"), "old");
    ASSERT_EQ(replace_file("link", "new", 3, FOLLOW), 0);
    EXPECT_EQ(read_file("target"), "new");
    EXPECT_EQ(type_of(dir() / "link"), S_IFLNK);
    // A regular file or a free name is replaced or made without following.
    ASSERT_EQ(replace_file("target", "newer", 5, NO_FOLLOW), 0);
    ASSERT_EQ(replace_file("fresh", "x", 1, NO_FOLLOW), 0);
    EXPECT_EQ(read_file("target"), "newer");
    EXPECT_EQ(read_file("fresh"), "x");
    EXPECT_EQ(listing(), (std::vector<std::string>{"fresh", "link", "target"}));
}

// As root a rename over a device node would destroy it.
TEST_F(FilesTest, DeviceNodesAreNeverReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node (mknod) needs root";
    ASSERT_EQ(mknod((dir() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    expect_refused("null", EINVAL, EINVAL);
    fs::create_symlink("null", dir() / "link");
    expect_refused("link", EINVAL, EINVAL);
    EXPECT_EQ(type_of(dir() / "null"), S_IFCHR);
}

// A trace or a log is written in place: a regular file is cut to nothing
// (the same file, as a second name on it shows), a device and a FIFO with
// a reader are written as they are.
TEST_F(FilesTest, OpenInPlaceWritesFilesDevicesAndReadFifos) {
    write_file("old.log", "old contents");
    fs::create_hard_link(dir() / "old.log", dir() / "same.log");
    ASSERT_EQ(mkfifo((dir() / "fifo").c_str(), 0666), 0);
    const int reader = open((dir() / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fs::create_symlink("fifo", dir() / "fifo.link");
    for (const char* name : {"new.log", "old.log", "/dev/null", "fifo", "fifo.link"}) {
        SCOPED_TRACE(name);
        const int fd = open_in_place(name);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "writes wait for a slow reader";
        EXPECT_EQ(write(fd, "line\n", 5), 5);
        close(fd);
    }
    EXPECT_EQ(read_file("new.log"), "line\n");
    EXPECT_EQ(read_file("same.log"), "line\n") << "written in place, not replaced";
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 10);
    EXPECT_STREQ(got, "line\nline\n");
    close(reader);
}

// What cannot be written in place is refused at once: a FIFO that nobody
// reads is never waited on.
TEST_F(FilesTest, OpenInPlaceRefusesAtOnce) {
    ASSERT_EQ(mkfifo((dir() / "fifo").c_str(), 0666), 0);
    fs::create_symlink("fifo", dir() / "fifo.link");
    fs::create_directory(dir() / "folder");
    make_socket("socket");
    const struct {
        const char* name;
        int err;
    } cases[] = {{"fifo", ENXIO}, {"fifo.link", ENXIO}, {"folder", EISDIR}, {"socket", EINVAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(open_in_place(c.name), -1);
        EXPECT_EQ(errno, c.err) << std::strerror(errno);
    }
    EXPECT_EQ(type_of(dir() / "fifo"), S_IFIFO);
    EXPECT_STREQ(file_error_text(ENXIO), "a FIFO that no program reads");
}

}  // namespace

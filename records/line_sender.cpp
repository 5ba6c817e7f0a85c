// The sender of a station's journal: a process of its own, started by a
// write that leaves records waiting, so that no job waits on the server.
// It is the program itself run afresh as `iicadjust records --sync` with
// SENDER_SETTING set (a forked copy may not open SQLite on a file its
// parent has open), out of the command's session, holding none of its
// files; it sends everything that waits within the wait and ends.  One
// sender at a time for a journal, and a record written while it sends is
// sent by it before it ends.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "line_records.h"
#include "settings.h"

namespace rec {

namespace {

// Rounds of a sender whose lock a new record found taken.
constexpr int SENDER_ROUNDS = 20;
constexpr char PROGRAM_NAME[] = "iicadjust";

// The running program, when it is iicadjust itself (a test program that
// holds the records' code is not run again).
std::string sender_program() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    const std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return exe.substr(slash + 1) == PROGRAM_NAME ? exe : "";
}

// Every descriptor but the standard three closed: the command's port, its
// model's lock and its records stay the command's.
void close_inherited() {
    if (::close_range(3, ~0U, 0) == 0) return;
    const long most = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < most; ++fd) ::close(fd);
}

[[noreturn]] void become_sender(const std::string& program) {
    ::setsid();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0)
        for (const int fd : {0, 1, 2}) ::dup2(null, fd);
    close_inherited();
    ::setenv(SENDER_SETTING, "1", 1);
    const char* argv[] = {PROGRAM_NAME, "records", "--sync", nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
}

}  // namespace

bool sending_alone() { return std::getenv(SENDER_SETTING) != nullptr; }

// Forked twice, so that the sender is nobody's child to wait for.
void LineRecords::start_sender() {
    const std::string program = sender_program();
    if (program.empty()) return;  // the records wait for a sync
    const pid_t first = ::fork();
    if (first < 0) return;  // nothing is lost: the records wait
    if (first > 0) {
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {}
        return;
    }
    if (::fork() != 0) ::_exit(0);
    become_sender(program);
}

// The lock is a flock on the journal, let go with LOCK_UN and its
// descriptor kept to the end (closing a descriptor of the file would drop
// SQLite's own locks).  A writer whose sender finds it taken leaves its
// record to the sender that holds it, which looks again once it has let go.
bool LineRecords::send_alone(SyncCount& count, std::string& error) {
    const int lock = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (lock < 0) return true;
    for (int round = 0; round < SENDER_ROUNDS; ++round) {
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return true;
        const bool sent = send_waiting(count, error);
        ::flock(lock, LOCK_UN);
        if (!sent || count.waiting == 0) return sent;
    }
    return true;
}

}  // namespace rec

// The sensors' programs as child processes: started on pipes or on a
// pseudo-terminal of their own, read without blocking, their end seen
// through a pidfd, stopped with their process group.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"

extern char** environ;

namespace plat {
namespace {

// An instrument's program says little; more than this at once is not its
// reading, and is read and dropped so that it never blocks.
constexpr size_t OUTPUT_MAX = 64 * 1024;

// Closes a descriptor once.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The words as the exec calls take them.
std::vector<char*> c_words(const std::vector<std::string>& words) {
    std::vector<char*> c;
    for (const std::string& w : words) c.push_back(const_cast<char*>(w.c_str()));
    c.push_back(nullptr);
    return c;
}

// This process's environment with `added` (NAME=VALUE) in place of any of
// the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& added) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& a : added)
            replaced = replaced || entry.compare(0, a.find('=') + 1, a, 0, a.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

// In the child: signals as a new program expects them, then the program;
// a program that cannot run says so on its standard error.
[[noreturn]] void become(const std::vector<char*>& argv, const std::vector<char*>& envp) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signo :
         {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN, SIGCHLD})
        ::signal(signo, SIG_DFL);
    ::execvpe(argv[0], argv.data(), envp.data());
    const std::string why = std::string(argv[0]) + ": " + std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, why.data(), why.size());
    ::_exit(127);
}

// Why a program could not be started.
std::string cannot_start(const std::vector<std::string>& argv) {
    return "cannot start " + argv[0] + ": " + std::strerror(errno);
}

// After the fork, in this process: the program's pid, its pidfd, its
// outputs non-blocking, its deadline unset.
void started(Process& p, pid_t pid) {
    p.pid = pid;
    p.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (p.pidfd >= 0) ::fcntl(p.pidfd, F_SETFD, FD_CLOEXEC);
    for (const int fd : {p.out, p.err})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Takes what the descriptor has now; closes it at its end (a terminal whose
// other side is gone reads EIO).
void drain(int& fd, std::string& text) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (text.size() < OUTPUT_MAX) text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EIO) close_fd(fd);
        return;
    }
}

// A new pseudo-terminal in raw mode: its master (this side, close-on-exec)
// and its slave (the program's), or false.
bool open_terminal(int& master, int& slave) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0 ||
        (slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        close_fd(master);
        return false;
    }
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    const winsize ws{25, 80, 0, 0};
    ::ioctl(slave, TIOCSWINSZ, &ws);
    return true;
}

}  // namespace

bool start_piped(Process& p, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, std::string& error) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return error = cannot_start(argv), false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = cannot_start(argv);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    const std::vector<std::string> env_words = environment_with(env);
    const std::vector<char*> args = c_words(argv), envp = c_words(env_words);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        become(args, envp);
    }
    if (pid < 0) error = cannot_start(argv);
    ::close(out[1]);
    ::close(err[1]);
    p = Process{};
    p.out = out[0];
    p.err = err[0];
    if (pid < 0) return stop_process(p), false;
    ::setpgid(pid, pid);  // also here, so that it holds before the child runs
    started(p, pid);
    return true;
}

bool start_on_terminal(Process& p, const std::vector<std::string>& argv, std::string& error) {
    int master = -1, slave = -1;
    if (!open_terminal(master, slave)) return error = cannot_start(argv), false;
    const std::vector<std::string> env_words = environment_with({});
    const std::vector<char*> args = c_words(argv), envp = c_words(env_words);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(slave, fd);
        become(args, envp);
    }
    if (pid < 0) error = cannot_start(argv);
    ::close(slave);
    p = Process{};
    p.out = master;
    if (pid < 0) return stop_process(p), false;
    started(p, pid);
    return true;
}

bool take_output(Process& p) {
    if (p.out >= 0) drain(p.out, p.out_text);
    if (p.err >= 0) drain(p.err, p.err_text);
    if (p.pid <= 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(p.pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    p.status = status;
    p.pid = -1;
    // What it wrote just before its end is there still; whatever it left
    // behind may keep the outputs open, but they are no longer its.
    if (p.out >= 0) drain(p.out, p.out_text);
    if (p.err >= 0) drain(p.err, p.err_text);
    close_fd(p.out);
    close_fd(p.err);
    close_fd(p.pidfd);
    return true;
}

bool send_keys(Process& p, const std::string& keys) {
    if (p.out < 0) return false;
    const ssize_t n = ::write(p.out, keys.data(), keys.size());
    return n == static_cast<ssize_t>(keys.size());
}

void stop_process(Process& p) {
    if (p.pid > 0) {
        ::kill(-p.pid, SIGKILL);
        ::kill(p.pid, SIGKILL);
        while (::waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
    p.pid = -1;
    close_fd(p.out);
    close_fd(p.err);
    close_fd(p.pidfd);
}

void end_process(Process& p, const std::string& quit, int wait_ms) {
    if (p.running() && send_keys(p, quit)) {
        const int64_t until = common::monotonic_ms() + wait_ms;
        while (!take_output(p)) {
            const int64_t left = until - common::monotonic_ms();
            if (left <= 0) break;
            pollfd fds[3];
            ::poll(fds, static_cast<nfds_t>(watch_process(p, fds)),
                   p.pidfd >= 0 ? static_cast<int>(left) : 10);
        }
    }
    stop_process(p);
}

int watch_process(const Process& p, pollfd* fds) {
    int n = 0;
    for (const int fd : {p.out, p.err, p.pidfd})
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    return n;
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
    return "ended";
}

bool exited_well(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace plat

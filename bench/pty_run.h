// The built program in an 80 x 25 pseudo-terminal, for the benchmarks and
// the shift: keys sent as a terminal sends them, its output read and
// searched, its process watched.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "processes.h"

namespace bench {

class PtyRun {
public:
    using Clock = std::chrono::steady_clock;

    // The program (or `executable`, with `args`) in `dir`, on the simulated
    // monitor unless `env` says otherwise, with every other setting at its
    // default: the program's settings of the environment the benchmark
    // was started in are left out.
    explicit PtyRun(const std::filesystem::path& dir, const std::vector<std::string>& env = {},
                    const std::string& executable = program(),
                    const std::vector<std::string>& args = {}) {
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 25;
        std::vector<std::string> words{executable};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string cwd = dir.string();
        std::vector<std::string> vars = env;
        const std::vector<std::string> inherited = program_settings();
        start_ = last_read_ = Clock::now();
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            for (const std::string& name : inherited) unsetenv(name.c_str());
            setenv("TERM", "xterm-256color", 1);
            setenv("IICADJUST_PORT", "sim", 1);  // a working link: no LPT1 message to wait out
            unsetenv("NO_COLOR");
            for (std::string& v : vars) putenv(v.data());
            execv(argv[0], argv.data());
            _exit(127);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyRun() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    PtyRun(const PtyRun&) = delete;
    PtyRun& operator=(const PtyRun&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    Clock::time_point start() const { return start_; }

    // Reads what is there within timeout_ms; false when nothing came.
    bool pump(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[8192];
        bool got = false;
        for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) {
            out_.append(buf, static_cast<size_t>(n));
            got = true;
        }
        if (got) last_read_ = Clock::now();
        return got;
    }
    // Waits until the output from `from` on holds both texts, the second
    // after the first.
    bool wait_for(const std::string& a, const std::string& b, int timeout_ms, size_t from = 0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t p = out_.find(a, from);
            if (p != std::string::npos && out_.find(b, p) != std::string::npos) return true;
            if (Clock::now() >= deadline) return false;
            pump(5);
        }
    }
    bool wait_for(const std::string& a, int timeout_ms, size_t from = 0) {
        return wait_for(a, "", timeout_ms, from);
    }
    // Reads until nothing has come for quiet_ms.
    void settle(int quiet_ms) {
        while (pump(quiet_ms)) {}
    }
    // The time from the start to the last output before the program fell
    // silent for quiet_ms, in ms: when a screen is whole, the same way for
    // any program, whatever it draws last.
    double until_quiet_ms(int quiet_ms) {
        settle(quiet_ms);
        return std::chrono::duration<double, std::milli>(last_read_ - start_).count();
    }
    void send(const std::string& s) { (void)!write(master_, s.data(), s.size()); }
    const std::string& output() const { return out_; }
    // Forgets the output read so far, so that a long run does not hold it.
    void forget_output() { out_.clear(); }

    // Processor time so far, in seconds, from the scheduler's own account.
    double cpu_seconds() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/schedstat");
        double ns = 0;
        f >> ns;
        return ns / 1e9;
    }
    // Ends the program and gives its whole processor time from getrusage.
    double end_and_rusage() {
        kill(pid_, SIGTERM);
        int st = 0;
        rusage ru{};
        while (wait4(pid_, &st, 0, &ru) < 0 && errno == EINTR) {}
        reaped_ = true;
        auto sec = [](timeval t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return sec(ru.ru_utime) + sec(ru.ru_stime);
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    Clock::time_point start_, last_read_;
    std::string out_;
};

// The frame is whole once the key-hint line and, after it, the box's
// lower-right corner on row 24 have come.
constexpr const char* MENU_HINT = "MENU Select :";
constexpr const char* LAST_CORNER = "\xe2\x95\x9d";

}  // namespace bench

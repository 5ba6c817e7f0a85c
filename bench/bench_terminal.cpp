// What the terminal backend costs, measured on the built program in a
// pseudo-terminal: bytes of the first full frame and of one Right move on the
// menu bar, the processor time an idle program takes in 10 s on the menu bar,
// and the time from start to the first full frame.
//
// Goals: Right move under 100 bytes, idle under 0.05 s, first frame under
// 30 ms.  The figures are printed; nothing here fails on them.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The program on an 80 x 25 pty, in a folder with a model of zeros.
class Run {
public:
    explicit Run(const std::filesystem::path& dir) {
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 25;
        std::string exe = IIC_EXECUTABLE;
        std::string cwd = dir.string();
        start_ = Clock::now();
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            setenv("TERM", "xterm-256color", 1);
            setenv("IICADJUST_PORT", "sim", 1);  // a working link: no LPT1 message to wait out
            unsetenv("NO_COLOR");
            char* argv[] = {exe.data(), nullptr};
            execv(exe.c_str(), argv);
            _exit(127);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Run() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool started() const { return pid_ > 0; }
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
        return got;
    }
    // Waits until the output holds both texts, the second after the first.
    bool wait_for(const std::string& a, const std::string& b, int timeout_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t p = out_.find(a);
            if (p != std::string::npos && out_.find(b, p) != std::string::npos) return true;
            if (Clock::now() >= deadline) return false;
            pump(5);
        }
    }
    // Reads until nothing has come for quiet_ms.
    void settle(int quiet_ms) {
        while (pump(quiet_ms)) {}
    }
    void send(const std::string& s) { (void)!write(master_, s.data(), s.size()); }
    const std::string& output() const { return out_; }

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
        auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return sec(ru.ru_utime) + sec(ru.ru_stime);
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    Clock::time_point start_;
    std::string out_;
};

// The frame is whole once the key-hint line and, after it, the box's
// lower-right corner on row 24 have come.
constexpr const char* kHint = "MENU Select :";
constexpr const char* kLastCorner = "\xe2\x95\x9d";

}  // namespace

int main() {
    char tmpl[] = "/tmp/iicbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path dir = tmpl;
    std::ofstream(dir / "MNT.WRK") << "DEMO.SFD\r\n";
    std::ofstream(dir / "DEMO.SFD", std::ios::binary) << std::string(1067, '\0');

    // Start to first full frame, best and median of several runs.
    std::vector<double> starts;
    size_t first_frame_bytes = 0;
    for (int i = 0; i < 7; ++i) {
        Run r(dir);
        if (!r.started() || !r.wait_for(kHint, kLastCorner, 5000)) {
            std::fprintf(stderr, "bench_terminal: the program did not draw its screen\n");
            return 1;
        }
        starts.push_back(ms_since(r.start()));
        r.settle(100);
        first_frame_bytes = r.output().size();
    }
    std::sort(starts.begin(), starts.end());

    Run r(dir);
    if (!r.started() || !r.wait_for(kHint, kLastCorner, 5000)) return 1;
    r.settle(100);
    const size_t before = r.output().size();
    r.send("\x1b[C");
    r.settle(100);
    const size_t right_bytes = r.output().size() - before;

    const double cpu0 = r.cpu_seconds();
    const auto idle_start = Clock::now();
    while (ms_since(idle_start) < 10'000) r.pump(200);
    const double idle_cpu = r.cpu_seconds() - cpu0;
    const double total_cpu = r.end_and_rusage();

    std::printf("first full frame:            %zu bytes\n", first_frame_bytes);
    std::printf("one Right on the menu bar:   %zu bytes (goal < 100)\n", right_bytes);
    std::printf("idle 10 s on the menu bar:   %.4f s CPU (goal < 0.05); whole run %.4f s "
                "(getrusage)\n",
                idle_cpu, total_cpu);
    std::printf("start to first full frame:   %.1f ms best, %.1f ms median (goal < 30)\n",
                starts.front(), starts[starts.size() / 2]);
    std::filesystem::remove_all(dir);
    return 0;
}

// The built program run as whole processes for the benchmarks and the
// shift: started, timed, and watched through /proc while it runs (resident
// memory, open descriptors, voluntary context switches); and a listing's
// output drained while its memory is watched.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// The program the benchmarks run: this build's, or the one
// IICADJUST_BENCH_EXECUTABLE names (another build, to compare with), as an
// absolute path, since the runs have working folders of their own.
inline std::string program() {
    const char* other = std::getenv("IICADJUST_BENCH_EXECUTABLE");
    if (other == nullptr || *other == '\0') return IIC_EXECUTABLE;
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(other, ec);
    return ec ? other : path.string();
}

// The names of the program's settings (IICADJUST_...) in this process's
// environment.  The program runs without them, so that every figure has
// the defaults a station has and only the settings its benchmark names.
inline std::vector<std::string> program_settings() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "IICADJUST_", 10) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
    return names;
}

// Leaves the program's settings out of this process's environment, for a
// benchmark that runs the program in itself; the benchmarks' own
// (IICADJUST_BENCH_...) stay.
inline void drop_program_settings() {
    for (const std::string& name : program_settings())
        if (name.rfind("IICADJUST_BENCH_", 0) != 0) ::unsetenv(name.c_str());
}

// The environment of a child: this process's, without the program's
// settings, and `env` ("NAME=VALUE") on top.
inline std::vector<std::string> child_environment(const std::vector<std::string>& env) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "IICADJUST_", 10) != 0) vars.emplace_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    return vars;
}

inline double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A field of /proc/PID/status in its own unit (kB for memory), -1 when the
// process is gone.
inline long proc_status(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}
inline long rss_kb(pid_t pid) { return proc_status(pid, "VmRSS"); }
inline long voluntary_switches(pid_t pid) { return proc_status(pid, "voluntary_ctxt_switches"); }

// The descriptors the process holds open, -1 when it is gone.
inline long open_fds(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// A sampled quantity over a run: its first, last and highest value.
struct Track {
    long start = -1, end = -1, peak = -1;
    void sample(long v) {
        if (v < 0) return;
        if (start < 0) start = v;
        end = v;
        peak = std::max(peak, v);
    }
    std::string text(const std::string& unit = "") const {
        const std::string u = unit.empty() ? "" : " " + unit;
        return "start " + std::to_string(start) + u + ", end " + std::to_string(end) + u +
               ", peak " + std::to_string(peak) + u;
    }
};

// A process of the program (or of `executable`, found on PATH): `args`
// after its name, standard input from `input` (a file, or /dev/null), its
// output thrown away, in the working folder `dir`, with `env`
// ("NAME=VALUE") its only settings.
class Process {
public:
    Process(const std::string& dir, const std::vector<std::string>& args,
            const std::string& input = "/dev/null", const std::vector<std::string>& env = {},
            const std::string& executable = program()) {
        std::vector<std::string> words{executable};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> vars = child_environment(env);
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
        started_ms_ = now_ms();
        if (posix_spawnp(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || reaped_) return false;
        return !reap(WNOHANG);
    }
    // Waits for the end; the exit status (-1 after a signal).
    int wait() {
        while (!reaped_ && pid_ > 0 && !reap(0)) {}
        return status_;
    }
    double ms() const { return ended_ms_ - started_ms_; }
    long maxrss_kb() const { return maxrss_kb_; }
    // Its processor time, user and system, from the kernel's account of it.
    double cpu_ms() const { return cpu_ms_; }

private:
    bool reap(int flags) {
        int st = 0;
        rusage ru{};
        const pid_t r = ::wait4(pid_, &st, flags, &ru);
        if (r == 0 || (r < 0 && errno == EINTR)) return false;
        ended_ms_ = now_ms();
        reaped_ = true;
        status_ = r == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        maxrss_kb_ = ru.ru_maxrss;
        auto ms = [](timeval t) {
            return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
        };
        cpu_ms_ = ms(ru.ru_utime) + ms(ru.ru_stime);
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    double started_ms_ = 0, ended_ms_ = 0, cpu_ms_ = 0;
    long maxrss_kb_ = 0;
};

// A listing run to its end: its time, the bytes it wrote and its highest
// resident memory, VmHWM, read from /proc while its output is drained (a
// child's account of itself would count the memory its parent had when it
// was started).
struct Drained {
    int status = -1;
    double ms = 0;
    long long bytes = 0;
    long peak_kb = -1;
};

inline long hwm_kb(pid_t pid) { return proc_status(pid, "VmHWM"); }

// `words` is the program and its arguments (found on PATH), run in `dir`
// with `env` ("NAME=VALUE") added.
inline Drained drain(const std::string& dir, const std::vector<std::string>& words,
                     const std::vector<std::string>& env = {}) {
    Drained d;
    int out[2];
    if (pipe(out) != 0) return d;
    std::vector<std::string> w = words, vars = child_environment(env);
    std::vector<char*> argv, envp;
    for (std::string& word : w) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&files, out[0]);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
    const double start = now_ms();
    pid_t pid = -1;
    const bool spawned =
        posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&files);
    close(out[1]);
    static char buf[1 << 16];
    for (ssize_t n; spawned && (n = read(out[0], buf, sizeof buf)) > 0;) {
        if (d.bytes / (1 << 20) != (d.bytes + n) / (1 << 20) || d.peak_kb < 0)
            d.peak_kb = std::max(d.peak_kb, hwm_kb(pid));
        d.bytes += n;
    }
    close(out[0]);
    int st = 0;
    if (spawned && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) d.status = WEXITSTATUS(st);
    d.ms = now_ms() - start;
    return d;
}

// Lines of `count` set commands (CODE VALUE), the value stepping through
// its range.
inline std::string set_lines(long count) {
    std::string lines;
    for (long i = 0; i < count; ++i) lines += "10 " + std::to_string(i % 256) + "\n";
    return lines;
}

// A scratch folder of its own for a run (`tmpl` as mkdtemp takes it), with
// the demo model in it.
inline std::filesystem::path demo_folder(std::string tmpl) {
    namespace fs = std::filesystem;
    const fs::path dir = mkdtemp(tmpl.data()) != nullptr ? tmpl : "/tmp";
    for (const auto& entry : fs::directory_iterator(fs::path(IIC_SOURCE_DIR) / "demo"))
        fs::copy_file(entry.path(), dir / entry.path().filename());
    return dir;
}

// Takes a run's folder away.  A station's sender of its journal outlives
// its command and may still write there a moment: tried again for a few
// seconds, and left in place (said) rather than ending the benchmark.
inline void remove_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    for (int i = 0; i < 50; ++i) {
        std::filesystem::remove_all(dir, ec);
        if (!ec) return;
        usleep(100 * 1000);
    }
    std::fprintf(stderr, "note: %s is left: %s\n", dir.c_str(), ec.message().c_str());
}

}  // namespace bench

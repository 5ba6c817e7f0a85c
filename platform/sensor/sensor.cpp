// The sensors: the simulated monitor's own colorimeter, ArgyllCMS's
// spotread for a real instrument, and any program that prints X Y Z.  A
// real instrument's reading is a child process whose output is read
// through pipes, never waited on for longer than a reading may take (on the
// real clock, whatever the run mode: an instrument takes real time).
#include "sensor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "clock.h"
#include "virtual_port.h"

namespace plat {

using colour::Chromaticity;
using colour::Target;
using colour::Xyz;
namespace {

// An instrument's program says little; more than this is not its reading.
constexpr size_t OUTPUT_MAX = 64 * 1024;
constexpr char SPOTREAD[] = "spotread";
constexpr char RESULT_MARK[] = "Result is XYZ:";

// The variable's text, empty when it is unset.
std::string env_text(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? std::string() : std::string(text);
}

// The last line with something on it, for a message.
std::string last_line(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t\r") + 1);
    return last;
}

// A program run for a reading or for the pattern generator: its output
// through two pipes, its own process group so that stopping it stops what
// it started too.
struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string out_text, err_text;
    int64_t deadline_ms = 0;
    int status = 0;
    bool running() const { return pid > 0; }
};

// Closes a descriptor once.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// In the child: standard input from /dev/null, the two pipes as output,
// signals as a new program expects them; then the program.
[[noreturn]] void become(const std::vector<std::string>& argv, int out, int err) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signo :
         {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN, SIGCHLD})
        ::signal(signo, SIG_DFL);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    const std::string why = std::string(argv[0]) + ": " + std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, why.data(), why.size());
    ::_exit(127);
}

// Starts the program, its output through two non-blocking pipes, its
// deadline set; false with why in error.
bool start_child(Child& c, const std::vector<std::string>& argv, std::string& error) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) become(argv, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }
    ::setpgid(pid, pid);  // also here, so that it holds before the child runs
    c = Child{};
    c.pid = pid;
    c.out = out[0];
    c.err = err[0];
    ::fcntl(c.out, F_SETFL, O_NONBLOCK);
    ::fcntl(c.err, F_SETFL, O_NONBLOCK);
    c.deadline_ms = common::monotonic_ms() + SENSOR_TIMEOUT_MS;
    return true;
}

// Kills the program and whatever it started, and reaps it.
void stop_child(Child& c) {
    if (c.pid > 0) {
        ::kill(-c.pid, SIGKILL);
        ::kill(c.pid, SIGKILL);
        while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
    close_fd(c.out);
    close_fd(c.err);
    c.pid = -1;
}

// Takes what the pipe has now; closes it at its end.
void drain(int& fd, std::string& text) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (text.size() < OUTPUT_MAX) text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) close_fd(fd);
        return;
    }
}

enum class ChildState { Running, Exited, TimedOut };

// Looks after the child for up to wait_ms (0: only what is there now).
ChildState tend(Child& c, int wait_ms) {
    const int64_t until = common::monotonic_ms() + wait_ms;
    for (;;) {
        pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
        const int64_t left = std::min(until, c.deadline_ms) - common::monotonic_ms();
        if (c.out >= 0 || c.err >= 0) ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left)));
        if (c.out >= 0) drain(c.out, c.out_text);
        if (c.err >= 0) drain(c.err, c.err_text);
        if (c.out < 0 && c.err < 0) {
            // Both ends closed: the program is over, or soon; never waited
            // on past the deadline.
            int status = 0;
            if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
                c.status = status;
                c.pid = -1;
                return ChildState::Exited;
            }
            if (left > 0) ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left, 10)));
        }
        if (common::monotonic_ms() >= c.deadline_ms) {
            stop_child(c);
            return ChildState::TimedOut;
        }
        if (common::monotonic_ms() >= until) return ChildState::Running;
    }
}

// How a program ended, for a message.
std::string exit_text(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
    return "ended";
}

// Why a program that exited did not give a reading; empty when it exited 0.
std::string exit_failure(const Child& c, const char* what) {
    if (WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) return "";
    std::string message = what + std::string(" failed (") + exit_text(c.status) + ")";
    const std::string said = last_line(c.err_text.empty() ? c.out_text : c.err_text);
    return said.empty() ? message : message + ": " + said;
}

// An exec: command or the pattern generator run by the shell, with the
// level after it.
std::vector<std::string> shell_with_level(const std::string& command, SensorLevel level) {
    // The level goes to the command as an argument of its own, never into
    // its text.
    return {"/bin/sh", "-c", command + " \"$@\"", "sh", level_name(level)};
}

// spotread for one emissive reading on the instrument's port, then the
// operator's own options.
std::vector<std::string> spotread_args(const SensorSettings& s) {
    std::vector<std::string> argv = {SPOTREAD, "-e", "-c", std::to_string(s.argyll_port), "-O"};
    std::istringstream words(s.argyll_args);
    for (std::string w; words >> w;) argv.push_back(w);
    return argv;
}

// What a finished reading program gave.
SensorReading reading_of(const SensorSettings& s, const Child& c) {
    SensorReading r;
    const char* what = s.kind == SensorSettings::Kind::Argyll ? SPOTREAD : "the command";
    r.error = exit_failure(c, what);
    if (!r.error.empty()) return r;
    const bool parsed = s.kind == SensorSettings::Kind::Argyll
                            ? parse_spotread(c.out_text, r.xyz, r.error)
                            : parse_xyz_line(c.out_text, r.xyz, r.error);
    r.ok = parsed;
    return r;
}

// A reading that did not come in time.
SensorReading timed_out(const char* what) {
    SensorReading r;
    r.error = std::string("no reading within ") + std::to_string(SENSOR_TIMEOUT_MS / 1000) +
              " s: " + what + " was stopped";
    return r;
}

// A reading that failed, with why.
SensorReading failed(const std::string& why) {
    SensorReading r;
    r.error = why;
    return r;
}

// The simulated monitor's own colorimeter, through the virtual port's
// device.
SensorReading sim_reading(SensorLevel level) {
    SensorReading r;
    const VirtualDevice* sim = virtual_device();
    if (sim == nullptr || !sim->colorimeter_read(level, r.xyz))
        return failed(
            "the sim sensor reads the simulated monitor, and it is not open: the port must be sim");
    r.ok = true;
    return r;
}

// A finite number that is the whole word.
bool to_double(const std::string& word, double& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtod(word.c_str(), &end);
    return !word.empty() && *end == '\0' && errno == 0 && std::isfinite(v);
}

// Light enough to have a chromaticity.
bool usable(const Xyz& xyz, std::string& error) {
    Chromaticity xy;
    if (chromaticity_of(xyz, xy)) return true;
    error = "the reading holds no light (X + Y + Z is not above 0)";
    return false;
}

// The reading beside the program: the pattern generator's run first when
// the window must change, then the reading's.
struct Background {
    SensorSettings settings;
    SensorLevel level = SensorLevel::High;
    Child child;
    bool pattern_step = false;  // the child is the pattern generator
    bool have_result = false;
    SensorReading result;
    bool shown_known = false;  // the pattern generator has shown shown_level
    SensorLevel shown_level = SensorLevel::High;
};
Background bg;

// Whether the sensor's reading is a program run beside this one.
bool needs_child(const SensorSettings& s) {
    return s.kind == SensorSettings::Kind::Argyll || s.kind == SensorSettings::Kind::Exec;
}

// Starts the instrument's own reading; one that cannot start is the
// result.
void start_instrument() {
    std::string error;
    const bool argyll = bg.settings.kind == SensorSettings::Kind::Argyll;
    const auto argv =
        argyll ? spotread_args(bg.settings) : shell_with_level(bg.settings.command, bg.level);
    bg.pattern_step = false;
    if (!start_child(bg.child, argv, error)) {
        bg.result = failed(error);
        bg.have_result = true;
    }
}

}  // namespace

const char* level_name(SensorLevel level) { return level == SensorLevel::High ? "high" : "low"; }

bool read_sensor_settings(const std::string& given, SensorSettings& s, std::string& error) {
    s = SensorSettings{};
    const bool from_option = !given.empty();
    s.text = from_option ? given : env_text("IICADJUST_SENSOR");
    s.argyll_args = env_text("IICADJUST_SENSOR_ARGS");
    s.pattern = env_text("IICADJUST_PATTERN");
    const std::string& t = s.text;
    const char* accepted =
        "sim, argyll, argyll:N (spotread's instrument port, 1 to 99) or exec:COMMAND";
    const std::string name = from_option ? "--sensor" : "IICADJUST_SENSOR";
    if (t.empty()) return true;
    if (t == "sim") {
        s.kind = SensorSettings::Kind::Sim;
        return true;
    }
    if (t == "argyll" || t.compare(0, 7, "argyll:") == 0) {
        s.kind = SensorSettings::Kind::Argyll;
        if (t.size() == 6) return true;
        const std::string n = t.substr(7);
        if (!n.empty() && n.size() <= 2 && n.find_first_not_of("0123456789") == std::string::npos &&
            std::atoi(n.c_str()) >= 1) {
            s.argyll_port = std::atoi(n.c_str());
            return true;
        }
    } else if (t.compare(0, 5, "exec:") == 0 &&
               t.find_first_not_of(" \t", 5) != std::string::npos) {
        s.kind = SensorSettings::Kind::Exec;
        s.command = t.substr(5);
        return true;
    }
    error = "iicadjust: " + name + ": '" + t + "' not understood: " + accepted;
    s.kind = SensorSettings::Kind::None;
    return false;
}

std::string sensor_settings_refusal(const std::string& port) {
    SensorSettings s;
    std::string error;
    if (!read_sensor_settings("", s, error)) return error;
    if (s.kind == SensorSettings::Kind::Sim && port != "sim")
        return "iicadjust: IICADJUST_SENSOR: 'sim' reads the simulated monitor: it needs "
               "IICADJUST_PORT=sim, not '" +
               port + "'";
    for (const char* name : {"IICADJUST_TARGET_1", "IICADJUST_TARGET_2"}) {
        const std::string text = env_text(name);
        Target t;
        if (!text.empty() && !parse_target(text, t, error))
            return std::string("iicadjust: ") + name + ": " + error;
    }
    return "";
}

bool colour_target(int colour, Target& target) {
    const std::string text = env_text(colour == 2 ? "IICADJUST_TARGET_2" : "IICADJUST_TARGET_1");
    std::string error;
    return !text.empty() && parse_target(text, target, error);
}

bool operator_shows_window(const SensorSettings& s) {
    return s.kind == SensorSettings::Kind::Argyll && s.pattern.empty();
}

SensorReading read_sensor(const SensorSettings& s, SensorLevel level) {
    if (s.kind == SensorSettings::Kind::None)
        return failed("no sensor is set (IICADJUST_SENSOR or --sensor)");
    if (s.kind == SensorSettings::Kind::Sim) return sim_reading(level);
    Child c;
    std::string error;
    if (!s.pattern.empty()) {
        if (!start_child(c, shell_with_level(s.pattern, level), error)) return failed(error);
        if (tend(c, SENSOR_TIMEOUT_MS + 1000) == ChildState::TimedOut)
            return timed_out("the pattern generator");
        if (const std::string why = exit_failure(c, "the pattern generator"); !why.empty())
            return failed(why);
    }
    const bool argyll = s.kind == SensorSettings::Kind::Argyll;
    if (!start_child(c, argyll ? spotread_args(s) : shell_with_level(s.command, level), error))
        return failed(error);
    if (tend(c, SENSOR_TIMEOUT_MS + 1000) == ChildState::TimedOut)
        return timed_out(argyll ? SPOTREAD : "the command");
    return reading_of(s, c);
}

void start_reading(const SensorSettings& s, SensorLevel level) {
    stop_reading();
    bg.settings = s;
    bg.level = level;
    if (s.kind == SensorSettings::Kind::None) {
        bg.result = failed("no sensor is set");
        bg.have_result = true;
        return;
    }
    if (!needs_child(s)) {
        bg.result = sim_reading(level);
        bg.have_result = true;
        return;
    }
    if (!s.pattern.empty() && !(bg.shown_known && bg.shown_level == level)) {
        std::string error;
        bg.pattern_step = true;
        bg.shown_known = false;
        if (!start_child(bg.child, shell_with_level(s.pattern, level), error)) {
            bg.result = failed(error);
            bg.have_result = true;
        }
        return;
    }
    start_instrument();
}

bool reading_done(SensorReading& reading) {
    if (!bg.have_result && bg.child.running()) {
        const ChildState state = tend(bg.child, 0);
        const char* what = bg.pattern_step ? "the pattern generator"
                           : bg.settings.kind == SensorSettings::Kind::Argyll ? SPOTREAD
                                                                              : "the command";
        if (state == ChildState::TimedOut) {
            bg.result = timed_out(what);
            bg.have_result = true;
        } else if (state == ChildState::Exited && bg.pattern_step) {
            if (const std::string why = exit_failure(bg.child, what); !why.empty()) {
                bg.result = failed(why);
                bg.have_result = true;
            } else {
                bg.shown_known = true;
                bg.shown_level = bg.level;
                start_instrument();
            }
        } else if (state == ChildState::Exited) {
            bg.result = reading_of(bg.settings, bg.child);
            bg.have_result = true;
        }
    }
    if (!bg.have_result) return false;
    reading = bg.result;
    bg.have_result = false;
    return true;
}

void stop_reading() {
    if (bg.child.running() && bg.pattern_step) bg.shown_known = false;
    stop_child(bg.child);
    bg.have_result = false;
}

bool reading_pending() { return bg.have_result || bg.child.running(); }

void reset_sensors() {
    stop_reading();
    bg = Background{};
}

bool parse_spotread(const std::string& output, Xyz& xyz, std::string& error) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(RESULT_MARK);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + std::strlen(RESULT_MARK));
        rest = rest.substr(0, rest.find(','));
        std::istringstream numbers(rest);
        std::string a, b, c, extra;
        double v[3];
        if (numbers >> a >> b >> c && !(numbers >> extra) && to_double(a, v[0]) &&
            to_double(b, v[1]) && to_double(c, v[2])) {
            xyz = {v[0], v[1], v[2]};
            return usable(xyz, error);
        }
        error = "spotread's result line is not three numbers: " + last_line(line);
        return false;
    }
    const std::string said = last_line(output);
    error = "spotread gave no reading" + (said.empty() ? std::string() : ": " + said);
    return false;
}

bool parse_xyz_line(const std::string& output, Xyz& xyz, std::string& error) {
    std::istringstream in(output);
    std::string a, b, c, extra;
    double v[3];
    if (in >> a >> b >> c && !(in >> extra) && to_double(a, v[0]) && to_double(b, v[1]) &&
        to_double(c, v[2])) {
        xyz = {v[0], v[1], v[2]};
        return usable(xyz, error);
    }
    const std::string said = last_line(output);
    error = "the command did not print one line X Y Z" +
            (said.empty() ? std::string(" (it printed nothing)") : ": " + said);
    return false;
}

}  // namespace plat

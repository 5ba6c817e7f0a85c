// The sensors: the simulated monitor's own colorimeter, ArgyllCMS's
// spotread for a real instrument (one session kept for the run), and any
// program that prints X Y Z (a process a reading).  A reading runs beside
// the program and is looked after when its descriptors bring news or its
// time is up, never polled on a timer; its deadlines are on the real clock,
// whatever the run mode: an instrument takes real time.
#include "sensor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "clock.h"
#include "platform.h"
#include "process.h"
#include "spotread.h"
#include "testhooks.h"
#include "virtual_port.h"

namespace plat {

using colour::Chromaticity;
using colour::Target;
using colour::Xyz;
namespace {

constexpr char RESULT_MARK[] = "Result is XYZ:";
constexpr char LEVEL_VARIABLE[] = "IICADJUST_LEVEL";
// A program run beside this one whose end cannot be watched (no pidfd) is
// looked at this often.
constexpr int NO_PIDFD_LOOK_MS = 50;

int timeout_override_ms = 0;  // a test's, 0: SENSOR_TIMEOUT_MS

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
    // When no line had anything on it, both searches find nothing and the erasures leave an empty
    // string, which callers take as nothing said.
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t\r") + 1);
    return last;
}

// Why a program that exited did not give a reading; empty when it exited 0.
std::string exit_failure(const Process& p, const char* what) {
    if (exited_well(p.status)) return "";
    std::string message = what + std::string(" failed (") + exit_text(p.status) + ")";
    const std::string said = last_line(p.err_text.empty() ? p.out_text : p.err_text);
    return said.empty() ? message : message + ": " + said;
}

// Whether COMMAND is one simple command (words, quotes, redirections),
// which takes the level as its last argument; a pipe, a list, a group or a
// background job does not.
bool simple_command(const std::string& command) {
    char quote = 0;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"') ++i;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            ++i;
        } else if (std::strchr("|;()\n", c) != nullptr) {
            return false;
        } else if (c == '&' && !(i > 0 && (command[i - 1] == '>' || command[i - 1] == '<'))) {
            return false;
        }
    }
    return true;
}

// An exec: command or the pattern generator, run by the shell with the
// level: the last argument of a simple command, $1 of any command, and
// IICADJUST_LEVEL in its environment; never in its text.
std::vector<std::string> shell_with_level(const std::string& command, SensorLevel level) {
    const std::string script = simple_command(command) ? command + " \"$@\"" : command;
    return {"/bin/sh", "-c", script, "sh", level_name(level)};
}

// The level as the environment gives it to a command.
std::vector<std::string> level_env(SensorLevel level) {
    return {std::string(LEVEL_VARIABLE) + "=" + level_name(level)};
}

// A failed reading, with why.
SensorReading failed(const std::string& why) {
    SensorReading r;
    r.error = why;
    return r;
}

// A reading that did not come in time.
SensorReading timed_out(const char* what) {
    return failed("no reading within " + reading_timeout_text() + ": " + what + " was stopped");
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

// A number as a reading gives it: decimal, the whole word.  Hexadecimal is
// told apart, since strtod would take it.
enum class Number { Decimal, Hexadecimal, Not };
Number number_of(const std::string& word, double& v) {
    const size_t digits = word.find_first_not_of("+-");
    if (digits != std::string::npos &&
        (word.compare(digits, 2, "0x") == 0 || word.compare(digits, 2, "0X") == 0))
        return Number::Hexadecimal;
    char* end = nullptr;
    errno = 0;
    v = std::strtod(word.c_str(), &end);
    return !word.empty() && *end == '\0' ? Number::Decimal : Number::Not;
}

// Three numbers that must be light, from three words; false with why (an
// empty why: the words are not three numbers).
bool xyz_from_words(const std::string (&words)[3], Xyz& xyz, std::string& why) {
    double v[3];
    why.clear();
    for (int i = 0; i < 3; ++i) {
        const Number n = number_of(words[i], v[i]);
        if (n == Number::Hexadecimal) {
            why =
                "the reading holds a hexadecimal number (" + words[i] + "): X, Y and Z are decimal";
            return false;
        }
        if (n == Number::Not) return false;
    }
    xyz = {v[0], v[1], v[2]};
    Chromaticity xy;
    if (colour::light_of(xyz, xy, why)) return true;
    why = "the reading cannot be light: " + why;
    return false;
}

// The reading beside the program: the pattern generator's run first when
// the window must change, then the reading's (an exec: command's process,
// or a key to spotread's session).
struct Background {
    SensorSettings settings;
    SensorLevel level = SensorLevel::High;
    Process child;              // the exec: command or the pattern generator
    bool pattern_step = false;  // the child is the pattern generator
    bool session_step = false;  // the reading is spotread's, under way
    bool have_result = false;
    SensorReading result;
    bool shown_known = false;  // the pattern generator has shown shown_level
    SensorLevel shown_level = SensorLevel::High;
    int64_t start_at_ns = 0;  // a reading to start then, on the program's clock; 0: none
    std::string identity;     // the instrument of the last reading
};
Background bg;
SpotreadSession session;
bool closes_at_exit = false;

// At the end of the process spotread is ended as it expects, so that it
// keeps what it knows of the instrument.
void close_session_at_exit() { session.close(); }

// The session, opened for `s` unless it is already (calibrate: with the
// instrument's calibration allowed), and ended at the process's end.
bool open_session(const SensorSettings& s, bool calibrate, std::string& error) {
    if (!calibrate && session.open_for(s)) return true;
    if (!closes_at_exit) std::atexit(close_session_at_exit);
    closes_at_exit = true;
    return session.open(s, calibrate, error);
}

// The instrument a reading of these settings comes from.
std::string identity_of(const SensorSettings& s) {
    switch (s.kind) {
    case SensorSettings::Kind::Sim: return "sim";
    case SensorSettings::Kind::Exec: return s.command;
    case SensorSettings::Kind::Argyll: return session.identity(s.argyll_port);
    case SensorSettings::Kind::None: break;
    }
    return "";
}

// The reading's result, with the instrument that gave it.
void give_result(const SensorReading& r) {
    bg.result = r;
    bg.have_result = true;
    bg.identity = identity_of(bg.settings);
}

// Starts the instrument's own reading; one that cannot start is the result.
void start_instrument() {
    std::string error;
    bg.pattern_step = false;
    if (bg.settings.kind == SensorSettings::Kind::Exec) {
        if (!start_piped(bg.child, shell_with_level(bg.settings.command, bg.level),
                         level_env(bg.level), error))
            return give_result(failed(error));
        bg.child.deadline_ms = common::monotonic_ms() + reading_timeout_ms();
        return;
    }
    if (!open_session(bg.settings, false, error)) return give_result(failed(error));
    session.request();
    bg.session_step = true;
}

// Starts the reading of bg's settings and level: at once for the sim, after
// the pattern generator when the window must change.
void begin_reading() {
    const SensorSettings& s = bg.settings;
    if (s.kind == SensorSettings::Kind::None) return give_result(failed("no sensor is set"));
    if (s.kind == SensorSettings::Kind::Sim) return give_result(sim_reading(bg.level));
    if (!s.pattern.empty() && !(bg.shown_known && bg.shown_level == bg.level)) {
        std::string error;
        bg.pattern_step = true;
        bg.shown_known = false;
        if (!start_piped(bg.child, shell_with_level(s.pattern, bg.level), level_env(bg.level),
                         error))
            return give_result(failed(error));
        bg.child.deadline_ms = common::monotonic_ms() + reading_timeout_ms();
        return;
    }
    start_instrument();
}

// What the child's end means: the pattern generator done (the reading
// next), or the exec: command's reading.
void child_ended() {
    if (bg.pattern_step) {
        if (const std::string why = exit_failure(bg.child, "the pattern generator"); !why.empty())
            return give_result(failed(why));
        bg.shown_known = true;
        bg.shown_level = bg.level;
        return start_instrument();
    }
    SensorReading r;
    r.error = exit_failure(bg.child, "the command");
    if (r.error.empty()) r.ok = parse_xyz_line(bg.child.out_text, r.xyz, r.error);
    give_result(r);
}

// The child's news: its end, or its time up.
void tend_child() {
    if (!bg.child.running()) return;
    if (take_output(bg.child)) return child_ended();
    if (common::monotonic_ms() < bg.child.deadline_ms) return;
    stop_process(bg.child);
    if (bg.pattern_step) bg.shown_known = false;
    give_result(timed_out(bg.pattern_step ? "the pattern generator" : "the command"));
}

// The session's news; a reading's result goes to the reading under way.
void tend_session() {
    SensorReading r;
    std::string said;
    if (session.tend(r, said) == SpotreadSession::News::Reading && bg.session_step) {
        bg.session_step = false;
        give_result(r);
    }
}

// Stops a child under way; the pattern generator stopped midway has shown
// nothing known.
void stop_child() {
    if (bg.child.running() && bg.pattern_step) bg.shown_known = false;
    stop_process(bg.child);
}

// The reading under way given up (the session kept) for one of `s` at
// `level`, not yet started.
void give_up_reading(const SensorSettings& s, SensorLevel level) {
    stop_child();
    session.give_up();
    bg.session_step = false;
    bg.have_result = false;
    bg.start_at_ns = 0;
    bg.settings = s;
    bg.level = level;
}

// Milliseconds from now until `at_ms` on the monotonic clock, at least 0.
int ms_until(int64_t at_ms) {
    return static_cast<int>(std::clamp<int64_t>(at_ms - common::monotonic_ms(), 0, INT_MAX));
}

// The earlier of two waits in ms (-1: none).
int earlier(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// Sleeps until the instrument's descriptors have news or its time comes,
// with `during` as the signal mask.
void sleep_on_instrument(const sigset_t* during) {
    const InstrumentWait w = instrument_wait();
    pollfd fds[InstrumentWait::MAX_FDS];
    for (int i = 0; i < w.count; ++i) fds[i] = {w.fds[i], POLLIN, 0};
    const timespec ts{w.due_ms / 1000, (w.due_ms % 1000) * 1'000'000L};
    ::ppoll(fds, static_cast<nfds_t>(w.count), w.due_ms < 0 ? nullptr : &ts, during);
}

}  // namespace

int reading_timeout_ms() {
    return timeout_override_ms > 0 ? timeout_override_ms : SENSOR_TIMEOUT_MS;
}

void set_reading_timeout_ms(int ms) { timeout_override_ms = ms; }

std::string reading_timeout_text() {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", reading_timeout_ms() / 1000.0);
    return text;
}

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
    // Any colour other than 2 uses the first target.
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
    SensorReading r;
    start_reading(s, level);
    while (!reading_done(r)) wait_reading(nullptr);
    return r;
}

void start_reading(const SensorSettings& s, SensorLevel level) {
    give_up_reading(s, level);
    begin_reading();
}

void start_reading_after(const SensorSettings& s, SensorLevel level, int after_ms) {
    give_up_reading(s, level);
    bg.start_at_ns = std::max<int64_t>(1, now_ns() + int64_t{after_ms} * 1'000'000);
}

bool reading_done(SensorReading& reading) {
    tend_instrument();
    if (!bg.have_result) return false;
    reading = bg.result;
    bg.have_result = false;
    return true;
}

void stop_reading() {
    stop_child();
    session.close();
    bg.session_step = false;
    bg.have_result = false;
    bg.start_at_ns = 0;
}

bool reading_pending() {
    return bg.have_result || bg.child.running() || bg.session_step || bg.start_at_ns != 0;
}

void wait_reading(const sigset_t* during) {
    if (bg.have_result || !reading_pending()) return;
    sleep_on_instrument(during);
    tend_instrument();
}

std::string instrument_identity() { return bg.identity; }

InstrumentWait instrument_wait() {
    InstrumentWait w;
    pollfd fds[InstrumentWait::MAX_FDS];
    int n = watch_process(bg.child, fds);
    n += session.watch(fds + n);
    for (int i = 0; i < n; ++i) w.fds[i] = fds[i].fd;
    w.count = n;
    if (bg.child.running())
        w.due_ms = bg.child.pidfd >= 0 ? ms_until(bg.child.deadline_ms) : NO_PIDFD_LOOK_MS;
    if (session.deadline_ms() != 0) w.due_ms = earlier(w.due_ms, ms_until(session.deadline_ms()));
    if (bg.start_at_ns != 0)
        w.due_ms = earlier(w.due_ms, static_cast<int>(std::clamp<int64_t>(
                                         (bg.start_at_ns - now_ns()) / 1'000'000, 0, INT_MAX)));
    return w;
}

void tend_instrument() {
    if (bg.start_at_ns != 0 && now_ns() >= bg.start_at_ns) {
        bg.start_at_ns = 0;
        begin_reading();
    }
    tend_child();
    tend_session();
}

int calibrate_instrument(const SensorSettings& s, const CalibrationSteps& steps,
                         const sigset_t* during, std::string& error) {
    if (s.kind != SensorSettings::Kind::Argyll) return 0;
    stop_reading();
    if (!open_session(s, true, error)) return -1;
    for (int done = 0;;) {
        SensorReading r;
        std::string said;
        switch (session.tend(r, said)) {
        case SpotreadSession::News::Ready: return done;
        case SpotreadSession::News::Reading: error = r.error; return -1;
        case SpotreadSession::News::CalibrationStep:
            if (!steps.follow(said)) break;
            session.go_on();
            ++done;
            continue;
        case SpotreadSession::News::None:
            if (!steps.stopped()) {
                sleep_on_instrument(during);
                continue;
            }
        }
        session.close();
        error = "interrupted";
        return -1;
    }
}

void reset_sensors() {
    stop_reading();
    bg = Background{};
    timeout_override_ms = 0;
}

bool parse_spotread(const std::string& output, Xyz& xyz, std::string& error) {
    error.clear();
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(RESULT_MARK);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + std::strlen(RESULT_MARK));
        rest = rest.substr(0, rest.find(','));
        std::istringstream numbers(rest);
        std::string words[3], extra;
        if (numbers >> words[0] >> words[1] >> words[2] && !(numbers >> extra) &&
            xyz_from_words(words, xyz, error))
            return true;
        if (error.empty())
            error = "spotread's result line is not three numbers: " + last_line(line);
        return false;
    }
    const std::string said = last_line(output);
    error = "spotread gave no reading" + (said.empty() ? std::string() : ": " + said);
    return false;
}

bool parse_xyz_line(const std::string& output, Xyz& xyz, std::string& error) {
    error.clear();
    std::istringstream in(output);
    std::string words[3], extra;
    if (in >> words[0] >> words[1] >> words[2] && !(in >> extra) &&
        xyz_from_words(words, xyz, error))
        return true;
    if (!error.empty()) return false;
    const std::string said = last_line(output);
    error = "the command did not print one line X Y Z" +
            (said.empty() ? std::string(" (it printed nothing)") : ": " + said);
    return false;
}

}  // namespace plat

// The sensor of a command, the window the operator shows for it, its
// calibration with the operator, and a reading waited for until the
// instrument has news or Ctrl-C comes.
#include "sensor_command.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "session.h"
#include "station.h"

int command_sensor(Report& report, const std::string& port, const std::string& given,
                   const std::string& verb, plat::SensorSettings& sensor) {
    std::string error;
    if (!plat::read_sensor_settings(given, sensor, error))
        return report.end("bad setting", STATUS_USAGE, error.substr(error.find(": ") + 2));
    if (sensor.kind == plat::SensorSettings::Kind::None)
        return report.end("bad setting", STATUS_USAGE,
                          verb + ": no sensor: set IICADJUST_SENSOR or give --sensor");
    report["sensor"] = sensor.text;
    // The simulated monitor's own colorimeter reads the monitor this
    // process opens.
    if (sensor.kind == plat::SensorSettings::Kind::Sim && plat::port_in_force(port) != "sim")
        return report.end("bad setting", STATUS_USAGE,
                          verb + ": the sim sensor reads the simulated monitor: it needs "
                                 "the port sim (--port sim or IICADJUST_PORT=sim)");
    return STATUS_DONE;
}

namespace {

// The signals that stop a command, held off outside the waits so that one
// that comes just before a wait still ends it; put back as they were when
// it goes.
class StoppingSignalsHeld {
public:
    StoppingSignalsHeld() {
        sigset_t stopping;
        sigemptyset(&stopping);
        for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, signo);
        ::sigprocmask(SIG_BLOCK, &stopping, &before_);
    }
    ~StoppingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    StoppingSignalsHeld(const StoppingSignalsHeld&) = delete;
    StoppingSignalsHeld& operator=(const StoppingSignalsHeld&) = delete;
    // The mask while waiting: as it was, the stopping signals let in.
    const sigset_t* during() const { return &before_; }

private:
    sigset_t before_;
};

// Waits for Enter at the terminal; false at its end or when a stopping
// signal came first.
bool enter_pressed() {
    const StoppingSignalsHeld held;
    for (;;) {
        if (Session::interrupted()) return false;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::ppoll(&in, 1, nullptr, held.during()) < 0) continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
        if (n == 1 && c == '\n') return true;
    }
}

// One calibration step told on standard error in the instrument's words.
bool operator_follows(const std::string& instructions) {
    std::fprintf(stderr,
                 "The instrument asks: %s.\nDo so, then press Enter: ", instructions.c_str());
    std::fflush(stderr);
    return enter_pressed();
}

}  // namespace

bool read_unless_interrupted(const plat::SensorSettings& sensor, plat::SensorLevel level,
                             plat::SensorReading& reading) {
    const StoppingSignalsHeld held;
    plat::start_reading(sensor, level);
    while (!plat::reading_done(reading)) {
        if (Session::interrupted()) {
            plat::stop_reading();
            reading = plat::SensorReading{};
            reading.error = "interrupted";
            return false;
        }
        plat::wait_reading(held.during());
    }
    return true;
}

int calibrate_with_operator(const plat::SensorSettings& sensor, std::string& error) {
    if (sensor.kind == plat::SensorSettings::Kind::Argyll && ::isatty(STDIN_FILENO) == 0) {
        error = "the instrument's calibration needs the operator at a terminal, to do as it asks";
        return -1;
    }
    const StoppingSignalsHeld held;
    const plat::CalibrationSteps steps{operator_follows, [] { return Session::interrupted(); }};
    const int done = plat::calibrate_instrument(sensor, steps, held.during(), error);
    // The instrument left the screen for its calibration; where nobody is
    // asked to show the window next, it must go back first.
    if (done > 0 && !plat::operator_shows_window(sensor)) {
        std::fputs("Put the instrument back on the monitor, then press Enter: ", stderr);
        std::fflush(stderr);
        if (!enter_pressed()) return error = "interrupted", -1;
    }
    return done;
}

bool operator_showed_window(plat::SensorLevel level) {
    if (::isatty(STDIN_FILENO) == 0) return false;
    std::fprintf(stderr,
                 "Show the %s window on the monitor, put the instrument on it, then press Enter: ",
                 level == plat::SensorLevel::High ? "bright (full signal)" : "dark (20 % grey)");
    std::fflush(stderr);
    return enter_pressed();
}

std::string fixed(double v, int decimals) {
    char text[32];
    // fixed(12.34, 1) gives "12.3". The buffer holds 31 characters, and snprintf cuts a longer
    // text instead of overrunning it.
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The sensor of a command and the window the operator shows for it.
#include "sensor_command.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// The port the command runs on: --port, else IICADJUST_PORT.
std::string port_in_force(const std::string& given) {
    if (!given.empty()) return given;
    const char* env = std::getenv("IICADJUST_PORT");
    // An IICADJUST_PORT that is set but empty counts as unset, so both cases fall back to
    // /dev/parport0.
    return env != nullptr && *env != '\0' ? env : "/dev/parport0";
}

}  // namespace

int command_sensor(StationReport& report, const StationArgs& args, const std::string& given,
                   const std::string& verb, plat::SensorSettings& sensor) {
    std::string error;
    if (!plat::read_sensor_settings(given, sensor, error)) {
        report["result"] = "bad setting";
        return report.finish(STATUS_USAGE, error.substr(error.find(": ") + 2));
    }
    if (sensor.kind == plat::SensorSettings::Kind::None) {
        report["result"] = "bad setting";
        return report.finish(STATUS_USAGE,
                             verb + ": no sensor: set IICADJUST_SENSOR or give --sensor");
    }
    // Stored before the port check below, so a sim sensor refused for its port is still named in
    // the JSON object.
    report["sensor"] = sensor.text;
    // The simulated monitor's own colorimeter reads the monitor this
    // process opens.
    if (sensor.kind == plat::SensorSettings::Kind::Sim && port_in_force(args.port) != "sim") {
        report["result"] = "bad setting";
        return report.finish(STATUS_USAGE,
                             verb + ": the sim sensor reads the simulated monitor: it needs "
                                    "the port sim (--port sim or IICADJUST_PORT=sim)");
    }
    return STATUS_DONE;
}

bool read_unless_interrupted(const plat::SensorSettings& sensor, plat::SensorLevel level,
                             plat::SensorReading& reading) {
    constexpr int POLL_MS = 10;  // how often a running reading is looked at
    plat::start_reading(sensor, level);
    // Completion is tested before the signal: a reading that ends in the same round as a Ctrl-C is
    // returned as taken. True therefore means only that nothing was stopped here; the caller still
    // looks at reading.error and at interrupted().
    while (!plat::reading_done(reading)) {
        if (StationReport::interrupted()) {
            plat::stop_reading();
            // Whatever the stopped reading had filled in is dropped, so the caller finds no values
            // beside the error.
            reading = plat::SensorReading{};
            reading.error = "interrupted";
            return false;
        }
        ::poll(nullptr, 0, POLL_MS);
    }
    return true;
}

bool operator_showed_window(plat::SensorLevel level) {
    if (::isatty(STDIN_FILENO) == 0) return false;
    // The prompt goes to standard error, which keeps standard output for the report or its JSON
    // object.
    std::fprintf(stderr,
                 "Show the %s window on the monitor, put the instrument on it, then press Enter: ",
                 level == plat::SensorLevel::High ? "bright (full signal)" : "dark (20 % grey)");
    std::fflush(stderr);
    std::string answer;
    // An empty line is a yes, since Enter alone is the answer asked for; end of input gives false,
    // like having no terminal.
    return static_cast<bool>(std::getline(std::cin, answer));
}

std::string fixed(double v, int decimals) {
    char text[32];
    // fixed(12.34, 1) gives "12.3". The buffer holds 31 characters, and snprintf cuts a longer
    // text instead of overrunning it.
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

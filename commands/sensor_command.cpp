// The sensor of a command and the window the operator shows for it.
#include "sensor_command.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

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

bool read_unless_interrupted(const plat::SensorSettings& sensor, plat::SensorLevel level,
                             plat::SensorReading& reading) {
    constexpr int POLL_MS = 10;  // how often a running reading is looked at
    plat::start_reading(sensor, level);
    while (!plat::reading_done(reading)) {
        if (Session::interrupted()) {
            plat::stop_reading();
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
    std::fprintf(stderr,
                 "Show the %s window on the monitor, put the instrument on it, then press Enter: ",
                 level == plat::SensorLevel::High ? "bright (full signal)" : "dark (20 % grey)");
    std::fflush(stderr);
    std::string answer;
    return static_cast<bool>(std::getline(std::cin, answer));
}

std::string fixed(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

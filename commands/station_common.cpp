// The frame of the station commands: options, opening the port, the report.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "dataout.h"
#include "msglink.h"
#include "station.h"
#include "station_command.h"

StationArgs add_station_options(CLI::App* verb, CommandLine& line) {
    StationArgs args{line.text(), line.flag()};
    verb->add_option("--port", args.port,
                     "the monitor's port: /dev/parportN, /dev/i2c-N, i2c:NAME, sim or none "
                     "(instead of IICADJUST_PORT)");
    verb->add_flag("--json", args.json, "print one JSON object for a logging system");
    return args;
}

StationReport::StationReport(const StationArgs& args, const std::string& command)
    : args_(args), json_(nlohmann::json::object()) {
    json_["command"] = command;
}

void StationReport::say(const std::string& line) {
    if (!args_.json) std::cout << line << '\n';
}

void StationReport::note_transfer_error() {
    const int error = msg_last_error();
    if (error != 0) json_["errno"] = plat::errno_name(error);
}

int StationReport::open_port() {
    std::string used, error;
    const plat::StationOpen opened = plat::open_station_port(args_.port, used, error);
    json_["port"] = used.empty() ? args_.port : used;
    if (opened == plat::StationOpen::Opened) {
        port_locate();  // the bus code drives the port it finds there
        return STATUS_DONE;
    }
    json_["result"] = opened == plat::StationOpen::BadSetting ? "bad setting" : "port not opened";
    json_["error"] = error;
    // The settings' messages already name themselves.
    const bool named = error.rfind("iicadjust: ", 0) == 0;
    const std::string text = named ? error.substr(11) : used + ": " + error;
    return finish(opened == plat::StationOpen::BadSetting ? STATUS_USAGE : STATUS_NO_PORT, text);
}

int StationReport::finish(int status, const std::string& failure) {
    json_["status"] = status;
    if (!failure.empty() && !json_.contains("error")) json_["error"] = failure;
    if (args_.json)
        std::cout << json_.dump() << '\n';
    else if (!failure.empty())
        complain(failure);
    std::cout.flush();
    return status;
}

bool parse_byte(const std::string& text, uint8_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text.c_str(), &end, text.rfind("0x", 0) == 0 ? 16 : 10);
    if (*end != '\0' || errno != 0 || n > 255) return false;
    value = static_cast<uint8_t>(n);
    return true;
}

std::string hex_byte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

void progress(const StationReport& report, const std::string& text, bool done) {
    if (report.json() || ::isatty(STDERR_FILENO) == 0) return;
    std::fprintf(stderr, "\r%s\033[K%s", text.c_str(), done ? "\n" : "");
    std::fflush(stderr);
}

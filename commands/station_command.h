// What the station commands share: --port and --json, opening the port for
// the command, and the one report each command gives (plain lines for
// people, or one JSON object for a line's logging system).
#pragma once
#include <nlohmann/json.hpp>

#include <string>

#include "commands.h"

// The options every station command takes.
struct StationArgs {
    std::string& port;
    bool& json;
};
StationArgs add_station_options(CLI::App* verb, CommandLine& line);

// What a command did and found.  Plain lines go to standard output as the
// command goes; with --json they are kept back and the object is printed
// once, at the end.
class StationReport {
public:
    StationReport(const StationArgs& args, const std::string& command);

    // A line for people; nothing in JSON.
    void say(const std::string& line);
    // A field of the JSON object.
    nlohmann::json& operator[](const char* key) { return json_[key]; }
    // The transfer error of the link (an I2C adapter's errno), when there
    // was one, goes into the object as its name.
    void note_transfer_error();

    // Opens the port the options name.  STATUS_DONE, or the status to end
    // with (the reason already told).
    int open_port();

    // Prints the object (with --json) and gives the command's exit status.
    // A message for a failure goes to standard error in plain mode.
    int finish(int status, const std::string& failure = "");

    bool json() const { return args_.json; }

private:
    StationArgs args_;
    nlohmann::json json_;
};

// A number from 0 to 255, decimal or 0x hexadecimal.  False when it is not.
bool parse_byte(const std::string& text, uint8_t& value);

// "0x%02X".
std::string hex_byte(unsigned value);

// Prints "\rTEXT" on standard error when it is a terminal (and not --json),
// for a command's progress; done ends the line.
void progress(const StationReport& report, const std::string& text, bool done = false);

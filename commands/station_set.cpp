// set and factory: one VCP set command, and the factory commands of the
// COMMAND menu without their dialogs.
#include "dataout.h"
#include "ddcout.h"
#include "station_command.h"

namespace {

bool interrupt_seen(void) { return StationReport::interrupted(); }

// A monitor's control codes are hexadecimal wherever operators meet them
// (ddcutil's setvcp 10 is the code 0x10); values are counted in decimal.
int set_command(const StationArgs& args, const std::string& code_text, const std::string& value_text) {
    StationReport report(args, "set");
    uint8_t code = 0, value = 0;
    if (!parse_hex_byte(code_text, code) || !parse_byte(value_text, value)) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE,
                             "set: CODE and VALUE are numbers from 0 to 255: CODE in hexadecimal (00 to "
                             "FF, with or without 0x), VALUE in decimal or with 0x in hexadecimal; not '" +
                                 code_text + "' '" + value_text + "'");
    }
    if (const int status = report.open_port(); status != STATUS_DONE) return status;
    report["code"] = code;
    report["value"] = value;
    if (const int status = report.bus_ready(); status != STATUS_DONE) return status;
    const bool acked = set_vcp(code, value) == 1;
    if (const int status = report.bus_left_idle(); status != STATUS_DONE) return status;
    report["result"] = acked ? "acknowledged" : "no answer";
    report.note_transfer_error();
    const std::string what = "set " + hex_byte(code) + " " + hex_byte(value);
    if (!acked) return report.finish(STATUS_FAILED, what + ": the monitor did not acknowledge it");
    report.say(what + ": acknowledged");
    return report.finish(STATUS_DONE);
}

std::string factory_names() {
    std::string names;
    for (int i = 0; const char* n = factory_command_name(i); ++i) names += (i == 0 ? "" : ", ") + std::string(n);
    return names;
}

int factory_command(const StationArgs& args, const std::string& name) {
    StationReport report(args, "factory");
    report["name"] = name;
    uint8_t codes[2] = {};
    const int steps = factory_command_steps(name.c_str(), codes);
    if (steps < 0) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE, "factory: no command is named '" + name + "' (there are " +
                                               factory_names() + ")");
    }
    if (const int status = report.open_port(); status != STATUS_DONE) return status;
    if (const int status = report.bus_ready(); status != STATUS_DONE) return status;
    const int done = run_factory_command(name.c_str(), interrupt_seen);
    nlohmann::json sent = nlohmann::json::array();
    for (int i = 0; i < steps; ++i) {
        sent.push_back({{"code", codes[i]}, {"acknowledged", i < done}});
        if (i < done) report.say("factory " + name + ": " + hex_byte(codes[i]) + " acknowledged");
    }
    report["steps"] = sent;
    if (const int status = report.bus_left_idle(); status != STATUS_DONE) return status;
    report.note_transfer_error();
    if (done == steps) {
        report["result"] = "acknowledged";
        return report.finish(STATUS_DONE);
    }
    const bool stopped = StationReport::interrupted();
    report["result"] = stopped ? "interrupted" : "no answer";
    const std::string why = stopped ? "interrupted while it was sent again"
                                    : "Monitor does not answer ! (sent again for 2 s)";
    return report.finish(STATUS_FAILED, "factory " + name + ": " + hex_byte(codes[done]) + " " + why);
}

}  // namespace

void add_set_verbs(CLI::App& app, CommandLine& line) {
    CLI::App* set = app.add_subcommand("set", "send one VCP set command: set CODE VALUE");
    const StationArgs set_args = add_station_options(set, line);
    std::string& code = line.text();
    std::string& value = line.text();
    set->add_option("CODE", code, "the VCP code in hexadecimal, 00 to FF (10 and 0x10 are one code)")
        ->required();
    set->add_option("VALUE", value, "the value, 0 to 255 in decimal (0x.. for hexadecimal)")->required();
    set->callback([&line, set_args, &code, &value] { line.status = set_command(set_args, code, value); });

    CLI::App* factory = app.add_subcommand(
        "factory", "a factory command of the COMMAND menu, or the EEPROM clear, by name: " +
                       factory_names());
    const StationArgs factory_args = add_station_options(factory, line);
    std::string& name = line.text();
    factory->add_option("NAME", name, "the command: " + factory_names())->required();
    factory->callback([&line, factory_args, &name] { line.status = factory_command(factory_args, name); });
}

// set and factory: one VCP set command, and the factory commands of the
// COMMAND menu without their dialogs.
#include <csignal>

#include "dataout.h"
#include "ddcout.h"
#include "station_command.h"

namespace {

// A command repeated for want of an answer is ended by Ctrl-C or SIGTERM:
// the repetition stops at once and the command reports it.
volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

bool interrupt_seen(void) { return interrupted != 0; }

// Catches the two signals for as long as it lives.
class Interruptible {
public:
    Interruptible() {
        interrupted = 0;
        old_int_ = std::signal(SIGINT, on_interrupt);
        old_term_ = std::signal(SIGTERM, on_interrupt);
    }
    ~Interruptible() {
        std::signal(SIGINT, old_int_);
        std::signal(SIGTERM, old_term_);
    }
    Interruptible(const Interruptible&) = delete;
    Interruptible& operator=(const Interruptible&) = delete;

private:
    void (*old_int_)(int);
    void (*old_term_)(int);
};

int set_command(const StationArgs& args, const std::string& code_text, const std::string& value_text) {
    StationReport report(args, "set");
    uint8_t code = 0, value = 0;
    if (!parse_byte(code_text, code) || !parse_byte(value_text, value)) {
        report["result"] = "bad input";
        return report.finish(STATUS_USAGE, "set: CODE and VALUE are numbers from 0 to 255 "
                                           "(decimal or 0x hexadecimal), not '" +
                                               code_text + "' '" + value_text + "'");
    }
    if (const int status = report.open_port(); status != STATUS_DONE) return status;
    report["code"] = code;
    report["value"] = value;
    const bool acked = set_vcp(code, value) == 1;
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
    int done = 0;
    {
        const Interruptible catching;
        done = run_factory_command(name.c_str(), interrupt_seen);
    }
    nlohmann::json sent = nlohmann::json::array();
    for (int i = 0; i < steps; ++i) {
        sent.push_back({{"code", codes[i]}, {"acknowledged", i < done}});
        if (i < done) report.say("factory " + name + ": " + hex_byte(codes[i]) + " acknowledged");
    }
    report["steps"] = sent;
    report.note_transfer_error();
    if (done == steps) {
        report["result"] = "acknowledged";
        return report.finish(STATUS_DONE);
    }
    report["result"] = interrupted != 0 ? "interrupted" : "no answer";
    const std::string why = interrupted != 0 ? "interrupted while it was sent again"
                                             : "Monitor does not answer ! (sent again for 2 s)";
    return report.finish(STATUS_FAILED, "factory " + name + ": " + hex_byte(codes[done]) + " " + why);
}

}  // namespace

void add_set_verbs(CLI::App& app, CommandLine& line) {
    CLI::App* set = app.add_subcommand("set", "send one VCP set command: set CODE VALUE");
    const StationArgs set_args = add_station_options(set, line);
    std::string& code = line.text();
    std::string& value = line.text();
    set->add_option("CODE", code, "the VCP code, 0 to 255 (0x.. for hexadecimal)")->required();
    set->add_option("VALUE", value, "the value, 0 to 255")->required();
    set->callback([&line, set_args, &code, &value] { line.status = set_command(set_args, code, value); });

    CLI::App* factory = app.add_subcommand(
        "factory", "a factory command of the COMMAND menu, or the EEPROM clear, by name: " +
                       factory_names());
    const StationArgs factory_args = add_station_options(factory, line);
    std::string& name = line.text();
    factory->add_option("NAME", name, "the command: " + factory_names())->required();
    factory->callback([&line, factory_args, &name] { line.status = factory_command(factory_args, name); });
}

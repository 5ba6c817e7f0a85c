// The command-line frame: the verbs, --help and --version, and the exit
// statuses.  A verb is added by writing its function and listing its group
// below.
#include "cli.h"

#include <exception>
#include <iostream>

#include "commands.h"

namespace {

// Every group of verbs the program has, in the order --help lists them.
const AddVerbs verb_groups[] = {
    add_model_verbs,
    add_edid_verbs,
    add_view_verbs,
    add_ports_verbs,
    add_check_verbs,
    add_set_verbs,
    add_download_verbs,
};

// The deepest verb the command line chose.
const CLI::App* chosen_verb(const CLI::App& app) {
    const CLI::App* verb = &app;
    for (auto chosen = verb->get_subcommands(); !chosen.empty(); chosen = verb->get_subcommands())
        verb = chosen.front();
    return verb;
}

// What was wrong with the command line.  A word where a verb was due is
// named as unknown rather than the verb as missing.
std::string usage_error(const CLI::App& app, const CLI::ParseError& e) {
    const CLI::App* verb = chosen_verb(app);
    const auto left = verb->remaining();
    if (verb->get_subcommands({}).empty() || left.empty()) return e.what();
    return (left.front()[0] == '-' ? "unknown option \"" : "unknown command \"") + left.front() +
           "\"";
}

}  // namespace

void complain(const std::string& message) { std::cerr << "iicadjust: " << message << '\n'; }

int run_command(int argc, char** argv) {
    CLI::App app{"Alignment of colour CRT monitors over I2C.  Without a command, iicadjust runs "
                 "the full-screen tool in the terminal.",
                 "iicadjust"};
    app.set_version_flag("--version", "iicadjust " IIC_VERSION);
    app.require_subcommand(1);
    CommandLine line;
    for (const AddVerbs add : verb_groups) add(app, line);
    app.footer("Run `iicadjust COMMAND --help` for a command's own options.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help or --version
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::ParseError& e) {
        // The help of the verb the command line got to: its usage.
        std::cerr << "iicadjust: " << usage_error(app, e) << "\n\n" << app.help();
        return STATUS_USAGE;
    } catch (const std::exception& e) {
        complain(e.what());
        return STATUS_FAILED;
    }
    return line.status;
}

// The command-line frame: the verbs, --help and --version, and the exit
// statuses.  A verb is added by writing its function and listing its group
// below.
#include "cli.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>

#include "commands.h"
#include "station.h"
#include "text.h"
#include "verbs.h"

namespace {

// The help fits a terminal of 80 columns: descriptions are wrapped at word
// boundaries beside the names' column, and the lines of text at 80.
constexpr size_t HELP_WIDTH = 80;
constexpr size_t NAME_COLUMN = 30;

constexpr const char* VERSION_TEXT = "iicadjust " IIC_VERSION;

// text broken into lines of at most width, at spaces; a longer word stands
// alone.
std::string wrapped(const std::string& text, size_t width) {
    std::string out, line;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find_first_of(" \n", from);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(from, end - from);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        if (end < text.size() && text[end] == '\n') {
            out += line + "\n";
            line.clear();
        }
        from = end + 1;
    }
    return out + line;
}

class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() { column_width(NAME_COLUMN); }
    std::string make_option_desc(const CLI::Option* opt) const override {
        return wrapped(opt->get_description(), HELP_WIDTH - NAME_COLUMN);
    }
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true),
                                 wrapped(sub->get_description(), HELP_WIDTH - NAME_COLUMN),
                                 NAME_COLUMN);
        return out.str();
    }
    std::string make_description(const CLI::App* app) const override {
        return wrapped(CLI::Formatter::make_description(app), HELP_WIDTH);
    }
    std::string make_footer(const CLI::App* app) const override {
        return wrapped(CLI::Formatter::make_footer(app), HELP_WIDTH);
    }
};

// The deepest verb the command line chose.
const CLI::App* chosen_verb(const CLI::App& app) {
    const CLI::App* verb = &app;
    for (auto chosen = verb->get_subcommands(); !chosen.empty(); chosen = verb->get_subcommands())
        verb = chosen.front();
    return verb;
}

// The verb's words as the command line gives them: "set", "download edid".
std::string verb_words(const CLI::App* verb) {
    std::string words;
    for (; verb != nullptr && verb->get_parent() != nullptr; verb = verb->get_parent())
        words = verb->get_name() + (words.empty() ? "" : " " + words);
    return words;
}

// A verb below this one that takes the option; nullptr for none.
const CLI::App* verb_taking(const CLI::App* verb, const std::string& option) {
    for (const CLI::App* sub : verb->get_subcommands({})) {
        if (sub->get_option_no_throw(option) != nullptr) return sub;
        if (const CLI::App* deeper = verb_taking(sub, option)) return deeper;
    }
    return nullptr;
}

// What was wrong with the command line, in the operator's terms: an option
// given before its verb, a verb's own verb left out, a word where a verb was
// due named as unknown rather than the verb as missing.
std::string usage_error(const CLI::App& app, const CLI::ParseError& e) {
    const CLI::App* verb = chosen_verb(app);
    auto left = verb->remaining();
    if (left.empty()) left = app.remaining();
    if (left.empty()) return e.what();
    const std::string& word = left.front();
    const bool option = word[0] == '-';
    const std::string words = verb_words(verb);
    const auto subs = verb->get_subcommands({});
    // A verb that needs one of its own first, such as download edid|id.
    if (!subs.empty() && verb->get_subcommands().empty() && verb != &app && option) {
        std::string names;
        for (const CLI::App* s : subs) names += (names.empty() ? "" : " or ") + s->get_name();
        return words + ": what to " + words + " is missing: " + names + ", before " + word;
    }
    const std::string name = option ? word.substr(0, word.find('=')) : word;
    if (option && verb->get_option_no_throw(name) != nullptr)
        return name + " is an option of " + words + ": give it after the command (iicadjust " +
               words + " ... " + name + ")";
    if (option && !subs.empty())
        if (const CLI::App* taker = verb_taking(verb, name))
            return name + " is an option of " + verb_words(taker) +
                   ": give it after the command (iicadjust " + verb_words(taker) + " ... " + name +
                   ")";
    if (subs.empty() && !option) return e.what();
    return (option ? "unknown option \"" : "unknown command \"") + word + "\"";
}

// True when the command line asks for JSON anywhere, before or after its
// verb, even where it is no option: the run then prints one JSON document
// whatever goes wrong.
bool json_asked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

// The JSON document of a run that ended before its verb could report: on
// a verb that works on the port, with the port in force, as its reports
// have.
void print_failure(const CLI::App* chosen, const char* result, const std::string& error,
                   int status) {
    const std::string command = verb_words(chosen);
    nlohmann::json failure = {
        {"command", command}, {"result", result}, {"error", error}, {"status", status}};
    const Verb* verb = find_verb(command);
    if (verb != nullptr && (verb->needs & OPEN_PORT) != 0) {
        const CLI::Option* port = chosen->get_option_no_throw("--port");
        failure["port"] = plat::port_in_force(
            port != nullptr && port->count() > 0 ? port->as<std::string>() : "");
    }
    print_json(failure);
}

}  // namespace

void complain(const std::string& message) {
    std::cerr << "iicadjust: " << printable(message) << '\n';
}

int run_command(int argc, char** argv) {
    keep_standard_files_open();
    // The version alone is answered before the command line's verbs are
    // made: it needs none of them, and building them all would be most of
    // its time.  It prints what the version flag below prints.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << VERSION_TEXT << '\n';
        return output_complete() ? STATUS_DONE : STATUS_FAILED;
    }
    CLI::App app{"Alignment of colour CRT monitors over I2C.  Without a command, iicadjust runs "
                 "the full-screen tool in the terminal.",
                 "iicadjust"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", VERSION_TEXT);
    app.require_subcommand(1);
    CommandLine line;
    line.json = json_asked(argc, argv);
    add_verbs(app, line);
    app.footer("Run `iicadjust COMMAND --help` for a command's own options.");
    const bool json = line.json;
    int status = STATUS_DONE;
    try {
        app.parse(argc, argv);
        status = line.status;
    } catch (const CLI::Success& e) {  // --help or --version
        status = app.exit(e, std::cout, std::cerr);
    } catch (const CLI::ParseError& e) {
        // The help of the verb the command line got to: its usage.
        const std::string error = usage_error(app, e);
        std::cerr << "iicadjust: " << printable(error) << "\n\n" << app.help();
        if (json) print_failure(chosen_verb(app), "usage error", error, STATUS_USAGE);
        status = STATUS_USAGE;
    } catch (const std::exception& e) {
        complain(e.what());
        if (json) print_failure(chosen_verb(app), "failed", e.what(), STATUS_FAILED);
        status = STATUS_FAILED;
    }
    if (!output_complete() && status == STATUS_DONE) status = STATUS_FAILED;
    return status;
}

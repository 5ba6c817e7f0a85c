// model show and model build: the model file as text and back.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "verbs.h"

namespace {

// A model text is a few kilobytes; a file far larger is not one.
constexpr size_t TEXT_LIMIT = 1 << 20;

// Prints the model as text on standard output.
int model_show(const std::string& given) {
    std::string name;
    ModelBytes record;
    if (!model_name(given, name) || !load_model(name, record, false)) return STATUS_FAILED;
    std::cout << model_to_text(record) << std::flush;
    if (!std::cout) {
        complain("standard output: the text could not be written whole");
        return STATUS_FAILED;
    }
    return STATUS_DONE;
}

// Builds the model file from the text.  Keys the text leaves out keep what
// the file holds now; a text with any fault leaves the file untouched.  The
// text is read before the model is taken, so that a slow pipe does not hold
// the model.
int model_build(const std::string& text_name, const std::string& model) {
    std::string text;
    ModelBytes record;
    if (!read_file(text_name, text, TEXT_LIMIT)) return STATUS_FAILED;
    if (const int taken = take_model(model, record); taken != STATUS_DONE) return taken;
    std::vector<std::string> errors;
    if (!model_from_text(text, text_name == "-" ? "<stdin>" : text_name, record, errors)) {
        for (const std::string& e : errors) std::cerr << e << '\n';
        complain(model + " was left as it was");
        return STATUS_FAILED;
    }
    if (!save_model(model, record)) return STATUS_FAILED;
    report_written(model + " (" + std::to_string(SFD_SIZE) + " bytes)");
    return STATUS_DONE;
}

}  // namespace

Steps declare_model_show(CLI::App& verb, CommandLine& line) {
    std::string& shown = line.text();
    verb.add_option("FILE.SFD", shown, "the model file (default: the one MNT.WRK names)");
    return {.run = [&shown](Job&) { return model_show(shown); }};
}

Steps declare_model_build(CLI::App& verb, CommandLine& line) {
    std::string& text = line.text();
    std::string& file = line.text();
    verb.add_option("TEXT", text, "the text (- for standard input)")->required();
    verb.add_option("FILE.SFD", file, "the model file to write")->required();
    return {.run = [&text, &file](Job&) { return model_build(text, file); }};
}

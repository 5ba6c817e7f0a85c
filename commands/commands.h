// What the commands share: the verbs' registrations, model files and
// messages.
#pragma once
#include <CLI/CLI.hpp>

#include <cstddef>
#include <deque>
#include <string>

#include "model_text.h"

// Exit statuses of every command.
constexpr int STATUS_DONE = 0;
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_USAGE = 2;
constexpr int STATUS_NO_PORT = 3;  // the port could not be opened (missing, no access, busy)
// A model file that another program holds is busy as a port is.
constexpr int STATUS_BUSY = STATUS_NO_PORT;

// One run of the command line: the exit status the chosen verb leaves, and
// the verbs' argument values, which must outlive the parse.
struct CommandLine {
    int status = STATUS_DONE;
    std::deque<std::string> texts;
    std::deque<bool> flags;

    // `--json` anywhere on the command line, before or after its verb, also
    // where an option took it for its value: every run that has it prints
    // one JSON document.
    bool json = false;

    std::string& text() { return texts.emplace_back(); }
    bool& flag() { return flags.emplace_back(false); }
    // A verb's --json flag, already set when the command line has --json.
    bool& json_flag() { return flags.emplace_back(json); }
};

// "iicadjust: " and the message, on standard error.
void complain(const std::string& message);

// The model file to work on: `given` when not empty, else the one MNT.WRK
// names.  False, with a message, when neither is there.
bool model_name(const std::string& given, std::string& name);

// Reads a model file as the program loads it: up to 1067 bytes; bytes a
// shorter file lacks are zero (a note says so).  A missing file is zero
// throughout when `may_be_new`, else a fault.  False, with a message, when
// the file cannot be read; a FIFO, a device or a folder is refused at once.
bool load_model(const std::string& name, ModelBytes& record, bool may_be_new);

// Takes a model file for a change, as the full-screen tool does: held for
// this program alone until it ends, then read as load_model reads it (a
// missing file is zero throughout).  From then on an ending signal removes
// the temporary file of a save.  STATUS_DONE; STATUS_BUSY when another
// program holds the model; STATUS_FAILED when it cannot be read.  A message
// says why.
int take_model(const std::string& name, ModelBytes& record);

// Saves the record of a model taken with take_model, with the program's own
// safe save: the old file is left whole when anything fails, and a version
// that someone else saved meanwhile is kept as NAME~ (a note says so).
// False, with a message, on failure.
bool save_model(const std::string& name, const ModelBytes& record);

// "wrote WHAT" on standard error, with the other messages.
void report_written(const std::string& what);

// Reads a whole file ("-": standard input) of at most `limit` bytes.
// False, with a message, when it cannot be read or is larger.
bool read_file(const std::string& name, std::string& bytes, size_t limit);

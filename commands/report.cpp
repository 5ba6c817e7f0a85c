// A command's report: its lines, its JSON object, its one ending.
#include "report.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "commands.h"
#include "msglink.h"
#include "station.h"
#include "text.h"

// Gathers a command's outcome in one JSON object while its plain lines go straight to standard
// output. end() only stores the result and failure; seal() must come before publish(), or the
// printed object lacks its status and error.
Report::Report(bool json, const std::string& command)
    : json_(nlohmann::json::object()), json_asked_(json) {
    json_["command"] = command;
}

void Report::say(const std::string& line) {
    if (!json_asked_) std::cout << printable(line) << '\n';
}

int Report::end(const char* result, int status, const std::string& failure) {
    json_["result"] = result;
    // A later end() replaces the earlier message, even with an empty one.
    failure_ = failure;
    return status;
}

void Report::note_transfer_error() {
    const int error = msg_last_error();
    if (error != 0) json_["errno"] = plat::errno_name(error);
}

void Report::seal(int status) {
    json_["status"] = status;
    // An "error" the command set itself is kept.
    if (!failure_.empty() && !json_.contains("error")) json_["error"] = failure_;
}

void Report::publish() {
    if (!failure_.empty() && !told_) {
        // The errno name is added only where the message lacks it: "read failed" with EIO becomes
        // "read failed (EIO)".
        const bool named = !json_.contains("errno") ||
                           failure_.find(json_["errno"].get<std::string>()) != std::string::npos;
        complain(named ? failure_ : failure_ + " (" + json_["errno"].get<std::string>() + ")");
    }
    if (json_asked_) print_json(json_);
}

void progress(const Report& report, const std::string& text, bool done) {
    if (report.json() || ::isatty(STDERR_FILENO) == 0) return;
    // Erasing after the text clears what a longer earlier one left.
    std::fprintf(stderr, "\r%s\033[K%s", printable(text).c_str(), done ? "\n" : "");
    std::fflush(stderr);
}

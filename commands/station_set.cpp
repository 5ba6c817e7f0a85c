// set and factory: VCP set commands (one, several, or a list on standard
// input), and the factory commands of the COMMAND menu without their
// dialogs.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "dataout.h"
#include "ddcout.h"
#include "msglink.h"
#include "station.h"
#include "text.h"
#include "unit_record.h"
#include "verbs.h"

namespace {

bool interrupt_seen(void) { return Session::interrupted(); }

// One set command to send.
struct SetPair {
    uint8_t code;
    uint8_t value;
};

// All pairs are read and checked before the first is sent, so they are
// held; these bounds keep an endless or garbled input from growing the
// program without end.
constexpr size_t LINE_LIMIT = 256;         // characters of one line of standard input
constexpr size_t PAIRS_LIMIT = 1'000'000;  // pairs in one run

// A monitor's control codes are hexadecimal wherever operators meet them
// (ddcutil's setvcp 10 is the code 0x10); values are counted in decimal.
constexpr char PAIR_RULE[] =
    "CODE and VALUE are numbers from 0 to 255: CODE in hexadecimal (00 to FF, with or without 0x), "
    "VALUE in decimal or with 0x in hexadecimal";

bool read_pair(const std::string& code_text, const std::string& value_text, SetPair& pair) {
    return parse_hex_byte(code_text, pair.code) && parse_byte(value_text, pair.value);
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "CODE=VALUE", or on a line of standard input also "CODE VALUE"; blanks
// around either number do not matter.
bool split_pair(const std::string& text, bool blank_separates, std::string& code,
                std::string& value) {
    size_t at = text.find('=');
    size_t after = at + 1;
    if (at == std::string::npos && blank_separates) {
        at = text.find_first_of(" \t");
        after = text.find_first_not_of(" \t", at);
    }
    if (at == std::string::npos || after == std::string::npos) return false;
    code = trimmed(text.substr(0, at));
    value = trimmed(text.substr(after));
    return !code.empty() && value.find_first_of(" \t=") == std::string::npos;
}

// What the command line and standard input asked for.  A fault names where
// it was found (`place` is "argument" or "line", `number` counts from 1).
struct SetRequest {
    std::vector<SetPair> pairs;
    bool batch = false;  // several pairs, or standard input: each set is reported in a list
    std::string fault;
    const char* place = nullptr;
    size_t number = 0;
    bool interrupted = false;
};

bool add_pair(SetRequest& r, const SetPair& pair) {
    if (r.pairs.size() == PAIRS_LIMIT) {
        r.fault = "set: more than " + std::to_string(PAIRS_LIMIT) + " pairs in one run";
        return false;
    }
    r.pairs.push_back(pair);
    return true;
}

// One line of standard input: a pair, or blank.
bool take_line(SetRequest& r, const std::string& line, size_t number) {
    if (trimmed(line).empty()) return true;
    std::string code, value;
    SetPair pair{};
    if (split_pair(line, true, code, value) && read_pair(code, value, pair))
        return add_pair(r, pair);
    r.place = "line";
    r.number = number;
    r.fault = "set: standard input, line " + std::to_string(number) + ": " + PAIR_RULE + "; not '" +
              line + "'";
    return false;
}

// Reads standard input to its end, a line at a time, and stops at the first
// bad line.  It waits in poll, which a signal always ends, so that Ctrl-C
// stops a run still reading from a terminal.
void read_standard_input(SetRequest& r) {
    std::string line;
    size_t number = 0;
    char buf[65536];
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        if (Session::interrupted()) {
            r.interrupted = true;
            return;
        }
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            r.fault = std::string("set: standard input: ") + std::strerror(errno);
            return;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                if (line.size() == LINE_LIMIT) {
                    r.place = "line";
                    r.number = number + 1;
                    r.fault = "set: standard input, line " + std::to_string(number + 1) +
                              ": longer than " + std::to_string(LINE_LIMIT) + " characters";
                    return;
                }
                line += buf[i];
                continue;
            }
            if (!take_line(r, line, ++number)) return;
            line.clear();
        }
    }
    if (!line.empty()) take_line(r, line, ++number);
}

// The pairs of the command line: CODE VALUE as one set always was, else
// CODE=VALUE words and `-` for standard input, in their order.
SetRequest read_request(const std::vector<std::string>& words) {
    SetRequest r;
    const auto has_equals = [](const std::string& w) { return w.find('=') != std::string::npos; };
    if (words.size() == 2 && !has_equals(words[0]) && !has_equals(words[1]) && words[0] != "-" &&
        words[1] != "-") {
        SetPair pair{};
        if (read_pair(words[0], words[1], pair)) r.pairs.push_back(pair);
        else
            r.fault =
                std::string("set: ") + PAIR_RULE + "; not '" + words[0] + "' '" + words[1] + "'";
        return r;
    }
    bool standard_input = false;
    for (size_t i = 0; i < words.size() && r.fault.empty() && !r.interrupted; ++i) {
        const std::string& w = words[i];
        if (w == "-" && !standard_input) {
            standard_input = r.batch = true;
            read_standard_input(r);
            continue;
        }
        std::string code, value;
        SetPair pair{};
        if (w != "-" && split_pair(w, false, code, value) && read_pair(code, value, pair)) {
            add_pair(r, pair);
            continue;
        }
        r.place = "argument";
        r.number = i + 1;
        if (w == "-") r.fault = "set: standard input ('-') can be read only once";
        else r.fault = "set: '" + w + "' is not CODE=VALUE: " + PAIR_RULE;
    }
    if (r.fault.empty() && !r.interrupted && r.pairs.empty())
        r.fault = "set: standard input held no pair (lines of CODE VALUE or CODE=VALUE)";
    if (r.pairs.size() > 1) r.batch = true;
    return r;
}

// One set as it went: acknowledged or not, the lines held low after it (a
// set whose acknowledges cannot be trusted), and the adapter's errno when
// its transfer failed.
struct SetResult {
    SetPair pair{};
    bool acked = false;
    int held = 0;
    int error = 0;
    bool ok() const { return acked && held == 0; }
    // The result word, as a single set reports it.
    std::string word() const {
        return held != 0 ? held_lines(held) : acked ? "acknowledged" : "no answer";
    }
};

SetResult send_one(const SetPair& p) {
    SetResult s;
    s.pair = p;
    s.acked = set_vcp(p.code, p.value) == 1;
    s.held = bus_held_after_message();
    if (!s.acked && msg_link() != 0) s.error = msg_last_error();
    return s;
}

nlohmann::json results_json(const std::vector<SetResult>& results) {
    nlohmann::json list = nlohmann::json::array();
    for (const SetResult& s : results) {
        nlohmann::json one = {{"code", s.pair.code}, {"value", s.pair.value}, {"result", s.word()}};
        if (s.error != 0) one["errno"] = plat::errno_name(s.error);
        list.push_back(std::move(one));
    }
    return list;
}

// The sets sent, as [code, value] pairs for the record: a batch of any
// length is one record, of a bounded size (the count tells the rest).
constexpr size_t RECORDED_SETS = 4096;
nlohmann::json sets_json(const std::vector<SetPair>& pairs, size_t sent) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < sent && i < RECORDED_SETS; ++i)
        list.push_back({pairs[i].code, pairs[i].value});
    return list;
}

std::string set_words(const SetPair& p) {
    return "set " + hex_byte(p.code) + " " + hex_byte(p.value);
}

// The end of a run whose sets all went, or whose last one failed.
int set_result(Report& report, const SetRequest& r, const SetResult& last, size_t sent) {
    if (last.acked) return report.end(last.word(), STATUS_DONE);
    const size_t unsent = r.pairs.size() - sent;
    return report.end(
        last.word(), STATUS_FAILED,
        set_words(last.pair) + ": the monitor did not acknowledge it" +
            (unsent == 0 ? "" : "; the " + std::to_string(unsent) + " after it were not sent"));
}

// Sends the pairs in order, each with its own pause, and ends the run at the
// first that fails.  One pair reports its code, value and result; a batch
// lists each set it sent under results, as a single set reports it.
int send_pairs(Job& job, const SetRequest& r) {
    Report& report = job.report;
    std::vector<SetResult> results;  // kept for the JSON object only
    SetResult last;
    size_t sent = 0;
    bool stopped = false;
    while (sent < r.pairs.size()) {
        if (r.batch && Session::interrupted()) {
            stopped = true;
            break;
        }
        last = send_one(r.pairs[sent++]);
        if (r.batch && report.json()) results.push_back(last);
        if (!last.ok()) break;
        report.say(set_words(last.pair) + ": acknowledged");
    }
    job.session.detail("sets") = sets_json(r.pairs, sent);
    if (r.batch) {
        report["results"] = results_json(results);
        report["sent"] = sent;
        report["pairs"] = r.pairs.size();
    }
    if (last.held != 0) return job.session.held_low(last.held, false);
    report.note_transfer_error();
    if (stopped)
        return report.end("interrupted", STATUS_FAILED,
                          "set: interrupted after " + std::to_string(sent) + " of " +
                              std::to_string(r.pairs.size()) + " sets");
    return set_result(report, r, last, sent);
}

// The pairs read and checked before anything is opened.
int check_request(Job& job, const std::vector<std::string>& words, SetRequest& r) {
    Report& report = job.report;
    r = read_request(words);
    if (r.interrupted)
        return report.end("interrupted", STATUS_FAILED,
                          "set: interrupted while reading standard input; nothing was sent");
    if (!r.fault.empty()) {
        if (r.place != nullptr) report[r.place] = r.number;
        // CODE VALUE alone is told as a single set always told it.
        const bool single = r.place == nullptr && !r.batch && words.size() == 2;
        return report.end("bad input", STATUS_USAGE,
                          single ? r.fault : r.fault + "; nothing was sent");
    }
    if (!r.batch) {
        report["code"] = r.pairs[0].code;
        report["value"] = r.pairs[0].value;
    }
    return STATUS_DONE;
}

std::string factory_names() {
    std::string names;
    for (int i = 0; const char* n = factory_command_name(i); ++i)
        names += (i == 0 ? "" : ", ") + std::string(n);
    return names;
}

// The factory command named, or the report ended for a name there is none of.
int check_factory(Job& job, const std::string& name) {
    job.report["name"] = name;
    job.record_job = "factory " + name;
    uint8_t codes[2] = {};
    if (factory_command_steps(name.c_str(), codes) >= 0) return STATUS_DONE;
    return job.report.end("bad input", STATUS_USAGE,
                          "factory: no command is named '" + name + "' (there are " +
                              factory_names() + ")");
}

// The factory command's steps sent, each until acknowledged or its time is up.
int run_factory(Job& job, const std::string& name) {
    Report& report = job.report;
    uint8_t codes[2] = {};
    const int steps = factory_command_steps(name.c_str(), codes);
    const int done = run_factory_command(name.c_str(), interrupt_seen);
    nlohmann::json sent = nlohmann::json::array();
    for (int i = 0; i < steps; ++i) {
        sent.push_back({{"code", codes[i]}, {"acknowledged", i < done}});
        if (i < done) report.say("factory " + name + ": " + hex_byte(codes[i]) + " acknowledged");
    }
    report["steps"] = sent;
    if (const int status = job.session.bus_left_idle(); status != STATUS_DONE) return status;
    report.note_transfer_error();
    if (done == steps) return report.end("acknowledged", STATUS_DONE);
    const bool stopped = Session::interrupted();
    const std::string why = stopped ? "interrupted while it was sent again"
                                    : "Monitor does not answer ! (sent again for 2 s)";
    return report.end(stopped ? "interrupted" : "no answer", STATUS_FAILED,
                      "factory " + name + ": " + hex_byte(codes[done]) + " " + why);
}

}  // namespace

Steps declare_set(CLI::App& verb, CommandLine&) {
    // The words and the request must outlive the parse; the steps keep them.
    const auto words = std::make_shared<std::vector<std::string>>();
    const auto request = std::make_shared<SetRequest>();
    const auto unit = std::make_shared<UnitGiven>();
    verb.add_option("PAIRS", *words,
                    "CODE VALUE, or CODE=VALUE pairs, or - for lines of CODE VALUE or CODE=VALUE "
                    "on standard input: the VCP code in hexadecimal, 00 to FF (10 and 0x10 are "
                    "one code), the value 0 to 255 in decimal (0x.. for hexadecimal); all are "
                    "read and checked before the first is sent, and the first that fails ends "
                    "the run")
        ->required();
    add_unit_option(verb, *unit, false);
    Steps steps;
    steps.check = [words, request, unit](Job& job) {
        // A CODE alone is a command line that lacks its VALUE, as it always was.
        const std::string& first = words->front();
        if (words->size() == 1 && first != "-" && first.find('=') == std::string::npos)
            throw CLI::RequiredError("VALUE");
        if (const int status = check_unit(job.report, *unit); status != STATUS_DONE) return status;
        return check_request(job, *words, *request);
    };
    steps.prepare = [unit](Job& job) {
        name_given_unit(job, *unit);
        return STATUS_DONE;
    };
    steps.run = [request](Job& job) { return send_pairs(job, *request); };
    return steps;
}

Steps declare_factory(CLI::App& verb, CommandLine& line) {
    verb.description(verb.get_description() + factory_names());
    std::string& name = line.text();
    verb.add_option("NAME", name, "the command: " + factory_names())->required();
    const auto unit = std::make_shared<UnitGiven>();
    add_unit_option(verb, *unit, false);
    return {.check =
                [&name, unit](Job& job) {
                    const int status = check_unit(job.report, *unit);
                    return status != STATUS_DONE ? status : check_factory(job, name);
                },
            .prepare =
                [unit](Job& job) {
                    name_given_unit(job, *unit);
                    return STATUS_DONE;
                },
            .run = [&name](Job& job) { return run_factory(job, name); }};
}

// A command's session: signals, the port, the bus checks around its
// messages, its record, and how the run ends.
#include "session.h"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include "commands.h"
#include "dataout.h"
#include "ddcout.h"
#include "files.h"
#include "fileio.h"
#include "globals.h"
#include "msglink.h"
#include "station.h"
#include "text.h"

namespace {

// The signals that stop a command at its next safe point instead of
// cutting a message in two; 0 while none came.
volatile std::sig_atomic_t caught_signal = 0;
constexpr int STOPPING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved_actions[std::size(STOPPING_SIGNALS)];

void on_stopping_signal(int signo) { caught_signal = signo; }

// Ends the program by the signal that stopped it, as it would have ended
// without the command's catching it.
[[noreturn]] void end_by_signal(int signo) {
    std::fflush(stderr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signo, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signo);
    std::_Exit(128 + signo);
}

// What the bus held low before the first message or after the last, and
// its likely cause, in the operator's words.
std::string held_message(const std::string& command, int held, bool before) {
    const bool sda = (held & BUS_SDA_LOW) != 0;
    std::string when;
    if (before)
        when = sda ? " before anything was sent, also after the bus clear (nine clocks and a "
                     "STOP); nothing was sent"
                   : " before anything was sent; nothing was sent";
    else
        when = sda ? " after the last message: the acknowledges read meanwhile cannot be "
                     "trusted (a low SDA reads as one)"
                   : " after the last message: the master gave up waiting on the clock, so "
                     "nothing it read meanwhile can be trusted";
    const std::string cause = std::string(": ") + (sda ? "a data line" : "a clock line") +
                              " shorted to ground or without its pull-up, or a monitor that "
                              "hangs (switch it off and on)";
    return command + ": " + held_lines(held) + when + cause;
}

// The fields of a report that a record holds in columns of their own.
constexpr const char* RECORD_COLUMNS[] = {"command", "result", "status",
                                          "errno",   "model",  "serial"};

// The record's end from the report: result, status, errno, and the rest of
// the object with the extra details as its details.
void fill_record(rec::Record& r, const nlohmann::json& report, const nlohmann::json& extra) {
    r.result = report.value("result", "");
    r.status = report.value("status", STATUS_FAILED);
    r.errno_name = report.value("errno", "");
    nlohmann::json details = report;
    for (const char* key : RECORD_COLUMNS) details.erase(key);
    details.update(extra);
    r.details = details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string held_lines(int held) {
    if (held == (BUS_SCL_LOW | BUS_SDA_LOW)) return "SCL and SDA held low";
    return held == BUS_SCL_LOW ? "SCL held low" : "SDA held low";
}

int bus_idle_after_clear(bool& cleared) {
    cleared = false;
    if (msg_link() != 0) return 0;  // the adapter's driver owns the lines
    int held = IIC_BUS_IDLE();
    if (held == BUS_SDA_LOW) {
        IIC_BUS_CLEAR();
        cleared = true;
        held = IIC_BUS_IDLE();
    }
    return held;
}

int bus_held_after_message() { return msg_link() != 0 ? 0 : IIC_BUS_IDLE(); }

// A job that waits for the records says so on standard error, and a
// stopping signal ends a wait on a line's server at once.
Session::Session(Report& report, rec::StationRecords& records)
    : report_(report), records_(records) {
    records_.on_wait([](const std::string& why) { complain("records: " + why); });
    records_.on_stop([] { return Session::interrupted(); });
}

Session::~Session() {
    plat::close_station_port();
    if (!catching_) return;
    for (size_t i = 0; i < std::size(STOPPING_SIGNALS); ++i)
        ::sigaction(STOPPING_SIGNALS[i], &saved_actions[i], nullptr);
}

void Session::catch_stopping_signals() {
    caught_signal = 0;
    struct sigaction catching {};
    catching.sa_handler = on_stopping_signal;
    sigemptyset(&catching.sa_mask);
    catching.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(STOPPING_SIGNALS); ++i)
        ::sigaction(STOPPING_SIGNALS[i], &catching, &saved_actions[i]);
    catching_ = true;
}

bool Session::interrupted() { return caught_signal != 0; }

void Session::claim_program_files(const std::string& model) {
    claim_own_file("MNT.WRK");
    char named[sizeof workname];
    char why[128];
    if (work_model_file(named, why, sizeof why)) claim_model_files(named);
    if (!model.empty()) claim_model_files(model.c_str());
    for (const std::string& name : rec::records_files()) claim_own_file(name.c_str());
}

int Session::open_port(const std::string& port, const std::string& model) {
    if (const int status = open_records(); status != STATUS_DONE) return status;
    claim_program_files(model);
    plat::StationPort opened;
    const plat::StationOpen result = plat::open_station_port(port, opened);
    report_["port"] = opened.port;
    if (!opened.node.empty()) report_["node"] = opened.node;
    if (result == plat::StationOpen::Opened && !plat::station_outputs_lost()) {
        port_locate();  // the bus code drives the port it finds there
        return STATUS_DONE;
    }
    // A trace or log asked for that cannot even be opened: the monitor is
    // left alone rather than worked on unrecorded.
    if (result == plat::StationOpen::Opened)
        return report_.end("output lost", STATUS_FAILED,
                           "nothing was sent: the trace or log asked for cannot be written");
    // The settings' messages name themselves; a port's reason needs the port.
    if (result == plat::StationOpen::BadSetting)
        return report_.end("bad setting", STATUS_USAGE, opened.error);
    return report_.end("port not opened", STATUS_NO_PORT, opened.port + ": " + opened.error);
}

int Session::held_low(int held, bool before) {
    const std::string command = report_.fields()["command"].get<std::string>();
    return report_.end(held_lines(held), STATUS_FAILED, held_message(command, held, before));
}

int Session::bus_ready() {
    bool cleared = false;
    const int held = bus_idle_after_clear(cleared);
    if (cleared) report_["bus_clear"] = held == 0 ? "freed SDA" : "did not free SDA";
    return held == 0 ? STATUS_DONE : held_low(held, true);
}

int Session::bus_left_idle() {
    const int held = bus_held_after_message();
    return held == 0 ? STATUS_DONE : held_low(held, false);
}

void Session::keep_record(const std::string& job) { record_ = rec::StationRecords::make(job); }

int Session::open_records() {
    if (!record_) return STATUS_DONE;
    if (records_.open() != rec::State::refused) return STATUS_DONE;
    record_.reset();  // nothing is written where the records were refused
    return report_.end("records refused", STATUS_USAGE, records_.error() + "; nothing was sent");
}

void Session::begin_record() {
    if (!record_ || record_begun_) return;
    record_begun_ = records_.begin(*record_);
}

void Session::write_record() {
    if (!record_) return;
    if (records_.open() == rec::State::refused) return;
    fill_record(*record_, report_.fields(), details_);
    records_.finish(*record_, record_begun_);
    record_.reset();
    const std::string warning = records_.take_warning();
    if (warning.empty()) return;
    complain(warning);
    report_["records_warning"] = warning;
}

// The platform's notes on standard error; a trace or log that lost output
// fails a run that was done, and is its message when it had none.
int Session::take_notes(int status) {
    nlohmann::json lost = nlohmann::json::array();
    for (const plat::StationNote& note : plat::take_station_notes()) {
        complain(note.text);
        if (note.output_lost) lost.push_back(note.text);
    }
    if (lost.empty()) return status;
    report_["output_lost"] = lost;
    if (report_.failure().empty()) report_.failure_told(lost.front().get<std::string>());
    return status == STATUS_DONE ? STATUS_FAILED : status;
}

void Session::stream_json_member(const char* key) {
    streamed_ = true;
    std::cout << '{' << nlohmann::json(key).dump() << ':';
}

void Session::publish_streamed() {
    if (!report_.failure().empty()) complain(report_.failure());
    for (const auto& field : report_.fields().items())
        std::cout << ',' << nlohmann::json(field.key()).dump() << ':'
                  << field.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::cout << "}\n";
}

int Session::finish(int status) {
    plat::close_station_port();
    status = take_notes(status);
    const int signo = caught_signal;
    if (signo != 0) {
        report_["signal"] =
            sigabbrev_np(signo) != nullptr ? std::string("SIG") + sigabbrev_np(signo) : "";
        status = 128 + signo;  // what the shell sees of a program a signal ended
    }
    report_.seal(status);
    write_record();
    if (streamed_) publish_streamed();
    else report_.publish();
    if (!output_complete() && status == STATUS_DONE) status = STATUS_FAILED;
    if (signo != 0) end_by_signal(signo);
    return status;
}

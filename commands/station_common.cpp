// The frame of the station commands: options, opening the port, the bus
// checks, the report and how the program's output ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include "dataout.h"
#include "ddcout.h"
#include "files.h"
#include "fileio.h"
#include "globals.h"
#include "msglink.h"
#include "station.h"
#include "station_command.h"
#include "station_records.h"

namespace {

// The signals that stop a command at its next safe point instead of
// cutting a message in two; 0 while none came.
volatile std::sig_atomic_t caught_signal = 0;
constexpr int STOPPING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Slot i holds the earlier action of STOPPING_SIGNALS[i]. There is one array for the whole
// program, so a second report made while one is alive would save the catching handler as the
// earlier action.
struct sigaction saved_actions[sizeof STOPPING_SIGNALS / sizeof STOPPING_SIGNALS[0]];

// Does nothing but store the number, which is all a signal handler may safely do here. If several
// signals come, the last one wins.
void on_stopping_signal(int signo) { caught_signal = signo; }

// Ends the program by the signal that stopped it, as it would have ended
// without the command's catching it.
[[noreturn]] void end_by_signal(int signo) {
    // Death by a signal skips the normal flushing at exit, so what stderr still holds goes out
    // first. Standard output must have been flushed by the caller, as finish does through
    // output_complete.
    std::fflush(stderr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signo, &plain, nullptr);
    // A signal blocked in the inherited mask would stay pending after raise, so it is unblocked
    // first.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signo);
    // Reached only if raise did not end the process. The status is the one a shell reports for
    // such a death: SIGTERM, 15, gives 143.
    std::_Exit(128 + signo);
}

bool stdout_closed = false;  // found closed at the start, /dev/null put there
bool output_told = false;    // output_complete has judged (and told) already
bool output_whole = true;

// Appends one byte as \xNN.
void escape_byte(std::string& out, unsigned char b) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", b);
    out += text;
}

// The length of the UTF-8 sequence at text[i] that is a printable
// character, or 0 (not UTF-8, or a C1 control).
size_t printable_sequence(const std::string& text, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = b(i);
    // The ranges leave out 0x80 to 0xC1: continuation bytes, and leads that could only start an
    // overlong two-byte form.
    const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (n == 0 || lead > 0xF4 || i + n > text.size()) return 0;
    // The shift keeps the payload bits of the lead byte. For E2 82 AC, n is 3 and the mask 0x0F,
    // so code starts at 2, becomes 0x82 and ends as 0x20AC, the euro sign.
    uint32_t code = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        code = code << 6 | (b(i + k) & 0x3F);
    }
    // The smallest code that needs n bytes. E0 80 80 decodes to 0, below 0x800, and is refused as
    // overlong; surrogates and codes above 0x10FFFF are refused with it.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return code < 0xA0 ? 0 : n;  // U+0080 to U+009F are the C1 controls
}

}  // namespace

// Call it only with a line held: whatever is neither both lines nor SCL alone is named SDA, even
// 0.
std::string held_lines(int held) {
    if (held == (BUS_SCL_LOW | BUS_SDA_LOW)) return "SCL and SDA held low";
    return held == BUS_SCL_LOW ? "SCL held low" : "SDA held low";
}

int bus_idle_after_clear(bool& cleared) {
    cleared = false;
    if (msg_link() != 0) return 0;  // the adapter's driver owns the lines
    int held = IIC_BUS_IDLE();
    // The clear is tried only when SDA alone is low, because it works by clocking and a low SCL
    // leaves the master no clock to drive. The lines are then read again, so the result is the
    // state after the clear.
    if (held == BUS_SDA_LOW) {
        IIC_BUS_CLEAR();
        cleared = true;
        held = IIC_BUS_IDLE();
    }
    return held;
}

StationArgs add_station_options(CLI::App* verb, CommandLine& line) {
    // CLI11 writes to the option variables when it parses, after this function has returned. Their
    // storage therefore comes from the CommandLine, which must outlive the parse.
    StationArgs args{line.text(), line.json_flag()};
    verb->add_option(
        "--port", args.port,
        "the monitor's port: /dev/parportN, /dev/i2c-N, i2c:NAME, drm:CONNECTOR, "
        "the adapter's /sys/devices/... path, sim or none (instead of IICADJUST_PORT)");
    verb->add_flag("--json", args.json, "print one JSON object for a logging system");
    return args;
}

StationReport::StationReport(const StationArgs& args, const std::string& command)
    : args_(args), json_(nlohmann::json::object()) {
    json_["command"] = command;
    // Cleared before the handlers go in, so that a signal arriving right after they are installed
    // is not wiped out.
    caught_signal = 0;
    struct sigaction catching {};
    catching.sa_handler = on_stopping_signal;
    sigemptyset(&catching.sa_mask);
    // Slow system calls resume after the handler instead of failing with EINTR. The command learns
    // of the signal only by asking interrupted().
    catching.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(STOPPING_SIGNALS); ++i)
        ::sigaction(STOPPING_SIGNALS[i], &catching, &saved_actions[i]);
}

StationReport::~StationReport() {
    for (size_t i = 0; i < std::size(STOPPING_SIGNALS); ++i)
        ::sigaction(STOPPING_SIGNALS[i], &saved_actions[i], nullptr);
}

bool StationReport::interrupted() { return caught_signal != 0; }

// With --json the text lines are dropped, so that standard output carries the JSON object alone.
void StationReport::say(const std::string& line) {
    if (!args_.json) std::cout << printable(line) << '\n';
}

// The name stored here is also used by finish, which adds it to the failure message. An error of 0
// leaves an earlier entry in place.
void StationReport::note_transfer_error() {
    const int error = msg_last_error();
    if (error != 0) json_["errno"] = plat::errno_name(error);
}

void StationReport::claim_program_files(const std::string& model) {
    claim_own_file("MNT.WRK");
    char named[sizeof workname];
    char why[128];
    if (work_model_file(named, why, sizeof why)) claim_own_file(named);
    if (!model.empty()) claim_own_file(model.c_str());
    for (const std::string& name : rec::records_files()) claim_own_file(name.c_str());
}

// Goes from the records to the file claims to the port. Each failure has already ended the report
// through finish, so the caller only returns a status other than STATUS_DONE.
int StationReport::open_port(const std::string& model) {
    if (const int status = open_records(); status != STATUS_DONE) return status;
    claim_program_files(model);
    plat::StationPort opened;
    const plat::StationOpen result = plat::open_station_port(args_.port, opened);
    json_["port"] = opened.port;
    if (!opened.node.empty()) json_["node"] = opened.node;
    if (result == plat::StationOpen::Opened && !plat::station_outputs_lost()) {
        port_locate();  // the bus code drives the port it finds there
        return STATUS_DONE;
    }
    // A trace or log asked for that cannot even be opened: the monitor is
    // left alone rather than worked on unrecorded.
    if (result == plat::StationOpen::Opened) {
        json_["result"] = "output lost";
        return finish(STATUS_FAILED,
                      "nothing was sent: the trace or log asked for cannot be written");
    }
    const bool bad = result == plat::StationOpen::BadSetting;
    json_["result"] = bad ? "bad setting" : "port not opened";
    // The settings' messages name themselves; a port's reason needs the port.
    return finish(bad ? STATUS_USAGE : STATUS_NO_PORT,
                  bad ? opened.error : opened.port + ": " + opened.error);
}

int StationReport::held_low(int held, bool before) {
    const std::string lines = held_lines(held);
    json_["result"] = lines;
    const bool sda = (held & BUS_SDA_LOW) != 0;
    std::string when;
    if (before)
        when =
            sda ? " before anything was sent, also after the bus clear (nine clocks and a STOP); "
                  "nothing was sent"
                : " before anything was sent; nothing was sent";
    else
        when =
            sda ? " after the last message: the acknowledges read meanwhile cannot be trusted (a "
                  "low "
                  "SDA reads as one)"
                : " after the last message: the master gave up waiting on the clock, so nothing it "
                  "read meanwhile can be trusted";
    const std::string cause =
        std::string(": ") + (sda ? "a data line" : "a clock line") +
        " shorted to ground or without its pull-up, or a monitor that hangs (switch "
        "it off and on)";
    return finish(STATUS_FAILED, json_["command"].get<std::string>() + ": " + lines + when + cause);
}

int StationReport::bus_ready() {
    bool cleared = false;
    const int held = bus_idle_after_clear(cleared);
    // The key is written only when a clear was tried; its absence means that none was.
    if (cleared) json_["bus_clear"] = held == 0 ? "freed SDA" : "did not free SDA";
    return held == 0 ? STATUS_DONE : held_low(held, true);
}

// Only looks at the lines: unlike bus_idle_after_clear, it never sends a bus clear.
int bus_held_after_message() { return msg_link() != 0 ? 0 : IIC_BUS_IDLE(); }

// A status other than STATUS_DONE means the report is already finished, and the caller must return
// it without finishing again.
int StationReport::bus_left_idle() {
    const int held = bus_held_after_message();
    return held == 0 ? STATUS_DONE : held_low(held, false);
}

// The order matters: the port is closed before the notes are taken, the status is settled before
// the record and the JSON are written, and output is judged after the last of it is printed. A
// lost trace or log turns success into STATUS_FAILED, and a caught signal overrides either.
int StationReport::finish(int status, const std::string& failure) {
    plat::close_station_port();
    std::string message = failure;
    nlohmann::json lost = nlohmann::json::array();
    for (const plat::StationNote& note : plat::take_station_notes()) {
        complain(note.text);
        if (note.output_lost) lost.push_back(note.text);
    }
    bool told = false;  // the message is one of the notes, already on standard error
    if (!lost.empty()) {
        json_["output_lost"] = lost;
        if (status == STATUS_DONE) status = STATUS_FAILED;
        if (message.empty()) {
            message = lost.front().get<std::string>();
            told = true;
        }
    }
    // Read once, so that the JSON, the record and the way the program ends agree even if another
    // signal arrives meanwhile.
    const int signo = caught_signal;
    if (signo != 0) {
        json_["signal"] =
            sigabbrev_np(signo) != nullptr ? std::string("SIG") + sigabbrev_np(signo) : "";
        status = 128 + signo;  // what the shell sees of a program a signal ended
    }
    json_["status"] = status;
    if (!message.empty() && !json_.contains("error")) json_["error"] = message;
    // Comes before print_json because it may add records_warning to the report.
    write_record();
    if (!message.empty() && !told) {
        // The errno name is added in brackets unless the message already contains it, so it is not
        // told twice.
        const bool named = !json_.contains("errno") ||
                           message.find(json_["errno"].get<std::string>()) != std::string::npos;
        complain(named ? message : message + " (" + json_["errno"].get<std::string>() + ")");
    }
    if (args_.json) print_json(json_);
    // The JSON is out by now, so a failure to write it can change only the exit status, not the
    // status inside it.
    if (!output_complete() && status == STATUS_DONE) status = STATUS_FAILED;
    if (signo != 0) end_by_signal(signo);
    return status;
}

// Without this call record_ stays empty, and open_records, begin_record and write_record do
// nothing.
void StationReport::keep_record(const std::string& job) {
    record_ = rec::StationRecords::make(job);
}

int StationReport::open_records() {
    if (!record_) return STATUS_DONE;
    rec::StationRecords& records = rec::StationRecords::get();
    if (records.open() != rec::State::refused) return STATUS_DONE;
    record_.reset();  // nothing is written where the records were refused
    json_["result"] = "records refused";
    return finish(STATUS_USAGE, records.error() + "; nothing was sent");
}

void StationReport::begin_record() {
    if (!record_) return;
    rec::StationRecords::get().begin(*record_);
    // Tells write_record to complete the started record rather than to begin another.
    record_begun_ = true;
}

namespace {

// The fields of a report that a record holds in columns of their own.
constexpr const char* RECORD_COLUMNS[] = {"command", "result", "status",
                                          "errno",   "model",  "serial"};

// The first records failure of the run, on standard error.
void warn_of_records(nlohmann::json* report) {
    const std::string warning = rec::StationRecords::get().take_warning();
    if (warning.empty()) return;
    complain(warning);
    if (report != nullptr) (*report)["records_warning"] = warning;
}

void fill_record(rec::Record& r, const nlohmann::json& report, const nlohmann::json& extra) {
    r.result = report.value("result", "");
    // A report without a status is recorded as failed, never as done.
    r.status = report.value("status", STATUS_FAILED);
    r.errno_name = report.value("errno", "");
    nlohmann::json details = report;
    for (const char* key : RECORD_COLUMNS) details.erase(key);
    // Where both hold the same key, the value from extra wins.
    details.update(extra);
    // Bytes that are not UTF-8 are replaced; the default handler would throw and lose the record.
    r.details = details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void StationReport::write_record() {
    if (!record_) return;
    rec::StationRecords& records = rec::StationRecords::get();
    if (records.open() == rec::State::refused) return;
    fill_record(*record_, json_, details_);
    if (record_begun_) records.finish(*record_);
    else records.begin(*record_);
    // Emptied so that a second call writes nothing.
    record_.reset();
    warn_of_records(&json_);
}

// For a job that is already over: the record is filled with its result first, so a single begin
// writes it and no finish follows.
void record_finished_job(const std::string& job, const std::string& model,
                         const nlohmann::json& report) {
    rec::StationRecords& records = rec::StationRecords::get();
    if (records.open() != rec::State::ready && records.state() != rec::State::unavailable) return;
    rec::Record r = rec::StationRecords::make(job);
    r.model = model;
    fill_record(r, report, nlohmann::json::object());
    records.begin(r);
    warn_of_records(nullptr);
}

// Takes decimal, or hex after 0x: "0x1F" gives 31, and "010" gives 10, not octal 8. Signs, blanks,
// empty text and numbers above 255 are refused, and value is then left untouched.
bool parse_byte(const std::string& text, uint8_t& value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* accepted = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.find_first_not_of(accepted) != std::string::npos) return false;
    // strtoul reports a number too long for it only through errno, which it does not clear itself.
    errno = 0;
    const unsigned long n = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0 || n > 255) return false;
    value = static_cast<uint8_t>(n);
    return true;
}

// Bare digits are read as hex, so "10" gives 16. Empty text becomes a lone "0x", which parse_byte
// refuses.
bool parse_hex_byte(const std::string& text, uint8_t& value) {
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return parse_byte(prefixed ? text : "0x" + text, value);
}

// Only the low eight bits are shown: 0x1A5 gives "0xA5".
std::string hex_byte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

// Keeps newlines, printable ASCII and valid UTF-8 characters; each other byte becomes \xNN, so an
// escape character turns into \x1B and cannot drive the terminal. After a bad byte the scan moves
// on by one, so a valid character behind it is still found.
std::string printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t n = c >= 0x80 ? printable_sequence(text, i) : 0; n != 0) {
            out.append(text, i, n);
            i += n;
        } else {
            escape_byte(out, c);
            ++i;
        }
    }
    return out;
}

bool print_json(const nlohmann::json& document) {
    std::cout << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return std::cout.good();
}

// Must run before anything else is opened. Otherwise a port or file could be given descriptor 1 or
// 2, and the program's messages would be written into it.
void keep_standard_files_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: those below are open.
        if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) continue;
        // Writes to /dev/null succeed, so output_complete could not notice the loss without this
        // flag.
        if (fd == STDOUT_FILENO) stdout_closed = true;
    }
}

// Call it after the last output: the first call flushes and decides, and later ones only repeat
// its answer, so the complaint appears once.
bool output_complete() {
    if (output_told) return output_whole;
    output_told = true;
    errno = 0;
    std::cout.flush();
    // Saved here because errno is reset for the second flush, whose own error is preferred when
    // there is one.
    const int stream_error = errno;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno != 0 ? errno : stream_error;
    if (stdout_closed) {
        complain("standard output is closed: what the command had to say was lost");
        output_whole = false;
    } else if (!flushed || !std::cout.good() || std::ferror(stdout) != 0) {
        complain(std::string("standard output could not be written in full: ") +
                 (error != 0 ? std::strerror(error) : "a write failed"));
        output_whole = false;
    }
    return output_whole;
}

void progress(const StationReport& report, const std::string& text, bool done) {
    if (report.json() || ::isatty(STDERR_FILENO) == 0) return;
    // The carriage return rewrites the same line, and the erase sequence removes what a longer
    // earlier text left behind. Only the final call, with done set, moves to a new line.
    std::fprintf(stderr, "\r%s\033[K%s", printable(text).c_str(), done ? "\n" : "");
    std::fflush(stderr);
}
